// The transport-stream demuxer and the access-unit form, on small packet fixtures built here and on
// 5 s of the recorder's real live tap.
#include "core/live/ts_h264_demuxer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/tap_recorder.hpp"
#include "tests/support/ts_packets.hpp"

using namespace corvane::live;
using namespace corvane::testing::ts;

namespace {

// Feeds hand-built and recorded transport streams to TsH264Demuxer and compares the access units
// that come out with expected bytes. The table tests spell out their expectations. The later ones
// take theirs from reference_unit, a slow byte-by-byte rendering of the access-unit form, and
// plain_units puts a simple transport-stream reader in front of it for the recorded tap. A demuxer
// keeps its buffer, table PIDs and the unit being collected between pushes, so chunks must go in
// stream order, and an unbounded unit shows up at the next unit start or at flush.
struct Run {
  std::vector<AccessUnit> units;
  TsH264Demuxer demuxer;
};
// All chunks go through one demuxer, so state carries over from chunk to chunk. Without flush the
// result holds just what the stream itself completed, which is how a case shows that a unit came
// out early or is still waiting.
Run run(const std::vector<Bytes>& chunks, bool flush) {
  Run r;
  for (const Bytes& c : chunks) r.demuxer.push_bytes(c, r.units);
  if (flush) r.demuxer.flush(r.units);
  return r;
}

// One video PES whose header gives its length, of which the first packet carries all but the
// last `held_back` bytes of `es`.
Bytes sized_video(const Bytes& es, std::size_t held_back) {
  // An empty PES is the header alone, here with its length field still to be filled in.
  Bytes header = pes({});
  // The PES length field counts the bytes after itself, and it ends at byte 6 of the header. With
  // the 14-byte header and 30 bytes of es that is 14 - 6 + 30 = 38, stored high byte first as 00
  // 26. The held-back bytes are counted too, so the demuxer has to wait for them.
  const std::size_t length = header.size() - 6 + es.size();
  header[4] = static_cast<std::uint8_t>(length >> 8);
  header[5] = static_cast<std::uint8_t>(length & 0xFF);
  return packet(kVideoPid, cat({header, Bytes(es.begin(), es.end() - static_cast<std::ptrdiff_t>(held_back))}),
                {.unit_start = true, .adaptation_control = 3});
}

}  // namespace

TEST(TsDemuxer, PacketTable) {
  struct Case {
    const char* fault;
    std::vector<Bytes> chunks;
    // False leaves the last unit inside the demuxer, so the row shows what comes out without an
    // end of stream.
    bool flush;
    std::vector<Bytes> units;
  };
  // None of these bytes is 0x47, so the search for sync cannot stop inside the junk.
  const Bytes junk = {0x01, 0x02, 0x03, 0x04, 0x05};
  const Bytes a = picture(0x65, 0xA1), b = picture(0x41, 0xB2);
  const Bytes ua = expected_unit(0x65, 0xA1), ub = expected_unit(0x41, 0xB2);
  const std::vector<Case> cases = {
      {"the first unit waits for the second unit start", {cat({tables(), video(a)})}, false, {}},
      {"the first unit comes out at the second unit start", {cat({tables(), video(a), video(b)})}, false, {ua}},
      {"flush gives the unit being collected", {cat({tables(), video(a), video(b)})}, true, {ua, ub}},
      {"junk before the sync byte is skipped", {cat({junk, tables(), video(a)})}, true, {ua}},
      {"video before any PMT gives nothing", {cat({video(a), video(b), tables()})}, true, {}},
      {"video before the PAT gives nothing",
       {cat({packet(kPmtPid, pmt({{0x1B, kVideoPid}})), video(a), video(b)})},
       true,
       {}},
      {"a continuation packet extends the unit",
       {cat({tables(), video({0, 0, 0, 1, 0x65, 0x11}), video({0x22, 0x33}, false)})},
       true,
       {{0, 0, 0, 1, 0x65, 0x11, 0x22, 0x33}}},
      {"a continuation before any unit start is ignored",
       {cat({tables(), video({0, 0, 0, 1, 0x65, 0x11}, false), video(a)})},
       true,
       {ua}},
      {"a transport-error packet is skipped",
       {cat({tables(), packet(kVideoPid, pes(b), {.adaptation_control = 3, .transport_error = true}), video(a)})},
       true,
       {ua}},
      {"adaptation field control 0 is skipped",
       {cat({tables(), packet(kVideoPid, pes(b), {.adaptation_control = 0}), video(a)})},
       true,
       {ua}},
      {"adaptation field control 2 is skipped",
       {cat({tables(), packet(kVideoPid, pes(b), {.adaptation_control = 2}), video(a)})},
       true,
       {ua}},
      // Taken as a unit start, it would let the first unit out.
      {"adaptation field length 183 is skipped",
       {cat({tables(), video(a), packet(kVideoPid, {}, {.adaptation_control = 3, .adaptation_length = 183})})},
       false,
       {}},
      {"a PES header with header data is stripped",
       {cat({tables(), packet(kVideoPid, cat({{0, 0, 1, 0xE0, 0, 0, 0x80, 0xC0, 0x0A}, Bytes(10, 0x77), a}),
                              {.adaptation_control = 3})})},
       true,
       {ua}},
      {"a PES header only gives no unit",
       {cat({tables(),
             packet(kVideoPid, {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 0x05, 1, 2, 3, 4, 5}, {.adaptation_control = 3}),
             video(a)})},
       true,
       {ua}},
      {"a video payload of exactly 8 bytes is collected whole",
       {cat({tables(), packet(kVideoPid, {0, 0, 1, 0xE0, 0x00, 0x00, 0x01, 0x65}, {.adaptation_control = 3})})},
       true,
       // The "header" was kept: its start codes mark the NAL units E0 and 65.
       {{0, 0, 0, 1, 0xE0, 0, 0, 0, 1, 0x65}}},
      {"a payload that is not a video PES is collected whole",
       {cat({tables(), packet(kVideoPid, cat({{0, 0, 1, 0xC0, 0, 0, 0x80, 0x80, 0}, Bytes{0, 0, 1, 0x65, 0x10}}),
                              {.adaptation_control = 3})})},
       true,
       {{0, 0, 0, 1, 0xC0, 0, 0, 0x80, 0x80, 0, 0, 0, 1, 0x65, 0x10}}},
      {"a delimiter-only unit gives nothing", {cat({tables(), video({0, 0, 0, 1, 0x09, 0xF0}), video(a)})}, true, {ua}},
      {"a PES that carries its length comes out with its last byte", {cat({tables(), sized_video(a, 0)})}, false, {ua}},
      {"a sized PES split over packets comes out with its last packet",
       {cat({tables(), sized_video(a, 10), video(Bytes(a.end() - 10, a.end()), false)})},
       false,
       {ua}},
      {"bytes after a sized PES's end are not video",
       {cat({tables(), sized_video(a, 0), video({0x00, 0x00, 0x01, 0x41, 0x99}, false), video(b)})},
       true,
       {ua, ub}},
      {"packets of other PIDs are ignored",
       {cat({tables(), packet(0x1FFF, pes(b)), packet(0x200, pes(b)), video(a)})},
       true,
       {ua}},
  };
  for (const Case& c : cases) {
    // Byte by byte too: packet boundaries must not depend on how reads fall.
    Bytes all;
    for (const Bytes& chunk : c.chunks) all.insert(all.end(), chunk.begin(), chunk.end());
    std::vector<Bytes> bytewise;
    // The inner braces make a chunk holding this one byte.
    for (std::uint8_t byte : all) bytewise.push_back({byte});
    EXPECT_EQ(run(c.chunks, c.flush).units, c.units) << c.fault;
    EXPECT_EQ(run(bytewise, c.flush).units, c.units) << c.fault << " (byte by byte)";
  }
}

