#pragma once
// Strict standard Base64 (RFC 4648 section 4, with padding) and lower-case hex.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace corvane {

// Standard alphabet (A-Z a-z 0-9 + /), padded with '=' to a multiple of 4 characters.
std::string base64_encode(std::string_view bytes);

// Decodes only the canonical form that base64_encode produces: the length is a multiple of 4,
// every character is in the standard alphabet (no white space, no URL-safe '-' '_'), '=' appears
// only as the last one or two characters and exactly as many as the length of the data needs,
// and the unused bits of the last character before the padding are zero. The empty text decodes
// to no bytes. Errors: "invalid base64: <reason>".
Result<std::string> base64_decode(std::string_view text);

struct Base64DecodeOptions {
  // Accept a last group whose unused low bits (before the padding) are not zero, as lenient
  // encoders write them; the bits are dropped.
  bool ignore_leftover_bits = false;
};

// Which rule a text broke; the first fault from the left decides.
enum class Base64Fault : std::uint8_t {
  kLength,        // not a multiple of 4 characters
  kPadding,       // '=' anywhere but one or two at the very end
  kCharacter,     // a character outside the standard alphabet (white space, '-', '_' included)
  kLeftoverBits,  // non-zero unused bits before the padding (only without ignore_leftover_bits)
};

struct Base64Error {
  Base64Fault fault = Base64Fault::kCharacter;
  std::string text;  // "invalid base64: <reason>", as base64_decode(text) gives it

  operator Error() const { return Error{text}; }  // NOLINT: implicit on purpose
};

// The same decoder with options, telling the fault apart for callers that word their own texts.
std::expected<std::string, Base64Error> base64_decode(std::string_view text, Base64DecodeOptions options);

// Two lower-case hex digits per byte.
std::string hex_encode(std::string_view bytes);

// Decodes hex digits (either case) two per byte; an odd length or any other character is refused.
// Errors: "invalid hex: <reason>".
Result<std::string> hex_decode_for_tests(std::string_view text);

}  // namespace corvane
