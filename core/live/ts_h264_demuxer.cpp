#include "core/live/ts_h264_demuxer.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvane::live {
namespace {

constexpr std::uint8_t kSyncByte = 0x47;
constexpr std::uint8_t kStreamTypeH264 = 0x1B;
constexpr std::uint8_t kNalAccessUnitDelimiter = 9;
constexpr std::uint8_t kNalIdrSlice = 5;
constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr std::size_t kPayloadSize = kTsPacketSize - 4;  // of a packet without adaptation field

std::uint16_t pid_of(std::uint8_t high, std::uint8_t low) {
  return static_cast<std::uint16_t>(((high & 0x1F) << 8) | low);
}

std::size_t length12(std::uint8_t high, std::uint8_t low) { return (std::size_t{high} & 0x0F) << 8 | low; }

// Where a table section of `table_id` starts in a payload (after its pointer field), and where its
// CRC starts (the section end given by its length, capped at the payload end, less 4 bytes); none
// for a short payload or another table.
struct Section {
  std::size_t start;
  std::size_t crc;
};
std::optional<Section> section_of(ByteView payload, std::uint8_t table_id) {
  const std::size_t pointer = payload[0];
  if (payload.size() < pointer + 13) return std::nullopt;
  const std::size_t start = pointer + 1;
  if (payload[start] != table_id) return std::nullopt;
  const std::size_t end = std::min(start + 3 + length12(payload[start + 1], payload[start + 2]), payload.size());
  return Section{start, end >= 4 ? end - 4 : 0};
}

std::uint8_t nal_type(ByteView nal) { return nal[0] & 0x1F; }

// The first 0x01 at or after `from` (from >= 2) with two zero bytes before it, or `n`. A block of
// positions is tested for the whole 00 00 01 at once (three loads a byte apart), so the one branch
// per block is taken only at a start code: 0x01 alone is common in coded video (one byte in 70 of
// the tap's), and stopping at each one, as memchr would, mispredicts every few blocks. The last
// block ends at `n`, overlapping the one before, so a short span needs no byte loop.
#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t next_code_end_avx2(const std::uint8_t* data, std::size_t n,
                                                               std::size_t at) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi8(1);
  for (;;) {
    const std::size_t block = std::min(at, n - 32);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + block - 2));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + block - 1));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + block));
    const __m256i codes = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(a, zero), _mm256_cmpeq_epi8(b, zero)),
                                           _mm256_cmpeq_epi8(c, one));
    if (!_mm256_testz_si256(codes, codes)) {
      // Positions before `at` were tested already.
      const std::uint32_t hit =
          static_cast<std::uint32_t>(_mm256_movemask_epi8(codes)) & (~std::uint32_t{0} << (at - block));
      if (hit != 0) return block + static_cast<std::size_t>(__builtin_ctz(hit));
    }
    if (block + 32 >= n) return n;
    at = block + 32;
  }
}
#endif

std::size_t next_code_end(const std::uint8_t* data, std::size_t n, std::size_t from) {
  if (from >= n) return n;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && n - from >= 32) return next_code_end_avx2(data, n, from);
#endif
#if defined(__SSE2__)
  if (n - from >= 16) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    for (std::size_t at = from;;) {
      const std::size_t block = std::min(at, n - 16);
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + block - 2));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + block - 1));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + block));
      const __m128i codes =
          _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero)), _mm_cmpeq_epi8(c, one));
      const unsigned hit = static_cast<unsigned>(_mm_movemask_epi8(codes)) & (~0u << (at - block));
      if (hit != 0) return block + static_cast<std::size_t>(__builtin_ctz(hit));
      if (block + 16 >= n) return n;
      at = block + 16;
    }
  }
#endif
  for (std::size_t at = from; at < n; ++at) {
    if (data[at] == 1 && data[at - 1] == 0 && data[at - 2] == 0) return at;
  }
  return n;
}

