#include "updater-service/trusted_open.hpp"

#include <algorithm>
#include <cerrno>
#include <expected>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "updater-service/package_checks.hpp"

namespace corvane::update_service {
namespace {

bool owned_by(const struct stat& info, std::span<const uid_t> owners) {
  return std::find(owners.begin(), owners.end(), info.st_uid) != owners.end();
}

bool trusted_folder(const struct stat& info, std::span<const uid_t> owners) {
  if (!S_ISDIR(info.st_mode)) return false;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return owned_by(info, owners);
  return (info.st_mode & S_ISVTX) != 0 && info.st_uid == 0;
}

}  // namespace

std::expected<TrustedFile, OpenRefusal> open_trusted_file(const std::filesystem::path& path,
                                                          std::span<const uid_t> owners) {
  if (!is_plain_absolute_path(path.native())) return std::unexpected(OpenRefusal::kUnsafe);
  const auto components = normalized_components(path.native());
  if (components.empty()) return std::unexpected(OpenRefusal::kMissing);

  UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat info{};
  if (!folder || ::fstat(folder.get(), &info) != 0) return std::unexpected(OpenRefusal::kUnsafe);
  if (!trusted_folder(info, owners)) return std::unexpected(OpenRefusal::kUnsafe);
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    UniqueFd next(::openat(folder.get(), components[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno == ENOENT ? OpenRefusal::kMissing : OpenRefusal::kUnsafe);
    // O_PATH with O_NOFOLLOW gives the link itself: fstat tells it from a folder.
    if (::fstat(next.get(), &info) != 0 || !trusted_folder(info, owners)) return std::unexpected(OpenRefusal::kUnsafe);
    folder = std::move(next);
  }

  const std::string& name = components.back();
  struct stat looked{};
  if (::fstatat(folder.get(), name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errno == ENOENT ? OpenRefusal::kMissing : OpenRefusal::kUnsafe);
  }
  if (S_ISLNK(looked.st_mode)) return std::unexpected(OpenRefusal::kUnsafe);
  if (!S_ISREG(looked.st_mode)) return std::unexpected(OpenRefusal::kMissing);
  if (!owned_by(looked, owners)) return std::unexpected(OpenRefusal::kUnsafe);
  // Non-blocking: a FIFO swapped in after the look must not hold the open.
  TrustedFile file;
  file.fd = UniqueFd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.fd) return std::unexpected(errno == ELOOP ? OpenRefusal::kUnsafe : OpenRefusal::kMissing);
  if (::fstat(file.fd.get(), &file.info) != 0 || !S_ISREG(file.info.st_mode) || file.info.st_dev != looked.st_dev ||
      file.info.st_ino != looked.st_ino) {
    return std::unexpected(OpenRefusal::kMissing);
  }
  const int flags = ::fcntl(file.fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

}  // namespace corvane::update_service
