/*
 * Empties the station's upload backlog in one job and answers with a FlushReport.
 * dimensioning_upload_job takes the process-wide flush lock, copies the configuration, then sends
 * measurements, evidence and calibration facts in that order. flush_measurement_queue works on a
 * snapshot of the queue file and changes the file entry by entry, by client_ref, so each result is
 * recorded before the next post. File work runs on the blocking pool, and a failure in one stage
 * does not stop the later ones.
 */
#include "core/dimensioning/cloud_api/queue_flush.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/config/config_store.hpp"
#include "core/dimensioning/cloud_api/calibration_report.hpp"
#include "core/dimensioning/cloud_api/evidence_upload.hpp"
#include "core/hub/hub_state.hpp"
#include "core/logging/logging.hpp"
#include "core/records/dim_evidence_queue.hpp"
#include "core/records/dim_queue.hpp"
#include "core/records/dim_station_state.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/rw_lock.hpp"

namespace corvane::dimensioning {
namespace {

namespace dim = records::dim;

const logging::Logger kLog{"corvane_core::dimensioning::queue_flush"};

// Never destroyed: a detached flush may still hold it while the process ends.
runtime::RwLock& flush_lock() {
  // process-wide: one lock for the queue file of the process's configuration folder
  static auto* const lock = new runtime::RwLock();
  return *lock;
}

}  // namespace

// The quoted names are the keys of the JSON reply. The static builds the description once, on
// first use.
const codec::RecordInfo& describe(codec::Tag<FlushReport>) {
  static const codec::RecordInfo info = codec::record<FlushReport>("FlushReport")
                                            .field("sent", &FlushReport::sent)
                                            .field("dead_lettered", &FlushReport::dead_lettered)
                                            .field("remaining", &FlushReport::remaining)
                                            .field("first_error", &FlushReport::first_error);
  return info;
}

// Example with four entries: the first is accepted, the second refused with 422, the third times
// out. The pass ends with sent 1, dead_lettered 1 and first_error set to the time-out text; the
// fourth is not tried.
boost::asio::awaitable<MeasurementPass> flush_measurement_queue(const config::HubConfig& config,
                                                                std::filesystem::path queue_file, const Clock& clock,
                                                                DimRequestOptions options) {
  // Entries queued after this read wait for another pass.
  const std::vector<dim::QueueEntry> snapshot =
      co_await runtime::run_blocking([&] { return dim::read_queue_snapshot(queue_file); });
  const std::filesystem::path evidence_file = dim::evidence_queue_path(queue_file);
  MeasurementPass pass;
  for (const dim::QueueEntry& entry : snapshot) {
    // Changed on a copy, so a dead letter still gets the entry without the `delayed` mark.
    nlohmann::json body = entry.payload;
    if (body.is_object()) body["delayed"] = true;
    const DimUploadResult posted = co_await upload_measurement_queue(config, std::move(body), options);

    if (posted) {
      ++pass.sent;
      pass.last_success_at = format_rfc3339(clock.wall_now(), TimeForm::kOffset);
      // The images are handed off before the measurement is removed. In the opposite order, a stop
      // in between would lose them, because the queue entry still holds their only copy known
      // here.
      if (entry.evidence) {
        co_await hand_off_evidence(config, evidence_file, entry.client_ref, *entry.evidence, *posted, clock, options);
      }
      // If the process stops before this removal, the measurement is posted again rather than
      // lost.
      const auto removed =
          co_await runtime::run_blocking([&] { return dim::remove_sent_entries(queue_file, {entry.client_ref}); });
      if (!removed) kLog.error("量方补传后队列写回失败：{}", removed.error().text);
      continue;
    }

    const DimUploadError& error = posted.error();
    if (error.permanent) {
      const Status dead =
          co_await runtime::run_blocking([&] { return dim::write_dead_letter(queue_file, entry, error.message); });
      // No dead letter, no removal: the measurement stays queued rather than being lost.
      if (!dead) continue;
      // Counted once the dead letter is written, even if the removal below fails.
      ++pass.dead_lettered;
      const auto removed =
          co_await runtime::run_blocking([&] { return dim::remove_sent_entries(queue_file, {entry.client_ref}); });
      if (!removed) kLog.error("量方死信隔离后队列写回失败：{}", removed.error().text);
      continue;
    }

    // A retryable failure, such as no network or a missing token, would most likely hit the next
    // entries too, so the pass ends here and only this entry's attempt count goes up.
    co_await runtime::run_blocking([&] { dim::bump_queue_attempts(queue_file, entry.client_ref); });
    // Set at most once per pass because of the break. Permanent refusals do not appear here, only
    // in dead_lettered.
    pass.first_error = error.message;
    break;
  }
  co_return pass;
}

boost::asio::awaitable<ws::WsReply> dimensioning_upload_job(std::shared_ptr<hub::HubState> state,
                                                            std::string request_id, DimRequestOptions options) {
  // Held until the coroutine returns, so a second job waits for the whole run and cannot post the
  // same entries at the same time.
  const runtime::RwLock::WriteGuard single_flight = co_await flush_lock().write();
  config::HubConfig config;
  {
    auto live = co_await state->config.read();
    // The read lock ends with this block, so slow uploads do not hold up configuration changes.
    // The local copy also satisfies the calls below, which borrow `config` until they finish.
    config = config::clone_hub_config(*live);
  }
  const Clock& clock = state->clock();

  FlushReport report;
  const auto queue_file = dim::dimensioning_queue_path();
  if (!queue_file) {
    kLog.error("量方补传找不到配置目录：{}", queue_file.error().text);
    report.first_error = queue_file.error().text;
    // The reply is still an ok reply; the caller learns of the failure from first_error.
    co_return ws::ok_reply(std::move(request_id), codec::to_json_value(report));
  }
  const std::filesystem::path sync_file = dim::sync_state_path(*queue_file);

  MeasurementPass pass = co_await flush_measurement_queue(config, *queue_file, clock, options);
  report.sent = pass.sent;
  report.dead_lettered = pass.dead_lettered;
  report.first_error = std::move(pass.first_error);

  // Runs after the measurements, so evidence they have just queued gets its next try in this same
  // job.
  co_await flush_evidence_queue(config, dim::evidence_queue_path(*queue_file), clock, options);

  // Present when at least one measurement was accepted, even if the pass then stopped on an error;
  // it holds the time of the last one.
  if (pass.last_success_at) {
    const Status stamped = co_await runtime::run_blocking(
        [&] { return dim::record_upload_success(sync_file, *pass.last_success_at, true); });
    if (!stamped) kLog.error("量方同步状态打点失败：{}", stamped.error().text);
  }

  // Counted from the file after the passes, so it also covers measurements queued while the job
  // ran.
  report.remaining = co_await runtime::run_blocking([&] { return dim::queued_upload_count(*queue_file); });

  const Status reported = co_await report_calibration_facts(config, sync_file, options);
  // Logged but not put in the report, so first_error speaks of the measurement queue only.
  if (!reported) kLog.warn("标定事实回存失败（将下轮重试）：{}", reported.error().text);

  co_return ws::ok_reply(std::move(request_id), codec::to_json_value(report));
}

std::size_t flushes_waiting_for_tests() { return flush_lock().waiting(); }

}  // namespace corvane::dimensioning
