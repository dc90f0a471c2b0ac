#pragma once
// The clock reporter the roster sync installs in the ring state: each camera clock sample is
// written back to the camera's `vision_cameras` row (`clock_offset_ms`, `clock_checked_at`,
// `updated_at`) by a detached task, so a clock check never waits for the cloud. A failed write is
// logged once and not retried: the next check reports again.
//
// Threading: the reporter may be called from any thread, any number of times at once; each call
// starts an independent write on `executor`.
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/cloud/rest_client.hpp"
#include "core/vision/ingest/vision_ingest.hpp"

namespace corvane::vision {

// The PATCH body of one sample: offset in ms, the station time of the check ("+00:00", a fraction
// only when not zero) and `updated_at` from `clock`.
nlohmann::json camera_clock_patch_body(const CameraClockSample& sample, const Clock& clock);

// A reporter that writes through a copy of `client` to the rows of `org_id`.
ClockReporter report_camera_clock(boost::asio::any_io_executor executor, cloud::RestClient client, std::string org_id,
                                  std::shared_ptr<const Clock> clock = system_clock_ptr());

}  // namespace corvane::vision
