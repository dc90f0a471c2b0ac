/*
 * Exercises a persistent queue of detection events: entries live in memory and are mirrored to
 * outbox.jsonl, one JSON object per line, with their images as separate files in the same folder.
 * An append stores the images first and refuses the event if one fails, while a failed rewrite of
 * the list is tolerated and made good by a later one. Images of shed or delivered entries are
 * deleted only after a rewrite that no longer names them. That deletion is awaited with
 * wait_for_keyframe_cleanup before a test looks at the folder. A restart is played by opening a
 * second outbox on the same folder.
 */
#include "core/records/detect_outbox.hpp"

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/record_codec.hpp"
#include "core/runtime/task_runtime.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "tests/fakes/test_clock.hpp"

namespace fs = std::filesystem;
namespace codec = corvane::codec;
using namespace corvane::records;
using corvane::Status;
using corvane::TestClock;
using corvane::WallTime;
using corvane::runtime::TaskRuntime;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Version 4 form in lower case: the third group starts with 4 and the fourth with 8, 9, a or b.
// Used with regex_match, so the whole string has to fit, with nothing before or after it.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Collects the outbox's warnings for the life of the object.
class Warnings {
 public:
  std::vector<std::string> lines() const { return log_.messages("WARN"); }

 private:
  // Capturing begins when the object is built, so a test that expects a warning from opening the
  // outbox has to create this before it calls open().
  corvane::testing::LogCapture log_ = corvane::testing::LogCapture::of_target("corvane_core::records::detect_outbox");
};

// Splits at line feeds without adding an empty line after a final one: "a\nb\n" gives "a" and "b".
// A blank line in the middle does count. On a last line without a line feed, nl is npos and substr
// simply stops at the end of the text.
std::vector<std::string> file_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::string text = read_file(path);
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  return lines;
}

// `rest` goes in unescaped, so a case can hold duplicate keys, bad bytes or text after the object.
// The doubled braces are fmt's way to write a single one.
std::string line_with(const std::string& id, const std::string& rest) {
  return fmt::format(R"({{"entry_id":"{}",{}}})", id, rest);
}

// Leaves attempts and the extra images at their defaults; tests that need other values set them on
// the returned entry.
DetectOutboxEntry outbox_entry(std::string id, json payload, std::optional<std::string> keyframe = std::nullopt) {
  DetectOutboxEntry e;
  e.entry_id = std::move(id);
  e.payload = std::move(payload);
  e.keyframe_file = std::move(keyframe);
  e.enqueued_at = "2026-01-02T03:04:05+00:00";
  return e;
}

// Lives until the process ends: a blocking-pool thread may still let go of its handle on the
// runtime's context just after the awaiting task has finished.
TaskRuntime& test_runtime() {
  // Held through a pointer that is never deleted, since a plain static object would be destroyed
  // at exit.
  static auto* runtime = new TaskRuntime(1, "outbox-test");
  return *runtime;
}

