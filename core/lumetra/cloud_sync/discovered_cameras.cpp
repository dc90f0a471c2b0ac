/*
 * Sends one cycle's resolved cameras to the cloud table one at a time, and logs what happened to
 * the ones it handled. The loop first sorts out devices that must not be sent, then builds a row,
 * records it as reported and awaits its upsert before going on to the next. A refusal leaves the
 * loop but not the function, so the summary is written and the partial report is returned in that
 * case too. The clock and diagnostics are held by reference, so the caller must keep both alive
 * until the coroutine ends.
 */
#include "core/lumetra/cloud_sync/discovered_cameras.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/base/instant.hpp"
#include "core/base/json_writer.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/recorder/recorder_launch.hpp"

namespace corvane::lumetra {

namespace {

const logging::Logger kLog{"corvane_core::lumetra::roster_cycle"};

nlohmann::json discovered_row(const DiscoveryReportContext& context, const capture::CaptureDevice& device,
                              const std::string& last_seen_at) {
  nlohmann::json row = nlohmann::json::object();
  row["organization_id"] = context.org_id;
  row["hub_id"] = context.hub_row_id;
  row["local_key"] = device.local_key;
  // A missing stable id goes out as an explicit null, so the key is present in each row and the
  // rows share one set of columns.
  row["stable_id"] = device.stable_id ? nlohmann::json(*device.stable_id) : nlohmann::json(nullptr);
  row["label"] = device.label;
  row["capability"] = device.capability;
  row["last_seen_at"] = last_seen_at;
  row["report_cycle_id"] = context.cycle_id;
  return row;
}

}  // namespace

boost::asio::awaitable<DiscoveryReport> report_discovered_cameras(DiscoveryReportContext context,
                                                                  std::vector<capture::CaptureDevice> resolved,
                                                                  std::size_t listed, const Clock& clock,
                                                                  RosterDiagnostics& diagnostics) {
  DiscoveryReport report;
  const std::string& cycle = context.cycle_id;
  if (resolved.empty()) {
    logging::log_diag_info(
        fmt::format("lm-cycle {}: 身份解析后清单为空（本地快照 {} 台），本轮无发现上报", cycle, listed));
  } else {
    // Taken once before the loop, so the rows of one report carry the same time however long the
    // upserts take.
    const std::string last_seen_at = format_rfc3339(clock.wall_now(), TimeForm::kOffset);
    for (const capture::CaptureDevice& device : resolved) {
      // The local key is half of the conflict target, so keyless devices of one hub would all land
      // on the same row.
      if (device.local_key.empty()) {
        report.dropped.push_back(fmt::format("{}（local_key 为空）", device.label));
        logging::log_diag_info(
            fmt::format("lm-cycle {}: 丢弃 {} —— local_key 为空（身份未解析）", cycle, device.label));
        continue;
      }
      if (is_screen_capture_device(device.label)) {
        report.dropped.push_back(fmt::format("{}（屏幕采集类虚拟源）", device.label));
        logging::log_diag_info(
            fmt::format("lm-cycle {}: 丢弃 {} —— 屏幕采集类虚拟源（定版剔除）", cycle, device.label));
        continue;
      }
      nlohmann::json row = discovered_row(context, device, last_seen_at);
      logging::log_diag_info(fmt::format("lm-cycle {}: 发出发现上报 {}", cycle, codec::json_text(row)));
      // Stored before the send, because the row is moved into the upsert; a refused row therefore
      // counts as reported too.
      report.reported.push_back(row);
      auto sent = co_await cloud::postgrest_upsert(context.client, kDiscoveredCamerasTable, kDiscoveredCamerasConflict,
                                                   std::move(row));
      if (sent) {
        ++report.accepted;
        continue;
      }
      const std::string& error = sent.error().text;
      logging::log_diag_info(fmt::format("lm-cycle {}: 发现上报被拒 {} —— {}", cycle, device.label, error));
      if (diagnostics.take_first_report_rejection()) {
        kLog.warn("Lumetra 发现清单上报失败（仅首次提示，下轮继续重试）: {}", error);
      }
      // The error text is a reference into the upsert's result, so it is copied into the report
      // before that result goes away.
      report.last_rejection = error;
      break;
    }
  }
  // The refused count can only be 0 or 1, since the loop stops there. With 5 resolved, the first
  // dropped, the second accepted and the third refused, this gives reported 2, accepted 1, refused
  // 1, dropped 1; the last two devices show up only in the resolved count.
  logging::log_diag_info(fmt::format("lm-cycle {}: 汇总 本地 {} → 解析 {} → 发出 {}（成功 {}、被拒 {}、丢弃 {}）",
                                     cycle, listed, resolved.size(), report.reported.size(), report.accepted,
                                     report.last_rejection ? 1 : 0, report.dropped.size()));
  co_return report;
}

}  // namespace corvane::lumetra
