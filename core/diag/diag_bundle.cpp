#include "core/diag/diag_bundle.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/base/text.hpp"
#include "core/logging/hub_log.hpp"
#include "core/logging/redaction.hpp"

namespace corvane::diag {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadChunk = 1024 * 1024;

using LineRing = std::deque<std::string>;

void keep_newest(LineRing& ring, std::string line) {
  ring.push_back(std::move(line));
  if (ring.size() > kBundleMaxLines) ring.pop_front();
}

// "diag" in any ASCII case. Bytes of other characters are 0x80 or above and never match.
bool mentions_diag(std::string_view line) {
  for (std::size_t at = 0; at + 4 <= line.size(); ++at) {
    if ((line[at] | 0x20) == 'd' && (line[at + 1] | 0x20) == 'i' && (line[at + 2] | 0x20) == 'a' &&
        (line[at + 3] | 0x20) == 'g') {
      return true;
    }
  }
  return false;
}

bool is_bundle_line(std::string_view line) {
  if (line.empty()) return false;
  return mentions_diag(line) || line.find("ERROR") != std::string_view::npos ||
         line.find("WARN") != std::string_view::npos;
}

class FileLines {
 public:
  // False when the line is not valid UTF-8 (the whole file then counts for nothing).
  bool take(std::string_view line, bool ended_by_lf) {
    if (!text::is_valid_utf8(line)) return false;
    if (ended_by_lf && line.ends_with('\r')) line.remove_suffix(1);
    if (is_bundle_line(line)) keep_newest(lines_, std::string(line));
    return true;
  }
  LineRing& lines() { return lines_; }

 private:
  LineRing lines_;
};

// The selected lines of one file, the newest kept; none when it cannot be opened or read or holds
// invalid UTF-8. Read in chunks: a large file never sits whole in memory.
std::optional<LineRing> selected_lines(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  FileLines file;
  std::string chunk(kReadChunk, '\0');
  std::string pending;  // the start of a line the chunk did not end
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    const std::string_view data(chunk.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (;;) {
      const std::size_t lf = data.find('\n', start);
      if (lf == std::string_view::npos) {
        pending.append(data.substr(start));
        break;
      }
      bool valid;
      if (pending.empty()) {
        valid = file.take(data.substr(start, lf - start), true);
      } else {
        pending.append(data.substr(start, lf - start));
        valid = file.take(pending, true);
        pending.clear();
      }
      if (!valid) return std::nullopt;
      start = lf + 1;
    }
  }
  if (!pending.empty() && !file.take(pending, false)) return std::nullopt;
  return std::move(file.lines());
}

std::vector<fs::path> bundle_files(const fs::path& folder) {
  std::vector<fs::path> files;
  for (int n = 4; n >= 1; --n) files.push_back(folder / fmt::format("hub.log.{}", n));
  for (fs::path& dated : logging::list_dated_hub_logs(folder)) files.push_back(std::move(dated));
  return files;
}

void append_redacted_line(std::string& out, std::string_view line) {
  const std::string masked = logging::redact_outgoing_text(line);
  // A form the rules could not mask: the line is dropped rather than sent half masked.
  if (logging::find_residual_sensitive_form(masked)) {
    out.append(logging::kLogRedactionMarker);
  } else {
    out.append(masked);
  }
}

}  // namespace

std::string diag_bundle_header(std::uint32_t hours) {
  return fmt::format("[diag segment: last {}h requested; extracted diag/ERROR/WARN lines, newest {} max]\n", hours,
                     kBundleMaxLines);
}

std::string build_diag_bundle(std::uint32_t hours) { return build_diag_bundle_text(logging::hub_home_dir(), hours); }

std::string build_diag_bundle_text(const fs::path& folder, std::uint32_t hours) {
  LineRing newest;
  for (const fs::path& file : bundle_files(folder)) {
    std::optional<LineRing> lines = selected_lines(file);
    if (!lines) continue;
    for (std::string& line : *lines) keep_newest(newest, std::move(line));
  }
  std::string out = diag_bundle_header(hours);
  bool first = true;
  for (const std::string& line : newest) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(line);
  }
  return out;
}

std::string redact_bundle_text(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kBundleMaxBytes) + kBundleTruncatedMarker.size());
  std::size_t start = 0;
  bool first = true;
  // Lines past the limit would be cut off anyway: they are not redacted.
  while (start < text.size() && out.size() <= kBundleMaxBytes) {
    const std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out.push_back('\n');
    first = false;
    append_redacted_line(out, line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  if (out.size() > kBundleMaxBytes) {
    std::size_t cut = kBundleMaxBytes;
    while (cut > 0 && !text::is_char_boundary(out, cut)) --cut;
    out.resize(cut);
    out.append(kBundleTruncatedMarker);
  }
  return out;
}

}  // namespace corvane::diag
