/*
 * Checks the queue of evidence pictures that wait on disk for upload, one entry to a line. Reply
 * slots and encoded images are turned into an entry, the entry is written as a line, and the line
 * is read back, counted, or moved to the dead-letter file. The file tests share a fixture that
 * gives each test its own temporary folder, queue path and log capture, so the queue, quarantine
 * and dead-letter files sit side by side there. Failures are provoked by putting a folder where a
 * file is expected.
 */
#include "core/records/dim_evidence_queue.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/base/clock.hpp"
#include "core/records/dim_queue.hpp"
#include "support/test_support.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"

using namespace corvane::records::dim;
using corvane::testing::LogCapture;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// The query part carries a marker string that the dead-letter tests search for, to show that
// upload URLs reach neither the log nor the dead-letter file.
const std::string kSignedUrl = "https://bucket.example/e.jpg?X-Signature=secret123";

// Builds one item with an upload slot and one without, both not yet uploaded. Only client_ref
// varies, so whole entries can be compared with == after a round trip through the file.
EvidenceQueueEntry evidence_entry(std::string ref) {
  return EvidenceQueueEntry{
      .client_ref = std::move(ref),
      .queued_at = "2026-03-01T08:00:00+00:00",
      .expires_at_unix = 1'700'000'600,
      .items = {{.kind = "rgb", .upload_url = kSignedUrl, .key = "k/rgb.jpg", .jpeg_b64 = "QQ==", .uploaded = false},
                {.kind = "station", .upload_url = "", .key = "", .jpeg_b64 = "Qg==", .uploaded = false}},
  };
}

// An entry may be a JSON object or a positional array. In the array form a defaulted position does
// not raise the error itself; the next required one does. So ["c","t"] reports length 3: position
// 2 (expires_at_unix) falls back to its default and items at position 3 is what is missing. ["c"]
// reports length 1, because queued_at has no default.
TEST(DimEvidenceQueueLine, ReadsAndRefuses) {
  const struct {
    std::string line;
    std::string error;  // empty: reads
  } cases[] = {
      {R"({"client_ref":"c","queued_at":"t","items":[]})", ""},
      {R"(["c","t",5,[["rgb","u","k","QQ==",true]]])", ""},
      {R"(["c","t",5,[["rgb","u","k","QQ=="]]])", ""},
      {R"(["c","t",5])", "invalid length 3, expected struct EvidenceQueueEntry with 4 elements"},
      {R"(["c","t"])", "invalid length 3, expected struct EvidenceQueueEntry with 4 elements"},
      {R"(["c"])", "invalid length 1, expected struct EvidenceQueueEntry with 4 elements"},
      {R"(["c","t",5,[["rgb","QQ=="]]])", "invalid length 3, expected struct EvidenceQueueItem with 5 elements"},
      {R"(["c","t",5,[[]]])", "invalid length 0, expected struct EvidenceQueueItem with 5 elements"},
      {R"({"client_ref":"c","queued_at":"t","items":[{"kind":"rgb","jpeg_b64":"QQ==","uploaded":"true"}]})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"client_ref":"c","queued_at":"t","items":[{"kind":"rgb"}]})", "missing field `jpeg_b64`"},
      {R"({"client_ref":"c","queued_at":"t"})", "missing field `items`"},
  };
  // Items follow the same rule. In ["rgb","QQ=="] the second string is taken as upload_url, key is
  // defaulted, and the absent jpeg_b64 gives length 3. The fifth element, uploaded, may be left
  // out.
  for (const auto& c : cases) {
    auto read = read_evidence_queue_line(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.line << ": " << read.error().text;
    } else {
      ASSERT_FALSE(read) << c.line;
      // The expected text is a prefix, so anything the reader adds after it does not matter here.
      EXPECT_THAT(read.error().text, StartsWith(c.error)) << c.line;
    }
  }
}

