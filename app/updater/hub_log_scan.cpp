#include "app/updater/hub_log_scan.hpp"

#include <chrono>

#include "core/base/text.hpp"
#include "core/logging/hub_log.hpp"
#include "core/logging/local_time.hpp"

namespace corvane::app {

std::optional<WallTime> log_line_time(std::string_view line) {
  if (line.size() < 19 || !text::is_char_boundary(line, 19)) return std::nullopt;
  const auto local = logging::local_time::parse_fixed(line.substr(0, 19), '-');
  if (!local) return std::nullopt;
  return logging::local_time::to_utc(*local);
}

Result<std::vector<ScannedLogLine>> scan_hub_log_tail() {
  auto lines = logging::cmd_get_log_tail(kScannedLogLines);
  if (!lines) return std::unexpected(lines.error());
  std::vector<ScannedLogLine> out;
  out.reserve(lines->size());
  for (auto& line : *lines) {
    const auto at = log_line_time(line);
    out.push_back(ScannedLogLine{std::move(line), at});
  }
  return out;
}

std::int64_t whole_seconds_between(WallTime at, WallTime now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - at).count();
}

}  // namespace corvane::app
