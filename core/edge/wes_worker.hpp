#pragma once
// The WES worker: every cycle it uploads the first events of the WES outbox (~/.quillory-hub) to the
// hub API of the binding of each event's organisation, and removes the events the cloud took or
// refused for good. Claiming warehouse-execution jobs is not built: no device executor exists, so
// the worker says so once when it starts, whatever CORVANE_WES_CLAIM_ENABLED holds.
//
// Threading: a coroutine on the cloud sync runtime; the outbox files and the requests run on the
// blocking pool, one after another.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/edge/cloud_jobs.hpp"

namespace corvane::hub {
class HubState;
}

namespace corvane::edge {

inline constexpr std::string_view kWesClaimEnv = "CORVANE_WES_CLAIM_ENABLED";
inline constexpr std::size_t kWesUploadBatch = 100;
inline constexpr std::string_view kWesEventsPath = "/api/wms/wes/hub-device-events";

// The start line: claiming is off, only the outbox is uploaded; with the variable at "1" it adds
// that this version has no device executor.
std::string wes_claim_line(bool claim_enabled);

// One upload pass over the outbox of `log_folder`: 2xx acknowledges an event, a 4xx other than 408
// and 429 refuses it for good (acknowledged, WARN); anything else, or no binding of its
// organisation, keeps it for the next pass.
boost::asio::awaitable<void> upload_wes_outbox(std::shared_ptr<hub::HubState> state, std::filesystem::path log_folder,
                                               CloudJobTiming timing = {});

struct WesWorkerOptions {
  CloudJobTiming timing;
  std::filesystem::path log_folder;   // empty: the hub's log folder
  std::function<void()> after_cycle;  // tests: called at each cycle's end
};

// Logs the claim line, then waits one cycle and uploads; again forever. Never returns.
boost::asio::awaitable<void> wes_worker_task(std::shared_ptr<hub::HubState> state, WesWorkerOptions options = {});

}  // namespace corvane::edge
