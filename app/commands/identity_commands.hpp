#pragma once
// The window's identity card and binding buttons: the identity view, the cloud rename of the hub
// for one binding (mirrored into the local files once the cloud confirms it), the unbinding that
// the cloud sync completes later, and the forced local removal of a binding.
//
// All of them run as tasks of the window runtime. The configuration and bindings locks are each
// held only for a copy or a change, never both at once and never across the cloud call.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/command_router.hpp"
#include "core/base/result.hpp"
#include "core/config/hub_config.hpp"
#include "core/hub/hub_state.hpp"
#include "core/ws/bindings.hpp"
#include "core/ws/hub_api.hpp"

namespace corvane::app {

inline constexpr std::string_view kNoBindingEntry = "绑定条目不存在";
inline constexpr std::string_view kEntryNotRegistered = "该条目尚未落册完成（无云端行/凭证），不能改名";
inline constexpr std::string_view kEntryNoApiBase = "该条目缺 api_base，无法调云端改名服务";
inline constexpr std::string_view kConfigNoApiBase = "缺 api_base，无法调云端改名服务";

// The pack-video recorder's station as the identity card shows it.
struct RecorderStation {
  std::optional<std::string> station_name;
  std::optional<std::string> camera_name;
};

// What the identity view reads of the pack-video recorder. The recorder provides one when it runs;
// without it the hub has no station record and a run flag of 0.
class RecorderStatusReader {
 public:
  virtual ~RecorderStatusReader() = default;
  // Read under the recorder's station lock.
  virtual boost::asio::awaitable<std::optional<RecorderStation>> station_record() const = 0;
  // Read under the run flag's own lock, after the station record; 1 means running.
  virtual boost::asio::awaitable<std::uint8_t> run_flag() const = 0;
};

// The recorder's facts as the identity view shows them, read before the view is built.
struct RecorderView {
  std::optional<RecorderStation> station;
  std::uint8_t run_flag = 0;
};

// The computer name and the operating system's name.
struct OsBaseline {
  std::string computer_name;
  std::string os_name;
};
using OsBaselineFn = std::function<OsBaseline()>;

// The machine's own: computer_host_name() and the name of os_facts(). Blocking.
OsBaseline collect_os_baseline();

struct IdentityCommandDeps {
  std::shared_ptr<const RecorderStatusReader> recorder;  // null: no recorder
  std::shared_ptr<ws::HubApi> hub_api;                   // null: the real hub API client
  OsBaselineFn os_baseline;                              // empty: collect_os_baseline
};

// The first `count` characters (UTF-8 code points) of the text; the whole text when shorter.
std::string first_chars(std::string_view text, std::size_t count);

// The identity card's object from copies of the configuration and the binding entries.
Json identity_view_json(const config::HubConfig& config, std::span<const ws::BindingEntry> entries,
                        const OsBaseline& baseline, const RecorderView& recorder);

boost::asio::awaitable<Json> cmd_get_identity_view(std::shared_ptr<hub::HubState> hub, IdentityCommandDeps deps);

// The cloud's reply, unchanged. A failure changes no local file.
boost::asio::awaitable<Result<Json>> cmd_rename_hub(std::shared_ptr<hub::HubState> hub, std::shared_ptr<ws::HubApi> api,
                                                    std::optional<std::string> binding_key,
                                                    std::optional<std::string> display_name);

// An entry with a cloud row goes to revoking with that row queued for revocation; one without is
// removed.
boost::asio::awaitable<Status> cmd_unbind_binding(std::shared_ptr<hub::HubState> hub, std::string key);

// Removes the entry from this computer only; its cloud row is left alone.
boost::asio::awaitable<Status> cmd_force_remove_binding(std::shared_ptr<hub::HubState> hub, std::string key);

// Binds cmd_get_identity_view, cmd_rename_hub, cmd_unbind_binding and cmd_force_remove_binding.
void bind_identity_commands(CommandRouter& router, IdentityCommandDeps deps = {});

}  // namespace corvane::app
