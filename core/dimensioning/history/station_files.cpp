#include "core/dimensioning/history/station_files.hpp"

#include <array>
#include <cerrno>
#include <set>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/atomic_file.hpp"
#include "core/base/text.hpp"
#include "core/config/dimensioning_section.hpp"
#include "core/dimensioning/history/station_log_lines.hpp"

namespace corvane::dimensioning {

namespace {

constexpr std::array<std::string_view, 11> kStationFiles = {
    "dimensioning-history.jsonl",
    "dimensioning-calibration-log.jsonl",
    "dimensioning-queue.jsonl",
    "dimensioning-queue.bad.jsonl",
    "dimensioning-deadletter.jsonl",
    "dimensioning-evidence-queue.jsonl",
    "dimensioning-evidence-queue.bad.jsonl",
    "dimensioning-evidence-deadletter.jsonl",
    "dimensioning-stats.json",
    "dimensioning-sync-state.json",
    "dimensioning-station-settings.json",
};
constexpr std::string_view kCapturesFolder = "dimensioning-captures";
constexpr std::string_view kDispatchCsvFolder = "varnello-csv";

int open_folder_at(int parent, const char* name) {
  int fd;
  do {
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Removes the entry `name` of the folder `parent` with everything below it; a link is removed, not
// followed. Returns 0 or the errno value of the first failure.
int remove_tree_at(int parent, const char* name) {
  const int fd = open_folder_at(parent, name);
  if (fd < 0) {
    // Not a folder (ELOOP: a link in its place): an entry of its own.
    if (errno == ENOTDIR || errno == ELOOP) return ::unlinkat(parent, name, 0) == 0 ? 0 : errno;
    return errno;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
      err = remove_tree_at(::dirfd(dir), entry->d_name);
    } else if (::unlinkat(::dirfd(dir), entry->d_name, 0) != 0) {
      err = errno;
    }
    if (err != 0) break;
  }
  ::closedir(dir);
  if (err != 0) return err;
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

std::vector<StationFileSize> station_file_sizes(const std::filesystem::path& folder) {
  std::vector<StationFileSize> out;
  for (const auto name : kStationFiles) {
    struct stat st{};
    const bool known = ::stat((folder / name).c_str(), &st) == 0 && st.st_size >= 0;
    out.push_back({std::string(name), known ? static_cast<std::uint64_t>(st.st_size) : 0});
  }
  for (const auto name : {kCapturesFolder, kDispatchCsvFolder}) {
    out.push_back({std::string(name) + "/", folder_size(folder / name)});
  }
  return out;
}

std::uint64_t folder_size(const std::filesystem::path& folder) {
  std::uint64_t total = 0;
  std::set<std::pair<dev_t, ino_t>> seen;  // a bind mount can bring a folder back below itself
  std::vector<std::filesystem::path> to_visit{folder};
  while (!to_visit.empty()) {
    const std::filesystem::path current = std::move(to_visit.back());
    to_visit.pop_back();
    const int fd = open_folder_at(AT_FDCWD, current.c_str());
    if (fd < 0) continue;
    struct stat self{};
    if (::fstat(fd, &self) != 0 || !seen.emplace(self.st_dev, self.st_ino).second) {
      ::close(fd);
      continue;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      continue;
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st{};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode))
        to_visit.push_back(current / name);
      else if (st.st_size > 0)
        total += static_cast<std::uint64_t>(st.st_size);
    }
    ::closedir(dir);
  }
  return total;
}

Result<ClearOutcome> clear_station_files(config::HubConfig& config, const std::filesystem::path& folder,
                                         const std::optional<std::string>& station_label, bool full_reset) {
  ClearOutcome out;
  if (full_reset) {
    config.dimensioning = config::default_dimensioning_section();
    for (const auto name : kStationFiles) {
      const auto path = folder / name;
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (::unlink(path.c_str()) != 0) return failf("删除 {} 失败: {}", name, errno_text(errno));
      out.removed.emplace_back(name);
    }
    const auto captures = folder / kCapturesFolder;
    struct stat st{};
    if (::lstat(captures.c_str(), &st) == 0) {
      if (const int err = remove_tree_at(AT_FDCWD, captures.c_str()); err != 0) {
        return fail("删除 dimensioning-captures 失败: " + errno_text(err));
      }
      out.removed.push_back(std::string(kCapturesFolder) + "/");
    }
  } else {
    config.dimensioning.enabled = false;
    config.dimensioning.api_base.reset();
    config.dimensioning.device_token.reset();
  }
  auto& display_name = config.hub.display_name;
  if (station_label && display_name && !text::trim_white(*display_name).empty() && *display_name == *station_label) {
    display_name.reset();
    out.display_name_cleared = true;
  }
  return out;
}

}  // namespace corvane::dimensioning