// The written key order is fixed and does not depend on the input order. Members left out of the
// input come back with their defaults (expires_at_unix 0, empty upload_url and key, uploaded
// false), while a negative expiry is kept as it was read.
TEST(DimEvidenceQueueLine, WritesEveryKey) {
  const struct {
    std::string in, out;
  } cases[] = {
      {R"({"items":[{"jpeg_b64":"QQ==","kind":"depth"}],"queued_at":"t","client_ref":"c"})",
       R"({"client_ref":"c","queued_at":"t","expires_at_unix":0,"items":[{"kind":"depth","upload_url":"","key":"","jpeg_b64":"QQ==","uploaded":false}]})"},
      {R"({"client_ref":"c","queued_at":"t","expires_at_unix":-3,"items":[]})",
       R"({"client_ref":"c","queued_at":"t","expires_at_unix":-3,"items":[]})"},
  };
  for (const auto& c : cases) {
    auto read = read_evidence_queue_line(c.in);
    ASSERT_TRUE(read) << c.in << ": " << read.error().text;
    EXPECT_EQ(write_evidence_queue_line(*read), c.out);
  }
}

// Zero and negative expiry times mean the entry does not expire. Otherwise it is expired once the
// clock's whole second reaches the stored one: at 1'700'000'000.999 an expiry of 1'700'000'000 has
// passed and 1'700'000'001 has not. The extra 999 ms would expose a clock value that is rounded up
// instead of cut off.
TEST(DimEvidenceQueueLine, Expiry) {
  corvane::TestClock clock;  // 1'700'000'000 s
  clock.advance(std::chrono::milliseconds(999));
  const struct {
    std::int64_t expires;
    bool expired;
  } cases[] = {{0, false}, {-5, false}, {1'699'999'999, true}, {1'700'000'000, true}, {1'700'000'001, false}};
  for (const auto& c : cases) {
    EvidenceQueueEntry e;
    e.expires_at_unix = c.expires;
    EXPECT_EQ(evidence_entry_expired_for_tests(e, clock), c.expired) << c.expires;
  }
}

// dir must stay declared before path, because members are initialised in declaration order and
// path is computed from dir.
class DimEvidenceQueueFiles : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = evidence_queue_path(dimensioning_queue_path(dir.path()));
  LogCapture log{"warn"};
};

TEST_F(DimEvidenceQueueFiles, EnqueueQuarantinesAndKeepsOrder) {
  EXPECT_EQ(path.filename(), "dimensioning-evidence-queue.jsonl");
  // One file mixes the shapes the reader must cope with: a CRLF ending, a line with a wrongly
  // typed client_ref, a blank line, and a last entry in array form without a line feed.
  write_file(path, write_evidence_queue_line(evidence_entry("a")) + "\r\n{\"client_ref\":1}\n\n" + R"(["b","t",0,[]])");
  auto before = read_evidence_queue(path);
  ASSERT_TRUE(before) << before.error().text;
  EXPECT_EQ(before->entries.size(), 2u);
  // The bad line is handed back without its line ending, and the blank line counts neither as an
  // entry nor as bad.
  EXPECT_EQ(before->bad_lines, std::vector<std::string>{"{\"client_ref\":1}"});

  // Enqueueing rewrites the queue: good entries keep their order, the new one goes last, and the
  // bad line moves to the quarantine file.
  ASSERT_TRUE(enqueue_evidence(path, evidence_entry("c")));
  auto after = read_evidence_queue(path);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->entries.size(), 3u);
  EXPECT_EQ(after->entries[0], evidence_entry("a"));
  EXPECT_EQ(after->entries[1].client_ref, "b");
  EXPECT_EQ(after->entries[2], evidence_entry("c"));
  EXPECT_TRUE(after->bad_lines.empty());
  EXPECT_EQ(read_file(dir / "dimensioning-evidence-queue.bad.jsonl"), "{\"client_ref\":1}\n");
  // Exact equality also shows that the plain reads before and after the enqueue logged nothing.
  EXPECT_EQ(log.messages(), "证据队列发现 1 行损坏记录，已转存隔离文件\n");
}

TEST_F(DimEvidenceQueueFiles, UnreadableQueueFails) {
  // A folder at the queue path makes the read fail. The enqueue must then give up, since going on
  // as if the queue were empty would drop whatever was stored.
  std::filesystem::create_directory(path);
  EXPECT_FALSE(enqueue_evidence(path, evidence_entry("c")));
  EXPECT_TRUE(std::filesystem::is_directory(path));
  // The rewrite gets its entries from the caller, so it fails later than the enqueue did, at the
  // step that puts the new file in place. The prefix of the message tells the two apart.
  auto replaced = rewrite_evidence_queue(path, {});
  ASSERT_FALSE(replaced);
  EXPECT_THAT(replaced.error().text, StartsWith("替换证据队列失败："));
}

