#pragma once
// Whole-file writes that either replace a file completely or leave it as it was, and whole-file reads.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace corvane {

// Replaces the file at `path` with `bytes`:
//  1. creates a unique temporary sibling ".<file name>.tmp-<12 random hex digits>" in the same folder,
//     exclusively (O_CREAT | O_EXCL) and with mode 0600;
//  2. writes all bytes, fsyncs and closes it;
//  3. renames it over `path` (a symlink at `path` is replaced, not followed);
//  4. fsyncs the folder (best effort: the new content is already in place, so a failure of this
//     step is not reported).
// The new file always has mode 0600. The folder must exist. On any failure before the rename
// completes, the old file (or its absence) is left exactly as it was and the temporary file is
// removed. Errors are plain texts naming the step and the file, ending in the system's reason,
// e.g. "cannot write /a/.b.tmp-0123456789ab: File too large".
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Where a write_file_atomic failure happened, for callers that word each step themselves.
enum class AtomicWriteStep : std::uint8_t {
  kNone,    // no failure
  kCreate,  // the temporary file could not be created
  kWrite,   // setting its mode, writing, syncing or closing it failed
  kStat,    // the size check could not read the temporary file's metadata
  kSize,    // the size check found another length than the bytes written
  kRename,  // the rename over the target failed
};

// Writes `bytes` to the open descriptor; returns 0 or an errno value. Tests replace it to stop or
// cut a write part way.
using FileBytesWriter = std::function<int(int fd, std::string_view bytes)>;

struct AtomicWriteOptions {
  // Before the rename, fstat the temporary file and abandon the write (kSize, "size of <temp> is N
  // bytes, expected M") when its length is not the number of bytes written.
  bool check_size = false;
  // Receives the failed step (kNone on success) when not null.
  AtomicWriteStep* failed_step = nullptr;
  // Test seam: runs on the open temporary file after the bytes are synced, before the size check.
  std::function<void(int fd)> before_size_check;
  // Test seam: writes the bytes to the temporary file; empty means write_all_to_fd.
  FileBytesWriter write_bytes;
  // Step 4. Without it the new content is whole but a power cut may bring the old file back; for a
  // caller that syncs the folder itself before it relies on the rename (sync_folder).
  bool sync_folder = true;
  // The fsync of step 2. Only for bytes whose loss costs nothing (an empty queue): without it a power
  // cut after the rename may leave the file empty or gone instead of holding them.
  bool sync_file = true;
};

// write_file_atomic with options; the two-argument form is this with default options.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, const AtomicWriteOptions& options);

// fsyncs a folder, so that the renames and deletions made in it so far survive a power cut: 0, or
// the errno value of the open or the sync.
int sync_folder(const std::filesystem::path& folder);

// Removes the temporary siblings of `path` that a write_file_atomic killed before its rename left
// behind. Only for a file whose writes never overlap (one writer under a lock): a running write's
// temporary file would go too. Best effort; returns how many were removed.
std::size_t remove_atomic_write_leftovers(const std::filesystem::path& path);

// The whole content of a file. A missing file is an error ("cannot read <path>: No such file or
// directory"); use read_file_if_exists to tell that case apart.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// The whole content of a file, or nullopt when the file (or its folder) does not exist (ENOENT).
// Any other failure is an error.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// The system's text for an errno value ("No such file or directory").
std::string errno_text(int err);

// Writes every byte to `fd`, going on after short writes and EINTR: 0, or the errno value.
int write_all_to_fd(int fd, std::string_view bytes);

// The whole content of a file, or the errno value of the open or read that failed.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// `folder/stem`, or the first of `stem-2`, `stem-3`, ... that does not exist there yet (anything
// but a missing entry counts as taken).
std::filesystem::path first_free_path(const std::filesystem::path& folder, const std::string& stem);

}  // namespace corvane
