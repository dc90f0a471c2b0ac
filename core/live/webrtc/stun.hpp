#pragma once
// STUN messages (RFC 5389) with the attributes ICE uses: parsing, short-term MESSAGE-INTEGRITY
// (HMAC-SHA1 keyed with the password) and FINGERPRINT (CRC-32 xor 0x5354554e).
// A parsed message keeps its attributes in order with their padding bytes, so that encoding it
// again with the same key gives the same bytes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/live/webrtc/transport_address.hpp"

namespace corvane::live::webrtc::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::uint16_t kBindingMethod = 0x001;

enum class MessageClass : std::uint8_t { kRequest = 0, kIndication = 1, kSuccess = 2, kError = 3 };

namespace attr {
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kPriority = 0x0024;
inline constexpr std::uint16_t kUseCandidate = 0x0025;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kIceControlled = 0x8029;
inline constexpr std::uint16_t kIceControlling = 0x802A;
}  // namespace attr

using TransactionId = std::array<std::uint8_t, 12>;

struct Attribute {
  std::uint16_t type = 0;
  std::string value;
  std::string padding;  // as received; zeros when built here
};

struct ErrorCode {
  int code = 0;
  std::string reason;
};

struct Message {
  std::uint16_t method = kBindingMethod;
  MessageClass message_class = MessageClass::kRequest;
  TransactionId transaction_id{};
  // Every attribute before MESSAGE-INTEGRITY, in order (MESSAGE-INTEGRITY and FINGERPRINT excluded).
  std::vector<Attribute> attributes;
  bool has_integrity = false;
  bool has_fingerprint = false;

  const Attribute* find(std::uint16_t type) const;
  std::optional<std::string_view> username() const;
  std::optional<std::uint32_t> priority() const;
  std::optional<std::uint64_t> ice_controlled() const;
  std::optional<std::uint64_t> ice_controlling_for_tests() const;
  bool use_candidate() const { return find(attr::kUseCandidate) != nullptr; }
  std::optional<TransportAddress> xor_mapped_address_for_tests() const;
  std::optional<ErrorCode> error_code() const;

  void add(std::uint16_t type, std::string value);
  void add_u32(std::uint16_t type, std::uint32_t value);
  void add_u64(std::uint16_t type, std::uint64_t value);
  void add_xor_address(const TransportAddress& address);
  void add_error_code(int code, std::string_view reason);
};

// True when the first bytes look like a STUN message (top two bits zero and the magic cookie).
bool looks_like_stun(std::string_view datagram);

// Parses one datagram. Refused: bad header, length or attribute framing, an attribute after
// FINGERPRINT, a FINGERPRINT that does not match. MESSAGE-INTEGRITY is not checked here.
Result<Message> parse(std::string_view datagram);

// Whether the datagram's MESSAGE-INTEGRITY matches `key` (the ICE password); false when absent.
bool integrity_matches(std::string_view datagram, std::string_view key);

// Encodes `message`; with `integrity_key` appends MESSAGE-INTEGRITY, with `fingerprint` FINGERPRINT.
std::string encode(const Message& message, std::optional<std::string_view> integrity_key, bool fingerprint);

// A fresh random transaction id.
TransactionId new_transaction_id();

}  // namespace corvane::live::webrtc::stun
