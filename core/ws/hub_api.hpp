#pragma once
// The two calls on a binding's hub row that the local API makes to the maker's hub API. The
// implementation lives with the station's cloud calls and is handed in at start-up; tests hand in
// the real client pointed at a loopback fake.
//
// Errors are the texts callers show and log as they are; a text starting "AUTH:" is a credential
// refusal. The token, the device proof and the display name never appear in them.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"

namespace corvane::ws {

// Which row to call, and with what credentials.
struct HubRowTarget {
  std::string api_base;      // trailing "/" characters are ignored
  std::string token;         // bearer token; empty: no Authorization header
  std::string row_id;        // the cloud's hub row id
  std::string device_proof;  // the binding's device token digest
};

class HubApi {
 public:
  virtual ~HubApi() = default;

  // POSTs {} to the row's action; the reply as JSON (null for an empty reply).
  virtual boost::asio::awaitable<Result<nlohmann::json>> post_hub_row_receipt(HubRowTarget target,
                                                                              std::string action) = 0;

  // Sets the row's display name (none clears it); the cloud's reply.
  virtual boost::asio::awaitable<Result<nlohmann::json>> rename_hub_in_cloud(HubRowTarget target,
                                                                             std::optional<std::string> display_name) = 0;
};

}  // namespace corvane::ws
