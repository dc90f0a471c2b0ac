// The evidence archive read back by Python's zipfile (CRCs checked by testzip) and by its raw
// header bytes; entry names, timeline items and event video names.
#include "core/lumetra/packages/evidence_zip.hpp"

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/base/instant.hpp"
#include "core/base/json_writer.hpp"
#include "core/platform/process.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::lumetra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Prints one JSON object: the CRC stored for each entry beside one computed afresh from its data,
// and the name of the first damaged entry, or null. Reading an entry with a wrong CRC raises an
// exception, so the script then exits with an error and read_zip fails the test. The data travels
// as base64 because JSON cannot carry arbitrary bytes.
constexpr const char* kReadZip = R"(
import base64, json, sys, zipfile, zlib
with zipfile.ZipFile(sys.argv[1]) as z:
    entries = [{"name": i.filename, "flags": i.flag_bits, "crc": i.CRC, "zlib_crc": zlib.crc32(z.read(i)),
                "size": i.file_size, "stored": i.compress_size, "method": i.compress_type,
                "offset": i.header_offset, "data": base64.b64encode(z.read(i)).decode()}
               for i in z.infolist()]
    print(json.dumps({"bad": z.testzip(), "entries": entries}))
)";

// What Python's zipfile reads from the archive; fails the test when it cannot.
json read_zip(const fs::path& archive) {
  platform::Command command;
  command.program = testing::kPython;
  command.args = {"-c", kReadZip, archive.string()};
  // Room for 64 MiB of output. Base64 adds a third, so the 300,000-byte video alone takes 400,000
  // characters, and the archive with 65,535 entries prints an object for each of them.
  command.std_out = platform::Output::capture(std::size_t{64} << 20);
  auto ran = platform::run(command, std::chrono::seconds(60));
  // Two failures meet here: the program could not be run to its end, which gives an error text, or
  // it ended badly, which leaves Python's own message in std_err. A fatal assertion cannot be used
  // in a function that returns a value, hence ADD_FAILURE and a plain return.
  if (!ran || !ran->success()) {
    ADD_FAILURE() << "zipfile could not read " << archive << ": " << (ran ? ran->std_err : ran.error().text);
    return json::object();
  }
  return json::parse(ran->std_out);
}

