#include "core/platform/private_temp_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::platform {
namespace {

// The folders alive in this process, for remove_process_temp_folders.
struct Registry {
  std::mutex mutex;
  std::set<ProcessTempFolder*> folders;
};

Registry& registry() {
  // Never destroyed: folders that are function-local statics leave it during exit.
  // process-wide: one private temporary folder per process, removed with it
  static Registry* instance = new Registry();
  return *instance;
}

bool still_ours(const std::filesystem::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 0077) == 0;
}

ProcessTempFolder& general_folder() {
  // process-wide: one private temporary folder per process, removed with it
  static ProcessTempFolder instance("corvane-");
  return instance;
}

}  // namespace

ProcessTempFolder::ProcessTempFolder(std::string prefix) : prefix_(std::move(prefix)) {
  Registry& known = registry();
  std::lock_guard lock(known.mutex);
  known.folders.insert(this);
}

ProcessTempFolder::~ProcessTempFolder() {
  {
    Registry& known = registry();
    std::lock_guard lock(known.mutex);
    known.folders.erase(this);
  }
  remove();
}

Result<std::filesystem::path> ProcessTempFolder::get() {
  std::lock_guard lock(mutex_);
  if (path_ && still_ours(*path_)) return *path_;
  const char* tmpdir = std::getenv("TMPDIR");
  std::filesystem::path parent = (tmpdir != nullptr && *tmpdir == '/') ? tmpdir : "/tmp";
  std::string pattern = (parent / (prefix_ + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("cannot make a private temporary folder under " + parent.string() + ": " + std::strerror(errno));
  }
  path_ = pattern;
  return *path_;
}

void ProcessTempFolder::remove() {
  std::lock_guard lock(mutex_);
  if (!path_) return;
  // Only a folder that is still the one we made: never follow what someone put in its place.
  if (still_ours(*path_)) {
    std::error_code ignored;
    std::filesystem::remove_all(*path_, ignored);
  }
  path_.reset();
}

void remove_process_temp_folders() {
  Registry& known = registry();
  std::lock_guard lock(known.mutex);
  for (ProcessTempFolder* folder : known.folders) folder->remove();
}

Result<std::filesystem::path> private_temp_dir() { return general_folder().get(); }

Result<std::filesystem::path> create_private_temp_file(std::string_view name) {
  auto dir = private_temp_dir();
  if (!dir) return std::unexpected(dir.error());
  std::filesystem::path path = *dir / std::string(name);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail("cannot create " + path.string() + ": " + std::strerror(errno));
  return path;
}

Result<std::filesystem::path> create_unique_private_temp_file(std::string_view prefix, std::string_view suffix) {
  auto dir = private_temp_dir();
  if (!dir) return std::unexpected(dir.error());
  std::string pattern = (*dir / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  // mkostemps opens with O_CREAT | O_EXCL and mode 0600.
  UniqueFd fd(::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
  if (!fd) return fail("cannot create a file in " + dir->string() + ": " + std::strerror(errno));
  return std::filesystem::path(pattern);
}

Result<std::filesystem::path> make_private_temp_subdir() {
  auto folder = private_temp_dir();
  if (!folder) return std::unexpected(folder.error());
  std::string pattern = (*folder / "sub-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("cannot make a private temporary folder under " + folder->string() + ": " + std::strerror(errno));
  }
  return std::filesystem::path(pattern);
}

HeldPrivateFile::~HeldPrivateFile() {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

Result<std::shared_ptr<const HeldPrivateFile>> write_held_private_file(std::string_view prefix, std::string_view suffix,
                                                                       std::string_view content) {
  auto dir = private_temp_dir();
  if (!dir) return std::unexpected(dir.error());
  std::string pattern = (*dir / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  UniqueFd fd(::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
  if (!fd) return fail("cannot create a file in " + dir->string() + ": " + std::strerror(errno));
  auto held = std::make_shared<const HeldPrivateFile>(std::filesystem::path(pattern));
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write " + pattern + ": " + std::strerror(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return held;
}

}  // namespace corvane::platform
