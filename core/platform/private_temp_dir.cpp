#include "core/platform/private_temp_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/text.hpp"
#include "core/platform/port_owner.hpp"

namespace corvane::platform {
namespace {

// The folders alive in this process, for remove_process_temp_folders.
struct TempDirRegistry {
  std::mutex mutex;
  std::set<ProcessTempFolder*> folders;
};

TempDirRegistry& temp_dir_registry() {
  // Never destroyed: folders that are function-local statics leave it during exit.
  // process-wide: one private temporary folder per process, removed with it
  static TempDirRegistry* instance = new TempDirRegistry();
  return *instance;
}

bool still_ours(const std::filesystem::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 0077) == 0;
}

constexpr std::string_view kGeneralPrefix = "corvane-";

ProcessTempFolder& general_folder() {
  // process-wide: one private temporary folder per process, removed with it
  static ProcessTempFolder instance{std::string(kGeneralPrefix)};
  return instance;
}

std::filesystem::path temp_parent() {
  const char* tmpdir = std::getenv("TMPDIR");
  return (tmpdir != nullptr && *tmpdir == '/') ? tmpdir : "/tmp";
}

// "<pid>-<start>-": the owner's pid and its start (field 22 of /proc/<pid>/stat), which a pid
// that was used again does not share.
std::optional<std::string> owner_tag() {
  const pid_t self = ::getpid();
  const auto start = process_start_time(self);
  if (!start) return std::nullopt;
  return std::to_string(self) + "-" + std::to_string(*start) + "-";
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

// Whether the folder named `rest` after its prefix ("<pid>-<start>-XXXXXX") names an owner that
// is gone; a name of another form is never judged abandoned.
bool owner_gone(std::string_view rest) {
  const std::size_t first = rest.find('-');
  if (first == std::string_view::npos) return false;
  const std::size_t second = rest.find('-', first + 1);
  if (second == std::string_view::npos || rest.size() - second - 1 != 6) return false;
  const auto pid = decimal(rest.substr(0, first));
  const auto start = decimal(rest.substr(first + 1, second - first - 1));
  if (!pid || !start || *pid == 0 || *pid > static_cast<std::uint64_t>(INT32_MAX)) return false;
  return process_start_time(static_cast<pid_t>(*pid)) != *start;
}

}  // namespace

void remove_abandoned_temp_folders(std::string_view prefix) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(temp_parent(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !owner_gone(std::string_view(name).substr(prefix.size()))) continue;
    // Only a folder of this account as we make them, and only while nobody holds its lock (an
    // owner in another pid namespace, where its pid means nothing here).
    if (!still_ours(entry.path())) continue;
    UniqueFd folder(::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

void remove_abandoned_private_temp_folders() { remove_abandoned_temp_folders(kGeneralPrefix); }

ProcessTempFolder::ProcessTempFolder(std::string prefix) : prefix_(std::move(prefix)) {
  TempDirRegistry& known = temp_dir_registry();
  std::lock_guard lock(known.mutex);
  known.folders.insert(this);
}

ProcessTempFolder::~ProcessTempFolder() {
  {
    TempDirRegistry& known = temp_dir_registry();
    std::lock_guard lock(known.mutex);
    known.folders.erase(this);
  }
  remove();
}

Result<std::filesystem::path> ProcessTempFolder::get() {
  std::lock_guard lock(mutex_);
  if (path_ && still_ours(*path_)) return *path_;
  // The folders a killed run of this program left behind go before the first one of this run.
  if (!swept_) {
    swept_ = true;
    remove_abandoned_temp_folders(prefix_);
  }
  const std::filesystem::path parent = temp_parent();
  const auto tag = owner_tag();
  if (!tag) return fail("cannot make a private temporary folder under " + parent.string() + ": no process start time");
  std::string pattern = (parent / (prefix_ + *tag + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("cannot make a private temporary folder under " + parent.string() + ": " + std::strerror(errno));
  }
  // Held for the folder's life: a later run removes the folder only once nobody holds it.
  UniqueFd held(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!held || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
    const std::string reason = std::strerror(errno);
    std::error_code ignored;
    std::filesystem::remove(pattern, ignored);
    return fail("cannot lock the private temporary folder " + pattern + ": " + reason);
  }
  path_ = pattern;
  lock_ = std::move(held);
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
  lock_.reset();
}

void remove_process_temp_folders() {
  TempDirRegistry& known = temp_dir_registry();
  std::lock_guard lock(known.mutex);
  for (ProcessTempFolder* folder : known.folders) folder->remove();
}

Result<std::filesystem::path> private_temp_dir() { return general_folder().get(); }

Result<std::filesystem::path> create_private_temp_file_for_tests(std::string_view name) {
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