// ZIP numbers are little-endian: the bytes 00 08 give 0x0800. The casts to unsigned char matter
// where char is signed, since a byte of 0x80 or more would otherwise be sign-extended and spoil
// the upper half. The caller must make sure that at + 1 lies inside the string.
std::uint16_t u16_at(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// The fixed seed gives the same bytes on every run, so a failure can be repeated.
std::string random_bytes(std::size_t size) {
  std::mt19937 gen(7);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

TEST(EvidenceZip, EmptyListIsOnlyTheEndRecord) {
  testing::TempDir dir;
  const fs::path archive = dir / "empty.zip";
  ASSERT_TRUE(write_evidence_zip({}, archive));
  // An archive without entries is 22 bytes long: the 4-byte signature, then 18 zero bytes for the
  // disk numbers, counts, size, offset and comment length.
  EXPECT_EQ(testing::read_file(archive), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  const json read = read_zip(archive);
  EXPECT_EQ(read["entries"], json::array());
  EXPECT_EQ(read["bad"], nullptr);
}

TEST(EvidenceZip, EntriesReadBackInOrderWithTheirCrcs) {
  testing::TempDir dir;
  // More than one read chunk, so the CRC runs on across chunks.
  const std::string video = random_bytes(300'000);
  testing::write_file(dir / "video.mp4", video);
  const std::string jpeg = "\xFF\xD8\xFF\xE0 not much of a picture";
  const fs::path archive = dir / "lm-b3-s1.zip";
  testing::write_file(archive, std::string(1'000'000, 'x'));  // an older, longer file is truncated
  ::chmod(archive.c_str(), 0644);

  const std::vector<ArchiveEntry> entries = {
      ArchiveEntry::file("lumetra-订单-20250302-160000.mp4", dir / "video.mp4"),
      ArchiveEntry::bytes("snapshots/快照-1.jpg", jpeg),
      ArchiveEntry::bytes("timeline.json", ""),
  };
  const auto written = write_evidence_zip(entries, archive);
  ASSERT_TRUE(written) << written.error().text;

  struct stat st{};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  // The file already existed with mode 0644, and a mode passed when opening counts only for a
  // newly created file, so the writer has to tighten an existing one as well. The mask drops the
  // file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const json read = read_zip(archive);
  EXPECT_EQ(read["bad"], nullptr);
  ASSERT_EQ(read["entries"].size(), 3u);
  // In the order of entries; the loop below relies on the same index in both lists and in what
  // zipfile returns.
  const std::vector<std::string> contents = {video, jpeg, ""};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const json& e = read["entries"][i];
    SCOPED_TRACE(entries[i].name);
    EXPECT_EQ(e["name"], entries[i].name);
    // Bit 11 of the flags marks the name as UTF-8. Without it a reader may take the Chinese names
    // for an older code page.
    EXPECT_EQ(e["flags"], 0x0800);
    // Method 0 means stored without compression, which is why both sizes below equal the length of
    // the content.
    EXPECT_EQ(e["method"], 0);
    EXPECT_EQ(e["size"], contents[i].size());
    EXPECT_EQ(e["stored"], contents[i].size());
    EXPECT_EQ(e["crc"], e["zlib_crc"]);
    EXPECT_EQ(e["data"], base64_encode(contents[i]));
  }
  // The CRC-32 of no bytes is 0, so an empty entry needs no special value.
  EXPECT_EQ(read["entries"][2]["crc"], 0);
  // The length counts bytes, not characters: the two Chinese characters take three bytes each,
  // which makes this name 34 bytes long.
  const std::size_t first_name = entries[0].name.size();
  EXPECT_EQ(read["entries"][0]["offset"], 0);
  // A local header has 30 fixed bytes before the name, so the second entry starts at 30 + 34 +
  // 300,000 = 300,064. The exact match also shows that no extra field or trailing record stands
  // between the entries.
  EXPECT_EQ(read["entries"][1]["offset"], 30 + first_name + video.size());

  // The local headers carry the UTF-8 flag too (zipfile reads it from the central directory).
  const std::string bytes = testing::read_file(archive);
  ASSERT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
  // The flags follow the 4-byte signature and the 2-byte version, so they stand at byte 6 of the
  // local header.
  EXPECT_EQ(u16_at(bytes, 6), 0x0800);
  const std::size_t second = 30 + first_name + video.size();
  ASSERT_EQ(bytes.substr(second, 4), std::string("PK\x03\x04", 4));
  EXPECT_EQ(u16_at(bytes, second + 6), 0x0800);
  EXPECT_EQ(bytes.substr(second + 30, entries[1].name.size()), "snapshots/快照-1.jpg");
}

TEST(EvidenceZip, FailuresBeforeTheArchiveLeaveNoFile) {
  testing::TempDir dir;
  const fs::path archive = dir / "out.zip";

  // The first entry is fine and only the second lacks its source, yet no archive may appear: a
  // caller must never find one that holds only part of the evidence.
  const auto missing =
      write_evidence_zip({ArchiveEntry::bytes("a.txt", "a"), ArchiveEntry::file("b.mp4", dir / "gone.mp4")}, archive);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "读取证据包源文件失败：No such file or directory");
  EXPECT_FALSE(fs::exists(archive));

  // A folder opens but cannot be read as a file.
  fs::create_directory(dir / "folder.mp4");
  const auto unreadable = write_evidence_zip({ArchiveEntry::file("b.mp4", dir / "folder.mp4")}, archive);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text, "读取证据包源文件失败：Is a directory");
  EXPECT_FALSE(fs::exists(archive));

  // The source is in memory, so the fault lies with the target folder, and the text speaks of
  // creating the archive, not of reading a source.
  const auto no_folder = write_evidence_zip({ArchiveEntry::bytes("a.txt", "a")}, dir / "none" / "out.zip");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().text, "创建证据包失败：No such file or directory");
}