// An outbox in a temp folder with a test clock, plus a runtime to drive it.
struct OutboxFixture {
  // Members are initialised in the order they are declared, so dir has to stay above folder, and
  // clock and folder above any use in open().
  TempDir dir;
  fs::path folder = detect_folder(dir.path());
  // This instant is 2026-01-02T03:04:05.250 UTC. Tests spell it out in enqueued_at, with the
  // milliseconds, and in the name of a file set aside, without them.
  std::shared_ptr<TestClock> clock =
      std::make_shared<TestClock>(WallTime{std::chrono::seconds{1'767'323'045} + std::chrono::milliseconds{250}});
  TaskRuntime& runtime = test_runtime();

  // Each call builds a new outbox that loads the folder as it is on disk. A second call therefore
  // acts as a restart, even while the first outbox is still alive with a different list in memory.
  std::unique_ptr<DetectOutbox> open() { return std::make_unique<DetectOutbox>(folder, clock); }

  // Blocks the test thread until the append has finished, so its status and its effect on the list
  // can be checked right away. Deleting old images may still be under way at that point.
  Status append(DetectOutbox& outbox, json payload, std::optional<std::string> keyframe = std::nullopt,
                std::vector<KeyframeImage> extras = {}) {
    return runtime.block_on(append_event_outbox(outbox, std::move(payload), std::move(keyframe), std::move(extras)));
  }
  std::vector<DetectOutboxEntry> pending(DetectOutbox& outbox) {
    return runtime.block_on(detection_outbox_pending(outbox));
  }
  // Writes a prepared outbox file before the outbox is opened.
  void seed(const std::vector<DetectOutboxEntry>& entries) {
    // The folder has to be made here because no outbox has been opened yet to create it. The text
    // is written directly, so neither the cap nor the existence of named images is checked.
    fs::create_directories(folder);
    write_file(folder / "outbox.jsonl", detect_outbox_text(entries));
  }
};

}  // namespace

// ---- Lines ----

TEST(DetectOutboxLine, WritesBackWhatItReads) {
  struct Case {
    const char* name;
    std::string line;
    std::string written;
  };
  // Reading is lenient about layout and writing has one fixed form: the same six fields in the
  // same order, with keyframe_file and extra_keyframes present even when null or empty. The array
  // form is positional, and each extra image in it is a pair of role and file. 4294967295 is the
  // largest attempts value an unsigned 32-bit field can hold.
  const std::vector<Case> cases = {
      {"null keyframe stays null",
       line_with("e-1", R"("payload":{},"keyframe_file":null,"extra_keyframes":[],"enqueued_at":"t","attempts":0)"),
       line_with("e-1", R"("payload":{},"keyframe_file":null,"extra_keyframes":[],"enqueued_at":"t","attempts":0)")},
      {"missing keyframe and extras", line_with("e-1", R"("payload":null,"enqueued_at":"t","attempts":3)"),
       line_with("e-1", R"("payload":null,"keyframe_file":null,"extra_keyframes":[],"enqueued_at":"t","attempts":3)")},
      {"payload keys sorted at every depth, unknown keys dropped",
       line_with("e-1",
                 R"("zz":1,"payload":{"b":{"y":1,"x":[{"d":1,"c":2}]},"a":2},"keyframe_file":"kf-a.jpg",)"
                 R"("extra_keyframes":[{"file":"kf-b.jpg","role":"r"}],"enqueued_at":"t","attempts":4294967295)"),
       line_with("e-1",
                 R"("payload":{"a":2,"b":{"x":[{"c":2,"d":1}],"y":1}},"keyframe_file":"kf-a.jpg",)"
                 R"("extra_keyframes":[{"role":"r","file":"kf-b.jpg"}],"enqueued_at":"t","attempts":4294967295)")},
      {"array form", R"(["e-1",[2,1],null,[["r","kf-b.jpg"]],"t",1])",
       line_with("e-1", R"("payload":[2,1],"keyframe_file":null,"extra_keyframes":[{"role":"r","file":"kf-b.jpg"}],)"
                        R"("enqueued_at":"t","attempts":1)")},
  };
  for (const auto& c : cases) {
    auto read = codec::read_json<DetectOutboxEntry>(c.line);
    ASSERT_TRUE(read) << c.name << ": " << read.error().text;
    EXPECT_EQ(codec::write_json(*read), c.written) << c.name;
  }
}

TEST(DetectOutboxLine, RefusesWhatTheRecordDoesNotAllow) {
  struct Case {
    std::string line;
    std::string error_start;
  };
  // The attempts cases sit just outside the range 0 to 4294967295, or are not whole numbers. A
  // missing payload is an error although a null one is accepted. In the array cases the reported
  // number need not be the element count: three elements and four both give 4, which fits
  // extra_keyframes (index 3) being optional and enqueued_at (index 4) being required.
  const std::vector<Case> cases = {
      {line_with("e", R"("payload":1,"enqueued_at":"t","attempts":-1)"), "invalid value: integer `-1`, expected u32"},
      {line_with("e", R"("payload":1,"enqueued_at":"t","attempts":4294967296)"), "invalid value: integer `4294967296`"},
      {line_with("e", R"("payload":1,"enqueued_at":"t","attempts":1.5)"), "invalid type: floating point `1.5`"},
      {line_with("e", R"("enqueued_at":"t","attempts":1)"), "missing field `payload`"},
      {line_with("e", R"("payload":1,"payload":2,"enqueued_at":"t","attempts":1)"), "duplicate field `payload`"},
      {R"(["e",{},null])", "invalid length 4, expected struct OutboxEntry with 6 elements"},
      {R"(["e",{},null,[]])", "invalid length 4, expected struct OutboxEntry with 6 elements"},
      {R"(["e",{}])", "invalid length 2, expected struct OutboxEntry with 6 elements"},
      {line_with("e", R"("payload":1,"enqueued_at":"t","attempts":1} {)"), "trailing characters"},
  };
  for (const auto& c : cases) {
    auto read = codec::read_json<DetectOutboxEntry>(c.line);
    ASSERT_FALSE(read) << c.line;
    // Compares just the start of the message, so whatever text follows it may change without
    // breaking the case.
    EXPECT_THAT(read.error().text, StartsWith(c.error_start)) << c.line;
  }
}

TEST(DetectOutboxLine, FileTextSkipsOnlyTheBadLines) {
  const std::string good_a = line_with("a", R"("payload":1,"enqueued_at":"t","attempts":0)");
  const std::string good_b = line_with("b", R"("payload":2,"enqueued_at":"t","attempts":0)");
  const std::string good_c = line_with("c", R"("payload":3,"enqueued_at":"t","attempts":0)");
  // Mixes both line endings with four lines that give no entry: a negative attempts value, an
  // empty line, a byte that is not valid UTF-8 and broken JSON. Good lines before, between and
  // after them must survive, so one damaged line never costs the rest of the queue.
  const std::string text = good_a + "\r\n" +                                                            //
                           line_with("x", R"("payload":1,"enqueued_at":"t","attempts":-1)") + "\r\n" +  //
                           "\r\n" +                                                                     //
                           line_with("y", "\"payload\":\"\xff\",\"enqueued_at\":\"t\",\"attempts\":0") + "\n" +
                           "{broken\n" + good_b + "\n" + good_c;  // the last line has no line feed
  std::vector<std::string> ids;
  for (const auto& e : parse_detect_outbox(text)) ids.push_back(e.entry_id);
  EXPECT_THAT(ids, ElementsAre("a", "b", "c"));
}

// ---- Names ----

TEST(DetectOutboxNames, KeepOnlySafeBytes) {
  // Works byte by byte: anything but ASCII letters, digits, "-" and "_" becomes "_". The dots and
  // the slash of "../x" give three underscores, and the two bytes of the accented letter below
  // give two, followed by the underscore that was already there.
  EXPECT_EQ(keyframe_name_part("../x"), "___x");
  EXPECT_EQ(keyframe_name_part("a/b c\xc3\xa9_-Z9"), "a_b_c___-Z9");
  EXPECT_EQ(main_keyframe_name("e1", "u"), "kf-e1-u.jpg");
  // The event id and the role are both cleaned before they are joined, so a slash in either cannot
  // start a new path component.
  EXPECT_EQ(extra_keyframe_name("e/1", "u", "a/b"), "kf-e_1-u-a_b.jpg");
  // Two dots inside a longer name are harmless, because they lead upwards only when they are a
  // whole path component. The refused names below show that both conditions count: the "kf-"
  // prefix, and the absence of any slash after it.
  for (const char* name : {"kf-e1.jpg", "kf-..jpg", "kf-a..b.jpg"}) EXPECT_TRUE(is_plain_keyframe_name(name)) << name;
  for (const char* name : {"", "..", "kf-/../x.jpg", "x.jpg", "outbox.jsonl", "/kf-a.jpg", "clips/kf-a.jpg"}) {
    EXPECT_FALSE(is_plain_keyframe_name(name)) << name;
  }
  // The explicit length keeps the zero byte and the "b" behind it in the string. A C file call
  // would stop at the zero and open a different name from the one that was checked.
  EXPECT_FALSE(is_plain_keyframe_name(std::string("kf-a\0b", 6)));
}

TEST(DetectOutboxNames, EventIdFallsBackToUnknown) {
  // Any text is taken as it is, even an empty one. The fallback covers an id that is not text, an
  // object without the key, and payloads that are not objects at all.
  EXPECT_EQ(outbox_event_id(json{{"event_id", "e1"}}), "e1");
  EXPECT_EQ(outbox_event_id(json{{"event_id", ""}}), "");
  for (const json& payload : {json{{"event_id", 7}}, json::object(), json::array({"e1"}), json("e1"), json()}) {
    EXPECT_EQ(outbox_event_id(payload), "unknown") << payload.dump();
  }
}

TEST(DetectOutboxNames, ReadsOnlyPlainKeyframeNames) {
  TempDir dir;
  write_file(dir / "kf-a.jpg", "jpeg");
  write_file(dir / "secret", "s");
  EXPECT_EQ(read_outbox_keyframe_for_tests(dir.path(), "kf-a.jpg").value(), "jpeg");
  // This path leads back into the same folder to a file that does exist, so the refusal comes from
  // the name and not from a failed read. The same holds for "secret" below; "kf-missing.jpg" is
  // the case where the name is fine and the read fails.
  EXPECT_FALSE(read_outbox_keyframe_for_tests(dir.path(), "../" + dir.path().filename().string() + "/secret"));
  EXPECT_FALSE(read_outbox_keyframe_for_tests(dir.path(), "secret"));
  EXPECT_FALSE(read_outbox_keyframe_for_tests(dir.path(), "kf-missing.jpg"));
}

// ---- Start ----

TEST(DetectOutboxStart, CreatesPrivateFoldersAndStartsEmpty) {
  OutboxFixture f;
  auto outbox = f.open();
  struct stat st{};
  ASSERT_EQ(::stat(f.folder.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: full access for the owner, none
  // for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_directory(f.folder / "clips"));
  EXPECT_TRUE(f.pending(*outbox).empty());
  // Opening alone writes no list file; the first one appears with a change.
  EXPECT_FALSE(fs::exists(f.folder / "outbox.jsonl"));
}

TEST(DetectOutboxStart, SetsAsideAnUnreadableFile) {
  OutboxFixture f;
  Warnings warnings;
  fs::create_directories(f.folder / "outbox.jsonl");  // cannot be read as a file, as root too
  write_file(f.folder / "outbox.jsonl" / "inside", "kept");
  auto outbox = f.open();
  EXPECT_TRUE(f.pending(*outbox).empty());
  // The suffix is the test clock's time in UTC, in whole seconds. The entry is moved under its new
  // name as a whole, so the file inside comes along unchanged.
  const fs::path aside = f.folder / "outbox.jsonl.unreadable-20260102T030405Z";
  EXPECT_EQ(read_file(aside / "inside"), "kept");
  ASSERT_EQ(warnings.lines().size(), 1u);
  EXPECT_THAT(warnings.lines()[0], HasSubstr(aside.string()));

  // With the old path free again, the next append can create a normal list file there. It holds
  // the new entry alone, and what was set aside is not touched.
  ASSERT_TRUE(f.append(*outbox, json{{"event_id", "e1"}}));
  EXPECT_EQ(file_lines(f.folder / "outbox.jsonl").size(), 1u);
  EXPECT_EQ(read_file(aside / "inside"), "kept");
}

// ---- Append ----

TEST(DetectOutboxAppend, WritesKeyframesNamedAfterTheEntry) {
  OutboxFixture f;
  auto outbox = f.open();
  ASSERT_TRUE(f.append(*outbox, json{{"event_id", "e1"}, {"severity", "P2"}}, std::string("main-jpeg"),
                       {KeyframeImage{"recovered", "extra-jpeg"}}));
  const auto list = f.pending(*outbox);
  ASSERT_EQ(list.size(), 1u);
  const auto& e = list[0];
  ASSERT_THAT(e.entry_id, StartsWith("e1-"));
  // Cuts off "e1-". The same uuid has to turn up in both image names below, which ties the files
  // to this one entry and not just to its event id.
  const std::string uuid = e.entry_id.substr(3);
  EXPECT_TRUE(std::regex_match(uuid, kUuid)) << uuid;
  EXPECT_EQ(e.keyframe_file, "kf-e1-" + uuid + ".jpg");
  EXPECT_THAT(e.extra_keyframes, ElementsAre(ExtraKeyframe{"recovered", "kf-e1-" + uuid + "-recovered.jpg"}));
  EXPECT_EQ(read_file(f.folder / *e.keyframe_file), "main-jpeg");
  EXPECT_EQ(read_file(f.folder / e.extra_keyframes[0].file), "extra-jpeg");
  EXPECT_EQ(e.enqueued_at, "2026-01-02T03:04:05.250+00:00");
  EXPECT_EQ(e.attempts, 0u);
  EXPECT_EQ(e.payload, (json{{"event_id", "e1"}, {"severity", "P2"}}));
  // The line on disk is exactly the in-memory entry in its written form, so a restart would load
  // an equal one.
  EXPECT_THAT(file_lines(f.folder / "outbox.jsonl"), ElementsAre(codec::write_json(e)));
}

TEST(DetectOutboxAppend, WithoutTextEventIdUsesUnknown) {
  OutboxFixture f;
  auto outbox = f.open();
  // A number is not turned into the text "42". The entry takes the fallback id, and its image name
  // follows; the second append reaches the same fallback with a payload that is not an object.
  ASSERT_TRUE(f.append(*outbox, json{{"event_id", 42}}, std::string("k")));
  ASSERT_TRUE(f.append(*outbox, json::array()));
  const auto list = f.pending(*outbox);
  ASSERT_EQ(list.size(), 2u);
  for (const auto& e : list) {
    ASSERT_THAT(e.entry_id, StartsWith("unknown-"));
    // "unknown-" is eight characters long, so the rest is the uuid.
    EXPECT_TRUE(std::regex_match(e.entry_id.substr(8), kUuid));
  }
  EXPECT_EQ(list[0].keyframe_file, "kf-unknown-" + list[0].entry_id.substr(8) + ".jpg");
  EXPECT_EQ(list[1].keyframe_file, std::nullopt);
  EXPECT_TRUE(list[1].extra_keyframes.empty());
  EXPECT_THAT(file_lines(f.folder / "outbox.jsonl")[1], HasSubstr(R"("keyframe_file":null,"extra_keyframes":[])"));
}

TEST(DetectOutboxAppend, HostileIdsStayInsideAndEqualIdsKeepTheirOwnImages) {
  OutboxFixture f;
  auto outbox = f.open();
  const json payload{{"event_id", "../x"}};
  // Both appends use the same event id and the same role, so only the uuid keeps their file names
  // apart. Without it the second pair of images would overwrite the first.
  ASSERT_TRUE(f.append(*outbox, payload, std::string("first"), {KeyframeImage{"a/b", "first-extra"}}));
  ASSERT_TRUE(f.append(*outbox, payload, std::string("second"), {KeyframeImage{"a/b", "second-extra"}}));
  const auto list = f.pending(*outbox);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_THAT(list[0].entry_id, StartsWith("../x-"));  // the entry id keeps the raw event id
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(f.folder)) names.push_back(item.path().filename().string());
  EXPECT_EQ(names.size(), 6u);  // four images, outbox.jsonl, clips
  // The id "../x", used raw as a path, would have put something next to the outbox folder. The
  // folder being the sole item here shows that nothing got out.
  for (const auto& item : fs::directory_iterator(f.dir.path())) {
    EXPECT_EQ(item.path().filename(), "vision-detect");
  }
  EXPECT_THAT(*list[0].keyframe_file, StartsWith("kf-___x-"));
  EXPECT_THAT(list[0].extra_keyframes[0].file, testing::EndsWith("-a_b.jpg"));
  EXPECT_EQ(read_file(f.folder / *list[0].keyframe_file), "first");
  EXPECT_EQ(read_file(f.folder / *list[1].keyframe_file), "second");
  EXPECT_EQ(read_file(f.folder / list[0].extra_keyframes[0].file), "first-extra");
  EXPECT_EQ(read_file(f.folder / list[1].extra_keyframes[0].file), "second-extra");
}

TEST(DetectOutboxAppend, ImageWriteFailuresQueueNothing) {
  OutboxFixture f;
  auto outbox = f.open();
  // The main image is written, the extra one fails.
  outbox->set_file_writer_for_tests([](const fs::path& path, std::string_view bytes) -> Status {
    // The role comes last in an extra image's name, so role "bad" matches that file alone; the
    // main image's name ends with the uuid and is written for real.
    if (path.filename().string().ends_with("-bad.jpg")) return corvane::fail("disk full");
    return corvane::write_file_atomic(path, bytes);
  });
  auto failed = f.append(*outbox, json{{"event_id", "e1"}}, std::string("k"), {KeyframeImage{"bad", "x"}});
  ASSERT_FALSE(failed);
  // The outbox puts its own words before the writer's error, and they differ by image: this prefix
  // is for an extra image, the shorter one further down for the main image.
  EXPECT_EQ(failed.error().text, "附加关键帧落盘失败: disk full");
  EXPECT_TRUE(f.pending(*outbox).empty());
  EXPECT_FALSE(fs::exists(f.folder / "outbox.jsonl"));
  int images = 0;
  for (const auto& item : fs::directory_iterator(f.folder))
    images += item.path().filename().string().starts_with("kf-e1-");
  EXPECT_EQ(images, 0);  // the main image written before the failure goes again: no entry names it

  // A folder that is no folder: images fail for real (as root too); an event without images is kept.
  outbox->set_file_writer_for_tests({});
  // Clearing the test writer brings the real one back. Replacing the folder with a plain file then
  // makes every write below it fail, whatever rights the process has.
  fs::remove_all(f.folder);
  write_file(f.folder, "not a folder");
  failed = f.append(*outbox, json{{"event_id", "e2"}}, std::string("k"));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text, StartsWith("关键帧落盘失败: "));
  // Reports success although the list cannot be written either. Without an image there is nothing
  // the entry would name in vain, so it is kept in memory until a rewrite works.
  EXPECT_TRUE(f.append(*outbox, json{{"event_id", "e3"}}));
  const auto list = f.pending(*outbox);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_THAT(list[0].entry_id, StartsWith("e3-"));
  EXPECT_EQ(read_file(f.folder), "not a folder");
}

// ---- Cap ----

namespace {

// `count` entries of one severity, the first two with images on disk.
std::vector<DetectOutboxEntry> seeded(OutboxFixture& f, std::size_t count, const char* severity) {
  std::vector<DetectOutboxEntry> list;
  fs::create_directories(f.folder);
  for (std::size_t i = 0; i < count; ++i) {
    auto e = outbox_entry(fmt::format("old{}", i), json{{"severity", severity}, {"n", i}});
    // old0 is the entry most cap tests expect to lose, so its images show whether cleanup ran.
    // Those of old1 show whether cleanup took too much.
    if (i < 2) {
      e.keyframe_file = fmt::format("kf-old{}.jpg", i);
      e.extra_keyframes.push_back(ExtraKeyframe{"r", fmt::format("kf-old{}-r.jpg", i)});
      write_file(f.folder / *e.keyframe_file, "k");
      write_file(f.folder / e.extra_keyframes[0].file, "k");
    }
    list.push_back(std::move(e));
  }
  f.seed(list);
  return list;
}

}  // namespace

TEST(DetectOutboxCap, ShedsTheOldestNonP1Entry) {
  OutboxFixture f;
  Warnings warnings;
  // Fills the queue exactly to the cap, so a single append goes one over and has to shed one
  // entry.
  seeded(f, kDetectOutboxCap, "P2");
  auto outbox = f.open();
  ASSERT_TRUE(f.append(*outbox, json{{"event_id", "new"}, {"severity", "P2"}}));
  // Images are deleted apart from the append itself; without this wait the checks on old0's files
  // could run too early.
  outbox->wait_for_keyframe_cleanup();
  const auto list = f.pending(*outbox);
  ASSERT_EQ(list.size(), kDetectOutboxCap);
  EXPECT_EQ(list.front().entry_id, "old1");
  EXPECT_THAT(list.back().entry_id, StartsWith("new-"));
  EXPECT_FALSE(fs::exists(f.folder / "kf-old0.jpg"));
  EXPECT_FALSE(fs::exists(f.folder / "kf-old0-r.jpg"));
  EXPECT_TRUE(fs::exists(f.folder / "kf-old1.jpg"));
  EXPECT_EQ(file_lines(f.folder / "outbox.jsonl").size(), kDetectOutboxCap);
  EXPECT_THAT(warnings.lines(), ElementsAre("vision detect: outbox 超上限，丢弃最旧非 P1 事件 old0（断网积压保级）"));
}

TEST(DetectOutboxCap, ProtectsP1Entries) {
  {
    // All P1 and a new P2: the new entry is the first non-P1 one and leaves with its images.
    OutboxFixture f;
    seeded(f, kDetectOutboxCap, "P1");
    auto outbox = f.open();
    // The new entry is added before the choice of what to shed, and being the only non-P1 one it
    // goes at once. The append still succeeds, so success does not mean that the event is in the
    // queue.
    ASSERT_TRUE(f.append(*outbox, json{{"event_id", "new"}, {"severity", "P2"}}, std::string("k")));
    outbox->wait_for_keyframe_cleanup();
    const auto list = f.pending(*outbox);
    ASSERT_EQ(list.size(), kDetectOutboxCap);
    EXPECT_EQ(list.front().entry_id, "old0");
    EXPECT_EQ(list.back().entry_id, fmt::format("old{}", kDetectOutboxCap - 1));
    for (const auto& item : fs::directory_iterator(f.folder)) {
      EXPECT_FALSE(item.path().filename().string().starts_with("kf-new")) << item.path();
    }
  }
  {
    // All P1: the oldest leaves.
    OutboxFixture f;
    seeded(f, kDetectOutboxCap, "P1");
    auto outbox = f.open();
    // With no entry of lower severity left, age alone decides and even a P1 entry is shed, so the
    // cap holds in every case.
    ASSERT_TRUE(f.append(*outbox, json{{"event_id", "new"}, {"severity", "P1"}}));
    outbox->wait_for_keyframe_cleanup();
    const auto list = f.pending(*outbox);
    ASSERT_EQ(list.size(), kDetectOutboxCap);
    EXPECT_EQ(list.front().entry_id, "old1");
    EXPECT_THAT(list.back().entry_id, StartsWith("new-"));
    EXPECT_FALSE(fs::exists(f.folder / "kf-old0.jpg"));
  }
}

TEST(DetectOutboxCap, AShedEntryKeepsItsImagesUntilTheFileNoLongerNamesIt) {
  OutboxFixture f;
  seeded(f, kDetectOutboxCap, "P2");
  auto outbox = f.open();
  // The event below has no images, so the only write this can break is the rewrite of the list.
  // Memory then lacks old0 while the file still names it.
  outbox->set_file_writer_for_tests(
      [](const fs::path&, std::string_view) -> Status { return corvane::fail("injected"); });
  ASSERT_TRUE(f.append(*outbox, json{{"event_id", "new"}, {"severity", "P2"}}));
  // Gives a wrong deletion the time to happen; otherwise the images might still be there just
  // because cleanup had not run yet.
  outbox->wait_for_keyframe_cleanup();
  // The file still holds old0: a restart finds it whole, images included.
  EXPECT_TRUE(fs::exists(f.folder / "kf-old0.jpg"));
  EXPECT_TRUE(fs::exists(f.folder / "kf-old0-r.jpg"));
  auto restarted = f.open();
  EXPECT_EQ(f.pending(*restarted).front().entry_id, "old0");
}

TEST(DetectOutboxCap, OnlyTheTextP1IsProtected) {
  OutboxFixture f;
  std::vector<DetectOutboxEntry> list;
  for (std::size_t i = 0; i < kDetectOutboxCap; ++i)
    list.push_back(outbox_entry(fmt::format("p{}", i), json{{"severity", "P1"}}));
  // Neither value is the exact text "P1": one differs in case, the other is an array holding it.
  // Both must count as unprotected.
  list[10].payload = json{{"severity", "p1"}};
  list[20].payload = json{{"severity", json::array({"P1"})}};
  f.seed(list);
  auto outbox = f.open();
  // Each append goes one over the cap. The first sheds p10 and the second p20, the oldest
  // unprotected entry each time, so p0 stays in front although it is older than both.
  ASSERT_TRUE(f.append(*outbox, json{{"severity", "P1"}}));
  ASSERT_TRUE(f.append(*outbox, json{{"severity", "P1"}}));
  std::vector<std::string> ids;
  for (const auto& e : f.pending(*outbox)) ids.push_back(e.entry_id);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "p10"), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "p20"), 0);
  EXPECT_EQ(ids.front(), "p0");
}

