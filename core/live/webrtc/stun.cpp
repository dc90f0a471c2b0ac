/*
 * Converts STUN messages between datagram bytes and the Message struct, and computes the two check
 * values that can close a message. Incoming bytes go through parse, which verifies framing and
 * FINGERPRINT; a caller that needs authentication must also pass the same datagram to
 * integrity_matches, because has_integrity only says that the attribute was present. Outgoing
 * messages are filled with the add methods and then serialized by encode. Both check values cover
 * the header's length field, so that field is rewritten before each one is computed.
 */
#include "core/live/webrtc/stun.hpp"

#include <cstring>

#include <zlib.h>

#include "core/base/hash.hpp"
#include "core/base/random.hpp"
#include "core/base/secure_compare.hpp"
#include "core/live/webrtc/wire_bytes.hpp"

namespace corvane::live::webrtc::stun {
namespace {

constexpr std::size_t kHeaderSize = 20;
constexpr std::uint32_t kFingerprintXor = 0x5354554e;

void set16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v >> 8);
  out[at + 1] = static_cast<char>(v & 0xff);
}

// crc32 called with Z_NULL returns zlib's starting value, which then seeds the run over the bytes.
std::uint32_t crc32_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The two class bits sit at positions 4 and 8 of the type, so the method bits are split into three
// groups around them. Method 0x001 with kSuccess (2) gives 0x0101, and with kError (3) gives
// 0x0111.
std::uint16_t message_type(std::uint16_t method, MessageClass cls) {
  const auto c = static_cast<std::uint16_t>(cls);
  return static_cast<std::uint16_t>((method & 0x000f) | ((method & 0x0070) << 1) | ((method & 0x0f80) << 2) |
                                    ((c & 1) << 4) | ((c & 2) << 7));
}

// Accepts null so that the result of find can be passed straight in. A value that is not 8 bytes
// long counts as absent.
std::optional<std::uint64_t> read_u64(const Attribute* a) {
  if (!a || a->value.size() != 8) return std::nullopt;
  return (static_cast<std::uint64_t>(read32(a->value, 0)) << 32) | read32(a->value, 4);
}

// Offset of the attribute of `type` at the top level of a framed message, if present.
std::optional<std::size_t> attribute_offset(std::string_view d, std::uint16_t type) {
  std::size_t at = kHeaderSize;
  while (at + 4 <= d.size()) {
    const auto t = read16(d, at);
    const auto len = read16(d, at + 2);
    if (t == type) return at;
    // The length field leaves out the padding: a 5-byte value occupies 8 bytes, so the next header
    // starts 12 bytes further on.
    at += 4 + ((len + 3u) & ~3u);
  }
  return std::nullopt;
}

}  // namespace