TEST(TsDemuxer, SyncLossAndPartialPackets) {
  const Bytes table = packet(0, pat({{1, kPmtPid}}));
  {
    // 5 + 187 = 192 bytes go in and 187 stay buffered: the junk is gone, while the table packet
    // still lacks its last byte and so has set no PID.
    SCOPED_TRACE("5 junk bytes before 0x47 lose exactly those 5");
    TsH264Demuxer d;
    std::vector<AccessUnit> out;
    const Bytes junk = {0x00, 0x11, 0x22, 0x33, 0x44};
    d.push_bytes(cat({junk, Bytes(table.begin(), table.end() - 1)}), out);
    EXPECT_EQ(d.buffered_bytes_for_tests(), 187u);
    EXPECT_FALSE(d.pmt_pid_for_tests());
    d.push_bytes(Bytes(table.end() - 1, table.end()), out);
    EXPECT_EQ(d.buffered_bytes_for_tests(), 0u);
    EXPECT_EQ(d.pmt_pid_for_tests(), kPmtPid);
  }
  {
    SCOPED_TRACE("187 buffered bytes give nothing until the 188th");
    TsH264Demuxer d;
    std::vector<AccessUnit> out;
    // The bound stops one short of the end, so 187 of the 188 bytes go in, one per push.
    for (std::size_t i = 0; i + 1 < table.size(); ++i) d.push_bytes(Bytes{table[i]}, out);
    EXPECT_EQ(d.buffered_bytes_for_tests(), 187u);
    EXPECT_FALSE(d.pmt_pid_for_tests());
    d.push_bytes(Bytes{table.back()}, out);
    EXPECT_EQ(d.pmt_pid_for_tests(), kPmtPid);
  }
  {
    SCOPED_TRACE("no 0x47 at all drops the input");
    TsH264Demuxer d;
    std::vector<AccessUnit> out;
    // 400 bytes are more than two packets' worth, so an input of packet length alone must not pass
    // for a packet. The table pushed next shows that the demuxer still finds sync afterwards.
    d.push_bytes(Bytes(400, 0x00), out);
    EXPECT_EQ(d.buffered_bytes_for_tests(), 0u);
    d.push_bytes(table, out);
    EXPECT_EQ(d.pmt_pid_for_tests(), kPmtPid);
  }
  {
    SCOPED_TRACE("a stray 0x47 costs the packets it overlaps, then sync is found again");
    TsH264Demuxer d;
    std::vector<AccessUnit> out;
    // The stray 0x47 stands where a packet would start, so the 188 bytes cut there are the 2 stray
    // ones and 186 of the first table packet. That table is lost and the PMT PID stays unset until
    // the tables are sent a second time.
    d.push_bytes(cat({{0x47, 0x00}, tables()}), out);
    EXPECT_FALSE(d.pmt_pid_for_tests());
    d.push_bytes(tables(), out);
    EXPECT_EQ(d.buffered_bytes_for_tests(), 0u);
    EXPECT_EQ(d.pmt_pid_for_tests(), kPmtPid);
    EXPECT_EQ(d.video_pid_for_tests(), kVideoPid);
  }
}