// ---- Outcomes ----

TEST(DetectOutboxOutcome, DeliveredEntriesLeaveWithTheirImages) {
  OutboxFixture f;
  auto outbox = f.open();
  ASSERT_TRUE(f.append(*outbox, json{{"event_id", "a"}}, std::string("ka"), {KeyframeImage{"r", "ra"}}));
  ASSERT_TRUE(f.append(*outbox, json{{"event_id", "b"}}, std::string("kb")));
  ASSERT_TRUE(f.append(*outbox, json{{"event_id", "c"}}));
  auto list = f.pending(*outbox);
  // An entry naming a file outside the folder must not delete it.
  write_file(f.dir / "outside.jpg", "keep");
  {
    // The inner braces release the write lock before the removal below runs, which has to change
    // the same list and could not while the lock is held here.
    auto w = outbox->entries().write_blocking();
    (*w)[1].extra_keyframes.push_back(ExtraKeyframe{"x", "../outside.jpg"});
  }
  // An id that matches no entry is ignored and does not stop the others from being removed.
  f.runtime.block_on(remove_delivered_outbox_entries(*outbox, {list[0].entry_id, list[1].entry_id, "nope"}));
  outbox->wait_for_keyframe_cleanup();
  const auto left = f.pending(*outbox);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].entry_id, list[2].entry_id);
  EXPECT_FALSE(fs::exists(f.folder / *list[0].keyframe_file));
  EXPECT_FALSE(fs::exists(f.folder / list[0].extra_keyframes[0].file));
  EXPECT_FALSE(fs::exists(f.folder / *list[1].keyframe_file));
  // The second entry was removed and its own image deleted, but the name with "../" was not
  // followed.
  EXPECT_EQ(read_file(f.dir / "outside.jpg"), "keep");
  EXPECT_THAT(file_lines(f.folder / "outbox.jsonl"), ElementsAre(codec::write_json(left[0])));
}

