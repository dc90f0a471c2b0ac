#pragma once
// Whole-file replacement for the standalone mode's JSON files: the new bytes go to a fixed sibling
// (the target's extension replaced by "new"), are synced and their size checked, and only then
// renamed over the target. On any failure the previous file stays as it was; a sibling left by a
// failed attempt is overwritten by the next one. New folders are 0700, the file 0600.
//
// Every write holds a process-wide lock of its target path, so two threads never share the sibling
// (the pairing stamp has two writers: the window commands and the supervisor). A caller that reads,
// changes and rewrites a file holds VerifiedFileLock around the whole step; the lock is recursive,
// so the write inside takes it again. Everything here is blocking.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace corvane::standalone {

struct VerifiedWriteOptions {
  // Test seam: runs on the open sibling after its bytes are synced, before the size check.
  std::function<void(int fd)> before_size_check;
};

// Holds the process-wide lock of one target path (compared as an absolute, normalised path) for
// the object's lifetime. Recursive within a thread.
class VerifiedFileLock {
 public:
  explicit VerifiedFileLock(const std::filesystem::path& target);
  ~VerifiedFileLock();
  VerifiedFileLock(const VerifiedFileLock&) = delete;
  VerifiedFileLock& operator=(const VerifiedFileLock&) = delete;

  struct Entry;  // the lock table's element (verified_json_file.cpp)

 private:
  std::string key_;
  Entry* entry_;
};

// The sibling a write goes through: "standalone-pairing.json" -> "standalone-pairing.new".
std::filesystem::path verified_write_sibling(const std::filesystem::path& target);

// Creates the folder and its missing ancestors, each 0700; existing folders are left as they are.
// 0, or the errno value of the step that failed (ENOTDIR when a file stands where a folder goes).
int create_private_folders(const std::filesystem::path& folder);

// Errors (each {} the system's reason): "建目录失败：{}", "写临时文件失败：{}",
// "校验临时文件失败：{}", "临时文件字节数不符，放弃替换" (the sibling is left on disk),
// "原子替换失败：{}".
Status write_verified_json_file(const std::filesystem::path& target, std::string_view bytes);
Status write_verified_json_file(const std::filesystem::path& target, std::string_view bytes,
                                const VerifiedWriteOptions& options);

}  // namespace corvane::standalone
