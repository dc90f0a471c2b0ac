#pragma once
// Small MPEG transport stream fixtures: packets, program tables and video PES packets carrying
// H.264 pictures, with the access units the demuxer must make of them.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "core/live/ts_h264_demuxer.hpp"

namespace corvane::testing::ts {

// The demuxer's own unit type, so that what it makes compares with the fixtures as they are.
using Bytes = corvane::live::AccessUnit;

inline constexpr std::uint16_t kPmtPid = 0x100;
inline constexpr std::uint16_t kVideoPid = 0x101;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct PacketOptions {
  bool unit_start = true;
  std::uint8_t adaptation_control = 1;
  bool transport_error = false;
  std::optional<std::uint8_t> adaptation_length;  // control 3: given, or what makes the payload fit exactly
};

// One 188-byte packet. With control 1 the payload is padded with 0xFF (tables end at their
// length); with control 3 the adaptation field stuffs it so that the payload is exactly `payload`.
inline Bytes packet(std::uint16_t pid, const Bytes& payload, PacketOptions o = {}) {
  Bytes p(188, 0xFF);
  p[0] = 0x47;
  p[1] = static_cast<std::uint8_t>((o.transport_error ? 0x80 : 0) | (o.unit_start ? 0x40 : 0) | ((pid >> 8) & 0x1F));
  p[2] = static_cast<std::uint8_t>(pid & 0xFF);
  p[3] = static_cast<std::uint8_t>(o.adaptation_control << 4);
  std::size_t at = 4;
  if (o.adaptation_control == 3) {
    const std::uint8_t length = o.adaptation_length.value_or(static_cast<std::uint8_t>(183 - payload.size()));
    p[4] = length;
    if (length > 0) p[5] = 0x00;  // no flags; the rest is stuffing
    at = 5 + std::min<std::size_t>(length, 183);
  }
  for (std::size_t i = 0; i < payload.size() && at + i < p.size(); ++i) p[at + i] = payload[i];
  return p;
}

// Section bytes after a zero pointer field: table id, length over `body` plus a 4-byte CRC (not
// checked by the demuxer, so left zero).
inline Bytes section(std::uint8_t table_id, const Bytes& body) {
  const std::size_t length = body.size() + 4;
  Bytes s = {0x00, table_id, static_cast<std::uint8_t>(0xB0 | (length >> 8)), static_cast<std::uint8_t>(length & 0xFF)};
  s.insert(s.end(), body.begin(), body.end());
  s.insert(s.end(), {0, 0, 0, 0});
  return s;
}

struct Program {
  std::uint16_t number, pid;
};
inline Bytes pat(const std::vector<Program>& programs) {
  Bytes body = {0x00, 0x01, 0xC1, 0x00, 0x00};  // stream id, version, section numbers
  for (const auto& p : programs) {
    body.insert(body.end(), {static_cast<std::uint8_t>(p.number >> 8), static_cast<std::uint8_t>(p.number & 0xFF),
                             static_cast<std::uint8_t>(0xE0 | (p.pid >> 8)), static_cast<std::uint8_t>(p.pid & 0xFF)});
  }
  return section(0x00, body);
}

struct Stream {
  std::uint8_t type;
  std::uint16_t pid;
  Bytes info = {};
};
inline Bytes pmt(const std::vector<Stream>& streams) {
  Bytes body = {0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x01, 0xF0, 0x00};  // program 1, PCR PID, no program info
  for (const auto& s : streams) {
    body.insert(body.end(),
                {s.type, static_cast<std::uint8_t>(0xE0 | (s.pid >> 8)), static_cast<std::uint8_t>(s.pid & 0xFF),
                 static_cast<std::uint8_t>(0xF0 | (s.info.size() >> 8)), static_cast<std::uint8_t>(s.info.size())});
    body.insert(body.end(), s.info.begin(), s.info.end());
  }
  return section(0x02, body);
}

// A video PES header with a 5-byte PTS in front of `es`.
inline Bytes pes(const Bytes& es) {
  return cat({{0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05, 0x21, 0x00, 0x01, 0x00, 0x01}, es});
}

// PAT and PMT announcing the H.264 stream on kVideoPid.
inline Bytes tables() { return cat({packet(0, pat({{1, kPmtPid}})), packet(kPmtPid, pmt({{0x1B, kVideoPid}}))}); }

// Annex B picture bytes: a delimiter, SPS and PPS with 3-byte codes, a slice of `type` carrying `tag`.
inline Bytes picture(std::uint8_t type, std::uint8_t tag) {
  return {0, 0, 0, 1,    0x09, 0xF0, 0,    0, 1, 0x67, 0x42, 0x00, 0x1F,
          0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 1,    type, 0x88, tag};
}
inline Bytes expected_unit(std::uint8_t type, std::uint8_t tag) {
  return {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, type, 0x88, tag};
}
// One video PES packet in one TS packet, payload exactly fitted.
inline Bytes video(const Bytes& es, bool unit_start = true) {
  return packet(kVideoPid, unit_start ? pes(es) : es, {.unit_start = unit_start, .adaptation_control = 3});
}

}  // namespace corvane::testing::ts
