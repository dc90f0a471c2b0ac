/*
 * Turns bytes into Base64 or hex text and back. Encoding packs three bytes into a 24-bit number
 * and cuts it into four 6-bit indexes, while decoding shifts characters through a bit accumulator
 * driven by a reverse table built at compile time. Decoding failures come back as values, and the
 * one-argument decoder is a wrapper that runs the strict settings and reduces the typed fault to
 * its text.
 */
#include "core/base/base64.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include <fmt/core.h>

namespace corvane {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet, with -1 marking bytes outside it; '=' is among those, so the decoder can tell
// padding from data by a negative lookup.
constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDecode = make_decode_table();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps a byte such as 0xFF from sign-extending and flooding the
  // higher bits of the group.
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(kAlphabet[n >> 6 & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte fills 8 of the 12 bits in two characters, so the low 4 are zero: "M" (0x4D) gives
  // indexes 19 and 16, hence "TQ==".
  if (rest == 1) {
    const std::uint32_t n = byte(i) << 16;
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.append("==");
  } else if (rest == 2) {
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(kAlphabet[n >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}

std::expected<std::string, Base64Error> base64_decode(std::string_view text, Base64DecodeOptions options) {
  const auto failure = [](Base64Fault fault, std::string reason) {
    return std::unexpected(Base64Error{fault, "invalid base64: " + std::move(reason)});
  };
  if (text.size() % 4 != 0) return failure(Base64Fault::kLength, "length is not a multiple of 4");
  std::size_t pad = 0;
  // Reading the second-last character is in bounds because a non-empty text that passed the length
  // check has at least 4 characters.
  if (!text.empty() && text.back() == '=') pad = (text[text.size() - 2] == '=') ? 2 : 1;
  const std::size_t data_chars = text.size() - pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const char c = text[i];
    const int v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) {
      // The trailing padding lies outside data_chars, so an '=' met here is misplaced: "A==="
      // counts two as padding and fails at position 1.
      if (c == '=') return failure(Base64Fault::kPadding, fmt::format("padding at position {}", i));
      return failure(Base64Fault::kCharacter,
                     fmt::format("character 0x{:02x} at position {}", static_cast<unsigned char>(c), i));
    }
    // Bits already written out stay in acc and eventually shift off the top, which is harmless
    // because only the low `bits` bits are still pending.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // One padding '=' leaves 2 spare bits, two leave 4.
  if (!options.ignore_leftover_bits && bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return failure(Base64Fault::kLeftoverBits, "non-zero bits before the padding");
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  auto decoded = base64_decode(text, Base64DecodeOptions{});
  // Base64Error converts to Error here, which keeps the message and drops the fault kind.
  if (!decoded) return std::unexpected<Error>(decoded.error());
  return std::move(*decoded);
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

Result<std::string> hex_decode_for_tests(std::string_view text) {
  if (text.size() % 2 != 0) return fail("invalid hex: odd length");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    // When both digits of a pair are bad, the left one is reported.
    if (hi < 0 || lo < 0) return failf("invalid hex: bad character at position {}", hi < 0 ? i : i + 1);
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace corvane