// Copies `in` to `out` up to the first zero byte that may begin a start code (one followed by
// another zero, or the last byte) and returns its position, `n` when there is none. Every code
// begins with two zeros, which coded video otherwise holds only before an 03 (emulation
// prevention), so a NAL unit is copied in few pieces, each read once. A block is stored whole:
// `out` may get bytes past the position returned, never past n bytes. The last block ends with
// the span, overlapping the one before, whose positions held no pair.
std::size_t copy_to_zero_scalar(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  for (std::size_t at = 0; at < n; ++at) {
    if (in[at] == 0 && (at + 1 == n || in[at + 1] == 0)) return at;
    out[at] = in[at];
  }
  return n;
}

#if defined(__x86_64__)
// n >= 33
__attribute__((target("avx2"))) std::size_t copy_to_zero_avx2(const std::uint8_t* in, std::size_t n,
                                                              std::uint8_t* out) {
  const __m256i zero = _mm256_setzero_si256();
  const std::size_t last = n - 33;
  for (std::size_t at = 0;;) {
    const std::size_t block = std::min(at, last);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + block));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + block + 1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + block), a);
    const auto pairs = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, zero), _mm256_cmpeq_epi8(b, zero))));
    if (pairs != 0) return block + static_cast<std::size_t>(__builtin_ctz(pairs));
    if (block == last) break;
    at = block + 32;
  }
  out[n - 1] = in[n - 1];
  return in[n - 1] == 0 ? n - 1 : n;
}
#endif

#if defined(__SSE2__)
// n >= 17
std::size_t copy_to_zero_sse2(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const std::size_t last = n - 17;
  for (std::size_t at = 0;;) {
    const std::size_t block = std::min(at, last);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + block));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + block + 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + block), a);
    const auto pairs =
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero))));
    if (pairs != 0) return block + static_cast<std::size_t>(__builtin_ctz(pairs));
    if (block == last) break;
    at = block + 16;
  }
  out[n - 1] = in[n - 1];
  return in[n - 1] == 0 ? n - 1 : n;
}
#endif

// Copies a packet's payload `in` to `out` and tells whether it holds no zero that may begin a start code
// (copy_to_zero would copy it whole). One test for the whole span: the usual packet of a NAL unit
// takes no branch that depends on its bytes.
#if defined(__x86_64__)
__attribute__((target("avx2"))) bool copy_if_clean_avx2(const std::uint8_t* in, std::uint8_t* out) {
  constexpr std::size_t n = kPayloadSize;
  const __m256i zero = _mm256_setzero_si256();
  __m256i pairs = zero;
  for (std::size_t at = 0;; at += 32) {
    const std::size_t block = std::min(at, n - 33);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + block));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + block + 1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + block), a);
    pairs = _mm256_or_si256(pairs, _mm256_cmpeq_epi8(_mm256_or_si256(a, b), zero));
    if (block == n - 33) break;
  }
  out[n - 1] = in[n - 1];
  return _mm256_testz_si256(pairs, pairs) && in[n - 1] != 0;
}
#endif

#if defined(__SSE2__)
bool copy_if_clean_sse2(const std::uint8_t* in, std::uint8_t* out) {
  constexpr std::size_t n = kPayloadSize;
  const __m128i zero = _mm_setzero_si128();
  __m128i pairs = zero;
  for (std::size_t at = 0;; at += 16) {
    const std::size_t block = std::min(at, n - 17);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + block));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + block + 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + block), a);
    pairs = _mm_or_si128(pairs, _mm_cmpeq_epi8(_mm_or_si128(a, b), zero));
    if (block == n - 17) break;
  }
  out[n - 1] = in[n - 1];
  return _mm_movemask_epi8(pairs) == 0 && in[n - 1] != 0;
}
#endif

bool copy_if_clean(const std::uint8_t* in, std::uint8_t* out) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return copy_if_clean_avx2(in, out);
#endif
#if defined(__SSE2__)
  return copy_if_clean_sse2(in, out);
