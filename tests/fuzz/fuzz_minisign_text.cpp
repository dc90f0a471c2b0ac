// Signature files from outside: whatever the bytes, the verifier answers with one of its reason
// codes or with the comment of a signature that really verifies, for the file and for the text and
// package held in memory alike. The same input also drives the
// release-facts reader and the version order, which read signed comments and manifest versions.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "core/base/text.hpp"
#include "core/update/minisign.hpp"
#include "core/update/release_facts.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

// A test key made for these seeds (its secret half was never kept) and the package it signed.
constexpr const char* kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTVDNTkyQzE0OTlFMEYzQQpSV1E2RDU1SndaTEZWY01BZFA1SHl3RXNDNytBRU"
    "5LazcxN0gvY2xPalAydlB4Z0QvSkliUFJjbwo=";
constexpr std::string_view kPackage = "corvane fuzz package\n";

struct Files {
  std::filesystem::path package;
  std::filesystem::path signature;
};

const Files& files() {
  static const Files made = [] {
    std::string folder = (std::filesystem::temp_directory_path() / "fuzz-minisign-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    Files f{std::filesystem::path(folder) / "pkg", std::filesystem::path(folder) / "pkg.sig"};
    std::FILE* out = std::fopen(f.package.c_str(), "wb");
    if (out == nullptr || std::fwrite(kPackage.data(), 1, kPackage.size(), out) != kPackage.size()) std::abort();
    std::fclose(out);
    return f;
  }();
  return made;
}

bool known_reason(std::string_view text) {
  namespace r = corvane::update::signature_reason;
  for (auto code : {r::kReadFailed, r::kNotBase64OrText, r::kNotUtf8, r::kNestingTooDeep, r::kPubkeyBase64Invalid,
                    r::kPubkeyNotUtf8, r::kPubkeyLineMissing, r::kPubkeyDecodeFailed, r::kDecodeFailed,
                    r::kPackageOpenFailed, r::kPackageReadFailed, r::kMismatch}) {
    if (text == code) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace update = corvane::update;
  const auto text = fuzz::as_text(data, size);
  const auto& f = files();
  std::FILE* out = std::fopen(f.signature.c_str(), "wb");
  FUZZ_CHECK(out != nullptr, "signature file opens");
  FUZZ_CHECK(std::fwrite(text.data(), 1, text.size(), out) == text.size(), "signature file written");
  std::fclose(out);

  auto verified = update::verify_minisign(f.package, f.signature, kPublicKey);
  if (verified) {
    FUZZ_CHECK(corvane::text::is_valid_utf8(*verified) && verified->find('\n') == std::string::npos,
               "a verified comment is one line of text");
  } else {
    FUZZ_CHECK(known_reason(verified.error().text), "a refusal carries one of the reason codes");
    FUZZ_CHECK(verified.error().text != "package_open_failed" && verified.error().text != "pubkey_line_missing",
               "the package and the key are sound");
  }

  // The same text as a manifest carries it, over the package held in memory: the same answer.
  const auto in_memory = update::verify_minisign_bytes(kPackage, text, kPublicKey);
  FUZZ_CHECK(in_memory.has_value() == verified.has_value(), "memory and file checks agree on the verdict");
  if (verified) {
    FUZZ_CHECK(*in_memory == *verified, "memory and file checks hand back the same comment");
  } else {
    FUZZ_CHECK(in_memory.error().text == verified.error().text, "memory and file checks give the same reason");
  }

  // The release facts of the input as a comment, and the version order of its two halves.
  const corvane::WallTime now{std::chrono::seconds{1'800'000'000}};
  if (update::check_release_facts(text, "1.4.2", "downloads/corvane", now)) {
    FUZZ_CHECK(text.starts_with("corvane-release "), "accepted facts start with their marker");
  }
  const auto cut = text.find('\n');
  if (cut != std::string_view::npos) {
    const auto a = text.substr(0, cut);
    const auto b = text.substr(cut + 1);
    const auto ab = update::version_precedence(a, b);
    const auto ba = update::version_precedence(b, a);
    FUZZ_CHECK(ab.has_value() == ba.has_value(), "both orders know the versions or neither");
    if (ab) FUZZ_CHECK(*ab == 0 <=> *ba, "the order is antisymmetric");
    if (ab) FUZZ_CHECK(update::version_precedence(a, a) == std::strong_ordering::equal, "a version equals itself");
  }
  return 0;
}
