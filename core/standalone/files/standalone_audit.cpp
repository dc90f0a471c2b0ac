#include "core/standalone/files/standalone_audit.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/instant.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/unique_fd.hpp"
#include "core/logging/logging.hpp"
#include "core/standalone/files/verified_json_file.hpp"

namespace corvane::standalone {
namespace {

const logging::Logger kLog{"corvane_core::standalone::audit"};

// No audit line is shorter (the time alone takes 25 bytes): a smaller file cannot pass the cap.
constexpr std::size_t kShortestLine = 48;

// The whole file behind `fd`, or none.
std::optional<std::string> read_fd(int fd) {
  std::string text;
  char buffer[64 * 1024];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
}

// Rewrites the file without its oldest lines when it holds more than kAuditCap.
void trim_audit(int fd, const std::filesystem::path& file) {
  struct stat info{};
  if (::fstat(fd, &info) != 0 || static_cast<std::uint64_t>(info.st_size) <= kAuditCap * kShortestLine) return;
  const std::optional<std::string> text = read_fd(fd);
  if (!text) return;
  // Where each line starts; a last line a crash cut short counts as one.
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < text->size();) {
    starts.push_back(at);
    const std::size_t end = text->find('\n', at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (starts.size() <= kAuditCap) return;
  const std::size_t dropped = starts.size() - kAuditCap;
  const std::size_t keep_from = starts[dropped];
  if (!write_verified_json_file(file, std::string_view(*text).substr(keep_from))) return;
  kLog.warn("standalone 审计日志超上限 {} 行，已丢弃最旧 {} 行", kAuditCap, dropped);
}

}  // namespace

void append_standalone_audit(const std::filesystem::path& folder, std::string_view action, const nlohmann::json& detail,
                             const Clock& clock) {
  // The three names are already in byte order, which the writer keeps.
  nlohmann::json line = nlohmann::json::object();
  line["action"] = std::string(action);
  line["at"] = format_rfc3339(clock.wall_now(), TimeForm::kOffset);
  line["detail"] = detail;
  std::string text = codec::json_text(line);
  text += '\n';

  (void)create_private_folders(folder);
  const std::filesystem::path file = folder / kAuditFileName;
  const VerifiedFileLock lock(file);  // no line is appended while a trim replaces the file
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  // A file made by someone else with a wider mode is narrowed; the line goes out either way.
  (void)::fchmod(fd.get(), 0600);
  if (write_all_to_fd(fd.get(), text) != 0) return;
  trim_audit(fd.get(), file);
}

}  // namespace corvane::standalone
