#include "core/base/atomic_file.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/random.hpp"
#include "core/base/unique_fd.hpp"

namespace corvane {

int write_all_to_fd(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  UniqueFd guard(fd);
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string errno_text(int err) {
  char buffer[256];
  // GNU strerror_r returns the text (possibly a static one, not the buffer).
  return ::strerror_r(err, buffer, sizeof buffer);
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  return write_file_atomic(path, bytes, AtomicWriteOptions{});
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, const AtomicWriteOptions& options) {
  AtomicWriteStep ignored = AtomicWriteStep::kNone;
  AtomicWriteStep& step = options.failed_step != nullptr ? *options.failed_step : ignored;
  step = AtomicWriteStep::kCreate;
  if (!path.has_filename()) return failf("cannot write {}: not a file path", path.string());
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");

  std::filesystem::path temp;
  int fd = -1;
  for (int tries = 0; tries < 16 && fd < 0; ++tries) {
    temp = folder / ("." + path.filename().string() + ".tmp-" + random_token(6));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST && errno != EINTR) break;
  }
  if (fd < 0) return failf("cannot create temporary file for {}: {}", path.string(), errno_text(errno));
  UniqueFd file(fd);

  const auto abandon = [&](const char* what, int err) -> Status {
    if (file.get() >= 0) file.close_now();
    ::unlink(temp.c_str());
    return failf("cannot {} {}: {}", what, temp.string(), errno_text(err));
  };

  step = AtomicWriteStep::kWrite;
  // The umask may have narrowed the creation mode; the file is 0600 whatever it is.
  if (::fchmod(file.get(), 0600) != 0) return abandon("set the mode of", errno);
  const int written = options.write_bytes ? options.write_bytes(file.get(), bytes) : write_all_to_fd(file.get(), bytes);
  if (written != 0) return abandon("write", written);
  if (options.sync_file && ::fsync(file.get()) != 0) return abandon("sync", errno);
  if (options.check_size) {
    if (options.before_size_check) options.before_size_check(file.get());
    step = AtomicWriteStep::kStat;
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return abandon("read the metadata of", errno);
    if (static_cast<std::uint64_t>(st.st_size) != bytes.size()) {
      step = AtomicWriteStep::kSize;
      file.close_now();
      ::unlink(temp.c_str());
      return failf("size of {} is {} bytes, expected {}", temp.string(), st.st_size, bytes.size());
    }
    step = AtomicWriteStep::kWrite;
  }
  if (const int err = file.close_now(); err != 0) return abandon("close", err);

  step = AtomicWriteStep::kRename;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return failf("cannot rename {} to {}: {}", temp.string(), path.string(), errno_text(err));
  }
  step = AtomicWriteStep::kNone;

  // Make the rename durable. Best effort: the new content is already in place.
  if (options.sync_folder) (void)sync_folder(folder);
  return ok();
}

int sync_folder(const std::filesystem::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  const int err = ::fsync(dir) == 0 ? 0 : errno;
  ::close(dir);
  return err;
}

std::size_t remove_atomic_write_leftovers(const std::filesystem::path& path) {
  if (!path.has_filename()) return 0;
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string prefix = "." + path.filename().string() + ".tmp-";
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 12 || !name.starts_with(prefix)) continue;
    const std::string_view token = std::string_view(name).substr(prefix.size());
    if (!std::all_of(token.begin(), token.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      continue;
    }
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  auto content = read_whole_file(path);
  if (!content) return failf("cannot read {}: {}", path.string(), errno_text(content.error()));
  return std::move(*content);
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  auto content = read_whole_file(path);
  if (content) return std::optional<std::string>(std::move(*content));
  if (content.error() == ENOENT) return std::optional<std::string>();
  return failf("cannot read {}: {}", path.string(), errno_text(content.error()));
}

std::filesystem::path first_free_path(const std::filesystem::path& folder, const std::string& stem) {
  const auto taken = [](const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
  };
  std::filesystem::path path = folder / stem;
  for (int n = 2; taken(path); ++n) path = folder / (stem + "-" + std::to_string(n));
  return path;
}

}  // namespace corvane