// Delivered images go only once a rewrite without their entries succeeded: while the file still
// names an entry (the removal's rewrite failed, the hub may end before the next one), a start finds
// it with its images and delivers it again in full.
TEST(DetectOutboxOutcome, DeliveredImagesStayUntilTheFileNoLongerNamesThem) {
  OutboxFixture f;
  auto outbox = f.open();
  ASSERT_TRUE(f.append(*outbox, json{{"event_id", "a"}}, std::string("ka"), {KeyframeImage{"r", "ra"}}));
  ASSERT_TRUE(f.append(*outbox, json{{"event_id", "b"}}, std::string("kb")));
  const auto list = f.pending(*outbox);
  const std::vector<fs::path> images_a = {f.folder / *list[0].keyframe_file,
                                          f.folder / list[0].extra_keyframes[0].file};
  // The writer captures this by reference, so setting it later changes what the installed writer
  // does.
  bool writable = false;
  outbox->set_file_writer_for_tests([&](const fs::path& path, std::string_view bytes) -> Status {
    if (!writable) return corvane::fail("injected");
    return corvane::write_file_atomic(path, bytes);
  });

  // Memory drops the entry at once although the rewrite fails. The file goes on naming it, which
  // is why its images have to wait.
  f.runtime.block_on(remove_delivered_outbox_entries(*outbox, {list[0].entry_id}));
  outbox->wait_for_keyframe_cleanup();
  ASSERT_EQ(f.pending(*outbox).size(), 1u);
  for (const auto& image : images_a) EXPECT_TRUE(fs::exists(image)) << image;
  {
    auto restarted = f.open();
    // The restarted outbox sees both entries, since it reads the file and not the first outbox's
    // memory. An image deleted too early would leave the reloaded entry incomplete.
    EXPECT_EQ(f.pending(*restarted), list);
    for (const auto& image : images_a) EXPECT_EQ(read_file(image), image == images_a[0] ? "ka" : "ra");
  }

  // The next rewrite that lands lets them go, and only them.
  writable = true;
  // An empty set of ids marks nothing but still rewrites the file, which makes it a handy trigger.
  // The deletion held back earlier happens after this unrelated change, so the outbox must
  // remember those images between calls.
  f.runtime.block_on(mark_delayed_outbox_entries(*outbox, {}));
  outbox->wait_for_keyframe_cleanup();
  for (const auto& image : images_a) EXPECT_FALSE(fs::exists(image)) << image;
  EXPECT_EQ(read_file(f.folder / *list[1].keyframe_file), "kb");
  auto restarted = f.open();
  const auto left = f.pending(*restarted);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].entry_id, list[1].entry_id);
}

