/*
 * Decides whether a package carries a valid minisign signature made with the given key, and hands
 * back the signed trusted comment. Both entry points take the same path: the signature text is
 * unwrapped, the key and the signature are parsed, algorithm and key id are compared, the package
 * is hashed to a 64-byte digest, and check_digest verifies two signatures. They differ in where
 * the bytes come from: one reads two files, the other works on memory. A refusal at any step ends
 * the call with one reason code, and no parsed data outlives the call.
 */
#include "core/update/minisign.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/base64.hpp"
#include "core/base/text.hpp"
#include "core/base/unique_fd.hpp"

namespace corvane::update {
namespace {

namespace reason = signature_reason;

constexpr std::size_t kChunkBytes = 65536;
constexpr std::size_t kKeyIdBytes = 8;
// Both decoded lines share one layout: two algorithm bytes, the key id, then the signature or the
// key. The parsers check the total length first, so their copies from offsets 2 and 10 stay inside
// the buffer.
constexpr std::size_t kSignatureLineBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;     // 74
constexpr std::size_t kKeyLineBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;  // 42
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// The blank after the colon belongs to the prefix. Left in the comment, it would change the signed
// message and the global signature would no longer verify.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::unexpected<Error> minisign_refusal(std::string_view code) { return std::unexpected(Error{std::string(code)}); }

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  // False for the "Ed" form, which parses but is then refused by signed_by_key_prehashed.
  bool prehashed = false;
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  // Covers the 64 signature bytes followed by the trusted comment, not the package itself.
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// Reads at most the cap plus one byte, so an oversized file is told apart without reading it whole.
// Only a regular file: a named pipe planted in its place would otherwise hold the reader forever.
std::optional<std::string> read_capped(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string text;
  std::array<char, 8192> buffer{};
  // A file of exactly 65536 bytes passes: the loop runs once more, the read gives 0 and the text
  // is returned. With 65537 bytes the loop ends and the file is refused.
  while (text.size() <= kMaxSignatureFileBytes) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return std::nullopt;
}

// Lets base64 that was broken into lines decode. Bytes that are not valid UTF-8 are kept, so they
// reach the decoder instead of vanishing from the input.
std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto step = text::decode_utf8(text, at);
    if (!step.valid || !text::is_white_space(step.cp)) out.append(text.substr(at, step.len));
    at += step.len;
  }
  return out;
}

// Lines split at "\n", one "\r" before it dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // A text ending in a line feed gives one more, empty line: "a\n" becomes "a" and "".
  // parse_signature wants an exact count, so the text is trimmed before it gets there. The views
  // point into `text`, which must outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// The minisign text out of up to two base64 layers.
Result<std::string> unwrap(std::string text) {
  for (int layers = 0;;) {
    if (text.size() >= kUntrustedPrefix.size() && text.starts_with(kUntrustedPrefix)) return text;
    auto decoded = base64_decode(without_white_space(text));
    if (!decoded) return minisign_refusal(reason::kNotBase64OrText);
    if (!text::is_valid_utf8(*decoded)) return minisign_refusal(reason::kNotUtf8);
    // The count rises after each successful decode: text wrapped once returns with layers at 1,
    // wrapped twice at 2, and a third successful decode is refused whatever it holds. This bounds
    // the loop.
    if (++layers == 3) return minisign_refusal(reason::kNestingTooDeep);
    text = std::string(text::trim_white(*decoded));
  }
}

Result<PublicKey> parse_public_key(std::string_view wrapped) {
  auto decoded = base64_decode(text::trim_white(wrapped));
  if (!decoded) return minisign_refusal(reason::kPubkeyBase64Invalid);
  if (!text::is_valid_utf8(*decoded)) return minisign_refusal(reason::kPubkeyNotUtf8);
  // The base64 of a key line starts with the encoding of "Ed".
  std::optional<std::string_view> key_line;
  // The first line starting with "RW" is taken; the comment line above it is passed over and later
  // lines are not looked at.
  for (auto line : split_lines(*decoded)) {
    line = text::trim_white(line);
    if (line.size() >= 2 && line.starts_with("RW")) {
      key_line = line;
      break;
    }
  }
  if (!key_line) return minisign_refusal(reason::kPubkeyLineMissing);
  auto bytes = base64_decode(*key_line);
  if (!bytes || bytes->size() != kKeyLineBytes || (*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D')) {
    return minisign_refusal(reason::kPubkeyDecodeFailed);
  }
  PublicKey key;
  std::copy_n(bytes->begin() + 2, kKeyIdBytes, key.key_id.begin());
  std::copy_n(bytes->begin() + 2 + kKeyIdBytes, key.key.size(), key.key.begin());
  return key;
}

// Expects exactly four lines: untrusted comment, signature, trusted comment, global signature.
// This checks shape alone; nothing is verified until check_digest.
Result<Signature> parse_signature(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return minisign_refusal(reason::kDecodeFailed);
  }
  auto line = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!line || line->size() != kSignatureLineBytes || !global || global->size() != crypto_sign_BYTES) {
    return minisign_refusal(reason::kDecodeFailed);
  }
  const std::string_view algorithm = std::string_view(*line).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return minisign_refusal(reason::kDecodeFailed);
  Signature signature;
  signature.prehashed = algorithm == "ED";
  std::copy_n(line->begin() + 2, kKeyIdBytes, signature.key_id.begin());
  std::copy_n(line->begin() + 2 + kKeyIdBytes, crypto_sign_BYTES, signature.signature.begin());
  // Kept byte for byte, blanks included, because check_digest rebuilds the signed message from it.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy_n(global->begin(), crypto_sign_BYTES, signature.global_signature.begin());
  return signature;
}

}  // namespace