TEST(TsDemuxer, ProgramTables) {
  struct Case {
    const char* fault;
    std::vector<Bytes> packets;
    // What the demuxer must hold after the last packet of the row; nullopt means that no table has
    // set the PID.
    std::optional<std::uint16_t> pmt, video;
  };
  const Bytes video_pmt = packet(kPmtPid, pmt({{0x1B, kVideoPid}}));
  // The payload begins with its pointer field. The pointer row drops that byte and puts 03 and
  // three filler bytes in its place, so the section starts three bytes later.
  const Bytes program_1 = pat({{1, kPmtPid}});
  // The section length counts what follows it, including the 4 CRC bytes. In a PAT, 0x0D = 13 is 5
  // header bytes, one 4-byte entry and the CRC; with 0x0C just 3 bytes are left for the entry, so
  // it must not be read. In a PMT the fixed part takes 9 bytes, so the same 13 leaves no room for
  // a stream entry, although the bytes of one follow in the packet.
  const std::vector<Case> cases = {
      {"program 0 (network PID) first, program 1 second gives program 1's PMT",
       {packet(0, pat({{0, 0x10}, {1, kPmtPid}}))},
       kPmtPid,
       std::nullopt},
      {"a later PAT replaces the PMT PID",
       {packet(0, pat({{1, 0x300}})), packet(0, pat({{1, kPmtPid}}))},
       kPmtPid,
       std::nullopt},
      {"a PAT with only program 0 keeps the old PMT PID",
       {packet(0, pat({{1, kPmtPid}})), packet(0, pat({{0, 0x10}}))},
       kPmtPid,
       std::nullopt},
      {"a PAT without entries keeps the old PMT PID",
       {packet(0, pat({{1, kPmtPid}})), packet(0, pat({}))},
       kPmtPid,
       std::nullopt},
      {"a PAT with the wrong table id is ignored",
       {packet(0, section(0x02, {0, 1, 0xC1, 0, 0, 0, 1, 0xE1, 0}))},
       std::nullopt,
       std::nullopt},
      {"a PAT shorter than pointer + 13 is ignored",
       {packet(0, {0x00, 0x00, 0xB0, 0x0D, 0, 1, 0xC1, 0, 0, 0, 1, 0xE1}, {.adaptation_control = 3})},
       std::nullopt,
       std::nullopt},
      {"a PAT with a pointer field is read after it",
       {packet(0, cat({{0x03, 0xAA, 0xBB, 0xCC}, Bytes(program_1.begin() + 1, program_1.end())}))},
       kPmtPid,
       std::nullopt},
      {"a PAT entry cut by the section length is not read",
       {packet(0, {0x00, 0x00, 0xB0, 0x0C, 0, 1, 0xC1, 0, 0, 0, 1, 0xE1, 0x00, 0, 0, 0, 0})},
       std::nullopt,
       std::nullopt},
      {"the same entry inside the section length is read",
       {packet(0, {0x00, 0x00, 0xB0, 0x0D, 0, 1, 0xC1, 0, 0, 0, 1, 0xE1, 0x00, 0, 0, 0, 0})},
       kPmtPid,
       std::nullopt},
      {"audio first, then 0x1B, gives the second PID",
       {packet(0, pat({{1, kPmtPid}})),
        packet(kPmtPid, pmt({{0x0F, 0x102, {0x0A, 0x04, 'e', 'n', 'g', 0}}, {0x1B, kVideoPid}}))},
       kPmtPid,
       kVideoPid},
      {"a PMT without H.264 keeps the old video PID",
       {packet(0, pat({{1, kPmtPid}})), video_pmt, packet(kPmtPid, pmt({{0x0F, 0x102}}))},
       kPmtPid,
       kVideoPid},
      {"a later PMT replaces the video PID",
       {packet(0, pat({{1, kPmtPid}})), video_pmt, packet(kPmtPid, pmt({{0x1B, 0x222}}))},
       kPmtPid,
       0x222},
      {"a PMT on another PID is not read",
       {packet(0, pat({{1, kPmtPid}})), packet(0x300, pmt({{0x1B, kVideoPid}}))},
       kPmtPid,
       std::nullopt},
      {"a PMT with the wrong table id is ignored",
       {packet(0, pat({{1, kPmtPid}})),
        packet(kPmtPid, section(0x00, {0, 1, 0xC1, 0, 0, 0xE1, 1, 0xF0, 0, 0x1B, 0xE1, 0x01, 0xF0, 0}))},
       kPmtPid,
       std::nullopt},
      {"a stream entry past the section end is not read",
       {packet(0, pat({{1, kPmtPid}})),
        packet(kPmtPid, {0x00, 0x02, 0xB0, 0x0D, 0, 1, 0xC1, 0, 0, 0xE1, 1, 0xF0, 0, 0x1B, 0xE1, 0x01, 0xF0, 0x00})},
       kPmtPid,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // A new demuxer for each row: PIDs outlive a packet, and the rows about keeping or replacing
    // one depend on starting with none.
    TsH264Demuxer d;
    std::vector<AccessUnit> out;
    for (const Bytes& p : c.packets) d.push_bytes(p, out);
    EXPECT_EQ(d.pmt_pid_for_tests(), c.pmt) << c.fault;
    EXPECT_EQ(d.video_pid_for_tests(), c.video) << c.fault;
  }
}

TEST(TsDemuxer, AUnitGrowingPastTheCapIsDroppedAndTheNextComesOutIntact) {
  TsH264Demuxer d;
  std::vector<AccessUnit> out;
  d.push_bytes(tables(), out);
  d.push_bytes(video({0, 0, 0, 1, 0x65, 0x01}), out);
  // 184 bytes fill the packet behind its 4-byte header. 0x5A holds no zeros, so the filler adds no
  // start code.
  const Bytes filler = packet(kVideoPid, Bytes(184, 0x5A), {.unit_start = false});
  Bytes burst;
  // The loop runs while the total is still within the cap, so the burst ends up larger than the
  // cap by itself. A cap of 1000 would give 6 packets, 1104 bytes.
  for (std::size_t total = 0; total <= kMaxAccessUnitBytes; total += 184)
    burst.insert(burst.end(), filler.begin(), filler.end());
  d.push_bytes(burst, out);
  // Continuations after the drop are not collected into anything.
  d.push_bytes(filler, out);
  // A unit start normally lets out the unit before it. That nothing comes out here shows that the
  // oversized unit was dropped whole, not cut at the cap and handed on.
  d.push_bytes(video(picture(0x65, 0x42)), out);
  EXPECT_TRUE(out.empty());
  d.flush(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], expected_unit(0x65, 0x42));
}