// The end record holds the number of entries in 16 bits, so 65,535 is the largest count that fits.
// Names run from e0 to e65534, and reading the last one back shows that the list is complete.
TEST(EvidenceZip, EntryCountStopsAtTheFormatLimit) {
  testing::TempDir dir;
  std::vector<ArchiveEntry> entries;
  for (int i = 0; i < 65'535; ++i) entries.push_back(ArchiveEntry::bytes("e" + std::to_string(i), ""));

  const fs::path fits = dir / "fits.zip";
  ASSERT_TRUE(write_evidence_zip(entries, fits));
  const json read = read_zip(fits);
  EXPECT_EQ(read["bad"], nullptr);
  ASSERT_EQ(read["entries"].size(), 65'535u);
  EXPECT_EQ(read["entries"][65'534]["name"], "e65534");

  // The count is now 65,536, which would wrap to 0 in 16 bits. The writer has to refuse it and
  // leave no file behind.
  entries.push_back(ArchiveEntry::bytes("one-too-many", ""));
  const fs::path over = dir / "over.zip";
  const auto refused = write_evidence_zip(entries, over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "写证据包失败：证据包超出 ZIP 格式上限");
  EXPECT_FALSE(fs::exists(over));
}

// The entry name is the part of the key after the last slash. There is none if that part is empty,
// is exactly "." or "..", or holds a backslash or a control character, 0x7F included. Leading dots
// alone do no harm: "..kf.jpg" is an ordinary file name and is kept.
TEST(EvidenceZip, SnapshotEntryNames) {
  const struct {
    const char* key;
    std::optional<std::string> name;
  } cases[] = {
      {"org/hub/cam/kf-1.jpg", "snapshots/kf-1.jpg"},
      {"kf-1.jpg", "snapshots/kf-1.jpg"},
      {"org/hub/", std::nullopt},
      {"", std::nullopt},
      {"org\\kf-1.jpg", std::nullopt},
      {"a/..", std::nullopt},
      {"a/.", std::nullopt},
      {"..", std::nullopt},
      {"a/kf\n1.jpg", std::nullopt},
      {"a/kf\x7f.jpg", std::nullopt},
      {"a/..kf.jpg", "snapshots/..kf.jpg"},
      {"org/快照 1.jpg", "snapshots/快照 1.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(snapshot_entry_name(c.key), c.name);
  }
}

// Both functions append to the list they are given, so the order of the calls is the order of the
// timeline. Keys come out alphabetically. Times are written with +00:00 instead of Z, and with
// three decimals only when there is a fraction: .25 becomes .250. The snapshot's 5 bytes are the
// length of "12345".
TEST(EvidenceZip, TimelineItemsComeSortedWithOffsetTimes) {
  std::vector<json> items;
  segment_manifest_items({SegmentFile{"seg-20250302T160000.mp4",
                                      "/rec/seg-20250302T160000.mp4",
                                      1'048'576,
                                      *parse_rfc3339("2025-03-02T08:00:00Z"),
                                      {}},
                          SegmentFile{"cam/seg-20250302T160100.mp4",
                                      "/rec/cam/seg-20250302T160100.mp4",
                                      0,
                                      *parse_rfc3339("2025-03-02T08:01:00.25Z"),
                                      {}}},
                         items);
  snapshot_manifest_items({PackageSnapshot{"snapshots/kf-1.jpg", "kf-1", "org/kf-1.jpg", "12345"}}, items);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(codec::json_text(items[0]),
            R"({"bytes":1048576,"file_name":"seg-20250302T160000.mp4","start_at":"2025-03-02T08:00:00+00:00"})");
  EXPECT_EQ(codec::json_text(items[1]),
            R"({"bytes":0,"file_name":"cam/seg-20250302T160100.mp4","start_at":"2025-03-02T08:01:00.250+00:00"})");
  EXPECT_EQ(codec::json_text(items[2]),
            R"({"bytes":5,"entry_name":"snapshots/kf-1.jpg","keyframe_id":"kf-1","object_key":"org/kf-1.jpg",)"
            R"("source":"cloud_sign_download"})");
}

// The type and the event time are used together or not at all. A trimmed type of ASCII letters,
// digits, "-" and "_" with a time gives both; otherwise the type is left out and the fallback time
// is used, even if an event time was given. In local time 08:00:05Z becomes 160005 and 07:59:50Z
// becomes 155950.
TEST(EvidenceZip, EventVideoFileNames) {
  // POSIX counts the offset westwards, so the minus sign means ahead of UTC.
  testing::ScopedEnv tz("TZ", "CST-8");  // eight hours east of UTC, no daylight saving time
  const WallTime event = *parse_rfc3339("2025-03-02T08:00:05Z");
  const WallTime fallback = *parse_rfc3339("2025-03-02T07:59:50Z");
  const struct {
    const char* name;
    std::optional<std::string> type;
    std::optional<WallTime> at;
    const char* expected;
  } cases[] = {
      {"trimmed type with a time", std::string(" scan_ok "), event, "lumetra-SO-1-event-scan_ok-20250302-160005.mp4"},
      {"letters, digits, - and _", std::string("Scan-2_b"), event, "lumetra-SO-1-event-Scan-2_b-20250302-160005.mp4"},
      {"ideographic space trimmed", std::string("\u3000scan\u3000"), event,
       "lumetra-SO-1-event-scan-20250302-160005.mp4"},
      {"a Chinese type", std::string("扫码"), event, "lumetra-SO-1-event-20250302-155950.mp4"},
      {"a dot in the type", std::string("scan.ok"), event, "lumetra-SO-1-event-20250302-155950.mp4"},
      {"blanks only", std::string("   "), event, "lumetra-SO-1-event-20250302-155950.mp4"},
      {"no type", std::nullopt, event, "lumetra-SO-1-event-20250302-155950.mp4"},
      {"no time", std::string("scan_ok"), std::nullopt, "lumetra-SO-1-event-20250302-155950.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(event_video_file_name("SO-1", c.type, c.at, fallback), c.expected);
  }
}

}  // namespace
}  // namespace corvane::lumetra
