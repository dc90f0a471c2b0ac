#pragma once
// The camera clock check of an ONVIF camera: at the start of its ingest and then hourly, the
// camera's UTC time (GetSystemDateAndTime) is compared with the station clock; the newest result
// goes into the ring state's camera clock table and to its clock reporter. A failed check is
// logged and tried again at the next hour. The offset is measured only: nothing here applies it.
//
// Threading: one task per ONVIF camera on the ingest's runtime, beside the camera's supervisor,
// which aborts it as it ends. The registry mutex and the reporter slot are taken one after the
// other, never together, and never across the request.
#include <atomic>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/vision/ingest/vision_ingest.hpp"
#include "core/vision/ingest/vision_ingest_timing.hpp"

namespace corvane::vision {

inline constexpr std::string_view kUnreadableCameraClockText = "ONVIF 设备返回的时间格式看不懂，无法对时";

// The SOAP body: GetSystemDateAndTime of the device service, sent without a security header (the
// time is what a device needs before it can check a digest).
std::string camera_clock_request_body();

// One check of the camera's clock, as the task runs it. Without an ONVIF base address nothing is
// sent, logged or recorded. `clock` gives the station time.
boost::asio::awaitable<void> check_camera_clock(const capture::VisionSourceEntry& source, VisionRingState& state,
                                                const Clock& clock);

// Checks at once, then after every `timing.clock_period` of waiting (slept in `timing.clock_slice`
// steps); ends when it reads `stop` set, before a check or a slice.
boost::asio::awaitable<void> run_camera_clock_check(capture::VisionSourceEntry source,
                                                    std::shared_ptr<VisionRingState> state,
                                                    std::shared_ptr<const std::atomic<bool>> stop,
                                                    IngestTiming timing = {},
                                                    std::shared_ptr<const Clock> clock = system_clock_ptr());

}  // namespace corvane::vision
