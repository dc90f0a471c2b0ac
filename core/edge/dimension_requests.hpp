#pragma once
// The cloud's measure requests: the worker reads this hub's pending and claimed rows of
// `dim_measure_requests`, fails claims nobody finished, claims the rows it may take (a conditional
// update: won only when the row comes back), reads the chosen scale once, measures on this station
// and writes the outcome back while the row is still "claimed". One request at a time.
//
// Threading: coroutines on the cloud sync runtime; the scale read and the measurement's files and
// helper run on the blocking pool. The configuration is copied under its read lock, never held
// across a request or a measurement.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/dimensioning/cloud_api/dim_commands.hpp"
#include "core/edge/cloud_jobs.hpp"

namespace corvane::hub {
class HubState;
}

namespace corvane::edge {

inline constexpr std::size_t kDimensionRequestBatch = 20;

// One pass: nothing without a cloud context that knows the hub's row. Failures are logged.
boost::asio::awaitable<void> run_dimension_request_cycle(std::shared_ptr<hub::HubState> state,
                                                         CloudJobTiming timing = {});

// Measures one claimed request on this station through the single-camera job (its support checks
// included), with the configured point-cloud source; a job that cannot run is a failed outcome
// with its reason.
boost::asio::awaitable<dimensioning::MeasureRequestOutcome> execute_dimension_request(
    std::shared_ptr<hub::HubState> state, dimensioning::MeasureRequest request, std::optional<std::int64_t> weight_g,
    std::optional<std::string> scale_name, std::optional<std::string> station_image);

struct DimensionRequestOptions {
  CloudJobTiming timing;
  std::function<void()> after_cycle;  // tests: called at each cycle's end
};

// Waits one cycle, then runs a pass; again forever. Never returns.
boost::asio::awaitable<void> dimension_request_worker(std::shared_ptr<hub::HubState> state,
                                                      DimensionRequestOptions options = {});

}  // namespace corvane::edge