std::filesystem::path signature_path_for(const std::filesystem::path& package) {
  std::filesystem::path signature = package;
  // `+=` adds the text without a path separator and keeps the old extension, which
  // replace_extension would drop.
  signature += ".sig";
  return signature;
}

namespace {

struct Parsed {
  Signature signature;
  PublicKey key;
};

// The signature text (any of its three forms) and the key, checked in the order of the reason codes.
Result<Parsed> parse_signature_and_key(std::string_view raw, std::string_view public_key) {
  // verify_minisign has already capped the size while reading; for verify_minisign_bytes this is
  // the size check.
  if (raw.size() > kMaxSignatureFileBytes || !text::is_valid_utf8(raw)) return minisign_refusal(reason::kReadFailed);
  auto text = unwrap(std::string(text::trim_white(raw)));
  if (!text) return std::unexpected(text.error());
  auto key = parse_public_key(public_key);
  if (!key) return std::unexpected(key.error());
  auto signature = parse_signature(*text);
  if (!signature) return std::unexpected(signature.error());
  return Parsed{std::move(*signature), *key};
}

// Both signatures over the package's digest and the trusted comment; the comment on success.
Result<std::string> check_digest(Parsed& parsed,
                                 const std::array<unsigned char, crypto_generichash_BYTES_MAX>& digest) {
  const Signature& signature = parsed.signature;
  const PublicKey& key = parsed.key;
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) != 0) {
    return minisign_refusal(reason::kMismatch);
  }
  // The global signature ties the comment to this one signature: its message is the 64 signature
  // bytes followed by the comment. A genuine comment copied from another package's signature file
  // therefore fails here.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global_message += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
                                  key.key.data()) != 0) {
    return minisign_refusal(reason::kMismatch);
  }
  // Moves the comment out of `parsed`, so the same object cannot be checked a second time.
  return std::move(parsed.signature.trusted_comment);
}

// A matching key id merely tells that this is the key to try; the proof comes in check_digest.
// sodium_init may be called repeatedly, gives a negative value on failure, and such a failure is
// reported as a signature mismatch.
bool signed_by_key_prehashed(const Parsed& parsed) {
  return parsed.signature.prehashed && parsed.signature.key_id == parsed.key.key_id && sodium_init() >= 0;
}

}  // namespace

Result<std::string> verify_minisign(const std::filesystem::path& package, const std::filesystem::path& signature_file,
                                    std::string_view public_key) {
  auto raw = read_capped(signature_file);
  if (!raw) return minisign_refusal(reason::kReadFailed);
  auto parsed = parse_signature_and_key(*raw, public_key);
  if (!parsed) return std::unexpected(parsed.error());

  // Not blocking: a named pipe in place of the package reads as empty instead of waiting for a writer.
  UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return minisign_refusal(reason::kPackageOpenFailed);
  // Tested after the open but before the hashing: a package that cannot be opened reports
  // package_open_failed even when the key differs, and a signature by another key is refused
  // without reading the package.
  if (!signed_by_key_prehashed(*parsed)) return minisign_refusal(reason::kMismatch);

  crypto_generichash_state state;
  // No hash key and the full 64-byte length. BLAKE2b mixes the length into its state, so another
  // length would give an unrelated digest, not a shorter one.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> chunk(kChunkBytes);
  while (true) {
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return minisign_refusal(reason::kPackageReadFailed);
    if (got == 0) break;
    crypto_generichash_update(&state, chunk.data(), static_cast<unsigned long long>(got));
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return check_digest(*parsed, digest);
}

Result<std::string> verify_minisign_bytes(std::string_view package, std::string_view signature,
                                          std::string_view public_key) {
  auto parsed = parse_signature_and_key(signature, public_key);
  if (!parsed) return std::unexpected(parsed.error());
  if (!signed_by_key_prehashed(*parsed)) return minisign_refusal(reason::kMismatch);
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  // One call gives the same digest as the init, update and final steps in verify_minisign, so both
  // functions agree on the same bytes.
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(package.data()),
                     package.size(), nullptr, 0);
  return check_digest(*parsed, digest);
}

}  // namespace corvane::update