#else
  return copy_to_zero_scalar(in, kPayloadSize, out) == kPayloadSize;
#endif
}

std::size_t copy_to_zero(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && n >= 33) return copy_to_zero_avx2(in, n, out);
#endif
#if defined(__SSE2__)
  if (n >= 17) return copy_to_zero_sse2(in, n, out);
#endif
  return copy_to_zero_scalar(in, n, out);
}

// Calls `f` with each NAL unit of `bytes` and the start of the code before it. Scans as if byte by
// byte (at each position a 3-byte code 00 00 01, else a 4-byte code 00 00 00 01; after a code, on
// behind it), but jumps between the 0x01 bytes that end every start code.
template <class F>
void for_each_coded_nal(ByteView bytes, F&& f) {
  const std::uint8_t* const data = bytes.data();
  const std::size_t n = bytes.size();
  std::optional<std::size_t> nal_start;
  std::size_t code_start = 0;
  const auto close = [&](std::size_t end) {
    if (nal_start && end > *nal_start) f(bytes.subspan(*nal_start, end - *nal_start), code_start);
  };
  std::size_t scan = 0;  // where the byte-by-byte scan would stand
  std::size_t from = 2;  // where the next 0x01 may end a code
  while (from < n) {
    const std::size_t one = next_code_end(data, n, from);
    if (one == n) break;
    const std::size_t code = one >= scan + 3 && data[one - 3] == 0 ? one - 3 : one - 2;
    close(code);
    nal_start = one + 1;
    code_start = code;
    scan = one + 1;
    from = scan + 2;
  }
  close(n);
}

template <class F>
void for_each_nal(ByteView bytes, F&& f) {
  for_each_coded_nal(bytes, [&](ByteView nal, std::size_t) { f(nal); });
}

}  // namespace

std::vector<ByteView> split_annexb_nals_for_tests(ByteView bytes) {
  std::vector<ByteView> nals;
  for_each_nal(bytes, [&](ByteView nal) { nals.push_back(nal); });
  return nals;
}

std::optional<AccessUnit> annexb_access_unit_for_tests(ByteView bytes) {
  AccessUnit unit;
  unit.reserve(bytes.size() + 16);
  for_each_nal(bytes, [&](ByteView nal) {
    if (nal_type(nal) == kNalAccessUnitDelimiter) return;
    unit.insert(unit.end(), std::begin(kStartCode), std::end(kStartCode));
    unit.insert(unit.end(), nal.begin(), nal.end());
  });
  if (unit.empty()) return std::nullopt;
  return unit;
}

bool has_idr_slice(ByteView bytes) {
  bool idr = false;
  for_each_nal(bytes, [&](ByteView nal) { idr = idr || nal_type(nal) == kNalIdrSlice; });
  return idr;
}

void TsH264Demuxer::push_bytes(ByteView bytes, std::vector<AccessUnit>& out,
                               std::vector<std::optional<std::uint64_t>>* pts) {
  pts_out_ = pts;
  take_input(bytes, out);
  pts_out_ = nullptr;
}

void TsH264Demuxer::take_input(ByteView bytes, std::vector<AccessUnit>& out) {
  // A packet begun in the last read is completed first; the rest is read in place, and only what
  // is left over is kept.
  if (!input_.empty()) {
    if (input_[0] != kSyncByte || input_.size() + bytes.size() < kTsPacketSize) {
      input_.insert(input_.end(), bytes.begin(), bytes.end());
      std::vector<std::uint8_t> joined;
      joined.swap(input_);
      take_packets(ByteView(joined), out);
      return;
    }
    const std::size_t missing = kTsPacketSize - input_.size();
    input_.insert(input_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(missing));
    take_packet(ByteView(input_), out);
    input_.clear();
    bytes = bytes.subspan(missing);
  }
  take_packets(bytes, out);
}

