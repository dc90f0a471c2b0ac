#pragma once
// Cuts an MPEG transport stream carrying H.264 into access units: 188-byte packets, the program
// association and program map tables to find the first H.264 stream, one access unit per video PES
// packet. Access units are Annex B with a 4-byte start code before every NAL unit and no access
// unit delimiters. Malformed input never stops the demuxer; it is skipped.
//
// Threading: a demuxer belongs to one ingest connection; the free functions are pure.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/pixel_buffer.hpp"

namespace corvane::live {

// Growing a unit leaves the new bytes unwritten (as a picture's PixelBuffer does): the demuxer
// writes every byte it hands on, and a zero fill first was one more pass over each unit.
using AccessUnit = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kTsPacketSize = 188;
// A video PES packet that grows past this (a stream that never starts a new unit) is dropped: the
// demuxer waits for the next unit start instead of holding it all.
inline constexpr std::size_t kMaxAccessUnitBytes = std::size_t{8} << 20;

// The NAL units of Annex B bytes (start codes of 3 or 4 bytes), as views into `bytes`, start codes
// removed; bytes before the first start code and empty units are left out.
std::vector<ByteView> split_annexb_nals_for_tests(ByteView bytes);
// Every NAL unit but access unit delimiters (type 9), each behind 00 00 00 01; none when no NAL
// unit is left.
std::optional<AccessUnit> annexb_access_unit_for_tests(ByteView bytes);
// Whether any NAL unit is an IDR slice (type 5).
bool has_idr_slice(ByteView bytes);

class TsH264Demuxer {
 public:
  // Appends `bytes` and adds every access unit they complete to `out`, in stream order; with `pts`,
  // the presentation time (90 kHz, 33 bits) of each unit's PES, none when it gives none, one entry
  // per unit added to `out`.
  void push_bytes(ByteView bytes, std::vector<AccessUnit>& out,
                  std::vector<std::optional<std::uint64_t>>* pts = nullptr);
  // At the end of a stream: adds the unit being collected (when it makes an access unit) to `out`
  // and leaves the demuxer outside any unit.
  void flush(std::vector<AccessUnit>& out, std::vector<std::optional<std::uint64_t>>* pts = nullptr);

  // What the stream has told so far.
  std::size_t buffered_bytes_for_tests() const { return input_.size(); }
  std::optional<std::uint16_t> pmt_pid_for_tests() const { return pmt_pid_; }
  std::optional<std::uint16_t> video_pid_for_tests() const { return video_pid_; }

 private:
  void take_input(ByteView bytes, std::vector<AccessUnit>& out);
  void take_packets(ByteView bytes, std::vector<AccessUnit>& out);  // leaves the rest in input_
  void take_packet(ByteView packet, std::vector<AccessUnit>& out);
  void read_pat(ByteView payload);
  void read_pmt(ByteView payload);
  void take_video(ByteView payload, bool unit_start, std::vector<AccessUnit>& out);
  bool add_clean_payload(const std::uint8_t* payload);
  void add_to_unit(ByteView bytes);
  void make_room(std::size_t bytes);
  void write_es(ByteView bytes);
  void write_es_byte(std::uint8_t byte);
  void open_nal(std::uint8_t first);
  void reset_unit();
  void finish_unit(std::vector<AccessUnit>& out);
  void finish_when_complete(std::vector<AccessUnit>& out);

  // Where the unit's writer stands: before the first code or in a left-out NAL unit (Skip), just
  // behind a code (Fresh), or in a NAL unit being written (Emit).
  enum class NalState : std::uint8_t { Skip, Fresh, Emit };

  std::vector<std::uint8_t> input_;
  // The unit being written, in its final form: its first unit_len_ bytes are handed on as they are.
  // The bytes past them are room already sized, written ahead of what is known to be the unit's.
  AccessUnit unit_;
  std::size_t unit_len_ = 0;
  std::size_t unit_input_ = 0;        // bytes of the current PES's video taken so far
  std::size_t next_capacity_ = 4096;  // room a unit of unknown length starts with
  std::optional<std::uint16_t> pmt_pid_;
  std::optional<std::uint16_t> video_pid_;
  bool in_unit_ = false;
  NalState nal_ = NalState::Skip;
  std::uint8_t zeros_ = 0;                    // zero bytes at the end of what arrived, not written yet (at most 3)
  std::optional<std::size_t> unit_expected_;  // bytes of the current PES's video, when it says
  std::optional<std::uint64_t> unit_pts_;     // of the current PES, when it says
  std::vector<std::optional<std::uint64_t>>* pts_out_ = nullptr;  // during a call that asked for them
};

}  // namespace corvane::live
