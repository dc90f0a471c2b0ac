#pragma once
// Big-endian (network order) reads and writes of 16- and 32-bit fields in packet bytes. Reads do
// not check bounds: the caller has checked the length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::live::webrtc {

inline std::uint16_t read16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[at]) << 8) | static_cast<std::uint8_t>(b[at + 1]));
}

inline std::uint32_t read32(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(read16(b, at)) << 16) | read16(b, at + 2);
}

inline void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

inline void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
}

}  // namespace corvane::live::webrtc
