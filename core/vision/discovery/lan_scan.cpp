#include "core/vision/discovery/lan_scan.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/logging/logging.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/run_on.hpp"
#include "core/vision/discovery/owned_task.hpp"

namespace corvane::vision::discovery {
namespace {

namespace asio = boost::asio;
using logging::Level;
using nlohmann::json;

const logging::Logger kLog{kDiscoveryLogTarget};

constexpr const char* kStage = "scanning";
constexpr const char* kReportFailed = "vision lan scan: 发现清单上报失败（重试一次）: ";
constexpr const char* kReportFailedAgain = "vision lan scan: 发现清单上报重试仍失败，本轮清单未达云端: ";

json scan_progress() { return json{{"devices_found", 0}}; }

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// What ended the scan phase: the devices, or the outcome of a terminal write already made.
using ScanEnd = std::variant<std::vector<WsDiscoveryDevice>, NvrJobOutcome>;

// Runs on a strand of its own (the race's branches and the prober task share it).
asio::awaitable<ScanEnd> scan_phase(std::shared_ptr<hub::HubState> state, ClaimedNvrJob job, LanScanProber prober,
                                    LanScanTimings timings) {
  const auto strand = co_await asio::this_coro::executor;
  const auto slot = start_owned_task(strand, prober());
  OwnedTaskGuard guard(slot, strand);

  asio::steady_timer deadline(strand, timings.scan_deadline);
  // The first tick is consumed at once: the first heartbeat falls one interval after the start.
  asio::steady_timer interval(strand, timings.heartbeat_interval);
  unsigned fence_streak = 0;
  for (;;) {
    if (slot->done) {
      if (slot->result) co_return std::move(*slot->result);
      co_return std::vector<WsDiscoveryDevice>{};  // a failed prober found nothing
    }
    const auto woke =
        co_await runtime::race(slot->wait_finished(), deadline.async_wait(kNoThrow), interval.async_wait(kNoThrow));
    // An abandoned round: the branches ended by cancellation, none of them by its event.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (woke.index() == 0) continue;  // the prober ended; read at the top
    if (woke.index() == 1) {
      co_await stop_owned_task(*slot);
      const NvrJobFailure failure{NvrFailureReason::NvrUnreachable,
                                  FailureDetail{.stage = "scan", .code = "scan_watchdog_timeout"}};
      co_return co_await finish_job_failed(state, job, failure);
    }
    // A late tick is delivered at once and the next one follows a full interval after it.
    interval.expires_after(timings.heartbeat_interval);
    const auto beat = co_await post_nvr_job_progress(state, job.id, job.attempt_token, kStage, scan_progress());
    if (apply_heartbeat(beat, fence_streak, job, kStage) == HeartbeatVerdict::FenceConfirmed) {
      co_await stop_owned_task(*slot);
      co_return co_await reconcile_fenced_attempt(state, job, kStage, false);
    }
  }
}

}  // namespace

LanScanProber ws_discovery_prober(std::vector<LocalNet> nets) {
  return [nets = std::move(nets)]() { return ws_discovery_probe(nets); };
}

asio::awaitable<NvrJobOutcome> run_lan_scan_round(std::shared_ptr<hub::HubState> state, ClaimedNvrJob job,
                                                  LanScanProber prober, LanScanTimings timings) {
  const auto checkpoint = co_await write_checkpoint(state, job, kStage, scan_progress(), timings.checkpoint_wait,
                                                    timings.checkpoint_attempts);
  if (!checkpoint.accepted) co_return co_await reconcile_fenced_attempt(state, job, kStage, checkpoint.transient);

  auto end = co_await runtime::on_own_strand(scan_phase(state, job, std::move(prober), timings));
  if (auto* outcome = std::get_if<NvrJobOutcome>(&end)) co_return *outcome;
  const auto devices = std::get<std::vector<WsDiscoveryDevice>>(std::move(end));

  // The list is not kept for a later round: two failed reports only leave their warnings.
  auto report = co_await post_nvr_discovery_report(state, devices);
  if (!report) {
    kLog.event(Level::warn, kReportFailed + report.error());
    report = co_await post_nvr_discovery_report(state, devices);
    if (!report) kLog.event(Level::warn, kReportFailedAgain + report.error());
  }
  const json result{{"channels", json::array()}, {"progress", {{"devices_found", devices.size()}}}};
  const auto written = co_await post_nvr_job_final(state, job.id, job.attempt_token, result);
  co_return written && *written ? NvrJobOutcome::Succeeded : NvrJobOutcome::Fenced;
}

}  // namespace corvane::vision::discovery
