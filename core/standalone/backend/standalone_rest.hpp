#pragma once
// Table access to the standalone backend (its own hosted project, not the warehouse cloud): the
// REST context of one cloud cycle, the one call every standalone request goes through, and the
// read of the heartbeat throttle from the backend's key/value table `pack_config`.
//
// The call is the pack-video table call (lumetra_cloud.hpp) under standalone names: same URL,
// headers, 30 s limit, failure texts and 300-character cut; it never retries and logs nothing.
//
// Threading: a context is a value; the supervisor builds one per cloud cycle and lends it to the
// steps of that cycle, which run one after another.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/config/hub_config.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"

namespace corvane::standalone {

struct StandaloneRestContext {
  lumetra::LumetraRestClient client;  // base URL without trailing "/", anon key, 30 s limit, pool
};

inline constexpr std::string_view kHeartbeatThrottleKey = "hub.heartbeat_db_throttle_minutes";

// From `supabase_url` (every trailing "/" dropped) and `supabase_anon_key` of the section.
StandaloneRestContext new_standalone_rest_context(const config::StandaloneSection& section);

// `method` `{base}/rest/v1/{table}{query}`; the query as given (values percent-encoded by the
// caller). A 2xx reply that is empty or white space gives null.
boost::asio::awaitable<Result<nlohmann::json>> standalone_rest_call(const StandaloneRestContext& context,
                                                                    std::string method, std::string table,
                                                                    std::string query,
                                                                    std::optional<nlohmann::json> body = std::nullopt,
                                                                    std::optional<std::string> prefer = std::nullopt);

// A whole number of minutes above 0 from a JSON integer (inside the signed 64-bit range) or from a
// text holding one (white space trimmed, optional sign); anything else gives none.
std::optional<std::int64_t> positive_minutes_value(const nlohmann::json& value);

// The organisation's `pack_config` row of the throttle key when the organisation id is non-empty
// and that row exists with a `value` (its value decides, the global row is not read); otherwise
// the global row. Never fails: every error gives none.
boost::asio::awaitable<std::optional<std::int64_t>> fetch_heartbeat_throttle(
    const StandaloneRestContext& context, std::optional<std::string> organization_id);

}  // namespace corvane::standalone