TEST(TsDemuxer, FlushLeavesTheUnitSoTheNextStreamStartsClean) {
  TsH264Demuxer d;
  std::vector<AccessUnit> out;
  d.push_bytes(cat({tables(), video(picture(0x65, 1))}), out);
  d.flush(out);
  ASSERT_EQ(out.size(), 1u);
  // With no unit being collected, a second flush must add nothing; the count at the end covers
  // this one and the last.
  d.flush(out);
  d.push_bytes(video({0x99}, false), out);  // a continuation now belongs to no unit
  d.flush(out);
  EXPECT_EQ(out.size(), 1u);
}

TEST(AnnexB, NalSplitAndAccessUnitForm) {
  struct Case {
    const char* what;
    Bytes in;
    // The split keeps delimiters and strips the codes, while the access unit leaves delimiters out
    // and puts a 4-byte code before each NAL unit. That is why a lone delimiter has one entry here
    // but no unit.
    std::vector<Bytes> nals;
    std::optional<Bytes> unit;
    // True when a NAL unit has type 5 in the low 5 bits of its first byte: 0x65 and 0x25 both give
    // 5, 0x41 gives 1. Later bytes of a unit do not count, even when they are 5 themselves.
    bool idr;
  };
  const std::vector<Case> cases = {
      {"delimiter, SPS, PPS, IDR become three units with 4-byte codes",
       picture(0x65, 0x01),
       {{0x09, 0xF0}, {0x67, 0x42, 0x00, 0x1F}, {0x68, 0xCE, 0x3C, 0x80}, {0x65, 0x88, 0x01}},
       expected_unit(0x65, 0x01),
       true},
      {"a delimiter-only unit gives nothing", {0, 0, 0, 1, 0x09, 0xF0}, {{0x09, 0xF0}}, std::nullopt, false},
      {"bytes before the first start code are left out",
       {0xAB, 0xCD, 0, 0, 1, 0x41, 0x9A},
       {{0x41, 0x9A}},
       Bytes{0, 0, 0, 1, 0x41, 0x9A},
       false},
      {"empty units between codes are left out",
       {0, 0, 1, 0, 0, 1, 0x65, 0x10},
       {{0x65, 0x10}},
       Bytes{0, 0, 0, 1, 0x65, 0x10},
       true},
      {"no start code gives no unit", {0x65, 0x88, 0x00, 0x00}, {}, std::nullopt, false},
      {"a code at the very end opens an empty unit",
       {0, 0, 1, 0x65, 0x01, 0, 0, 1},
       {{0x65, 0x01}},
       Bytes{0, 0, 0, 1, 0x65, 0x01},
       true},
      {"a non-IDR slice with an IDR type in its data",
       {0, 0, 1, 0x41, 0x05, 0x05},
       {{0x41, 0x05, 0x05}},
       Bytes{0, 0, 0, 1, 0x41, 0x05, 0x05},
       false},
      {"an IDR type in the upper bits still counts by the low 5 bits",
       {0, 0, 0, 1, 0x25, 0x00},
       {{0x25, 0x00}},
       Bytes{0, 0, 0, 1, 0x25, 0x00},
       true},
      {"empty input", {}, {}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> nals;
    // The views are copied into vectors of their own so that they can be compared with the
    // expected bytes.
    for (ByteView v : split_annexb_nals_for_tests(c.in)) nals.emplace_back(v.begin(), v.end());
    EXPECT_EQ(nals, c.nals) << c.what;
    EXPECT_EQ(annexb_access_unit_for_tests(c.in), c.unit) << c.what;
    EXPECT_EQ(has_idr_slice(c.in), c.idr) << c.what;
  }
}

namespace {

// The access unit by the form's plain definition, byte by byte: at each position a 3-byte code,
// else a 4-byte code, ends the NAL unit before it; delimiters and empty units are left out.
std::optional<Bytes> reference_unit(const Bytes& es) {
  Bytes unit;
  // Where the current NAL unit begins, just behind its code. It is empty until the first code,
  // which is what leaves out the bytes before it.
  std::optional<std::size_t> start;
  const auto close = [&](std::size_t end) {
    // The order of the tests matters: behind a code at the very end, start equals es.size(), and
    // the length test returns before es[*start] would be read. Type 9 is the delimiter.
    if (!start || end <= *start || (es[*start] & 0x1F) == 9) return;
    unit.insert(unit.end(), {0, 0, 0, 1});
    unit.insert(unit.end(), es.begin() + static_cast<std::ptrdiff_t>(*start),
                es.begin() + static_cast<std::ptrdiff_t>(end));
  };
  std::size_t i = 0;
  while (i < es.size()) {
    std::size_t code = 0;
    // At 00 00 00 01 the 3-byte test fails on the third zero, so the 4-byte one takes the whole
    // code and no zero is left to the unit before. In a longer run the extra zeros stay with that
    // unit: 42 00 00 00 00 00 01 ends it as 42 00 00.
    if (i + 3 <= es.size() && es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1)
      code = 3;
    else if (i + 4 <= es.size() && es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 0 && es[i + 3] == 1)
      code = 4;
    if (code == 0) {
      ++i;
      continue;
    }
    // The old unit must be closed before start moves on. For AB 00 00 01 41 the first close finds
    // no start and writes nothing; the one after the loop writes 00 00 00 01 41.
    close(i);
    start = i + code;
    i += code;
  }
  close(es.size());
  // Codes, delimiters and stray bytes alone make no unit, which is told apart from a unit by
  // nullopt.
  if (unit.empty()) return std::nullopt;
  return unit;
}

// One PES packet of `es` over as many packets as it takes, `first` bytes in the first one.
Bytes video_over_packets(const Bytes& es, std::size_t first) {
  const Bytes whole = pes(es);
  // At least 14 keeps the PES header whole in the first packet. At most 183 fits behind the 4-byte
  // packet header and the length byte of the adaptation field.
  first = std::clamp<std::size_t>(first, 14, 183);
  Bytes out = packet(kVideoPid,
                     Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(std::min(first, whole.size()))),
                     {.unit_start = true, .adaptation_control = 3});
  // With 500 bytes in all and 20 in the first packet, the rest goes out as 20 to 203, 203 to 386
  // and 386 to 500. When the first packet holds everything, the loop does not run.
  for (std::size_t at = first; at < whole.size(); at += 183) {
    const std::size_t end = std::min(at + 183, whole.size());
    out = cat({out, packet(kVideoPid,
                           Bytes(whole.begin() + static_cast<std::ptrdiff_t>(at),
                                 whole.begin() + static_cast<std::ptrdiff_t>(end)),
                           {.unit_start = false, .adaptation_control = 3})});
  }
  return out;
}

// The type byte counts towards size. A fill without zeros keeps start codes out of the slice.
Bytes padded_slice(std::uint8_t type, std::size_t size, std::uint8_t fill) {
  Bytes nal = {type};
  nal.resize(size, fill);
  return nal;
}

}  // namespace

