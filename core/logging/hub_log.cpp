#include "core/logging/hub_log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/base/atomic_file.hpp"
#include "core/base/text.hpp"
#include "core/logging/local_time.hpp"

namespace corvane::logging {
namespace fs = std::filesystem;
using std::chrono::year_month_day;

namespace {

constexpr std::uint64_t kCleanupTotalLimit = 200ULL * 1024 * 1024;
constexpr const char* kRotateTemp = ".hub-log-rotate.tmp";

int open_append(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

struct DatedFile {
  std::string name;
  fs::path path;
  year_month_day date;
  std::uint64_t size = 0;
};

// A dated name starts with "hub-", ends with ".log", has at least 18 bytes and a valid
// "%Y-%m-%d" in bytes 4 to 13; whatever sits between the date and ".log" is ignored.
std::optional<year_month_day> dated_name(std::string_view name) {
  if (name.size() < 18 || !name.starts_with("hub-") || !name.ends_with(".log")) return std::nullopt;
  return local_time::parse_date(name.substr(4, 10));
}

// Where a dated file stands within its day, in the order rotation wrote them: "hub-D.log" (the
// day's first), then "hub-D-2.log", "hub-D-3.log", ... by number (so "-10" after "-2"), then any
// other name, by bytes. Numbers compare by their digits without leading zeros, so no length of
// digits overflows.
struct DayOrder {
  int kind = 0;             // 0 the first file, 1 a numbered one, 2 any other name
  std::size_t digits = 0;   // significant digits of the number
  std::string_view number;  // those digits
  std::string_view name;    // the whole name, the last tie-break

  bool operator<(const DayOrder& other) const {
    if (kind != other.kind) return kind < other.kind;
    if (digits != other.digits) return digits < other.digits;
    if (number != other.number) return number < other.number;
    return name < other.name;  // compares bytes as unsigned char
  }
};

DayOrder day_order(std::string_view name) {
  // What lies between the date ("hub-" and ten bytes) and ".log".
  const std::string_view rest = name.substr(14, name.size() - 14 - 4);
  if (rest.empty()) return {0, 0, {}, name};
  if (rest.size() >= 2 && rest.front() == '-' &&
      std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::string_view number = rest.substr(1);
    while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
    return {1, number.size(), number, name};
  }
  return {2, 0, {}, name};
}

struct Scan {
  std::vector<DatedFile> dated;
  std::uint64_t current_size = 0;
};

// Reads the folder; unreadable folders and entries are skipped.
Scan scan_folder(const fs::path& dir, bool want_sizes) {
  Scan scan;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = text::to_valid_utf8(it->path().filename().string());
    if (name == "hub.log") {
      std::error_code size_ec;
      const auto size = want_sizes ? it->file_size(size_ec) : 0;
      scan.current_size = size_ec ? 0 : size;
      continue;
    }
    const auto date = dated_name(name);
    if (!date) continue;
    std::uint64_t size = 0;
    if (want_sizes) {
      std::error_code size_ec;
      size = it->file_size(size_ec);
      if (size_ec) continue;
    }
    scan.dated.push_back({name, it->path(), *date, size});
  }
  std::sort(scan.dated.begin(), scan.dated.end(), [](const DatedFile& a, const DatedFile& b) {
    if (a.date != b.date) return a.date < b.date;
    return day_order(a.name) < day_order(b.name);
  });
  return scan;
}

}  // namespace

fs::path hub_home_dir() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && text::is_valid_utf8(value)) return fs::path(value) / ".quillory-hub";
  }
  return fs::path(".") / ".quillory-hub";
}

fs::path hub_log_path() { return hub_home_dir() / "hub.log"; }

HubLogWriter::HubLogWriter(fs::path dir, int fd, std::uint64_t written, std::uint64_t max_bytes, year_month_day date,
                           std::shared_ptr<const Clock> clock)
    : dir_(std::move(dir)), fd_(fd), written_(written), max_bytes_(max_bytes), date_(date), clock_(std::move(clock)) {}

