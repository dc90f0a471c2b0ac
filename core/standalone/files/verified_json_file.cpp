#include "core/standalone/files/verified_json_file.hpp"

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/base/atomic_file.hpp"
#include "core/base/unique_fd.hpp"

namespace corvane::standalone {
namespace {

Status write_failed(int err) { return failf("写临时文件失败：{}", errno_text(err)); }

std::string lock_key(const std::filesystem::path& target) {
  std::error_code error;
  std::filesystem::path full = std::filesystem::absolute(target, error);
  if (error) full = target;
  return full.lexically_normal().string();
}

}  // namespace

// One lock per path that some thread holds or waits for; dropped when the last one lets go.
struct VerifiedFileLock::Entry {
  std::recursive_mutex mutex;
  std::size_t users = 0;
};

namespace {

std::mutex& table_mutex() {
  // process-wide: one lock per file path, shared by every writer of the process
  static std::mutex mutex;
  return mutex;
}

std::unordered_map<std::string, VerifiedFileLock::Entry>& table() {
  // process-wide: one lock per file path, shared by every writer of the process
  static std::unordered_map<std::string, VerifiedFileLock::Entry> entries;
  return entries;
}

}  // namespace

VerifiedFileLock::VerifiedFileLock(const std::filesystem::path& target) : key_(lock_key(target)) {
  {
    std::lock_guard guard(table_mutex());
    entry_ = &table()[key_];  // element addresses stay put while the table changes
    ++entry_->users;
  }
  entry_->mutex.lock();
}

VerifiedFileLock::~VerifiedFileLock() {
  entry_->mutex.unlock();
  std::lock_guard guard(table_mutex());
  if (--entry_->users == 0) table().erase(key_);
}

int create_private_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return 0;
  struct stat info{};
  if (::stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  const std::filesystem::path parent = folder.parent_path();
  if (parent != folder) {
    if (const int err = create_private_folders(parent); err != 0) return err;
  }
  if (::mkdir(folder.c_str(), 0700) == 0) return 0;
  if (errno != EEXIST) return errno;
  if (::stat(folder.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

std::filesystem::path verified_write_sibling(const std::filesystem::path& target) {
  std::filesystem::path sibling = target;
  sibling.replace_extension("new");
  return sibling;
}

Status write_verified_json_file(const std::filesystem::path& target, std::string_view bytes) {
  return write_verified_json_file(target, bytes, VerifiedWriteOptions{});
}

Status write_verified_json_file(const std::filesystem::path& target, std::string_view bytes,
                                const VerifiedWriteOptions& options) {
  const VerifiedFileLock lock(target);
  if (const int err = create_private_folders(target.parent_path()); err != 0) {
    return failf("建目录失败：{}", errno_text(err));
  }
  const std::filesystem::path sibling = verified_write_sibling(target);
  {
    UniqueFd fd(::open(sibling.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return write_failed(errno);
    // A sibling left by an earlier attempt keeps its mode through O_TRUNC.
    if (::fchmod(fd.get(), 0600) != 0) return write_failed(errno);
    if (const int err = write_all_to_fd(fd.get(), bytes); err != 0) return write_failed(err);
    if (::fsync(fd.get()) != 0) return write_failed(errno);
    if (options.before_size_check) options.before_size_check(fd.get());
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) return failf("校验临时文件失败：{}", errno_text(errno));
    if (static_cast<std::uint64_t>(info.st_size) != bytes.size()) return fail("临时文件字节数不符，放弃替换");
    if (::close(fd.release()) != 0) return write_failed(errno);
  }
  if (::rename(sibling.c_str(), target.c_str()) != 0) return failf("原子替换失败：{}", errno_text(errno));
  // Best effort: the new content is in place either way.
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return ok();
}

}  // namespace corvane::standalone
