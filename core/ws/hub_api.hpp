#pragma once
// The calls on a hub's binding rows that the hub makes to the maker's hub API: the roster of its
// rows, actions on one row, activation receipts, renames, and the JSON posts of enrolment and
// claim. The implementation lives with the station's cloud calls and is handed in at start-up;
// tests hand in the real client pointed at a loopback fake.
//
// Every call sends one request and retries nothing. Errors are the texts callers show and log as
// they are; a credential refusal has the kind ErrorKind::kAuthRefused (its text starts "AUTH:"). The token, the device
// proof and the display name never appear in them. The calls that send the row headers refuse, before sending anything,
// an API base that env::normalize_api_base does not accept.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/ws/bindings_store.hpp"

namespace corvane::ws {

// Which row to call, and with what credentials.
struct HubRowTarget {
  std::string api_base;      // trailing "/" characters are ignored
  std::string token;         // bearer token; empty: no Authorization header
  std::string row_id;        // the cloud's hub row id
  std::string device_proof;  // the binding's device token digest
};

// The cloud's roster of this hub's binding rows. The three settings keep what the cloud sent when
// it is a whole number within 64 bits (negative ones too); callers clamp them.
struct RosterReply {
  std::vector<RosterRow> rows;
  std::uint64_t count = 0;
  std::int64_t roster_grace_minutes = 10;
  std::int64_t pair_pending_ttl_minutes = 10;
  std::int64_t browser_slot_max = 4;
  WallTime snapshot_at{};
};

class HubApi {
 public:
  virtual ~HubApi() = default;

  // GETs the roster of the hub's rows: the hub's local id and the non-blank ids of `row_ids`
  // (trimmed) go in the query; the reply is read and checked (row count, unique ids, known states).
  virtual boost::asio::awaitable<Result<RosterReply>> fetch_roster(HubRowTarget target, std::string hub_local_id,
                                                                   std::vector<std::string> row_ids) = 0;

  // POSTs the body to the row's action; success is any 2xx status (the reply is not read).
  virtual boost::asio::awaitable<Status> post_hub_row_action(HubRowTarget target, std::string action,
                                                             nlohmann::json body) = 0;

  // The same with {} as the body.
  virtual boost::asio::awaitable<Status> send_hub_row_action(HubRowTarget target, std::string action) = 0;

  // POSTs {} to the row's action; the reply as JSON (null for an empty reply).
  virtual boost::asio::awaitable<Result<nlohmann::json>> post_hub_row_receipt(HubRowTarget target,
                                                                              std::string action) = 0;

  // POSTs the body to `path` (no leading "/") under the API base with only the bearer token and
  // the content type; the reply as JSON (null for an empty reply). Refusals are never kAuthRefused.
  virtual boost::asio::awaitable<Result<nlohmann::json>> post_hub_row_action_json(std::string api_base,
                                                                                  std::string token, std::string path,
                                                                                  nlohmann::json body) = 0;

  // Sets the row's display name (none clears it); the cloud's reply.
  virtual boost::asio::awaitable<Result<nlohmann::json>> rename_hub_in_cloud(
      HubRowTarget target, std::optional<std::string> display_name) = 0;
};

}  // namespace corvane::ws