// The units handed on as collected (the usual stream: a delimiter first, then 4-byte codes) and the
// ones written anew are the same bytes the form's definition gives, whatever the codes, and wherever
// a code falls against the packets and the sixteen-byte steps of the scan.
TEST(TsDemuxer, UnitsAreTheFormsBytesWhetherHandedOnOrWrittenAnew) {
  // At 700 bytes the slice spans several packets, so its unit is put together from continuations
  // too.
  const Bytes slice = padded_slice(0x65, 700, 0x5A);
  const auto with_codes = [](std::initializer_list<Bytes> parts) { return cat(parts); };
  const Bytes c4 = {0, 0, 0, 1};
  const Bytes c3 = {0, 0, 1};
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"delimiter, then 4-byte codes", with_codes({c4, {0x09, 0xF0}, c4, {0x67, 0x42}, c4, {0x68, 0xCE}, c4, slice})},
      {"4-byte codes only", with_codes({c4, {0x67, 0x42}, c4, slice})},
      {"delimiter, then a 3-byte code", with_codes({c4, {0x09, 0xF0}, c3, {0x67, 0x42}, c4, slice})},
      {"a 3-byte code later", with_codes({c4, {0x67, 0x42}, c3, slice})},
      {"a delimiter in the middle", with_codes({c4, {0x67, 0x42}, c4, {0x09, 0xF0}, c4, slice})},
      {"an empty unit", with_codes({c4, {0x67, 0x42}, c4, c4, slice})},
      {"trailing zeros before a code", with_codes({c4, {0x67, 0x42, 0, 0}, c4, slice})},
      {"bytes before the first code", with_codes({{0xAB}, c4, slice})},
      {"a code at the very end", with_codes({c4, slice, c4})},
      {"a delimiter alone", with_codes({c4, {0x09, 0xF0}})},
      {"a delimiter whose next code is beyond the first packet", with_codes({c4, {0x09}, Bytes(300, 0x33), c4, slice})},
  };
  for (const auto& [what, es] : cases) {
    // 14 leaves the first packet without any video byte, 15 gives it one byte of the first code,
    // 20 the first code and two bytes more, and 183 as much as fits.
    for (const std::size_t first : {14u, 15u, 20u, 183u}) {  // the PES header takes 14
      auto r = run({tables(), video_over_packets(es, first), video(picture(0x41, 7))}, true);
      // The picture sent last always gives a unit. The case before it gives one as well unless it
      // is a delimiter alone, where the reference has none and the count drops to 1.
      ASSERT_EQ(r.units.size(), reference_unit(es) ? 2u : 1u) << what << " " << first;
      if (const auto expected = reference_unit(es)) EXPECT_EQ(r.units[0], *expected) << what << " " << first;
      // Whatever came before, the next unit must start clean, without leftovers of the case's
      // bytes.
      EXPECT_EQ(r.units.back(), expected_unit(0x41, 7)) << what;
    }
  }
  // Codes at every offset against the scan's steps, in bytes rich in zeros and ones.
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    // The multiplication wraps at 32 bits. The top byte is taken, giving 0 to 255, since the low
    // bits of such a generator repeat after short periods.
    return seed >> 24;
  };
  for (int round = 0; round < 300; ++round) {
    Bytes es = c4;
    const std::size_t size = 1 + next() * 4;
    for (std::size_t i = 0; i < size; ++i) {
      const std::uint32_t pick = next();
      // Out of 256 picks, 90 give a zero, 40 a one and 10 a nine, so codes, zero runs and
      // delimiters come up often. The others draw a second, free byte.
      es.push_back(pick < 90 ? 0 : pick < 130 ? 1 : pick < 140 ? 9 : static_cast<std::uint8_t>(next()));
    }
    // 14 + 0..169 covers each first-packet size that video_over_packets accepts, 14 to 183.
    auto r = run({tables(), video_over_packets(es, 14 + next() % 170)}, true);
    const auto expected = reference_unit(es);
    // No picture follows here, so the unit comes from the flush, and a stream without usable NAL
    // units must give none at all.
    ASSERT_EQ(r.units.size(), expected ? 1u : 0u) << round;
    if (expected) EXPECT_EQ(r.units[0], *expected) << round;
  }
}

