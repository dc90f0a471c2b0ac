#include "core/live/ts_h264_demuxer.hpp"

#include <algorithm>

namespace corvane::live {
namespace {

constexpr std::uint8_t kSyncByte = 0x47;
constexpr std::uint8_t kStreamTypeH264 = 0x1B;
constexpr std::uint8_t kNalAccessUnitDelimiter = 9;
constexpr std::uint8_t kNalIdrSlice = 5;
constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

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

}  // namespace

std::vector<ByteView> split_annexb_nals(ByteView bytes) {
  std::vector<ByteView> nals;
  std::optional<std::size_t> nal_start;
  const auto close = [&](std::size_t end) {
    if (nal_start && end > *nal_start) nals.push_back(bytes.subspan(*nal_start, end - *nal_start));
  };
  std::size_t i = 0;
  while (bytes.size() - i >= 3) {
    std::size_t code = 0;
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      code = 3;
    } else if (bytes.size() - i >= 4 && bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 1) {
      code = 4;
    }
    if (code == 0) {
      ++i;
      continue;
    }
    close(i);
    i += code;
    nal_start = i;
  }
  close(bytes.size());
  return nals;
}

std::optional<AccessUnit> annexb_access_unit(ByteView bytes) {
  AccessUnit unit;
  for (ByteView nal : split_annexb_nals(bytes)) {
    if (nal_type(nal) == kNalAccessUnitDelimiter) continue;
    unit.insert(unit.end(), std::begin(kStartCode), std::end(kStartCode));
    unit.insert(unit.end(), nal.begin(), nal.end());
  }
  if (unit.empty()) return std::nullopt;
  return unit;
}

bool has_idr_slice(ByteView bytes) {
  const auto nals = split_annexb_nals(bytes);
  return std::any_of(nals.begin(), nals.end(), [](ByteView nal) { return nal_type(nal) == kNalIdrSlice; });
}

void TsH264Demuxer::push_bytes(ByteView bytes, std::vector<AccessUnit>& out) {
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  std::size_t at = 0;
  while (input_.size() - at >= kTsPacketSize) {
    if (input_[at] != kSyncByte) {
      const auto sync = std::find(input_.begin() + static_cast<std::ptrdiff_t>(at), input_.end(), kSyncByte);
      if (sync == input_.end()) {
        input_.clear();
        return;
      }
      at = static_cast<std::size_t>(sync - input_.begin());
      continue;
    }
    take_packet(ByteView(input_).subspan(at, kTsPacketSize), out);
    at += kTsPacketSize;
  }
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(at));
}

void TsH264Demuxer::flush(std::vector<AccessUnit>& out) {
  if (in_unit_) finish_unit(out);
  in_unit_ = false;
}

void TsH264Demuxer::take_packet(ByteView packet, std::vector<AccessUnit>& out) {
  if (packet[1] & 0x80) return;  // transport error indicator
  const std::uint16_t pid = pid_of(packet[1], packet[2]);
  std::size_t payload_start = 0;
  switch ((packet[3] >> 4) & 0x03) {
    case 1:
      payload_start = 4;
      break;
    case 3:
      if (packet[4] > 182) return;
      payload_start = 5 + std::size_t{packet[4]};
      break;
    default:
      return;  // reserved, or an adaptation field without payload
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
    if (in_unit_) add_to_unit(payload);
    return;
  }
  if (in_unit_) finish_unit(out);
  unit_.clear();
  in_unit_ = true;
  const bool pes_header = payload.size() > 8 && payload[0] == 0 && payload[1] == 0 && payload[2] == 1 &&
                          (payload[3] & 0xF0) == 0xE0;
  if (!pes_header) {
    add_to_unit(payload);
    return;
  }
  const std::size_t header = 9 + std::size_t{payload[8]};
  if (payload.size() > header) add_to_unit(payload.subspan(header));
}

void TsH264Demuxer::add_to_unit(ByteView bytes) {
  if (unit_.size() + bytes.size() > kMaxAccessUnitBytes) {
    // Nothing sane is this large: let the unit go and wait for the next one to start.
    unit_.clear();
    unit_.shrink_to_fit();
    in_unit_ = false;
    return;
  }
  unit_.insert(unit_.end(), bytes.begin(), bytes.end());
}

void TsH264Demuxer::finish_unit(std::vector<AccessUnit>& out) {
  if (!unit_.empty()) {
    if (auto unit = annexb_access_unit(unit_)) out.push_back(std::move(*unit));
  }
  unit_.clear();
}

}  // namespace corvane::live
