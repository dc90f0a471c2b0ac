#include "core/dimensioning/jobs/finishing.hpp"

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/base/base64.hpp"
#include "core/base/instant.hpp"
#include "core/dimensioning/cloud_api/evidence_upload.hpp"
#include "core/dimensioning/rules/measure_prep.hpp"
#include "core/logging/logging.hpp"
#include "core/records/dim_evidence_queue.hpp"
#include "core/records/dim_queue.hpp"
#include "core/records/dim_station_state.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::dimensioning {
namespace {

namespace dim = records::dim;
using nlohmann::json;

const logging::Logger kLog{"corvane_core::dimensioning::finishing"};

constexpr const char* kSkippedCloudRejected = "skipped_cloud_rejected";
constexpr const char* kQueuedNote = "上行未成功，记录已入本地队列待补传：";
constexpr const char* kRejectedNote =
    "云端永久拒收，未入本地队列（重试也不会成功）：请按错误码检查工位配置（设备归属/模块开通）后重新测量";

bool has_image(const dim::EvidenceImageSet& images) { return images.rgb || images.depth || images.station; }

// The images of the given kinds only.
dim::EvidenceImageSet images_of_kinds(const dim::EvidenceImageSet& images, const std::vector<std::string>& kinds) {
  dim::EvidenceImageSet out;
  for (const std::string& kind : kinds) {
    if (kind == "rgb") out.rgb = images.rgb;
    if (kind == "depth") out.depth = images.depth;
    if (kind == "station") out.station = images.station;
  }
  return out;
}

std::optional<std::string> b64(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  return base64_encode(*bytes);
}

json evidence_object(const std::vector<std::string>& kinds, bool delivered, bool pending) {
  return json{{"kinds", kinds}, {"delivered", delivered}, {"pending", pending}};
}

// The cloud's record for the reply and the history: its upload slots keep kind and key, but not
// the signed URL, which is a permission of its own.
json without_upload_urls(json record) {
  if (!record.is_object()) return record;
  const auto uploads = record.find("evidence_uploads");
  if (uploads == record.end() || !uploads->is_array()) return record;
  for (json& slot : *uploads) {
    if (slot.is_object()) slot.erase("upload_url");
  }
  return record;
}

std::int64_t unix_seconds(WallTime time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

boost::asio::awaitable<Result<json>> finish_measurement(FinishingInput in, MeasureEnv env) {
  const config::DimensioningSection& section = in.config.dimensioning;
  const std::filesystem::path queue_file = dim::dimensioning_queue_path(env.config_folder);
  const std::string measured_at = format_rfc3339(in.measured_at, TimeForm::kOffset);

  // Evidence set: the helper's pictures as JPEGs, the job's station picture in its own slot.
  dim::EvidenceImageSet images;
  if (in.images) {
    images = std::move(*in.images);
  } else {
    images = co_await runtime::run_blocking([&] {
      return in.measurement.evidence ? dim::encode_evidence_jpegs(*in.measurement.evidence) : dim::EvidenceImageSet{};
    });
    if (in.station_image) images.station = std::move(*in.station_image);
  }
  const std::vector<std::string> kinds = dim::evidence_kinds_present(images);

  std::optional<std::int64_t> overhang;
  if (in.subject.subject_type == "pallet") overhang = pallet_overhang_mm(section, in.measurement);

  // Counted before the post, whatever its outcome.
  co_await runtime::run_blocking(
      [&] { bump_monthly_counter(dim::stats_file_path(queue_file), "measured", *env.clock); });

  const std::filesystem::path csv_folder = dispatch_csv_folder(section.dispatch, env.config_folder);

  const DimUploadResult posted = co_await upload_measurement_queue(in.config, in.payload, env.requests);
  const bool permanent = !posted && posted.error().permanent;

  // The desk outputs run before any outcome work; a record the cloud refused for good is not sent.
  json dispatch = kSkippedCloudRejected;
  if (!permanent) {
    DispatchEnv dispatch_env = env.dispatch;
    dispatch = co_await runtime::run_blocking(
        [&] { return spawn_dispatch_output(section.dispatch, in.payload, csv_folder, dispatch_env); });
  }

  json reply = json::object();
  reply["measured"] = true;
  reply["client_ref"] = in.client_ref;
  reply["calibration_state"] = std::string(validity_word(in.calibration_state));
  reply["tilt_deg"] = in.measurement.tilt_deg ? json(*in.measurement.tilt_deg) : json(nullptr);
  reply["overhang_mm"] = overhang ? json(*overhang) : json(nullptr);

  if (posted) {
    reply["uploaded"] = true;
    reply["dispatch"] = std::move(dispatch);
    reply["record"] = without_upload_urls(*posted);

    const std::string stamp_at = format_rfc3339(env.clock->wall_now(), TimeForm::kOffset);
    const Status stamped = co_await runtime::run_blocking(
        [&] { return dim::record_upload_success(dim::sync_state_path(queue_file), stamp_at, false); });
    if (!stamped) kLog.error("量方同步状态打点失败：{}", stamped.error().text);

    json evidence = evidence_object(kinds, !has_image(images), false);
    if (has_image(images)) {
      const std::vector<dim::EvidenceUploadSlot> slots = dim::evidence_uploads_of(*posted);
      const EvidenceUploadOutcome outcome =
          co_await upload_evidence_queue(in.config, in.client_ref, images, slots, env.requests);
      if (!outcome.pending.empty()) {
        const std::optional<dim::EvidenceQueueEntry> entry = dim::build_evidence_entry(
            in.client_ref, images_of_kinds(images, outcome.pending), slots, measured_at, unix_seconds(in.measured_at));
        if (entry) {
          const Status queued = co_await runtime::run_blocking(
              [&] { return dim::enqueue_evidence(dim::evidence_queue_path(queue_file), *entry); });
          if (!queued) kLog.error("证据入队失败：{}", queued.error().text);
        }
      }
      evidence = evidence_object(kinds, outcome.pending.empty(), !outcome.pending.empty());
    }
    reply["evidence"] = std::move(evidence);
  } else if (!permanent) {
    dim::QueueEntry entry;
    entry.client_ref = in.client_ref;
    entry.payload = in.payload;
    entry.queued_at = measured_at;
    entry.attempts = 1;
    if (has_image(images))
      entry.evidence = dim::EvidenceJpegsB64{b64(images.rgb), b64(images.depth), b64(images.station)};
    const Status written = co_await runtime::run_blocking([&] { return dim::enqueue_measurement(queue_file, entry); });
    if (!written) co_return std::unexpected(written.error());

    reply["uploaded"] = false;
    reply["queued"] = true;
    reply["dispatch"] = std::move(dispatch);
    reply["evidence"] = evidence_object(kinds, false, has_image(images));
    reply["note"] = kQueuedNote + posted.error().message;
  } else {
    reply["uploaded"] = false;
    reply["queued"] = false;
    reply["cloud_rejected"] = true;
    reply["dispatch"] = kSkippedCloudRejected;
    json evidence = evidence_object(kinds, false, false);
    evidence["skipped"] = "cloud_rejected";
    reply["evidence"] = std::move(evidence);
    reply["error"] = posted.error().message;
    reply["note"] = kRejectedNote;
  }

  if (in.base_reply.is_object()) {
    for (auto it = in.base_reply.begin(); it != in.base_reply.end(); ++it) reply[it.key()] = it.value();
  }
  co_return reply;
}

}  // namespace corvane::dimensioning