TEST_F(DimEvidenceQueueFiles, DeadLetterListsKindsAndNoSecrets) {
  // kinds and jpeg_b64 are parallel arrays in item order: "rgb" belongs to "QQ==" and "station" to
  // "Qg==". The whole line is compared, so a leaked upload_url or key would fail the test.
  ASSERT_TRUE(dead_letter_evidence(path, evidence_entry("ref-9"), kEvidenceExpiredReason));
  EXPECT_EQ(
      read_file(dir / "dimensioning-evidence-deadletter.jsonl"),
      R"({"client_ref":"ref-9","kinds":["rgb","station"],"queued_at":"2026-03-01T08:00:00+00:00","reason":"evidence_upload_url_expired","jpeg_b64":["QQ==","Qg=="]})"
      "\n");
  EXPECT_THAT(log.messages(), HasSubstr("证据补传死信隔离：client_ref=ref-9 原因=evidence_upload_url_expired（"));
  EXPECT_THAT(log.messages(), Not(HasSubstr("secret123")));

  // The file has to go first, because a folder of the same name cannot be created while it exists.
  std::filesystem::remove(dir / "dimensioning-evidence-deadletter.jsonl");
  std::filesystem::create_directory(dir / "dimensioning-evidence-deadletter.jsonl");
  auto failed = dead_letter_evidence(path, evidence_entry("ref-9"), kEvidenceExpiredReason);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text, StartsWith("证据死信文件打开失败："));
}

// JPEG-like bytes with a zero byte and high bytes, so base64 and back must keep every byte.
const std::string kRgbJpeg(
    "\xff\xd8\xff\xe0"
    "rgb\x00\x01\xff\xd9",
    11);
// The literal is split after \xd8 because a hex escape takes in all hex digits that follow, and
// the d and e of "depth" are such digits. The length is given by hand: 2 + 5 + 3 = 10 bytes.
const std::string kDepthJpeg(
    "\xff\xd8"
    "depth\x80\xff\xd9",
    10);
const std::string kStationJpeg(
    "\xff\xd8"
    "station\xfe\xff\xd9",
    12);

// On a decoding failure the input is returned inside a marker text, so the comparison in the
// caller fails with the offending string in its message.
std::string decoded(const std::string& b64) {
  auto bytes = corvane::base64_decode(b64);
  return bytes ? *bytes : "<not base64: " + b64 + ">";
}

