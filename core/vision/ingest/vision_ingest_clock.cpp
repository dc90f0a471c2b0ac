/*
 * Measures how far an ONVIF camera's clock is from the station's and shares the result.
 * check_camera_clock does one round: it sends the request, parses the answer, stores the sample in
 * the registry and then passes the same sample to the reporter, if one is installed.
 * run_camera_clock_check repeats that round until the stop flag is set. A failed round ends early
 * with a warning, so the camera's last good sample stays in the table.
 */
#include "core/vision/ingest/vision_ingest_clock.hpp"

#include <optional>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "core/logging/logging.hpp"
#include "core/runtime/timers.hpp"
#include "core/vision/ingest/vision_ingest_time.hpp"
#include "core/vision/onvif/onvif_client.hpp"
#include "core/vision/onvif/onvif_media.hpp"

namespace corvane::vision {

namespace {

const logging::Logger kLog{"corvane_core::vision::vision_ingest"};

void warn_check_failed(std::string_view source_id, std::string_view text) {
  kLog.warn("vision ingest: 源 {} 对时读取失败（下轮再试）：{}", source_id, text);
}

}  // namespace

std::string camera_clock_request_body() {
  // The element declares the tds prefix itself, so the body does not depend on the envelope for
  // it.
  return fmt::format("<tds:GetSystemDateAndTime xmlns:tds=\"{}\"/>", kDeviceNs);
}

boost::asio::awaitable<void> check_camera_clock(const capture::VisionSourceEntry& source, VisionRingState& state,
                                                const Clock& clock) {
  const std::optional<std::string> base = onvif_base_url(source);
  if (!base) co_return;
  auto answer = co_await soap_post_text(onvif_device_service_url(*base),
                                        soap_envelope(camera_clock_request_body(), std::nullopt));
  if (!answer) {
    warn_check_failed(source.id, answer.error());
    co_return;
  }
  const std::optional<WallTime> camera_time = parse_utc_date_time(*answer);
  if (!camera_time) {
    warn_check_failed(source.id, kUnreadableCameraClockText);
    co_return;
  }
  // Read only after the answer has arrived, so the offset includes the reply's travel time. A
  // camera time of 12:00:00 against 12:00:02.500 here gives -2500 ms.
  const WallTime station_time = clock.wall_now();
  const CameraClockSample sample{.source_id = source.id,
                                 .offset_ms = millis_between(*camera_time, station_time),
                                 .camera_time = *camera_time,
                                 .station_time = station_time};
  state.with_registry([&](IngestRegistry& registry) { registry.clock_samples.insert_or_assign(source.id, sample); });
  // The reporter is called with no lock held.
  const std::shared_ptr<const ClockReporter> reporter = co_await state.clock_reporter.copy();
  // The copied pointer keeps the reporter alive during the call even if the slot is replaced
  // meanwhile. The second test matters because calling an empty std::function throws.
  if (reporter && *reporter) (*reporter)(sample);
}

// The parameters are taken by value so that the coroutine owns them across its waits.
boost::asio::awaitable<void> run_camera_clock_check(capture::VisionSourceEntry source,
                                                    std::shared_ptr<VisionRingState> state,
                                                    std::shared_ptr<const std::atomic<bool>> stop, IngestTiming timing,
                                                    std::shared_ptr<const Clock> clock) {
  // A slice of zero or less would never end the wait.
  if (timing.clock_slice <= std::chrono::nanoseconds::zero()) timing.clock_slice = IngestTiming{}.clock_slice;
  for (;;) {
    if (stop->load()) co_return;
    co_await check_camera_clock(source, *state, *clock);
    std::chrono::nanoseconds waited{0};
    // Counts nominal slices, not measured time, and starts once the check is over. A period that
    // is no multiple of the slice is overrun: 10 s in 4 s slices waits 12 s.
    while (waited < timing.clock_period) {
      if (stop->load()) co_return;
      co_await runtime::pause_for(timing.clock_slice);
      waited += timing.clock_slice;
    }
  }
}

}  // namespace corvane::vision