// With duplicate types the first one wins. The pointer refers into `attributes`, so adding an
// attribute can invalidate it.
const Attribute* Message::find(std::uint16_t type) const {
  for (const auto& a : attributes) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

std::optional<std::string_view> Message::username() const {
  const auto* a = find(attr::kUsername);
  if (!a) return std::nullopt;
  return std::string_view(a->value);
}

std::optional<std::uint32_t> Message::priority() const {
  const auto* a = find(attr::kPriority);
  if (!a || a->value.size() != 4) return std::nullopt;
  return read32(a->value, 0);
}

std::optional<std::uint64_t> Message::ice_controlled() const { return read_u64(find(attr::kIceControlled)); }
std::optional<std::uint64_t> Message::ice_controlling_for_tests() const {
  return read_u64(find(attr::kIceControlling));
}

// Undoes the XOR of add_xor_address with the same mask, so transaction_id must be the one the
// sender used. The value size has to fit the family exactly: 8 bytes for IPv4, 20 for IPv6.
std::optional<TransportAddress> Message::xor_mapped_address_for_tests() const {
  const auto* a = find(attr::kXorMappedAddress);
  if (!a || a->value.size() < 8) return std::nullopt;
  const auto& v = a->value;
  const auto family = static_cast<std::uint8_t>(v[1]);
  TransportAddress out;
  out.port = static_cast<std::uint16_t>(read16(v, 2) ^ (kMagicCookie >> 16));
  std::array<std::uint8_t, 16> mask{};
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
  for (int i = 0; i < 12; ++i) mask[4 + i] = transaction_id[i];
  if (family == 0x01 && v.size() == 8) {
    for (int i = 0; i < 4; ++i) out.ip[i] = static_cast<std::uint8_t>(v[4 + i]) ^ mask[i];
    return out;
  }
  if (family == 0x02 && v.size() == 20) {
    out.v6 = true;
    for (int i = 0; i < 16; ++i) out.ip[i] = static_cast<std::uint8_t>(v[4 + i]) ^ mask[i];
    return out;
  }
  return std::nullopt;
}

std::optional<ErrorCode> Message::error_code() const {
  const auto* a = find(attr::kErrorCode);
  if (!a || a->value.size() < 4) return std::nullopt;
  // The code travels as a hundreds digit and a remainder: bytes 4 and 87 give 487. Only the low
  // three bits of the first byte count.
  const int cls = static_cast<std::uint8_t>(a->value[2]) & 0x07;
  const int number = static_cast<std::uint8_t>(a->value[3]);
  if (cls < 3 || cls > 6 || number > 99) return std::nullopt;
  return ErrorCode{cls * 100 + number, a->value.substr(4)};
}

void Message::add(std::uint16_t type, std::string value) {
  Attribute a;
  a.type = type;
  // Computed before `value` is moved from. A 5-byte value gets 3 zero bytes, an 8-byte value none.
  a.padding.assign((4 - value.size() % 4) % 4, '\0');
  a.value = std::move(value);
  attributes.push_back(std::move(a));
}

void Message::add_u32(std::uint16_t type, std::uint32_t value) {
  std::string v;
  put32(v, value);
  add(type, std::move(v));
}

void Message::add_u64(std::uint16_t type, std::uint64_t value) {
  std::string v;
  put32(v, static_cast<std::uint32_t>(value >> 32));
  put32(v, static_cast<std::uint32_t>(value));
  add(type, std::move(v));
}

// Set transaction_id before calling this, since its bytes form the mask for the last 12 bytes of
// an IPv6 address. An IPv4 address uses only the four cookie bytes. The port is XORed with the
// cookie's upper half, so port 9 is stored as 0x211B.
void Message::add_xor_address(const TransportAddress& address) {
  std::string v;
  v.push_back('\0');
  v.push_back(address.v6 ? '\x02' : '\x01');
  put16(v, static_cast<std::uint16_t>(address.port ^ (kMagicCookie >> 16)));
  std::array<std::uint8_t, 16> mask{};
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
  for (int i = 0; i < 12; ++i) mask[4 + i] = transaction_id[i];
  const int size = address.v6 ? 16 : 4;
  for (int i = 0; i < size; ++i) v.push_back(static_cast<char>(address.ip[i] ^ mask[i]));
  add(attr::kXorMappedAddress, std::move(v));
}

void Message::add_error_code(int code, std::string_view reason) {
  std::string v(2, '\0');
  v.push_back(static_cast<char>(code / 100));
  v.push_back(static_cast<char>(code % 100));
  v.append(reason);
  add(attr::kErrorCode, std::move(v));
}

// The size test comes first because the other two read bytes inside the header.
bool looks_like_stun(std::string_view d) {
  return d.size() >= kHeaderSize && (static_cast<std::uint8_t>(d[0]) & 0xc0) == 0 && read32(d, 4) == kMagicCookie;
}

Result<Message> parse(std::string_view d) {
  if (!looks_like_stun(d)) return fail("not a STUN message");
  const auto length = read16(d, 2);
  // The header's length leaves out the 20 header bytes, and the sum must equal the datagram size,
  // so trailing bytes are refused too.
  if (length % 4 != 0 || length + kHeaderSize != d.size()) return fail("STUN length does not match the datagram");
  const auto type = read16(d, 0);
  Message m;
  m.method = static_cast<std::uint16_t>((type & 0x000f) | ((type & 0x00e0) >> 1) | ((type & 0x3e00) >> 2));
  // Reverses message_type: 0x0111 has bits 4 and 8 set, which gives class 3, kError, and leaves
  // method 0x001.
  m.message_class = static_cast<MessageClass>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::memcpy(m.transaction_id.data(), d.data() + 8, 12);
  std::size_t at = kHeaderSize;
  while (at < d.size()) {
    if (at + 4 > d.size()) return fail("truncated STUN attribute header");
    const auto t = read16(d, at);
    const auto len = read16(d, at + 2);
    const std::size_t padded = (len + 3u) & ~3u;
    if (at + 4 + padded > d.size()) return fail("truncated STUN attribute");
    if (m.has_fingerprint) return fail("STUN attribute after FINGERPRINT");
    const auto value = d.substr(at + 4, len);
    if (t == attr::kFingerprint) {
      if (len != 4) return fail("bad FINGERPRINT length");
      std::string covered(d.substr(0, at));
      // The CRC covers the bytes before this attribute, with a length that already counts its 8
      // bytes (4 of header, 4 of value).
      set16(covered, 2, static_cast<std::uint16_t>(at + 8 - kHeaderSize));
      if ((crc32_of(covered) ^ kFingerprintXor) != read32(value, 0)) return fail("STUN FINGERPRINT mismatch");
      m.has_fingerprint = true;
    } else if (t == attr::kMessageIntegrity) {
      if (len != 20) return fail("bad MESSAGE-INTEGRITY length");
      m.has_integrity = true;
    } else if (!m.has_integrity) {
      // Attributes after MESSAGE-INTEGRITY (other than FINGERPRINT) are ignored.
      m.attributes.push_back(Attribute{t, std::string(value), std::string(d.substr(at + 4 + len, padded - len))});
    }
    at += 4 + padded;
  }
  return m;
}

// Uses the first MESSAGE-INTEGRITY, the same point where parse stops keeping attributes, so a
// match covers every attribute that parse stored.
bool integrity_matches(std::string_view d, std::string_view key) {
  if (!looks_like_stun(d) || read16(d, 2) + kHeaderSize != d.size()) return false;
  const auto at = attribute_offset(d, attr::kMessageIntegrity);
  if (!at || *at + 24 > d.size() || read16(d, *at + 2) != 20) return false;
  std::string covered(d.substr(0, *at));
  // The sender computed the HMAC with a length ending at this attribute, before any FINGERPRINT
  // was added. With 8 bytes of attributes ahead of it, the offset is 28 and the length becomes 28
  // + 24 - 20 = 32.
  set16(covered, 2, static_cast<std::uint16_t>(*at + 24 - kHeaderSize));
  const auto mac = hmac_sha1(key, covered);
  return constant_time_equals(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()),
                              d.substr(*at + 4, 20));
}

