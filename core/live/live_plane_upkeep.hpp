#pragma once
// The distribution plane's upkeep at the start of every claim pass: the cloud's live view switch
// (cached across failed reads), the media server started and the configured cameras' live splits
// requested or withdrawn by it, the relay address, the always-on cameras, the idle policy and the
// one-shot sweep of leftover session paths. Also the clean-up after the media server went away:
// every live request cleared and the forks held back, the vision ingest's splits emptied.
//
// Threading: coroutines inside the claim pass's task; each fork registry change holds the
// registry's write lock for its own look-up, change and bump only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/cloud/rest_client.hpp"
#include "core/live/live_session_start.hpp"

namespace corvane::live {

// A text value of the always-on key is read only up to this size.
inline constexpr std::size_t kAlwaysOnTextCap = 64 * 1024;

struct LivePlane {
  std::optional<bool> live_enabled;                   // none: never read successfully
  std::string relay_url;                              // empty: unknown
  std::optional<std::vector<std::string>> always_on;  // none: both reads failed

  // 1 on, 0 off, 2 undecided, as the session start takes it.
  std::uint8_t live_enabled_code() const { return live_enabled ? (*live_enabled ? 1 : 0) : 2; }
};

// The always-on cameras of the platform key's value: an array's text elements, or those of a text
// holding a JSON array (at most kAlwaysOnTextCap bytes); anything else gives an empty list.
std::vector<std::string> always_on_from_config_value(const nlohmann::json& value);

// One upkeep step. `camera_ids`: the configured pack cameras' cloud ids, in configuration order.
// Cloud reads that fail are silent (the cached switch, an empty relay, no always-on list).
boost::asio::awaitable<LivePlane> refresh_live_distribution_plane(const LiveClaimContext& context,
                                                                  cloud::RestClient rest,
                                                                  std::vector<std::string> camera_ids);

// With the media server gone: all live requests cleared and the forks held back (one WARN when
// there was anything to clear), and the vision ingest's live splits emptied. Nothing while it runs.
boost::asio::awaitable<void> clear_live_requests_after_media_exit(const LiveClaimContext& context);

}  // namespace corvane::live
