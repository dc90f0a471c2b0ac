#pragma once
// Opening a file that a less trusted user named, as root: the path is walked one folder at a time
// from "/" without following a link, every folder on the way must belong to a trusted owner and be
// closed to other writers, and only a regular file is ever opened, so a request cannot make root
// open a device, a FIFO or a file behind a link, nor learn what a root-only folder holds. Any
// thread.
#include <expected>
#include <filesystem>
#include <span>

#include <sys/stat.h>
#include <sys/types.h>

#include "core/base/unique_fd.hpp"

namespace corvane::update_service {

enum class OpenRefusal {
  kMissing,  // nothing there, or not a regular file
  kUnsafe,   // a link, a folder or file of another owner, or a folder others may write to
};

struct TrustedFile {
  UniqueFd fd;  // read-only, close-on-exec
  struct stat info{};
};

// `path` must be absolute; "." and ".." are resolved on the text before the walk. A folder passes
// when it belongs to one of `owners` and neither group nor others may write to it, or when it is a
// sticky folder of root (such as /tmp), whose entries only their owners can replace. The file must
// belong to one of `owners`. Nothing but folders is opened before the file's type is known, and the
// file's descriptor is checked to be the regular file that was looked at.
std::expected<TrustedFile, OpenRefusal> open_trusted_file(const std::filesystem::path& path,
                                                          std::span<const uid_t> owners);

}  // namespace corvane::update_service