TEST(DetectOutboxOutcome, DelayedEntriesCountAndObjectPayloadsAreMarked) {
  OutboxFixture f;
  std::vector<DetectOutboxEntry> seed = {outbox_entry("obj", json{{"delayed", "no"}, {"k", 1}}),
                                         outbox_entry("arr", json::array({1})), outbox_entry("str", json("s")),
                                         outbox_entry("other", json::object())};
  // Starts at the largest 32-bit value: one more failed delivery must leave it there, as wrapping
  // round would show an often-tried entry with 0 attempts.
  seed[1].attempts = 4294967295u;
  f.seed(seed);
  auto outbox = f.open();
  // Three of the four entries are named, one for each kind of payload. The fourth, "other", must
  // come out with its count and payload unchanged.
  f.runtime.block_on(mark_delayed_outbox_entries(*outbox, {"obj", "arr", "str"}));
  const auto list = f.pending(*outbox);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].attempts, 1u);
  // The old value "no" is replaced by the boolean true and the other key stays. An array or a text
  // has no place for the key, so for those two only the count can change.
  EXPECT_EQ(list[0].payload, (json{{"delayed", true}, {"k", 1}}));
  EXPECT_EQ(list[1].attempts, 4294967295u);
  EXPECT_EQ(list[1].payload, json::array({1}));
  EXPECT_EQ(list[2].attempts, 1u);
  EXPECT_EQ(list[2].payload, json("s"));
  EXPECT_EQ(list[3].attempts, 0u);
  EXPECT_EQ(list[3].payload, json::object());

  // A restart loads what was written.
  auto again = f.open();
  EXPECT_EQ(f.pending(*again), list);
}

