/*
 * Computes SHA-256 digests over joined text, JSON values and file contents, and draws random
 * access tokens. The functions share no state.
 */
#include "core/standalone/files/standalone_digests.hpp"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/hash.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/random.hpp"
#include "core/base/unique_fd.hpp"

namespace corvane::standalone {

std::string fetch_request_fingerprint(std::string_view window_id, std::string_view range_start,
                                      std::string_view range_end, std::string_view expires_at,
                                      std::string_view created_at) {
  // The separators keep field boundaries in the digest: "ab" and "c" give "ab|c", while "a" and
  // "bc" give "a|bc". Reordering the fields would change the fingerprint of an unchanged request.
  return sha256_hex(fmt::format("{}|{}|{}|{}|{}", window_id, range_start, range_end, expires_at, created_at));
}

std::string json_fingerprint(const nlohmann::json& value) { return sha256_hex(codec::json_text(value)); }

Result<std::string> file_sha256_hex(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failf("打开文件失败：{}", errno_text(errno));
  Sha256Stream digest;
  std::vector<char> block(64 * 1024);
  while (true) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is tried again.
      if (errno == EINTR) continue;
      return failf("读取文件失败：{}", errno_text(errno));
    }
    // Zero means end of file; an empty file yields the digest of no bytes.
    if (n == 0) break;
    digest.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  return digest.hex_digest();
}

std::string new_lan_access_token() { return random_token(32); }

}  // namespace corvane::standalone
