#include "app/updater/print_busy.hpp"

#include <chrono>
#include <initializer_list>
#include <optional>
#include <set>

#include "app/updater/hub_log_scan.hpp"
#include "core/base/text.hpp"
#include "core/edge/cloud_jobs.hpp"

namespace corvane::app {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (const auto part : parts) {
    if (contains(text, part)) return true;
  }
  return false;
}

bool recent_printing_line(const std::vector<ScannedLogLine>& lines, WallTime now) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->at) continue;
    const std::int64_t age = whole_seconds_between(*it->at, now);
    if (age < 0 || age > kPrintActivitySeconds) continue;
    if (contains_any(text::ascii_lower(it->text),
                     {"打印完成", "发送到打印机", "发送到文档打印机", "测试打印", "printjobcompleted"})) {
      return true;
    }
  }
  return false;
}

enum class Change { none, open, close };

struct WorkLine {
  Change change = Change::none;
  std::optional<std::string> key;
};

// What one line does to the open-work set, tested in this order.
WorkLine classify(std::string_view line) {
  if (contains(line, "job_id=")) {
    if (contains_any(line, {"收到打印任务", "收到任务: job_id="})) return {Change::open, edge::print_job_key(line)};
    if (contains_any(line, {"打印任务成功", "打印任务失败"})) return {Change::close, edge::print_job_key(line)};
    return {};
  }
  if (contains_any(line, {"测试打印 →", "文档测试打印 →"})) return {Change::open, test_print_key(line)};
  if (contains(line, "测试打印「") && contains_any(line, {"已发送", "失败", "超时"})) {
    return {Change::close, test_print_key(line)};
  }
  if (contains(line, "领取任务 ") && contains(line, " 成功")) return {Change::open, edge::claimed_task_key(line)};
  if (contains(line, "任务 ") && contains_any(line, {"打印完成", "打印失败", "失败:"})) {
    return {Change::close, edge::claimed_task_key(line)};
  }
  return {};
}

bool open_print_work(const std::vector<ScannedLogLine>& lines, WallTime now) {
  std::set<std::string> open;
  for (const auto& line : lines) {
    const WorkLine work = classify(line.text);
    if (work.change == Change::none || !work.key || work.key->empty()) continue;
    if (work.change == Change::close) {
      open.erase(*work.key);
    } else if (!line.at || whole_seconds_between(*line.at, now) <= kOpenPrintWorkSeconds) {
      open.insert(*work.key);
    }
  }
  return !open.empty();
}

}  // namespace

std::string test_print_key(std::string_view line) {
  constexpr std::string_view kOpen = "「";
  constexpr std::string_view kClose = "」";
  const auto start = line.find(kOpen);
  if (start != std::string_view::npos) {
    const auto name_start = start + kOpen.size();
    const auto end = line.find(kClose, name_start);
    if (end != std::string_view::npos && end > name_start) {
      return "test-print:" + std::string(line.substr(name_start, end - name_start));
    }
  }
  return "test-print";
}

bool print_busy_check(const UpdaterShared& shared) {
  bool active = false;
  if (const auto last = shared.last_print_activity()) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(shared.clock().mono_now() - *last);
    active = elapsed.count() < kPrintActivitySeconds;
  }
  const auto lines = scan_hub_log_tail();
  if (!lines) return active;
  if (active) return true;
  const WallTime now = shared.clock().wall_now();
  return recent_printing_line(*lines, now) || open_print_work(*lines, now);
}

}  // namespace corvane::app