// Items come from the images, not from the slots: a slot without an image is ignored, and an image
// without a slot still gets an item with empty URL and key. The expiry is the given time plus 600
// s if some item got a slot, here 1'772'352'600, and 0 if none did.
TEST(DimEvidenceBuild, EntryFromImagesAndSlots) {
  const std::int64_t t = 1'772'352'000;
  const std::string at = "2026-03-01T08:00:00.5+00:00";
  const EvidenceUploadSlot rgb_slot{.kind = "rgb", .key = "k/rgb", .upload_url = "https://s/rgb?sig=1"};
  const EvidenceUploadSlot depth_slot{.kind = "depth", .key = "k/depth", .upload_url = "https://s/depth?sig=2"};
  const EvidenceUploadSlot depth_later{.kind = "depth", .key = "k/other", .upload_url = "https://s/other"};
  const EvidenceUploadSlot station_slot{.kind = "station", .key = "", .upload_url = "https://s/station"};
  struct Item {
    std::string kind, url, key, image;
  };
  const struct {
    const char* name;
    EvidenceImageSet images;
    std::vector<EvidenceUploadSlot> slots;
    std::optional<std::vector<Item>> items;  // none: no entry
    std::int64_t expires;
  } cases[] = {
      {"only depth, slots for rgb and depth",
       {.depth = kDepthJpeg},
       {rgb_slot, depth_slot},
       std::vector<Item>{{"depth", depth_slot.upload_url, "k/depth", kDepthJpeg}},
       t + 600},
      {"station without slots", {.station = kStationJpeg}, {}, std::vector<Item>{{"station", "", "", kStationJpeg}}, 0},
      {"no image", {}, {rgb_slot, depth_slot}, std::nullopt, 0},
      {"the first of two slots of a kind",
       {.rgb = kRgbJpeg, .depth = kDepthJpeg},
       {depth_slot, depth_later},
       std::vector<Item>{{"rgb", "", "", kRgbJpeg}, {"depth", depth_slot.upload_url, "k/depth", kDepthJpeg}},
       t + 600},
      {"kinds in fixed order whatever the slots' order",
       {.rgb = kRgbJpeg, .depth = kDepthJpeg, .station = kStationJpeg},
       {station_slot, depth_slot, rgb_slot},
       std::vector<Item>{{"rgb", rgb_slot.upload_url, "k/rgb", kRgbJpeg},
                         {"depth", depth_slot.upload_url, "k/depth", kDepthJpeg},
                         {"station", station_slot.upload_url, "", kStationJpeg}},
       t + 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = build_evidence_entry("ref-1", c.images, c.slots, at, t);
    // Presence is compared first because the checks below dereference both optionals.
    ASSERT_EQ(entry.has_value(), c.items.has_value());
    if (!entry) continue;
    EXPECT_EQ(entry->client_ref, "ref-1");
    EXPECT_EQ(entry->queued_at, at);
    EXPECT_EQ(entry->expires_at_unix, c.expires);
    ASSERT_EQ(entry->items.size(), c.items->size());
    std::vector<std::string> kinds;
    for (std::size_t i = 0; i < c.items->size(); ++i) {
      const auto& got = entry->items[i];
      const auto& want = (*c.items)[i];
      EXPECT_EQ(got.kind, want.kind);
      EXPECT_EQ(got.upload_url, want.url);
      EXPECT_EQ(got.key, want.key);
      // The picture is compared after decoding, so what is checked is that the bytes survive and
      // not how the base64 looks.
      EXPECT_EQ(decoded(got.jpeg_b64), want.image);
      EXPECT_FALSE(got.uploaded);
      kinds.push_back(want.kind);
    }
    // evidence_kinds_present must list the kinds in the same order as the entry's items.
    EXPECT_EQ(evidence_kinds_present(c.images), kinds);
  }
}

TEST(DimEvidenceBuild, SlotsOfAReply) {
  // Slots are judged one by one, so a bad element does not spoil its neighbours. Dropped are a
  // kind in upper case, an unknown or absent kind, an empty or non-string URL, and an element that
  // is not an object. A key of the wrong type is merely read as empty, and extra members are
  // ignored.
  const json uploads = json::parse(R"([
      {"kind":"RGB","upload_url":"https://s/upper"},
      {"kind":"rgb","upload_url":""},
      {"kind":"rgb","upload_url":7},
      {"kind":"depth","upload_url":"https://s/depth","key":7},
      {"upload_url":"https://s/nokind"},
      {"kind":"thermal","upload_url":"https://s/thermal"},
      "https://s/bare",
      {"kind":"station","upload_url":"https://s/station","key":"k/s","extra":true},
      {"kind":"depth","upload_url":"https://s/depth-2","key":"k/d2"}])");
  // The order of the reply is kept and so are duplicate kinds; choosing between the two depth
  // slots is left to build_evidence_entry.
  const std::vector<EvidenceUploadSlot> usable = {
      {.kind = "depth", .key = "", .upload_url = "https://s/depth"},
      {.kind = "station", .key = "k/s", .upload_url = "https://s/station"},
      {.kind = "depth", .key = "k/d2", .upload_url = "https://s/depth-2"},
  };
  // A reply whose evidence_uploads is absent or not an array gives no slots rather than an error.
  // The double braces build an object, because nlohmann::json treats a list of pairs that start
  // with a string as members.
  const struct {
    const char* name;
    json data;
    std::vector<EvidenceUploadSlot> slots;
  } cases[] = {
      {"no member", json::object(), {}},
      {"member null", json{{"evidence_uploads", nullptr}}, {}},
      {"member an object", json{{"evidence_uploads", json{{"kind", "rgb"}, {"upload_url", "u"}}}}, {}},
      {"member a string", json{{"evidence_uploads", "https://s/rgb"}}, {}},
      {"data not an object", uploads, {}},
      {"data null", nullptr, {}},
      {"empty array", json{{"evidence_uploads", json::array()}}, {}},
      {"mixed elements", json{{"evidence_uploads", uploads}}, usable},
  };
  for (const auto& c : cases) EXPECT_EQ(evidence_uploads_of(c.data), c.slots) << c.name;

  // Slots read from a reply feed the entry; of the two depth slots the first is used.
  const auto entry = build_evidence_entry("r", {.depth = kDepthJpeg},
                                          evidence_uploads_of(json{{"evidence_uploads", uploads}}), "t", 100);
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->items.size(), 1u);
  EXPECT_EQ(entry->items[0].upload_url, "https://s/depth");
  EXPECT_EQ(entry->items[0].key, "");
  // 100 + 600: the slot counts towards the expiry even though its key is empty.
  EXPECT_EQ(entry->expires_at_unix, 700);
}