namespace {

// One unbounded video PES of `es` as a muxer packs it: the first packet carries `first` bytes of
// the PES (its 14-byte header included), each packet after it a full 184-byte payload without
// adaptation field, the last one the rest behind stuffing.
Bytes video_in_full_packets(const Bytes& es, std::size_t first) {
  const Bytes whole = pes(es);
  // The upper bound also follows the PES size, so the first piece cannot reach past a short one.
  // With its header of 14 bytes the PES never puts that bound below the lower one, which
  // std::clamp requires.
  first = std::clamp<std::size_t>(first, 14, std::min<std::size_t>(183, whole.size()));
  const auto piece = [&](std::size_t from, std::size_t to) {
    return Bytes(whole.begin() + static_cast<std::ptrdiff_t>(from), whole.begin() + static_cast<std::ptrdiff_t>(to));
  };
  Bytes out = packet(kVideoPid, piece(0, first), {.unit_start = true, .adaptation_control = 3});
  std::size_t at = first;
  // A PES of 500 bytes with 100 in the first packet gives full packets at 100 to 284 and 284 to
  // 468. The 32 bytes left go behind an adaptation field; when nothing is left, no packet is
  // added.
  for (; whole.size() - at >= 184; at += 184)
    out = cat({out, packet(kVideoPid, piece(at, at + 184), {.unit_start = false, .adaptation_control = 1})});
  if (at < whole.size())
    out = cat({out, packet(kVideoPid, piece(at, whole.size()), {.unit_start = false, .adaptation_control = 3})});
  return out;
}

}  // namespace

