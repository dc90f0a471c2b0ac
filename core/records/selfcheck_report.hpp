#pragma once
// The self-check report: one item per check, the overall verdict, and the state file
// selfcheck-state.json in the configuration folder that keeps the latest report.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"

namespace corvane::records {

inline constexpr std::string_view kSelfCheckStateFile = "selfcheck-state.json";

struct SelfCheckItem {
  std::string key;
  std::string result;  // "pass", "warn", "fail", "na" or "skipped_timeout"
  bool applicable = false;
  std::string capability;
  std::optional<std::string> detail;  // left out when absent; null reads as absent

  bool operator==(const SelfCheckItem&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<SelfCheckItem>);

struct SelfCheckReport {
  std::string ran_at;  // UTC, "+00:00", 0/3/6/9 fraction digits
  std::string hub_version;
  std::string overall;  // "pass", "warn" or "fail"
  std::vector<SelfCheckItem> items;

  bool operator==(const SelfCheckReport&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<SelfCheckReport>);

// An item without detail.
SelfCheckItem selfcheck_result(std::string key, std::string result, bool applicable, std::string capability);

// The verdict over the applicable items: "fail" when one says exactly "fail", else "warn" when one
// says exactly "warn" or "skipped_timeout", else "pass".
std::string selfcheck_overall(const std::vector<SelfCheckItem>& items);

// The report of one run: now, the program's version, the verdict, the items unchanged.
SelfCheckReport build_selfcheck_report(std::vector<SelfCheckItem> items, const Clock& clock = system_clock());

// The report as the window receives it (a JSON value; members in name order).
nlohmann::json selfcheck_report_json_value_for_tests(const SelfCheckReport& report);

// Reads a stored report; the whole text must be one report.
Result<SelfCheckReport> read_selfcheck_report(std::string_view text);

// The stored report, or nothing when the file is missing, unreadable or not a report (nothing is
// logged, repaired or removed).
std::optional<SelfCheckReport> read_selfcheck_file(const std::filesystem::path& config_dir);

// Stores the report (indented text) under a process-wide lock, checking the written temporary
// file's size before it replaces the old file. Errors: "创建自检状态目录失败: {}",
// "写入自检结果失败: {}", "校验自检临时文件失败: {}", "自检临时文件字节数不符，放弃替换",
// "自检结果原子替换失败: {}"; the previous file stays on any failure.
// `before_size_check` is a test seam (see AtomicWriteOptions).
Status save_selfcheck_state(const std::filesystem::path& config_dir, const SelfCheckReport& report,
                            std::function<void(int fd)> before_size_check = {});

}  // namespace corvane::records
