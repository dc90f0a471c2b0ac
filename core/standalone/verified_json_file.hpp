#pragma once
// Whole-file replacement for the standalone mode's JSON files: the new bytes go to a fixed sibling
// (the target's extension replaced by "new"), are synced and their size checked, and only then
// renamed over the target. On any failure the previous file stays as it was; a sibling left by a
// failed attempt is overwritten by the next one. New folders are 0700, the file 0600.
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/base/result.hpp"

namespace corvane::standalone {

struct VerifiedWriteOptions {
  // Test seam: runs on the open sibling after its bytes are synced, before the size check.
  std::function<void(int fd)> before_size_check;
};

// The sibling a write goes through: "standalone-pairing.json" -> "standalone-pairing.new".
std::filesystem::path verified_write_sibling(const std::filesystem::path& target);

// Errors (each {} the system's reason): "建目录失败：{}", "写临时文件失败：{}",
// "校验临时文件失败：{}", "临时文件字节数不符，放弃替换" (the sibling is left on disk),
// "原子替换失败：{}". Blocking.
Status write_verified_json_file(const std::filesystem::path& target, std::string_view bytes);
Status write_verified_json_file(const std::filesystem::path& target, std::string_view bytes,
                                const VerifiedWriteOptions& options);

}  // namespace corvane::standalone