TEST(DetectOutboxOutcome, FailedRewriteIsSilentAndKeepsMemoryAndTheOldFile) {
  OutboxFixture f;
  Warnings warnings;
  f.seed({outbox_entry("a", json::object()), outbox_entry("b", json::object())});
  const std::string before = read_file(f.folder / "outbox.jsonl");
  auto outbox = f.open();
  outbox->set_file_writer_for_tests(
      [](const fs::path&, std::string_view) -> Status { return corvane::fail("injected"); });
  // Three different changes follow, each with a rewrite that fails: a count, a removal and an
  // append. All of them take effect in memory, and the append still reports success.
  f.runtime.block_on(mark_delayed_outbox_entries(*outbox, {"a"}));
  f.runtime.block_on(remove_delivered_outbox_entries(*outbox, {"b"}));
  ASSERT_TRUE(f.append(*outbox, json{{"event_id", "c"}}));
  const auto list = f.pending(*outbox);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].attempts, 1u);
  EXPECT_THAT(list[1].entry_id, StartsWith("c-"));
  // The file is byte for byte the old one, so a restart now would bring back "b", forget "c" and
  // lose the new count of "a".
  EXPECT_EQ(read_file(f.folder / "outbox.jsonl"), before);
  EXPECT_TRUE(warnings.lines().empty());

  // The next change that can write catches the file up.
  outbox->set_file_writer_for_tests({});
  // One successful rewrite is enough for all three missed changes, because it writes the whole
  // current list and not just the latest change.
  f.runtime.block_on(mark_delayed_outbox_entries(*outbox, {}));
  auto again = f.open();
  EXPECT_EQ(f.pending(*again), list);
}
