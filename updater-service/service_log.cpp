/*
 * Prepares the service's private folders and appends lines to its log. The mutex covers only the
 * stored path and the per-key counters, while file work runs outside it. limited_line decides
 * under the lock whether a line may be written, then hands it to line, which takes the same lock
 * again.
 */
#include "updater-service/service_log.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/unique_fd.hpp"

namespace corvane::update_service {
namespace {

Status prepare_folder(const std::filesystem::path& path, uid_t owner) {
  // EEXIST is also returned for a file or a link at that path, so the checks below run on whatever
  // is there.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return failf("data folder {}: cannot create: errno={}", path.string(), errno);
  }
  struct stat info{};
  // lstat does not follow a link, so a link to a folder fails the folder test.
  if (::lstat(path.c_str(), &info) != 0) return failf("data folder {}: errno={}", path.string(), errno);
  if (!S_ISDIR(info.st_mode)) return failf("data folder {}: not a folder", path.string());
  if (info.st_uid != owner) return failf("data folder {}: owned by uid {}", path.string(), info.st_uid);
  // Any group or other bit refuses the folder: 0750 leaves 050 and fails, 0700 leaves 0.
  if ((info.st_mode & 077) != 0)
    return failf("data folder {}: mode {:04o} grants others access", path.string(), info.st_mode & 07777);
  return ok();
}

}  // namespace

std::string log_value(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    // Unsigned, so UTF-8 bytes from 0x80 up are not taken for negative values below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\x{:02x}", byte);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

Status prepare_data_dir(const std::filesystem::path& data_dir, uid_t owner) {
  // The parent comes first: mkdir does not create missing parents.
  for (const auto& folder : {data_dir, data_dir / "logs", data_dir / "packages"}) {
    if (auto prepared = prepare_folder(folder, owner); !prepared) return prepared;
  }
  return ok();
}

std::filesystem::path log_path_in(const std::filesystem::path& data_dir) { return data_dir / "logs" / "service.log"; }

ServiceLog::ServiceLog(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

void ServiceLog::init(const std::filesystem::path& path) {
  std::error_code ignored;
  if (path.has_parent_path() && !std::filesystem::exists(path.parent_path(), ignored)) {
    std::filesystem::create_directories(path.parent_path(), ignored);
    std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all, ignored);
  }
  std::lock_guard lock(mutex_);
  path_ = path;
}

void ServiceLog::line(std::string_view text) const {
  std::filesystem::path path;
  {
    // The path is copied so that the lock is not held during disk access.
    std::lock_guard lock(mutex_);
    if (!path_) return;
    path = *path_;
  }
  struct stat info{};
  if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uintmax_t>(info.st_size) > kLogRotateBytes) {
    auto old = path;
    // Turns "service.log" into "service.log.old"; the rename replaces an earlier one.
    old.replace_extension("log.old");
    ::rename(path.c_str(), old.c_str());  // a failure leaves the big file in place
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) return;
  const auto since_epoch = std::chrono::floor<std::chrono::seconds>(clock_->wall_now()).time_since_epoch().count();
  // Built whole and sent in one write, so that with O_APPEND lines of several threads do not mix.
  const std::string out = fmt::format("[unix:{}] {}\n", since_epoch < 0 ? 0 : since_epoch, text);
  [[maybe_unused]] const auto written = ::write(fd.get(), out.data(), out.size());
}

void ServiceLog::limited_line(std::string_view key, std::string_view text) const {
  std::uint64_t left_out = 0;
  {
    std::lock_guard lock(mutex_);
    const MonoTime now = clock_->mono_now();
    const auto over = [&](const Minute& minute) { return now - minute.started >= std::chrono::minutes(1); };
    // Keys are accounts, few on a station; the ones whose minute is over go once there are many.
    if (minutes_.size() > 64) std::erase_if(minutes_, [&](const auto& entry) { return over(entry.second); });
    auto [at, added] = minutes_.try_emplace(std::string(key), Minute{now});
    Minute& minute = at->second;
    // The minute runs from the key's first line, not from the clock. With 75 calls in one minute,
    // 60 are written and 15 counted; the first call after it reports the 15.
    if (!added && over(minute)) {
      left_out = minute.left_out;
      minute = Minute{now};
    }
    if (minute.written == kLimitedLinesPerMinute) {
      ++minute.left_out;
      return;
    }
    ++minute.written;
  }
  // Outside the lock, since line locks the same non-recursive mutex.
  if (left_out > 0) line(fmt::format("{} lines of {} not logged", left_out, key));
  line(text);
}

}  // namespace corvane::update_service