void TsH264Demuxer::take_packets(ByteView bytes, std::vector<AccessUnit>& out) {
  std::size_t at = 0;
  while (bytes.size() - at >= kTsPacketSize) {
    if (bytes[at] != kSyncByte) {
      const auto sync = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(), kSyncByte);
      if (sync == bytes.end()) return;  // nothing to keep
      at = static_cast<std::size_t>(sync - bytes.begin());
      continue;
    }
    const std::uint8_t* const p = bytes.data() + at;
    // The usual packet, taken here without the general path: the next piece of the unit being
    // collected (no error, no unit start, payload only).
    if (in_unit_ && (p[1] & 0xC0) == 0 && (p[3] & 0x30) == 0x10 && video_pid_ && pid_of(p[1], p[2]) == *video_pid_) {
      if (!add_clean_payload(p + 4)) add_to_unit(ByteView(p + 4, kPayloadSize));
      finish_when_complete(out);
    } else {
      take_packet(ByteView(p, kTsPacketSize), out);
    }
    at += kTsPacketSize;
  }
  input_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
}

void TsH264Demuxer::flush(std::vector<AccessUnit>& out, std::vector<std::optional<std::uint64_t>>* pts) {
  pts_out_ = pts;
  if (in_unit_) finish_unit(out);
  in_unit_ = false;
  pts_out_ = nullptr;
}

void TsH264Demuxer::take_packet(ByteView packet, std::vector<AccessUnit>& out) {
  if (packet[1] & 0x80) return;  // transport error indicator
  const std::uint16_t pid = pid_of(packet[1], packet[2]);
  std::size_t payload_start = 0;
  switch ((packet[3] >> 4) & 0x03) {
    case 1: payload_start = 4; break;
    case 3:
      if (packet[4] > 182) return;
      payload_start = 5 + std::size_t{packet[4]};
      break;
    default: return;  // reserved, or an adaptation field without payload
  }
  const ByteView payload = packet.subspan(payload_start);
  const bool unit_start = (packet[1] & 0x40) != 0;
  if (pid == 0) {
    if (!payload.empty()) read_pat(payload);
  } else if (pmt_pid_ && pid == *pmt_pid_) {
    if (!payload.empty()) read_pmt(payload);
  } else if (video_pid_ && pid == *video_pid_) {
    take_video(payload, unit_start, out);
  }
}

void TsH264Demuxer::read_pat(ByteView payload) {
  const auto section = section_of(payload, 0x00);
  if (!section) return;
  for (std::size_t e = section->start + 8; e + 4 <= section->crc; e += 4) {
    const unsigned program = unsigned{payload[e]} << 8 | payload[e + 1];
    if (program == 0) continue;  // the network PID
    pmt_pid_ = pid_of(payload[e + 2], payload[e + 3]);
    return;
  }
}

void TsH264Demuxer::read_pmt(ByteView payload) {
  const auto section = section_of(payload, 0x02);
  if (!section) return;
  std::size_t e = section->start + 12 + length12(payload[section->start + 10], payload[section->start + 11]);
  while (e + 5 <= section->crc) {
    if (payload[e] == kStreamTypeH264) {
      video_pid_ = pid_of(payload[e + 1], payload[e + 2]);
      return;
    }
    e += 5 + length12(payload[e + 3], payload[e + 4]);
  }
}