// Codes, zero runs and emulation bytes cut at every place by a packet boundary, in full packets
// (the continuation path) and between reads: the units are the form's bytes.
TEST(TsDemuxer, ACodeSplitAcrossPacketsOrReadsIsFoundWherePacketsFall) {
  const Bytes slice = padded_slice(0x41, 400, 0x5A);
  const std::vector<std::pair<const char*, Bytes>> marks = {
      {"4-byte code", {0, 0, 0, 1, 0x65}},
      {"3-byte code", {0x77, 0, 0, 1, 0x65}},
      {"zeros before a code", {0x77, 0, 0, 0, 0, 0, 1, 0x65}},
      {"a delimiter behind a code", {0x77, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65}},
      {"an emulation byte", {0x77, 0, 0, 3, 0x01, 0x22}},
      {"a single zero", {0x77, 0, 0x05, 0x22}},
      {"two zeros that end nothing", {0x77, 0, 0, 0x22}},
      {"a code then an empty unit", {0x77, 0, 0, 1, 0, 0, 1, 0x65}},
  };
  for (const auto& [what, mark] : marks) {
    // The mark's bytes put at each place against the boundary after the second full packet.
    for (std::size_t cut = 0; cut <= mark.size(); ++cut) {
      const std::size_t first = 100;  // bytes of the PES in its first packet
      Bytes es = {0, 0, 0, 1};
      // The first packet ends at PES byte 100 and the second full one after it at 100 + 2 * 184 =
      // 468. The mark starts at 468 - cut, so cut of its bytes lie before that boundary and the
      // rest behind it: 0 puts it wholly after, mark.size() wholly before.
      es.resize(first - 14 + 2 * 184 - cut, 0x5A);
      // The first byte behind the code is the NAL header; without this it would be filler.
      es[4] = 0x41;
      es = cat({es, mark, slice});
      const auto expected = reference_unit(es);
      ASSERT_TRUE(expected) << what;
      const Bytes stream = cat({tables(), video_in_full_packets(es, first), video(picture(0x41, 7))});
      // The whole stream at once, one packet at a time, 7 bytes and single bytes. 188 is no
      // multiple of 7, so those reads end at a different place in each packet until the offsets
      // repeat.
      for (const std::size_t chunk : {stream.size(), std::size_t{188}, std::size_t{7}, std::size_t{1}}) {
        std::vector<Bytes> chunks;
        for (std::size_t at = 0; at < stream.size(); at += chunk)
          chunks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                              stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + chunk)));
        const auto r = run(chunks, true);
        ASSERT_EQ(r.units.size(), 2u) << what << " cut " << cut << " chunk " << chunk;
        EXPECT_EQ(r.units[0], *expected) << what << " cut " << cut << " chunk " << chunk;
      }
    }
  }
  // Bytes rich in zeros and ones over full packets, with codes wherever they fall.
  std::uint32_t seed = 777;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 24;
  };
  for (int round = 0; round < 300; ++round) {
    Bytes es = {0, 0, 0, 1};
    const std::size_t size = 200 + next() * 8;
    for (std::size_t i = 0; i < size; ++i) {
      const std::uint32_t pick = next();
      // Zeros, ones and threes are rarer here, 12, 4 and 2 picks out of 256, so codes lie further
      // apart between longer stretches of data. Setting bit 0x10 keeps the other bytes from being
      // 0, 1 or 3, and also from looking like a delimiter.
      es.push_back(pick < 12 ? 0 : pick < 16 ? 1 : pick < 18 ? 3 : static_cast<std::uint8_t>(next() | 0x10));
    }
    const auto r = run({tables(), video_in_full_packets(es, 14 + next() % 170)}, true);
    const auto expected = reference_unit(es);
    ASSERT_EQ(r.units.size(), expected ? 1u : 0u) << round;
    if (expected) EXPECT_EQ(r.units[0], *expected) << round;
  }
}

namespace {

// 5 s of the recorder's live tap (its own command line, a 720p lavfi camera at 30 frames a
// second), read as the ingest reads it; empty when the tap could not be read.
Bytes record_tap_5s() {
  auto recorder = corvane::testing::TapRecorder::start("demux-tap-");
  if (!recorder) return {};
  int fd = -1;
  // Connecting is tried again for up to a minute; after that fd is still -1 and the caller gets an
  // empty stream.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       fd < 0 && std::chrono::steady_clock::now() < until;) {
    // release() takes the descriptor out of its owner, so this function has to close it once the
    // reading is done.
    fd = corvane::testing::connect_tap_socket((*recorder)->tap_socket()).release();
    if (fd < 0) {
      ::usleep(20'000);  // the recorder is still starting: a retry pause, not a wait for an event
      continue;
    }
    // A tap that falls silent makes read fail after 30 s instead of blocking the test for good.
    const timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  if (fd < 0) return {};
  Bytes stream;
  TsH264Demuxer counter;
  std::vector<AccessUnit> counted;
  Bytes buffer(65536);
  // 150 units are 5 s at 30 pictures a second. This demuxer serves just to count them; the bytes
  // are kept as they were read.
  while (counted.size() < 150) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // End of stream, timeout and error all stop the reading. What has arrived so far is returned,
    // and the caller judges whether it is enough.
    if (n <= 0) break;
    stream.insert(stream.end(), buffer.begin(), buffer.begin() + n);
    counter.push_bytes(ByteView(buffer.data(), static_cast<std::size_t>(n)), counted);
  }
  ::close(fd);
  return stream;
}

// The units of a transport stream by the plain definitions: the PAT's first program, its PMT's
// first H.264 stream, each video PES's bytes behind its header and up to its length, cut into an
// access unit by reference_unit. A PES ends with its last byte, the next unit start or the end.
std::vector<Bytes> plain_units(const Bytes& stream) {
  std::vector<Bytes> units;
  std::optional<unsigned> pmt_pid_for_tests, video_pid_for_tests;
  std::optional<Bytes> es;
  // Empty for a PES that gives no length, which then runs to the next unit start or the end.
  std::optional<std::size_t> es_length;
  // Does nothing without an open PES, so it can be called at each unit start and once more at the
  // end.
  const auto finish = [&] {
    if (es)
      if (auto unit = reference_unit(*es)) units.push_back(*unit);
    es.reset();
  };
  // The packets are taken at fixed steps of 188 from the first byte on, with no search for sync; a
  // remainder shorter than a packet is left out.
  for (std::size_t at = 0; at + 188 <= stream.size(); at += 188) {
    const std::uint8_t* p = stream.data() + at;
    // Skips packets without the sync byte, with the transport-error bit set or without the payload
    // bit.
    if (p[0] != 0x47 || (p[1] & 0x80) || !(p[3] & 0x10)) continue;
    const unsigned pid = (p[1] & 0x1Fu) << 8 | p[2];
    // An adaptation field takes its length byte and as many bytes as that says. A length of 183
    // gives 5 + 183 = 188, so no payload is left and the packet is skipped.
    const std::size_t start = (p[3] & 0x20) ? 5 + std::size_t{p[4]} : 4;
    if (start >= 188) continue;
    const Bytes payload(p + start, p + 188);
    const bool unit_start = p[1] & 0x40;
    if (pid == 0 && unit_start) {
      // The first payload byte says how far behind it the section starts. From there 8 bytes of
      // section header and a 2-byte program number come before the PID, hence offsets 10 and 11.
      const std::size_t s = 1 + payload[0];
      pmt_pid_for_tests = (payload[s + 10] & 0x1Fu) << 8 | payload[s + 11];
    } else if (pmt_pid_for_tests && pid == *pmt_pid_for_tests && unit_start) {
      const std::size_t s = 1 + payload[0];
      // The first stream entry lies behind the 12 fixed bytes and the program descriptors. Each
      // entry is 5 bytes and its own descriptors long, which is the step to the next one.
      std::size_t e = s + 12 + ((payload[s + 10] & 0x0Fu) << 8 | payload[s + 11]);
      while (payload[e] != 0x1B) e += 5 + ((payload[e + 3] & 0x0Fu) << 8 | payload[e + 4]);
      video_pid_for_tests = (payload[e + 1] & 0x1Fu) << 8 | payload[e + 2];
    } else if (video_pid_for_tests && pid == *video_pid_for_tests) {
      if (unit_start) {
        finish();
        const std::size_t header = 9 + std::size_t{payload[8]};
        const std::size_t length = std::size_t{payload[4]} << 8 | payload[5];
        // The length counts from byte 6 of the PES, so the header bytes behind that are taken off:
        // 38 with a 14-byte header leaves 38 + 6 - 14 = 30 bytes of video. Zero means that no
        // length is given.
        es_length = length ? std::optional(length + 6 - header) : std::nullopt;
        es = Bytes(payload.begin() + static_cast<std::ptrdiff_t>(header), payload.end());
      } else if (es) {
        es->insert(es->end(), payload.begin(), payload.end());
      }
      if (es && es_length && es->size() >= *es_length) {
        // Bytes past the stated length are not video. Closing the PES here also makes the
        // continuations that follow count for nothing until the next unit start.
        es->resize(*es_length);
        finish();
      }
    }
  }
  finish();
  return units;
}

}  // namespace