// The order is fixed: attributes, MESSAGE-INTEGRITY, then FINGERPRINT, whose CRC also covers the
// integrity bytes.
std::string encode(const Message& m, std::optional<std::string_view> integrity_key, bool fingerprint) {
  std::string out;
  put16(out, message_type(m.method, m.message_class));
  put16(out, 0);
  put32(out, kMagicCookie);
  out.append(reinterpret_cast<const char*>(m.transaction_id.data()), m.transaction_id.size());
  for (const auto& a : m.attributes) {
    put16(out, a.type);
    put16(out, static_cast<std::uint16_t>(a.value.size()));
    out += a.value;
    const auto pad = (4 - a.value.size() % 4) % 4;
    // Received padding is written back as it came, because the HMAC and the CRC cover those bytes
    // too. Padding that does not fit the value's size is replaced by zeros.
    if (a.padding.size() == pad) {
      out += a.padding;
    } else {
      out.append(pad, '\0');
    }
  }
  if (integrity_key) {
    // The length must count the 24 bytes of MESSAGE-INTEGRITY before they are appended, since the
    // receiver computes the HMAC over that same header.
    set16(out, 2, static_cast<std::uint16_t>(out.size() + 24 - kHeaderSize));
    const auto mac = hmac_sha1(*integrity_key, out);
    put16(out, attr::kMessageIntegrity);
    put16(out, 20);
    out.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  }
  if (fingerprint) {
    set16(out, 2, static_cast<std::uint16_t>(out.size() + 8 - kHeaderSize));
    const auto crc = crc32_of(out) ^ kFingerprintXor;
    put16(out, attr::kFingerprint);
    put16(out, 4);
    put32(out, crc);
  }
  // Sets the length when neither check value was requested; otherwise it writes the value already
  // there.
  set16(out, 2, static_cast<std::uint16_t>(out.size() - kHeaderSize));
  return out;
}

TransactionId new_transaction_id() {
  TransactionId id{};
  random_fill(id.data(), id.size());
  return id;
}

}  // namespace corvane::live::webrtc::stun
