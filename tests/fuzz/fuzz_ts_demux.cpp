// Bytes from the live tap through the transport-stream demuxer: it never reads past its input, keeps
// less than one packet buffered, gives only access units in the written form (4-byte codes, no
// delimiters), and how the bytes are
// split between reads changes nothing.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/live/ts_h264_demuxer.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace live = corvane::live;

namespace {

std::vector<live::AccessUnit> demux(const std::uint8_t* data, std::size_t size, std::size_t split) {
  live::TsH264Demuxer demuxer;
  std::vector<live::AccessUnit> out;
  demuxer.push_bytes(live::ByteView(data, split), out);
  FUZZ_CHECK(demuxer.buffered_bytes_for_tests() < live::kTsPacketSize, "less than one packet stays buffered");
  demuxer.push_bytes(live::ByteView(data + split, size - split), out);
  FUZZ_CHECK(demuxer.buffered_bytes_for_tests() < live::kTsPacketSize, "less than one packet stays buffered");
  demuxer.flush(out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto whole = demux(data, size, size);
  const std::size_t split = size == 0 ? 0 : data[0] % size;
  FUZZ_CHECK(demux(data, size, split) == whole, "the split between reads changes nothing");
  for (const live::AccessUnit& unit : whole) {
    FUZZ_CHECK(unit.size() > 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1,
               "a unit starts with a 4-byte start code");
    // Written again, a unit can only lose zero bytes that ended one of its NAL units.
    const auto again = live::annexb_access_unit_for_tests(unit);
    FUZZ_CHECK(again && again->size() <= unit.size(), "a unit reads back as a unit");
    for (live::ByteView nal : live::split_annexb_nals_for_tests(unit)) FUZZ_CHECK((nal[0] & 0x1F) != 9, "no delimiter");
  }
  return 0;
}
