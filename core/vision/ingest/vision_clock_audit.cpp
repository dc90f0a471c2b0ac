/*
 * Writes camera clock samples to the cloud, each as a PATCH on the row that matches both the
 * camera id and the organization. The callable from report_camera_clock keeps the client,
 * organization and clock, and starts one write_clock_sample per sample. Nobody awaits that
 * coroutine, so it handles its own failures.
 */
#include "core/vision/ingest/vision_clock_audit.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/base/exception_text.hpp"
#include "core/base/instant.hpp"
#include "core/logging/logging.hpp"
#include "core/net/url.hpp"

namespace corvane::vision {
namespace {

const logging::Logger kLog{"corvane_core::vision::vision_ingest"};

boost::asio::awaitable<void> write_clock_sample(cloud::RestClient client, std::string org_id, CameraClockSample sample,
                                                std::shared_ptr<const Clock> clock) {
  std::string failure;
  try {
    // Encoding keeps an id from changing the filter: "a&b" is sent as "a%26b" instead of starting
    // a new parameter.
    const std::string query =
        "?id=eq." + net::percent_encode(sample.source_id) + "&organization_id=eq." + net::percent_encode(org_id);
    auto written = co_await cloud::postgrest_request(std::move(client), "PATCH", "vision_cameras", query,
                                                     camera_clock_patch_body(sample, *clock));
    if (written) co_return;
    failure = written.error().text;
  } catch (...) {
    // A detached coroutine's exception is dropped without a trace, so it is turned into text here
    // and logged like a refused request.
    failure = exception_text(std::current_exception());
  }
  kLog.warn("vision 对时结果回填失败（下轮审计再报）: {}", failure);
}

}  // namespace

nlohmann::json camera_clock_patch_body(const CameraClockSample& sample, const Clock& clock) {
  return nlohmann::json{{"clock_offset_ms", sample.offset_ms},
                        {"clock_checked_at", format_rfc3339(sample.station_time, TimeForm::kOffset)},
                        {"updated_at", cloud::now_rfc3339_millis(clock)}};
}

ClockReporter report_camera_clock(boost::asio::any_io_executor executor, cloud::RestClient client, std::string org_id,
                                  std::shared_ptr<const Clock> clock) {
  return [executor = std::move(executor), client = std::move(client), org_id = std::move(org_id),
          clock = std::move(clock)](const CameraClockSample& sample) {
    // The arguments are copied into the coroutine, which can outlive the caller's sample. The
    // captures are not moved out, because the reporter is called again.
    boost::asio::co_spawn(executor, write_clock_sample(client, org_id, sample, clock), boost::asio::detached);
  };
}

}  // namespace corvane::vision