// The demuxer's units of the real tap are the plain definitions' units, however the reads cut the
// stream.
TEST(TsDemuxer, TheRealTapGivesThePlainDefinitionsUnitsInAnyReadSizes) {
  const Bytes stream = record_tap_5s();
  // A tap that could not be started or read gives an empty stream, and the test fails here with
  // its reason.
  ASSERT_GT(stream.size(), 500'000u) << "the recorder's tap gave too little";
  const std::vector<Bytes> expected = plain_units(stream);
  ASSERT_GE(expected.size(), 150u);
  // The tap holds both kinds of code and a delimiter in each unit: units are written anew, not copied.
  std::size_t three_byte = 0, delimiters = 0;
  // The scan starts at 3 because it looks three bytes back, and stops one early because it looks
  // one ahead.
  for (std::size_t i = 3; i + 1 < stream.size(); ++i) {
    if (stream[i] != 1 || stream[i - 1] != 0 || stream[i - 2] != 0) continue;
    // A code counts as a 3-byte one when no zero stands before it. 00 00 01 E0 is left out, being
    // the start of a video PES and not of a NAL unit.
    three_byte += stream[i - 3] != 0 && stream[i + 1] != 0xE0;
    delimiters += (stream[i + 1] & 0x1F) == 9;
  }
  EXPECT_GT(three_byte, 0u);
  EXPECT_GE(delimiters, expected.size());
  for (const std::size_t chunk : {std::size_t{65536}, std::size_t{188}, std::size_t{7}}) {
    TsH264Demuxer demuxer;
    std::vector<AccessUnit> units;
    std::vector<std::optional<std::uint64_t>> pts;
    // The last chunk is cut to what is left. The times are collected next to the units, one for
    // each, which the size check below confirms.
    for (std::size_t at = 0; at < stream.size(); at += chunk)
      demuxer.push_bytes(ByteView(stream).subspan(at, std::min(chunk, stream.size() - at)), units, &pts);
    demuxer.flush(units, &pts);
    ASSERT_EQ(units.size(), expected.size()) << "reads of " << chunk;
    // Each unit's presentation time: the camera's 30 pictures a second on the 90 kHz clock.
    ASSERT_EQ(pts.size(), units.size()) << "reads of " << chunk;
    // This has to come before the comparisons below, which read each time without asking whether
    // it is there.
    ASSERT_TRUE(std::all_of(pts.begin(), pts.end(), [](const auto& t) { return t.has_value(); }));
    for (std::size_t i = 1; i < pts.size(); ++i) ASSERT_GT(*pts[i], *pts[i - 1]) << "unit " << i;
    // n units have n - 1 steps between them. The expected step is 90000 / 30 = 3000 ticks, and 300
    // either way allows a tenth.
    const double mean_step = static_cast<double>(*pts.back() - *pts.front()) / static_cast<double>(pts.size() - 1);
    EXPECT_NEAR(mean_step, 90000.0 / 30, 300) << "reads of " << chunk;
    // Differences are counted, so a failure prints one number instead of the bytes of whole
    // pictures.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < units.size(); ++i) differing += units[i] != expected[i];
    EXPECT_EQ(differing, 0u) << "reads of " << chunk;
  }
}
