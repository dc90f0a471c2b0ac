#include "core/platform/restart_image.hpp"

#include <string_view>
#include <system_error>

#include <sys/stat.h>

namespace corvane::platform {

std::filesystem::path own_program_path() {
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return {};
  if (constexpr std::string_view kDeleted = " (deleted)"; path.ends_with(kDeleted))
    path.resize(path.size() - kDeleted.size());
  return path;
}

std::string restart_image(const std::filesystem::path& started_from) {
  constexpr const char* kSelf = "/proc/self/exe";
  if (started_from.empty()) return kSelf;
  struct stat running{};
  struct stat on_disk{};
  if (::stat(kSelf, &running) != 0 || ::stat(started_from.c_str(), &on_disk) != 0 || !S_ISREG(on_disk.st_mode)) {
    return kSelf;
  }
  if (running.st_dev == on_disk.st_dev && running.st_ino == on_disk.st_ino) return kSelf;
  return started_from.string();
}

}  // namespace corvane::platform
