/*
 * Gathers the items of one self-check run into a report, derives its verdict and keeps the latest
 * report in a state file. build_selfcheck_report calls selfcheck_overall, and save_selfcheck_state
 * writes the finished report as indented JSON; read_selfcheck_file reads the same path back
 * through the same field tables. Saving tells which step failed, while reading turns a failure
 * into an empty result.
 */
#include "core/records/selfcheck_report.hpp"

#include <mutex>
#include <system_error>

#include "core/base/atomic_file.hpp"
#include "core/base/instant.hpp"
#include "core/base/jsonl_queue.hpp"

namespace corvane::records {

const codec::RecordInfo& describe(codec::Tag<SelfCheckItem>) {
  static const codec::RecordInfo info = codec::record<SelfCheckItem>("SelfCheckItem")
                                            .field("key", &SelfCheckItem::key)
                                            .field("result", &SelfCheckItem::result)
                                            .field("applicable", &SelfCheckItem::applicable)
                                            .field("capability", &SelfCheckItem::capability)
                                            .field("detail", &SelfCheckItem::detail, codec::kOmitAbsent);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<SelfCheckReport>) {
  static const codec::RecordInfo info = codec::record<SelfCheckReport>("SelfCheckReport")
                                            .field("ran_at", &SelfCheckReport::ran_at)
                                            .field("hub_version", &SelfCheckReport::hub_version)
                                            .field("overall", &SelfCheckReport::overall)
                                            .field("items", &SelfCheckReport::items);
  return info;
}

SelfCheckItem selfcheck_result(std::string key, std::string result, bool applicable, std::string capability) {
  return SelfCheckItem{std::move(key), std::move(result), applicable, std::move(capability), std::nullopt};
}

// An empty list, or one with no applicable item, gives "pass"; a result not tested here, such as
// "na", changes nothing.
std::string selfcheck_overall(const std::vector<SelfCheckItem>& items) {
  std::string overall = "pass";
  for (const auto& item : items) {
    if (!item.applicable) continue;
    // One applicable fail settles the verdict, so the loop can stop. A warning only marks
    // `overall`, since a fail may still follow: "warn" and then "fail" gives "fail".
    if (item.result == "fail") return "fail";
    if (item.result == "warn" || item.result == "skipped_timeout") overall = "warn";
  }
  return overall;
}

SelfCheckReport build_selfcheck_report(std::vector<SelfCheckItem> items, const Clock& clock) {
  SelfCheckReport report;
  report.ran_at = format_rfc3339(clock.wall_now(), TimeForm::kOffset);
  report.hub_version = CORVANE_VERSION;
  // The verdict must be taken before the next line moves the items away; taken afterwards, it
  // could miss a failed item and read "pass".
  report.overall = selfcheck_overall(items);
  report.items = std::move(items);
  return report;
}

nlohmann::json selfcheck_report_json_value_for_tests(const SelfCheckReport& report) {
  return codec::to_json_value(report);
}

Result<SelfCheckReport> read_selfcheck_report(std::string_view text) { return codec::read_json<SelfCheckReport>(text); }

std::optional<SelfCheckReport> read_selfcheck_file(const std::filesystem::path& config_dir) {
  auto content = read_file_bytes(config_dir / kSelfCheckStateFile);
  if (!content) return std::nullopt;
  auto report = read_selfcheck_report(*content);
  if (!report) return std::nullopt;
  return std::move(*report);
}

Status save_selfcheck_state(const std::filesystem::path& config_dir, const SelfCheckReport& report,
                            std::function<void(int fd)> before_size_check) {
  const auto path = config_dir / kSelfCheckStateFile;
  // Two saves (a window run and the version-change task) must not interleave.
  std::lock_guard lock(file_path_mutex(path));
  std::error_code ec;
  // This overload reports failure through `ec` instead of throwing; a folder that already exists
  // is no error.
  std::filesystem::create_directories(config_dir, ec);
  if (ec) return failf("创建自检状态目录失败: {}", ec.message());
  const std::string text = codec::write_json_indented(report);

  // write_file_atomic gets a pointer to this local, so the switch below can tell which step
  // failed.
  AtomicWriteStep step = AtomicWriteStep::kNone;
  AtomicWriteOptions options;
  options.check_size = true;
  options.failed_step = &step;
  options.before_size_check = std::move(before_size_check);
  auto written = write_file_atomic(path, text, options);
  if (written) return ok();
  switch (step) {
    case AtomicWriteStep::kStat: return failf("校验自检临时文件失败: {}", written.error().text);
    case AtomicWriteStep::kSize: return fail("自检临时文件字节数不符，放弃替换");
    case AtomicWriteStep::kRename: return failf("自检结果原子替换失败: {}", written.error().text);
    // Takes each step without a message of its own, including kNone when no step was recorded.
    default: return failf("写入自检结果失败: {}", written.error().text);
  }
}

}  // namespace corvane::records
