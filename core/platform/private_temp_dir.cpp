#include "core/platform/private_temp_dir.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace corvane::platform {
namespace {

struct PrivateFolder {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;

  ~PrivateFolder() {
    if (!path) return;
    std::error_code ignored;
    std::filesystem::remove_all(*path, ignored);
  }
};

// A function-local static: destroyed at normal exit, after main returns or exit() is called.
PrivateFolder& folder() {
  static PrivateFolder instance;
  return instance;
}

bool still_ours(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 0077) == 0;
}

}  // namespace

Result<std::filesystem::path> private_temp_dir() {
  PrivateFolder& state = folder();
  std::lock_guard lock(state.mutex);
  if (state.path && still_ours(*state.path)) return *state.path;
  const char* tmpdir = std::getenv("TMPDIR");
  std::filesystem::path parent = (tmpdir != nullptr && *tmpdir == '/') ? tmpdir : "/tmp";
  std::string pattern = (parent / "corvane-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("cannot make a private temporary folder under " + parent.string() + ": " + std::strerror(errno));
  }
  state.path = pattern;
  return *state.path;
}

Result<std::filesystem::path> create_private_temp_file(std::string_view name) {
  auto dir = private_temp_dir();
  if (!dir) return std::unexpected(dir.error());
  std::filesystem::path path = *dir / std::string(name);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail("cannot create " + path.string() + ": " + std::strerror(errno));
  return path;
}

}  // namespace corvane::platform