TEST_F(DimEvidenceQueueFiles, PendingCountLeavesTheFileAlone) {
  // The middle line lacks queued_at, so it is a bad line between two good ones.
  write_file(path, write_evidence_queue_line(evidence_entry("a")) + "\n{\"client_ref\":\"x\",\"items\":[]}\n" +
                       write_evidence_queue_line(evidence_entry("b")) + "\n");
  const std::string before = read_file(path);
  // Counting skips the bad line but must not quarantine it, log it or rewrite the file; those
  // belong to operations that change the queue.
  EXPECT_EQ(evidence_pending_count(path), 2u);
  EXPECT_EQ(read_file(path), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "dimensioning-evidence-queue.bad.jsonl"));
  EXPECT_TRUE(log.lines().empty());

  ASSERT_TRUE(enqueue_evidence(path, evidence_entry("c")));
  // a, b and the new c: the bad line has left the queue by now and was not part of the count
  // before either.
  EXPECT_EQ(evidence_pending_count(path), 3u);

  // A missing folder and an unreadable queue both count as 0, so the caller gets no error to tell
  // them from an empty queue.
  EXPECT_EQ(evidence_pending_count(evidence_queue_path(dimensioning_queue_path(dir / "no-folder"))), 0u);
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(evidence_pending_count(path), 0u);
}

TEST_F(DimEvidenceQueueFiles, DeadLetterKeepsTheImages) {
  auto entry = build_evidence_entry("ref-7", {.rgb = kRgbJpeg, .station = kStationJpeg},
                                    {{.kind = "rgb", .key = "k", .upload_url = kSignedUrl}},
                                    "2026-03-01T08:00:00+00:00", 1'772'352'000);
  ASSERT_TRUE(entry);
  ASSERT_TRUE(dead_letter_evidence(path, *entry, "HTTP 403"));
  const std::string text = read_file(dir / "dimensioning-evidence-deadletter.jsonl");
  ASSERT_TRUE(text.ends_with("\n"));
  // The first line feed being the last character proves that the entry takes up exactly one line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  // ordered_json keeps the keys as they stand in the text; plain json would sort them and the
  // order check below would mean nothing.
  const auto line = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : line.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_ref", "kinds", "queued_at", "reason", "jpeg_b64"}));
  EXPECT_EQ(line["client_ref"], "ref-7");
  EXPECT_EQ(line["kinds"], (nlohmann::ordered_json{"rgb", "station"}));
  EXPECT_EQ(line["reason"], "HTTP 403");
  ASSERT_EQ(line["jpeg_b64"].size(), 2u);
  // Index 0 belongs to "rgb" and index 1 to "station". The station image had no upload slot and is
  // still kept.
  EXPECT_EQ(decoded(line["jpeg_b64"][0].get<std::string>()), kRgbJpeg);
  EXPECT_EQ(decoded(line["jpeg_b64"][1].get<std::string>()), kStationJpeg);
  EXPECT_THAT(text, Not(HasSubstr("secret123")));
}

}  // namespace
