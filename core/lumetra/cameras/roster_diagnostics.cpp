#include "core/lumetra/cameras/roster_diagnostics.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/json_writer.hpp"
#include "core/logging/hub_log.hpp"
#include "core/logging/logging.hpp"

namespace corvane::lumetra {

namespace {

const logging::Logger kLog{"corvane_core::lumetra::roster_cycle"};

}  // namespace

std::string format_cycle_id(WallTime now, std::uint64_t sequence) {
  using namespace std::chrono;
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(now - day)};
  return fmt::format("lmcyc-{:04}{:02}{:02}{:02}{:02}{:02}-{}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), sequence);
}

void write_cycle_record(const nlohmann::json& record) {
  if (!logging::debug_logging()) return;
  try {
    (void)write_file_atomic(logging::hub_home_dir() / kCycleRecordFile, codec::json_text_indented(record));
  } catch (...) {
    // A diagnostic file: whatever goes wrong, the cycle goes on.
  }
}

std::string RosterDiagnostics::next_cycle_id(const Clock& clock) {
  const std::uint64_t sequence = sequence_.fetch_add(1, std::memory_order_relaxed) + 1;
  return format_cycle_id(clock.wall_now(), sequence);
}

void RosterDiagnostics::log_roster_sync_chain(const RosterSyncValues& values) {
  const ChainMemory now{values.pulled, values.plans, values.desired, !values.rejected};
  std::lock_guard lock(chain_mutex_);
  if (chain_ == now) return;
  kLog.info(
      "lm-chain step=roster_sync round_id={} org_id={} hub_row_id={} source={} pulled={} desired={} plans={} "
      "reported_ok={} result={} reason_code={}",
      values.cycle_id, values.org_id, values.hub_row_id, values.from_roster ? "roster" : "legacy", values.pulled,
      values.desired, values.plans, values.accepted, values.rejected ? "fail" : "ok",
      values.rejected ? "discovery_upsert_failed" : "ok");
  chain_ = now;
}

void RosterDiagnostics::warn_cloud_cameras_without_local_devices(std::size_t cloud_rows) {
  if (no_devices_warned_.exchange(true)) return;
  kLog.warn(
      "Lumetra 名册对账：云端登记 {} 台相机但本机发现为空（枚举无产出/超时/失败均 fail-soft 回空表，后续同类不再重复打此日志）",
      cloud_rows);
}

bool RosterDiagnostics::take_first_report_rejection() { return !rejection_warned_.exchange(true); }

void RosterDiagnostics::log_on_change(std::string_view key, std::string message) {
  std::lock_guard lock(change_mutex_);
  if (last_key_ == key) return;
  kLog.info("{}", message);
  last_key_ = std::string(key);
}

}  // namespace corvane::lumetra