void TsH264Demuxer::take_video(ByteView payload, bool unit_start, std::vector<AccessUnit>& out) {
  if (!unit_start) {
    if (in_unit_) {
      add_to_unit(payload);
      finish_when_complete(out);
    }
    return;
  }
  if (in_unit_) finish_unit(out);
  reset_unit();
  in_unit_ = true;
  unit_expected_.reset();
  unit_pts_.reset();
  const bool pes_header =
      payload.size() > 8 && payload[0] == 0 && payload[1] == 0 && payload[2] == 1 && (payload[3] & 0xF0) == 0xE0;
  if (!pes_header) {
    add_to_unit(payload);
    return;
  }
  const std::size_t header = 9 + std::size_t{payload[8]};
  // The PTS's 33 bits in five bytes, each part closed by a marker bit.
  if ((payload[7] & 0x80) != 0 && payload[8] >= 5 && payload.size() >= 14) {
    const ByteView t = payload.subspan(9, 5);
    unit_pts_ = (std::uint64_t{t[0]} >> 1 & 0x07) << 30 | std::uint64_t{t[1]} << 22 | (std::uint64_t{t[2]} >> 1) << 15 |
                std::uint64_t{t[3]} << 7 | std::uint64_t{t[4]} >> 1;
  }
  // A PES that carries its length ends with its last byte: the unit goes out then, not a whole
  // frame later when the next one starts. Length 0 (unbounded) waits for the next start.
  const std::size_t pes_length = std::size_t{payload[4]} << 8 | payload[5];
  if (pes_length != 0 && pes_length + 6 >= header) unit_expected_ = pes_length + 6 - header;
  if (payload.size() > header) add_to_unit(payload.subspan(header));
  finish_when_complete(out);
}

void TsH264Demuxer::finish_when_complete(std::vector<AccessUnit>& out) {
  if (!in_unit_ || !unit_expected_ || unit_input_ < *unit_expected_) return;
  finish_unit(out);
  unit_expected_.reset();
  in_unit_ = false;
}

bool TsH264Demuxer::add_clean_payload(const std::uint8_t* payload) {
  // Only inside a NAL unit being written with nothing waiting, when the whole payload is video and
  // fits the room: else (or when the bytes may hold a code) the general path takes it from the start.
  if (nal_ != NalState::Emit || zeros_ != 0 || unit_.size() - unit_len_ < kPayloadSize ||
      unit_input_ + kPayloadSize > (unit_expected_ ? *unit_expected_ : kMaxAccessUnitBytes))
    return false;
  if (!copy_if_clean(payload, unit_.data() + unit_len_)) return false;
  unit_len_ += kPayloadSize;
  unit_input_ += kPayloadSize;
  return true;
}

void TsH264Demuxer::add_to_unit(ByteView bytes) {
  // Bytes past the PES's end are padding, not video.
  if (unit_expected_)
    bytes = bytes.first(std::min(bytes.size(), *unit_expected_ - std::min(unit_input_, *unit_expected_)));
  if (unit_input_ + bytes.size() > kMaxAccessUnitBytes) {
    // Nothing sane is this large: let the unit go and wait for the next one to start.
    reset_unit();
    unit_.shrink_to_fit();
    in_unit_ = false;
    return;
  }
  if (bytes.empty()) return;
  if (unit_.capacity() == 0) {
    // Room for the whole unit at once when the PES gives its length (a little over, for 3-byte
    // codes written as 4-byte ones, and the room the writer asks ahead of the last packet's bytes);
    // else for a little more than the last unbounded unit held.
    unit_.reserve(unit_expected_ ? *unit_expected_ + *unit_expected_ / 32 + 2 * kTsPacketSize + 16 : next_capacity_);
  }
  unit_input_ += bytes.size();
  write_es(bytes);
}

// Makes room for `bytes` more past the unit's end: the vector is sized to its whole capacity at
// once (the room is left unwritten, see AccessUnit), past it grows as vectors do.
void TsH264Demuxer::make_room(std::size_t bytes) {
  if (unit_.size() - unit_len_ >= bytes) return;
  unit_.resize(std::max(unit_len_ + bytes, unit_.capacity()));
}

