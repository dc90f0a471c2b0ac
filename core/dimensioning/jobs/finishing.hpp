#pragma once
// The end of every accepted measurement: it is counted, posted to the cloud, handed to the desk
// outputs unless the cloud refused it for good, its evidence images are put to the upload slots
// the cloud granted (or queued for later), a failed post that a retry can mend is kept in the
// upload queue, and the reply object of the measure method is built.
//
// Works on a copy of the configuration and takes no configuration lock: network calls, the
// helper and the desk outputs never run under it. The queue files take their own locks inside
// single file operations (on the blocking pool). Signed upload URLs and the device token never
// reach a log line or the reply.
//
// Threading: a coroutine on any task runtime; files and the desk outputs run on the blocking pool.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/config/hub_config.hpp"
#include "core/dimensioning/cloud_api/dim_upload.hpp"
#include "core/dimensioning/dispatch/dim_dispatch.hpp"
#include "core/dimensioning/point_clouds/sidecar_runner.hpp"
#include "core/dimensioning/rules/calibration_state.hpp"
#include "core/dimensioning/rules/measure_subject.hpp"
#include "core/records/dim_queue.hpp"
#include "core/records/sidecar_reply.hpp"

namespace corvane::dimensioning {

// What a measuring job depends on besides its request: the configuration folder (queues, stats,
// captures, CSV default), the clock of the measured-at time, and the limits of the helper, the
// cloud requests and the desk outputs (tests shorten them).
struct MeasureEnv {
  std::filesystem::path config_folder;
  std::shared_ptr<const Clock> clock = system_clock_ptr();
  SidecarOptions sidecar;
  DimRequestOptions requests;
  DispatchEnv dispatch;
};

struct FinishingInput {
  std::string client_ref;
  std::optional<std::string> station_image;  // JPEG bytes; takes the "station" evidence slot
  nlohmann::json payload;                    // the upload record
  config::HubConfig config;                  // the job's copy
  records::dim::SidecarMeasurement measurement;
  // The evidence set when the job has built it already (the measurement's pictures as JPEGs and
  // the station picture); none: built here from `measurement` and `station_image`.
  std::optional<records::dim::EvidenceImageSet> images;
  MeasureSubject subject;
  nlohmann::json base_reply = nlohmann::json::object();  // merged over the reply, its members win
  WallTime measured_at{};
  Validity calibration_state = Validity::kValid;
};

// The reply object of an accepted measurement, members in byte order:
//   always   measured (true), uploaded, dispatch (the desk outputs' summary, or
//            "skipped_cloud_rejected"), client_ref, evidence {kinds, delivered, pending[, skipped]},
//            calibration_state ("valid"/"due"/"invalid"), tilt_deg (or null), overhang_mm (pallets
//            with both sizes, else null);
//   uploaded record (the cloud's `data`; its `evidence_uploads` without their signed `upload_url`);
//   queued   queued (true), note "上行未成功，记录已入本地队列待补传：<error>";
//   rejected queued (false), cloud_rejected (true), error, note (a status 400-499 other than 408
//            and 429: not queued, not dispatched, no evidence sent).
// The "measured" counter is raised before the post whatever follows. The only failure is a queue
// entry that cannot be written (the queue's error text); counter, post and dispatch have happened.
boost::asio::awaitable<Result<nlohmann::json>> finish_measurement(FinishingInput input, MeasureEnv env);

}  // namespace corvane::dimensioning
