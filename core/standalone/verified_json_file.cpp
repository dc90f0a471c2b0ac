#include "core/standalone/verified_json_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/core.h>

#include "core/base/atomic_file.hpp"
#include "core/base/unique_fd.hpp"

namespace corvane::standalone {
namespace {

// Creates the folder and its missing ancestors, each 0700; existing folders are left as they are.
// Returns 0 or an errno value.
int make_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return 0;
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  const std::filesystem::path parent = folder.parent_path();
  if (parent != folder) {
    if (const int err = make_folders(parent); err != 0) return err;
  }
  if (::mkdir(folder.c_str(), 0700) == 0) return 0;
  if (errno != EEXIST) return errno;
  if (::stat(folder.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Status write_failed(int err) { return failf("写临时文件失败：{}", errno_text(err)); }

}  // namespace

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
  if (const int err = make_folders(target.parent_path()); err != 0) {
    return failf("建目录失败：{}", errno_text(err));
  }
  const std::filesystem::path sibling = verified_write_sibling(target);
  {
    UniqueFd fd(::open(sibling.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return write_failed(errno);
    // A sibling left by an earlier attempt keeps its mode through O_TRUNC.
    if (::fchmod(fd.get(), 0600) != 0) return write_failed(errno);
    if (const int err = write_all(fd.get(), bytes); err != 0) return write_failed(err);
    if (::fsync(fd.get()) != 0) return write_failed(errno);
    if (options.before_size_check) options.before_size_check(fd.get());
    struct stat info {};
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
