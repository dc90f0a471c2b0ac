#include "core/vision/discovery/device_key.hpp"

#include <cstring>
#include <optional>

namespace corvane::vision::discovery {
namespace {

// A strict DER reader over one buffer: definite minimal lengths only, no reading past the end.
class DerReader {
 public:
  explicit DerReader(std::string_view bytes) : bytes_(bytes) {}

  bool at_end() const { return pos_ == bytes_.size(); }
  std::optional<std::uint8_t> peek_tag() const {
    if (at_end()) return std::nullopt;
    return static_cast<std::uint8_t>(bytes_[pos_]);
  }

  // The content of the next element when its tag is `tag`.
  std::optional<std::string_view> element(std::uint8_t tag) {
    if (peek_tag() != tag) return std::nullopt;
    std::size_t at = pos_ + 1;
    if (at >= bytes_.size()) return std::nullopt;
    const auto first = static_cast<std::uint8_t>(bytes_[at++]);
    std::size_t length = 0;
    if (first < 0x80) {
      length = first;
    } else {
      const std::size_t count = first & 0x7f;
      if (count == 0 || count > 2 || at + count > bytes_.size()) return std::nullopt;  // indefinite or huge
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<std::uint8_t>(bytes_[at++]);
      // Minimal form: a long form only for 128 and up, without a leading zero byte.
      if (length < 0x80 || (count == 2 && length < 0x100)) return std::nullopt;
    }
    if (length > bytes_.size() - at) return std::nullopt;
    pos_ = at + length;
    return bytes_.substr(at, length);
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kOid = 0x06;
constexpr std::uint8_t kAttributes = 0xa0;                // [0] IMPLICIT SET, constructed
constexpr std::uint8_t kPublicKey = 0x81;                 // [1] IMPLICIT BIT STRING, primitive
constexpr std::string_view kEd25519Oid = "\x2b\x65\x70";  // 1.3.101.112

}  // namespace

bool read_ed25519_pkcs8_v2(std::string_view der, Ed25519Seed& seed, Ed25519PublicKey& public_key) {
  DerReader outer(der);
  const auto body = outer.element(kSequence);
  if (!body || !outer.at_end()) return false;
  DerReader fields(*body);
  if (fields.element(kInteger) != std::string_view("\x01", 1)) return false;
  const auto algorithm = fields.element(kSequence);
  if (!algorithm) return false;
  DerReader algorithm_fields(*algorithm);
  if (algorithm_fields.element(kOid) != kEd25519Oid || !algorithm_fields.at_end()) return false;
  const auto private_key = fields.element(kOctetString);
  if (!private_key) return false;
  DerReader private_fields(*private_key);
  const auto seed_bytes = private_fields.element(kOctetString);
  if (!seed_bytes || seed_bytes->size() != seed.size() || !private_fields.at_end()) return false;
  if (fields.peek_tag() == kAttributes && !fields.element(kAttributes)) return false;
  const auto public_bits = fields.element(kPublicKey);
  if (!public_bits || public_bits->size() != 1 + public_key.size() || (*public_bits)[0] != '\0') return false;
  if (!fields.at_end()) return false;
  std::memcpy(seed.data(), seed_bytes->data(), seed.size());
  std::memcpy(public_key.data(), public_bits->data() + 1, public_key.size());
  return true;
}

}  // namespace corvane::vision::discovery