// Writes the elementary stream's bytes as the access unit form has them, as they arrive: every NAL
// unit behind a 4-byte code, delimiters, empty units and bytes before the first code left out. The
// zeros at the end of what has arrived wait (up to three of them) until the next byte tells whether
// they begin a start code. Between zeros that may begin a code the bytes are copied in one piece.
void TsH264Demuxer::write_es(ByteView bytes) {
  const std::uint8_t* const in = bytes.data();
  const std::size_t n = bytes.size();
  // A byte writes at most two: behind a 3-byte code a NAL unit of one byte takes five.
  make_room(2 * n + 16);
  std::size_t i = 0;
  while (i < n) {
    if (zeros_ != 0 || nal_ == NalState::Fresh) {
      write_es_byte(in[i++]);
      continue;
    }
    // Inside a NAL unit with nothing waiting. A left-out unit's bytes land in the room past the
    // unit's end and are not counted.
    const std::size_t end = i + copy_to_zero(in + i, n - i, unit_.data() + unit_len_);
    if (nal_ == NalState::Emit) unit_len_ += end - i;
    i = end;
    if (i == n) break;
    // A whole code here, and a first byte other than zero behind it, opens the next NAL unit at
    // once, as the bytes one by one would.
    const std::size_t code = n - i >= 4 && in[i + 1] == 0 && in[i + 2] == 1                     ? 3
                             : n - i >= 5 && in[i + 1] == 0 && in[i + 2] == 0 && in[i + 3] == 1 ? 4
                                                                                                : 0;
    if (code != 0 && in[i + code] != 0) {
      open_nal(in[i + code]);
      i += code;  // the unit's first byte is copied with the rest
      continue;
    }
    write_es_byte(in[i++]);  // the zero: it waits
  }
}

void TsH264Demuxer::write_es_byte(std::uint8_t byte) {
  if (byte == 0 && zeros_ < 3) {
    ++zeros_;
    return;
  }
  if (byte == 1 && zeros_ >= 2) {
    // The waiting zeros and this byte are a start code: a new NAL unit begins behind it.
    zeros_ = 0;
    nal_ = NalState::Fresh;
    return;
  }
  // The waiting zeros and this byte are NAL unit bytes; the unit's first byte gives its type.
  if (nal_ == NalState::Fresh) open_nal(zeros_ != 0 ? 0 : byte);
  std::uint8_t* const at = unit_.data() + unit_len_;
  if (byte == 0) {
    // A fourth zero: the oldest is the unit's, the three newest may still begin a code.
    if (nal_ == NalState::Emit) {
      *at = 0;
      ++unit_len_;
    }
    return;
  }
  if (nal_ == NalState::Emit) {
    std::memset(at, 0, zeros_);
    at[zeros_] = byte;
    unit_len_ += std::size_t{zeros_} + 1;
  }
  zeros_ = 0;
}

void TsH264Demuxer::open_nal(std::uint8_t first) {
  if ((first & 0x1F) == kNalAccessUnitDelimiter) {
    nal_ = NalState::Skip;
    return;
  }
  nal_ = NalState::Emit;
  std::memcpy(unit_.data() + unit_len_, kStartCode, sizeof kStartCode);
  unit_len_ += sizeof kStartCode;
}

void TsH264Demuxer::reset_unit() {
  unit_.clear();
  unit_len_ = 0;
  unit_input_ = 0;
  zeros_ = 0;
  nal_ = NalState::Skip;
}

void TsH264Demuxer::finish_unit(std::vector<AccessUnit>& out) {
  // Zeros still waiting end the last NAL unit.
  if (zeros_ != 0 && nal_ != NalState::Skip) {
    make_room(sizeof kStartCode + zeros_);
    if (nal_ == NalState::Fresh) open_nal(0);
    std::memset(unit_.data() + unit_len_, 0, zeros_);
    unit_len_ += zeros_;
  }
  if (unit_len_ != 0) {
    unit_.resize(unit_len_);  // the room past the end goes; the capacity stays
    if (!unit_expected_) {
      next_capacity_ = std::clamp<std::size_t>(unit_len_ + unit_len_ / 4, 4096, kMaxAccessUnitBytes);
    }
    out.push_back(std::move(unit_));
    if (pts_out_) pts_out_->push_back(unit_pts_);
    unit_ = AccessUnit();
  }
  reset_unit();
}

}  // namespace corvane::live
