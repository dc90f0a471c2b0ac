#pragma once
// Digests and tokens of the standalone mode: request and flag fingerprints for the job files, the
// content digest of a retrieval copy, and the LAN access token of a copy.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/result.hpp"

namespace corvane::standalone {

// Lower-case hex SHA-256 of the five members of a fetch request row joined by "|", each as
// received (empty when missing or not a text).
std::string fetch_request_fingerprint(std::string_view window_id, std::string_view range_start,
                                      std::string_view range_end, std::string_view expires_at,
                                      std::string_view created_at);

// Lower-case hex SHA-256 of the value's compact JSON text: no white space, object members in byte
// order of their names, strings with only `"`, `\` and control characters escaped.
std::string json_fingerprint(const nlohmann::json& value);

// Lower-case hex SHA-256 of the file's bytes, read in 64 KiB blocks. Errors: "打开文件失败：{}",
// "读取文件失败：{}" (the system's reason). Blocking.
Result<std::string> file_sha256_hex(const std::filesystem::path& path);

// 32 bytes of kernel randomness as 64 lower-case hex digits.
std::string new_lan_access_token();

}  // namespace corvane::standalone
