#pragma once
// Under which identity the diagnostics traffic speaks to the hub API (the roster's binding of the
// cloud identity, else the configuration's legacy cloud section), the stop latch that holds that
// traffic back for 30 minutes after the server switched reporting off, and the request headers.
//
// Threading: any task. DiagPart's members each take its mutex for one read or write only.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/hub/hub_state.hpp"
#include "core/net/http_client.hpp"
#include "core/records/result_records.hpp"

namespace corvane::diag {

inline constexpr std::chrono::seconds kDiagStopLatchFor{1800};

// The brand the diagnostics traffic names: the configuration's, "quillory" when it has none.
std::string diag_brand(const config::HubConfig& config);

// The diagnostics part of the hub state: the pending bundle requests the window lists, the stop
// latch (an instant of the hub state's monotonic clock), whether the no-identity warning is out
// and the hub rows whose log pull poll failure is already reported.
class DiagPart {
 public:
  std::vector<records::DiagBundleRequest> bundle_requests() const;
  void set_bundle_requests(std::vector<records::DiagBundleRequest> requests);
  // A copy of the first request with exactly this id.
  std::optional<records::DiagBundleRequest> find_bundle_request(std::string_view id) const;
  // Removes every request with exactly this id; how many went.
  std::size_t remove_bundle_requests(std::string_view id);

  std::optional<MonoTime> latched_at() const;
  void set_latch(std::optional<MonoTime> at);

  // The flag's previous value.
  bool exchange_identity_warned(bool warned);

  // The log pull's poll-failure latch, by hub row id: latching answers whether the id was not
  // latched yet (its failure is then reported); a successful poll clears it.
  bool latch_poll_failure(const std::string& hub_row_id);
  void clear_poll_failure(const std::string& hub_row_id);

 private:
  mutable std::mutex mutex_;
  std::vector<records::DiagBundleRequest> requests_;
  std::set<std::string, std::less<>> poll_failures_;
  std::optional<MonoTime> latched_at_;
  bool identity_warned_ = false;
};

// The hub state's part; made and set when the state has none yet.
std::shared_ptr<DiagPart> diag_part(hub::HubState& hub);

struct DiagUploadContext {
  std::string api_base;  // request paths are appended to it
  std::string bearer;
  std::string organization_id;
  std::string hub_local_id;
  std::string brand;
  std::optional<std::string> hub_row_id;

  bool operator==(const DiagUploadContext&) const = default;
};

// The latch set now; the status record shows reporting disabled.
void latch_diag_reporting_off(hub::HubState& hub);
// Set less than 1800 whole seconds ago.
bool diag_stop_latch_active(hub::HubState& hub);
// Cleared; the status record shows reporting enabled.
void release_diag_stop_latch(hub::HubState& hub);

// None while the latch holds or when neither the roster nor the legacy section gives an identity
// (one warning per run of misses). An expired latch is released first, with an INFO line.
boost::asio::awaitable<std::optional<DiagUploadContext>> prepare_diag_upload_context(
    std::shared_ptr<hub::HubState> hub);

// Authorization, Content-Type, then x-hub-id (the row id when not empty, else the local id; left
// out when it is no acceptable header value). Errors: "通道凭证头非法" for a bearer that cannot
// be sent as a header.
Result<net::HttpHeaders> diag_request_headers(const DiagUploadContext& context);

}  // namespace corvane::diag
