#pragma once
// The claim step of the bindings sync: the hub asks the hub API for the bindings the cloud has
// issued to it (by its local id and current pairing code), writes each delivery into the roster as
// a pending entry carrying the device proof, and activates it with the row's "activate" action.
// Also the hub API base that the claim and the enrolment use.
//
// Locks: the configuration and the roster are taken one at a time, for one copy or one change each,
// never across a request. Device tokens are hashed as soon as they are read and never stored or
// logged; neither are the anon key and the pairing code.
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/hub/hub_state.hpp"
#include "core/ws/hub_api.hpp"

namespace corvane::cloud {

// One binding the cloud delivered. Every text is trimmed of Unicode white space; the required
// three are never empty.
struct ClaimDelivery {
  std::string binding_id;  // the binding's cloud row id
  std::string organization_id;
  std::string device_token;  // the binding's device credential: hash it and drop it
  std::optional<std::string> warehouse_name;
  std::optional<std::string> org_name;
};

// The deliveries of a claim reply: "deliveries" inside "data" when the reply has "data", else at
// the top level; camelCase keys first, then snake_case. An element missing a required text is
// skipped with a warning. Error: "claim 响应缺 deliveries 数组".
Result<std::vector<ClaimDelivery>> read_claim_deliveries(const nlohmann::json& reply);

// The scheme, "://" and host (with its port) of a URL, by text: empty without "://" or when either
// part is empty. Meant for bases that env::normalize_api_base accepted.
std::string origin_of_url(std::string_view url);

// The build's default hub API base (CORVANE_DEFAULT_API_BASE, else https:// and the build brand's
// web domain), as the program hands it to the hub state at start-up.
std::string built_in_default_api_base();

// The default API base the hub state carries (its cloud part), normalised; none when the state has
// no cloud part or the base is refused. The brand does not change the answer.
std::optional<std::string> api_base_or_default(const hub::HubState& hub, std::optional<std::string_view> brand);

// The API base for the claim and the enrolment: the first roster entry's api_base that normalises,
// else the cloud section's api_base, else the default.
boost::asio::awaitable<std::optional<std::string>> resolve_claim_api_base(std::shared_ptr<hub::HubState> hub);

// The text with every occurrence of each secret of 4 or more bytes replaced by "***": for error
// texts that a peer may have filled with what the request carried.
std::string without_secrets(std::string text, std::initializer_list<std::string_view> secrets);

// One claim step. Never fails: problems are logged and left to the next pass.
boost::asio::awaitable<void> claim_hub_deliveries(std::shared_ptr<hub::HubState> hub, std::shared_ptr<ws::HubApi> api);

}  // namespace corvane::cloud