HubLogWriter::~HubLogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<HubLogWriter>> open_hub_log_writer(const fs::path& dir, std::uint64_t max_bytes,
                                                          std::shared_ptr<const Clock> clock) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  const int fd = open_append(dir / "hub.log");
  if (fd < 0) return fail(errno_text(errno));
  std::uint64_t written = 0;
  year_month_day date = local_time::date_of(clock->wall_now());
  struct stat st{};
  if (::fstat(fd, &st) == 0) {
    written = static_cast<std::uint64_t>(st.st_size);
    // A file left from an earlier day is rotated under that day at the first write.
    date = local_time::date_of_seconds(st.st_mtim.tv_sec);
  }
  try {
    return std::make_shared<HubLogWriter>(dir, fd, written, max_bytes, date, std::move(clock));
  } catch (const std::exception& e) {
    ::close(fd);
    return fail(e.what());
  }
}

bool HubLogWriter::rotation_due(year_month_day today, std::uint64_t written, std::size_t next) const {
  if (today != date_) return true;
  // An empty file takes any record whole, however large.
  return written > 0 && (next > max_bytes_ || written > max_bytes_ - next);
}

int HubLogWriter::append_all(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written_ += done;
      return n < 0 ? errno : EIO;
    }
    done += static_cast<std::size_t>(n);
  }
  written_ += done;
  return 0;
}

Result<std::size_t> HubLogWriter::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  const year_month_day today = local_time::date_of(clock_->wall_now());
  if (rotation_due(today, written_, bytes.size())) rotate_hub_log(today);
  if (const int err = append_all(bytes); err != 0) return fail(errno_text(err));
  return bytes.size();
}

Status HubLogWriter::write_records(std::span<const std::string> records) {
  std::lock_guard lock(mutex_);
  // Records gathered for one write; each is checked for rotation as if the ones before it were written.
  std::string pending;
  for (const std::string& record : records) {
    const year_month_day today = local_time::date_of(clock_->wall_now());
    if (rotation_due(today, written_ + pending.size(), record.size())) {
      if (const int err = append_all(pending); err != 0) return fail(errno_text(err));
      pending.clear();
      rotate_hub_log(today);
    }
    pending += record;
  }
  if (const int err = append_all(pending); err != 0) return fail(errno_text(err));
  return ok();
}

void HubLogWriter::rotate_hub_log(year_month_day today) {
  // Hold the temporary file meanwhile, so that "hub.log" is not open while it is renamed.
  const fs::path temp = dir_ / kRotateTemp;
  if (const int temp_fd = open_append(temp); temp_fd >= 0) {
    ::close(fd_);
    fd_ = temp_fd;
  }
  const std::string day = local_time::format_date(date_);
  fs::path target;
  for (std::uint64_t n = 1;; ++n) {
    target = dir_ / (n == 1 ? fmt::format("hub-{}.log", day) : fmt::format("hub-{}-{}.log", day, n));
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) break;
  }
  ::rename((dir_ / "hub.log").c_str(), target.c_str());
  ::unlink(temp.c_str());
  if (const int fresh = open_append(dir_ / "hub.log"); fresh >= 0) {
    ::close(fd_);
    fd_ = fresh;
    written_ = 0;
  }
  date_ = today;
  cleanup_old_logs(dir_, *clock_);
}

void cleanup_old_logs(const fs::path& dir, const Clock& clock) {
  using namespace std::chrono;
  const sys_days cutoff = sys_days{local_time::date_of(clock.wall_now())} - days{6};
  Scan scan = scan_folder(dir, true);
  std::uint64_t total = scan.current_size;
  for (const auto& f : scan.dated) total += f.size;
  const auto subtract = [&total](std::uint64_t size) { total = size > total ? 0 : total - size; };

  std::vector<bool> chosen(scan.dated.size(), false);
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < scan.dated.size(); ++i) {
    if (sys_days{scan.dated[i].date} < cutoff) {
      chosen[i] = true;
      order.push_back(i);
      subtract(scan.dated[i].size);
    }
  }
  for (std::size_t i = 0; i < scan.dated.size() && total > kCleanupTotalLimit; ++i) {
    if (chosen[i]) continue;
    chosen[i] = true;
    order.push_back(i);
    subtract(scan.dated[i].size);
  }
  for (const std::size_t i : order) ::unlink(scan.dated[i].path.c_str());
}

std::vector<fs::path> list_dated_hub_logs(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& f : scan_folder(dir, false).dated) out.push_back(std::move(f.path));
  out.push_back(dir / "hub.log");
  return out;
}

}  // namespace corvane::logging
