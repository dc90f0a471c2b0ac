#pragma once
// The flush of the measurement upload queue: the handler of "dimensioning.flush_queue". It posts
// the queued measurements one by one, hands the images of accepted ones to the evidence upload,
// retries the evidence queue, stamps the sync state, reports calibration facts and answers with a
// FlushReport.
//
// Flushes are single-flight: one process-wide async lock, taken before anything else, lets one
// flush run at a time; a flush that finds one running waits and then makes its own pass, so no
// measurement is posted by two flushes at once. The configuration is copied under a short read
// lock and released at once, so a settings or calibration save never waits for an upload. The
// queue files' locks are held only inside single file operations (on the blocking pool).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"
#include "core/config/hub_config.hpp"
#include "core/dimensioning/cloud_api/dim_upload.hpp"
#include "core/ws/frames.hpp"

namespace corvane::hub {
class HubState;
}

namespace corvane::dimensioning {

struct FlushReport {
  std::uint64_t sent = 0;                  // accepted by the cloud in this flush
  std::uint64_t dead_lettered = 0;         // refused for good and written to the dead letters
  std::uint64_t remaining = 0;             // readable queue entries afterwards, new ones included
  std::optional<std::string> first_error;  // the transient failure that ended the pass

  bool operator==(const FlushReport&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<FlushReport>);

// What the measurement pass did.
struct MeasurementPass {
  std::uint64_t sent = 0;
  std::uint64_t dead_lettered = 0;
  std::optional<std::string> first_error;
  std::optional<std::string> last_success_at;  // RFC 3339 UTC of the last acceptance
};

// Posts each entry of the queue's snapshot in file order (an object payload with `delayed` set to
// true, any other payload unchanged). Accepted: its images are handed off and every line with its
// `client_ref` leaves the queue. Refused for good: a dead letter with the refusal as reason, then
// removed; when the dead letter cannot be written the entry stays and is not counted. A transient
// failure adds one to the entry's `attempts` and ends the pass. `config` must stay alive until the
// call is done.
boost::asio::awaitable<MeasurementPass> flush_measurement_queue(const config::HubConfig& config,
                                                                std::filesystem::path queue_file, const Clock& clock,
                                                                DimRequestOptions options = {});

// The whole flush on the hub's configuration folder, with the hub state's clock. Always a success
// reply carrying the FlushReport; failures of the steps after the measurement pass are logged.
boost::asio::awaitable<ws::WsReply> dimensioning_upload_job(std::shared_ptr<hub::HubState> state,
                                                            std::string request_id, DimRequestOptions options = {});

// Flushes waiting for the one that runs (diagnostics and tests).
std::size_t flushes_waiting_for_tests();

}  // namespace corvane::dimensioning
