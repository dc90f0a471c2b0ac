// The segment index on disk (exact file text, what reads and what is set aside) and the split and
// merge rules: the order of the refusals, what the new segments copy, and the sequence numbers.
#include "core/standalone/files/local_index.hpp"

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::standalone;
using namespace std::chrono_literals;
using corvane::testing::LogCapture;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

// Both the inputs and the expected times go through this parser, so assertions compare instants
// and not their text: "16:15:02.5+08:00" and "08:15:02.5Z" on the same day are equal.
WallTime at(std::string_view text) { return parse_rfc3339(text).value(); }

// The third group must start with 4 (the version) and the fourth with 8, 9, a or b (the variant).
// Upper-case hex does not match, and regex_match has to cover the whole id.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// GoogleTest builds a new fixture for each test, so every test starts with its own temporary
// directory and with the clock at the same instant.
class LocalIndexFile : public ::testing::Test {
 protected:
  // The fixture names this folder but does not create it. The missing-file test relies on that
  // when it checks that loading leaves no folder behind.
  std::filesystem::path folder() const { return dir_.path() / "standalone"; }
  std::filesystem::path file() const { return folder() / "standalone-index.json"; }
  // The suffix is the clock's time in whole Unix seconds. The clock stands at 1740816902.250, so
  // the expected name ends in ".bad-1740816902", with the fraction dropped.
  std::filesystem::path bad_file() const { return folder() / ("standalone-index.json.bad-" + std::to_string(kUnix)); }
  // Writes raw text past save_local_index, so a test can hand the loader text that saving would
  // not produce.
  void put(const std::string& text) {
    std::filesystem::create_directories(folder());
    write_file(file(), text);
  }
  // A log that does not exist gives an empty vector, so a test can tell "nothing audited" from an
  // audited failure by size alone. Each line has to be a complete JSON value by itself, since
  // json::parse throws on a broken one.
  std::vector<json> audit_lines() const {
    std::vector<json> lines;
    const auto path = folder() / "standalone-audit.jsonl";
    if (!std::filesystem::exists(path)) return lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  static constexpr long kUnix = 1'740'816'902;  // 2025-03-01T08:15:02Z
  TempDir dir_;
  // The extra 250 ms makes rounding visible: the audit time has to show .250 while the name of the
  // set-aside file has to leave it out.
  TestClock clock_{WallTime{std::chrono::seconds{kUnix}} + 250ms};
};

// A segment object with every member set.
json full_segment() {
  // The base for the reading tests, which change one part of it at a time. merged_into_local_id is
  // present but null, and hub_seq 1 agrees with the default next_seq of index_text.
  return json{{"hub_local_id", "seg-a"},
              {"hub_seq", 1},
              {"state", "bound"},
              {"started_at", "2025-03-01T08:15:02Z"},
              {"started_at_local", "2025-03-01 16:15:02"},
              {"clock_offset_ms", -120},
              {"ended_at", "2025-03-01T08:16:02.250Z"},
              {"tracking_id", "TRK1"},
              {"scan_code", "SC1"},
              {"scan_timing_mode", "seal_scan"},
              {"file_names", {"seg-20250301T161502.mp4"}},
              {"sha256", "ab12"},
              {"recovered", true},
              {"parent_local_id", "p-1"},
              {"merged_into_local_id", nullptr},
              {"cloud_window_id", "w-1"},
              {"local_file_expired", false}};
}

// dump() gives compact text with sorted keys, so "next_seq" comes before "segments". The loader
// therefore has to accept another layout and member order than the pretty text that saving writes.
std::string index_text(const json& segment, std::uint64_t next_seq = 1) {
  return json{{"segments", json::array({segment})}, {"next_seq", next_seq}}.dump();
}

// A missing file is a normal start and not a failure: the result equals a default index, and there
// is no warning. This differs from an unreadable file, which is warned about and audited.
TEST_F(LocalIndexFile, AMissingFileIsAnEmptyIndexAndTheFirstSegmentGetsOne) {
  LogCapture log{"warn"};
  LocalIndex index = load_local_index(folder(), clock_);
  EXPECT_EQ(index, LocalIndex{});
  EXPECT_TRUE(log.messages("WARN").empty());
  EXPECT_FALSE(std::filesystem::exists(folder()));  // no audit line, no folder

  // This segment is put in by hand without a hub_seq, so the counter stays at 0 until the split
  // below draws from it.
  index.segments.push_back(LocalSegment{.hub_local_id = "a",
                                        .state = LocalSegmentState::kPendingBind,
                                        .started_at = at("2025-03-01T08:00:00Z"),
                                        .ended_at = at("2025-03-01T08:01:00Z")});
  // next_seq holds the last number given out, so it is raised before use: from 0 the two children
  // get 1 and 2, and the counter stops at 2.
  const auto split = split_local_segment(index, "a", at("2025-03-01T08:00:30Z"));
  ASSERT_TRUE(split) << split.error().text;
  EXPECT_EQ(split->first.hub_seq, 1u);
  EXPECT_EQ(split->second.hub_seq, 2u);
  // Loading left no folder, so this save has to create it before it can write. Reading the file
  // back shows that the counter survives, which keeps later numbers from repeating 1 and 2.
  ASSERT_TRUE(save_local_index(folder(), index));
  EXPECT_EQ(load_local_index(folder(), clock_).next_seq, 2u);
}

// Compares the file byte for byte, so a changed member order, indent or line ending fails here
// even when the result is still equal JSON.
TEST_F(LocalIndexFile, SavesAllSeventeenMembersAsPrettyJson) {
  LocalIndex index;
  index.next_seq = 2;
  // merged_into_local_id is the one optional member left unset here, and it has to appear as null
  // among the filled ones.
  index.segments.push_back(LocalSegment{.hub_local_id = "seg-a",
                                        .hub_seq = 1,
                                        .state = LocalSegmentState::kBound,
                                        .started_at = at("2025-03-01T08:15:02Z"),
                                        .started_at_local = "2025-03-01 16:15:02",
                                        .clock_offset_ms = -120,
                                        .ended_at = at("2025-03-01T08:16:02.250Z"),
                                        .tracking_id = "TRK1",
                                        .scan_code = "SC1",
                                        .scan_timing_mode = "seal_scan",
                                        .file_names = {"a.mp4", "b.mp4"},
                                        .sha256 = "ab12",
                                        .recovered = true,
                                        .parent_local_id = "p-1",
                                        .cloud_window_id = "w-1"});
  // Leaves most members at their defaults to show how those are written: state "open", empty text,
  // offset 0, an empty array, and null for absent optionals. No member is left out of the file.
  index.segments.push_back(LocalSegment{.hub_local_id = "seg-b",
                                        .hub_seq = 2,
                                        .started_at = at("2025-03-01T08:16:02.123456Z"),
                                        .scan_timing_mode = "retrieval",
                                        .local_file_expired = true});
  ASSERT_TRUE(save_local_index(folder(), index));
  // Times carry as many fraction digits as they need in groups of three: none for a whole second,
  // ".250" for milliseconds, ".123456" for microseconds. The text ends at the closing brace
  // without a newline.
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"segments\": [\n"
            "    {\n"
            "      \"hub_local_id\": \"seg-a\",\n"
            "      \"hub_seq\": 1,\n"
            "      \"state\": \"bound\",\n"
            "      \"started_at\": \"2025-03-01T08:15:02Z\",\n"
            "      \"started_at_local\": \"2025-03-01 16:15:02\",\n"
            "      \"clock_offset_ms\": -120,\n"
            "      \"ended_at\": \"2025-03-01T08:16:02.250Z\",\n"
            "      \"tracking_id\": \"TRK1\",\n"
            "      \"scan_code\": \"SC1\",\n"
            "      \"scan_timing_mode\": \"seal_scan\",\n"
            "      \"file_names\": [\n"
            "        \"a.mp4\",\n"
            "        \"b.mp4\"\n"
            "      ],\n"
            "      \"sha256\": \"ab12\",\n"
            "      \"recovered\": true,\n"
            "      \"parent_local_id\": \"p-1\",\n"
            "      \"merged_into_local_id\": null,\n"
            "      \"cloud_window_id\": \"w-1\",\n"
            "      \"local_file_expired\": false\n"
            "    },\n"
            "    {\n"
            "      \"hub_local_id\": \"seg-b\",\n"
            "      \"hub_seq\": 2,\n"
            "      \"state\": \"open\",\n"
            "      \"started_at\": \"2025-03-01T08:16:02.123456Z\",\n"
            "      \"started_at_local\": \"\",\n"
            "      \"clock_offset_ms\": 0,\n"
            "      \"ended_at\": null,\n"
            "      \"tracking_id\": null,\n"
            "      \"scan_code\": null,\n"
            "      \"scan_timing_mode\": \"retrieval\",\n"
            "      \"file_names\": [],\n"
            "      \"sha256\": null,\n"
            "      \"recovered\": false,\n"
            "      \"parent_local_id\": null,\n"
            "      \"merged_into_local_id\": null,\n"
            "      \"cloud_window_id\": null,\n"
            "      \"local_file_expired\": true\n"
            "    }\n"
            "  ],\n"
            "  \"next_seq\": 2\n"
            "}");
  // The mask 07777 keeps the set-id and sticky bits in the comparison, so the mode has to be
  // exactly owner read and write for the file, and owner-only access for the folder.
  struct stat info{};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // The round trip has to keep every member, including the microseconds of the second segment and
  // the difference between null and empty text.
  EXPECT_EQ(load_local_index(folder(), clock_), index);

  // Saving replaces the whole file: the two segments written before are gone, and an empty list
  // stays on one line as [].
  ASSERT_TRUE(save_local_index(folder(), LocalIndex{}));
  EXPECT_EQ(read_file(file()), "{\n  \"segments\": [],\n  \"next_seq\": 0\n}");
}

// One fault anywhere makes the whole file unreadable; the loader does not skip the bad segment and
// keep the rest. For example, a hub_seq of -1 in the one segment also loses the next_seq of 1.
TEST_F(LocalIndexFile, WhatReadsAndWhatMakesTheFileUnreadable) {
  struct Case {
    const char* name;
    std::string text;
    // Decides both checks in the loop: whether the file is still under its own name, and whether
    // its content or an empty index came back.
    bool readable;
  };
  // Removes members from a complete segment, so the missing names are the one difference from text
  // that reads.
  auto without = [](std::initializer_list<const char*> names) {
    json segment = full_segment();
    for (const char* name : names) segment.erase(name);
    return segment;
  };
  // Replaces a member that exists or adds one that does not, which is how the unknown member
  // "later" gets in.
  auto with = [](const char* name, json value) {
    json segment = full_segment();
    segment[name] = std::move(value);
    return segment;
  };
  // The last character is the brace that closes the root object. Dropping it in the "cut short"
  // case leaves everything else intact but the JSON incomplete.
  const std::string whole = index_text(full_segment());
  // Missing and null are different things here. file_names, recovered and local_file_expired may
  // be missing but not null, while ended_at may be either. A repeated next_seq is refused instead
  // of letting one value win, and after the root object just whitespace may follow.
  const std::vector<Case> cases = {
      {"defaulted members missing", index_text(without({"file_names", "recovered", "local_file_expired"})), true},
      {"optional members missing", index_text(without({"ended_at", "tracking_id", "sha256", "cloud_window_id"})), true},
      {"ended_at null", index_text(with("ended_at", nullptr)), true},
      {"unknown members", R"({"extra":[1],"segments":[)" + with("later", "x").dump() + R"(],"next_seq":1})", true},
      {"blank lines after", whole + "\n\r\n \t\n", true},
      {"file_names null", index_text(with("file_names", nullptr)), false},
      {"recovered null", index_text(with("recovered", nullptr)), false},
      {"local_file_expired null", index_text(with("local_file_expired", nullptr)), false},
      {"started_at null", index_text(with("started_at", nullptr)), false},
      {"hub_seq missing", index_text(without({"hub_seq"})), false},
      {"state unknown", index_text(with("state", "closed")), false},
      {"hub_seq negative", index_text(with("hub_seq", -1)), false},
      {"member twice", R"({"segments":[],"next_seq":1,"next_seq":2})", false},
      {"next_seq missing", R"({"segments":[]})", false},
      {"second value after", whole + "\n{}", false},
      {"cut short", whole.substr(0, whole.size() - 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own directory, so a file set aside or an audit line written by one case
    // cannot affect the next.
    TempDir dir;
    const auto folder = dir.path() / "standalone";
    std::filesystem::create_directories(folder);
    write_file(folder / "standalone-index.json", c.text);
    const LocalIndex index = load_local_index(folder, clock_);
    // A readable file stays where it is; an unreadable one has to be gone from its name, which
    // shows that loading renames it and does not merely ignore it.
    EXPECT_EQ(std::filesystem::exists(folder / "standalone-index.json"), c.readable);
    if (c.readable) {
      // Every readable text holds one segment and next_seq 1, so the same two checks fit all of
      // them. ASSERT stops the test if the segment count is wrong.
      ASSERT_EQ(index.segments.size(), 1u);
      EXPECT_EQ(index.next_seq, 1u);
    } else {
      EXPECT_EQ(index, LocalIndex{});
    }
  }
}

// Loading and then saving is not neutral for foreign text: defaults get filled in, times are
// rewritten in UTC, and unknown members are lost at both levels, the root ("extra") and the
// segment ("later").
TEST_F(LocalIndexFile, ReadingAppliesDefaultsAndSavingDropsWhatItDoesNotKnow) {
  json segment = full_segment();
  segment.erase("file_names");
  segment.erase("recovered");
  segment.erase("local_file_expired");
  segment["ended_at"] = nullptr;
  // 16:15:02.5 at +08:00 is 08:15:02.5 in UTC. The offset is not kept: the saved text ends in Z,
  // and the single fraction digit grows to ".500".
  segment["started_at"] = "2025-03-01T16:15:02.5+08:00";
  segment["later"] = {{"x", 1}};
  put(R"({"extra":true,"segments":[)" + segment.dump() + R"(],"next_seq":4})");

  const LocalIndex index = load_local_index(folder(), clock_);
  ASSERT_EQ(index.segments.size(), 1u);
  const LocalSegment& read = index.segments[0];
  EXPECT_TRUE(read.file_names.empty());
  EXPECT_FALSE(read.recovered);
  EXPECT_FALSE(read.local_file_expired);
  // A null ended_at reads as "no value", the same as in a segment that has not ended, and not as
  // some zero time.
  EXPECT_EQ(read.ended_at, std::nullopt);
  EXPECT_EQ(read.started_at, at("2025-03-01T08:15:02.5Z"));

  ASSERT_TRUE(save_local_index(folder(), index));
  const std::string saved = read_file(file());
  EXPECT_THAT(saved, HasSubstr("\"started_at\": \"2025-03-01T08:15:02.500Z\""));
  EXPECT_EQ(saved.find("extra"), std::string::npos);
  EXPECT_EQ(saved.find("later"), std::string::npos);
}

// Follows one bad file through all its traces: the renamed copy, its mode, the warning, the audit
// line and the next save. The caller still gets a usable empty index and no error.
TEST_F(LocalIndexFile, AnUnparsableIndexIsSetAsideAuditedAndReplacedByAnEmptyOne) {
  json segment = full_segment();
  // The JSON itself is well formed; an unknown state name alone is enough to refuse the file.
  segment["state"] = "closed";
  const std::string text = index_text(segment);
  put(text);
  // Opens the mode up first, so the 0600 found on the renamed file below has to come from loading
  // and cannot be left over from how the file was written.
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  LogCapture log = LogCapture::of_target("corvane_core::standalone::local_index");
  EXPECT_EQ(load_local_index(folder(), clock_), LocalIndex{});

  EXPECT_FALSE(std::filesystem::exists(file()));
  // The evidence has to be the original text unchanged, not a version written out again from
  // parsed JSON.
  EXPECT_EQ(read_file(bad_file()), text);
  struct stat info{};
  ASSERT_EQ(::stat(bad_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const auto warnings = log.messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  const std::string prefix = "standalone 本地索引解析失败（坏文件已改名留证、按空索引继续）：";
  ASSERT_THAT(warnings[0], ::testing::StartsWith(prefix));
  // Cutting off the fixed prefix leaves the bare parse error, which the audit detail below has to
  // repeat word for word.
  const std::string error = warnings[0].substr(prefix.size());
  // The message names the refused value first in this list and then the six state names that are
  // accepted, each in backticks, so a reader of the log can see what would have been valid.
  for (const char* state : {"closed", "open", "pending_bind", "bound", "abnormal", "split", "merged"}) {
    EXPECT_THAT(error, HasSubstr(std::string("`") + state + "`"));
  }

  const auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["action"], "index_load_failed");
  // The audit log writes UTC as "+00:00" with milliseconds, unlike the index file, where the same
  // offset is written as Z.
  EXPECT_EQ(lines[0]["at"], "2025-03-01T08:15:02.250+00:00");
  EXPECT_EQ(lines[0]["detail"], (json{{"error", error}, {"bad_file_renamed", true}}));

  // The next save writes a fresh file beside the one set aside.
  ASSERT_TRUE(save_local_index(folder(), LocalIndex{}));
  EXPECT_EQ(read_file(bad_file()), text);
}

// A failed rename does not make loading fail: the empty index still comes back, and both the
// warning and the audit line report the failed rename.
TEST_F(LocalIndexFile, WhenTheBadFileCannotBeRenamedItStaysAndTheAuditSaysSo) {
  put("{\"segments\":[],\"next_seq\":0} trailing");
  // A directory with a child now sits at the name the loader wants to use, and a regular file
  // cannot be renamed onto a directory.
  std::filesystem::create_directories(bad_file() / "taken");
  LogCapture log = LogCapture::of_target("corvane_core::standalone::local_index");
  EXPECT_EQ(load_local_index(folder(), clock_), LocalIndex{});

  // A plain existence check would say less: this shows that the file is still there under its own
  // name as a regular file.
  EXPECT_TRUE(std::filesystem::is_regular_file(file()));
  const auto warnings = log.messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("standalone 本地索引解析失败（坏文件改名失败留证、按空索引继续）："));
  EXPECT_THAT(warnings[0], HasSubstr("trailing characters"));
  const auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["detail"]["bad_file_renamed"], false);
}

// ---- split and merge ----

LocalSegment ended(std::string id, std::string_view from, std::string_view to) {
  // Builds a segment that has ended and has neither tracking id nor scan code. Tests start from it
  // and change just what their case is about.
  LocalSegment segment;
  segment.hub_local_id = std::move(id);
  segment.state = LocalSegmentState::kPendingBind;
  segment.started_at = at(from);
  segment.ended_at = at(to);
  // Puts the id into the local time text, so a comparison shows which source the text was copied
  // from.
  segment.started_at_local = "local " + segment.hub_local_id;
  segment.scan_timing_mode = "seal_scan";
  return segment;
}

// The checks run in this order: unknown id, no end yet, cut outside the segment, already split or
// merged. Several cases break two rules at once, and the message shows which check came first.
TEST(LocalIndexSplit, RefusalsComeInOrderAndLeaveTheIndexAlone) {
  LocalIndex index;
  index.next_seq = 4;
  index.segments.push_back(ended("done", "2025-03-01T08:00:00Z", "2025-03-01T08:10:00Z"));
  LocalSegment open = ended("open", "2025-03-01T08:10:00Z", "2025-03-01T08:20:00Z");
  open.ended_at.reset();
  open.state = LocalSegmentState::kOpen;
  index.segments.push_back(open);
  LocalSegment split = ended("split", "2025-03-01T08:00:00Z", "2025-03-01T08:10:00Z");
  split.state = LocalSegmentState::kSplit;
  index.segments.push_back(split);
  // Has no end and is already merged. The expected answer is "not ended yet", so for a split the
  // end is checked before the state.
  LocalSegment merged_open = open;
  merged_open.hub_local_id = "merged-open";
  merged_open.state = LocalSegmentState::kMerged;
  index.segments.push_back(merged_open);

  struct Case {
    const char* id;
    const char* at;
    const char* error;
  };
  // The cut has to lie strictly inside: for "done", both 08:00:00 and 08:10:00 are refused, since
  // either would leave a child of no length. For "split", 08:11 gives the range message and 08:05
  // the state message, so the range is checked first. An empty id counts as not found.
  const Case cases[] = {
      {"nope", "2025-03-01T08:05:00Z", "要切分的片段在本机索引里找不到"},
      {"", "2025-03-01T08:05:00Z", "要切分的片段在本机索引里找不到"},
      {"open", "2025-03-01T08:15:00Z", "片段还没有结束，不能切分"},
      {"merged-open", "2025-03-01T08:15:00Z", "片段还没有结束，不能切分"},
      {"done", "2025-03-01T08:00:00Z", "切分点必须落在片段起止之间"},
      {"done", "2025-03-01T08:10:00Z", "切分点必须落在片段起止之间"},
      {"done", "2025-03-01T07:59:00Z", "切分点必须落在片段起止之间"},
      {"split", "2025-03-01T08:11:00Z", "切分点必须落在片段起止之间"},
      {"split", "2025-03-01T08:05:00Z", "片段已经切分或合并过了"},
  };
  // The comparison covers next_seq too, so a refused split may not use up a number. It also lets
  // all cases share one index.
  const LocalIndex before = index;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " at " + c.at);
    const auto result = split_local_segment(index, c.id, at(c.at));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.error);
    EXPECT_EQ(index, before);
  }
}

// Runs once with and once without a tracking id, because that decides the state of the children.
TEST(LocalIndexSplit, ChildrenCopyTheSourceAndTakeConsecutiveNumbers) {
  for (const bool bound : {true, false}) {
    SCOPED_TRACE(bound ? "with tracking id" : "without tracking id");
    LocalIndex index;
    index.next_seq = 7;
    LocalSegment source = ended("src", "2025-03-01T08:00:00Z", "2025-03-01T08:10:00Z");
    // The second source is abnormal, yet its children are expected as pending_bind: the source's
    // state is not simply copied.
    source.state = bound ? LocalSegmentState::kBound : LocalSegmentState::kAbnormal;
    if (bound) source.tracking_id = "TRK";
    source.scan_code = "SC";
    source.clock_offset_ms = -42;
    source.file_names = {"a.mp4", "b.mp4"};
    // The digest and, below, the cloud window id are set on the source but do not appear in the
    // expected children, which start without either.
    source.sha256 = "digest";
    source.recovered = true;
    source.local_file_expired = true;
    source.cloud_window_id = "w-1";
    // The children have to name "src" as their parent, so this older parent must not be passed on.
    source.parent_local_id = "grandparent";
    index.segments.push_back(source);

    // The cut instant ends the first child and starts the second: 08:00:00 to 08:04:00.5 and
    // 08:04:00.5 to 08:10:00, with no gap or overlap. The counter goes from 7 to 8 and 9.
    const auto children = split_local_segment(index, "src", at("2025-03-01T08:04:00.5Z"));
    ASSERT_TRUE(children) << children.error().text;
    const auto& [first, second] = *children;

    LocalSegment expected_first;
    expected_first.hub_seq = 8;
    expected_first.state = bound ? LocalSegmentState::kBound : LocalSegmentState::kPendingBind;
    expected_first.started_at = source.started_at;
    expected_first.ended_at = at("2025-03-01T08:04:00.5Z");
    expected_first.started_at_local = source.started_at_local;
    expected_first.clock_offset_ms = -42;
    expected_first.tracking_id = source.tracking_id;
    expected_first.scan_code = "SC";
    expected_first.scan_timing_mode = "seal_scan";
    expected_first.file_names = source.file_names;
    expected_first.recovered = true;
    expected_first.local_file_expired = true;
    expected_first.parent_local_id = "src";
    // The second child differs from the first in number, start, end and id alone. It therefore
    // also carries the source's started_at_local, and both children list all of the source's
    // files.
    LocalSegment expected_second = expected_first;
    expected_second.hub_seq = 9;
    expected_second.started_at = at("2025-03-01T08:04:00.5Z");
    expected_second.ended_at = source.ended_at;

    // The ids are new on each run, so their form is checked first and they are then copied into
    // the expected values. After that the whole segments can be compared, including members a
    // single check might forget.
    EXPECT_TRUE(std::regex_match(first.hub_local_id, kUuidV4)) << first.hub_local_id;
    EXPECT_TRUE(std::regex_match(second.hub_local_id, kUuidV4)) << second.hub_local_id;
    EXPECT_NE(first.hub_local_id, second.hub_local_id);
    expected_first.hub_local_id = first.hub_local_id;
    expected_second.hub_local_id = second.hub_local_id;
    EXPECT_EQ(first, expected_first);
    EXPECT_EQ(second, expected_second);

    // The source stays at its place and is marked as split; the children are appended behind it in
    // time order.
    ASSERT_EQ(index.segments.size(), 3u);
    EXPECT_EQ(index.segments[0].state, LocalSegmentState::kSplit);
    EXPECT_EQ(index.segments[1], first);
    EXPECT_EQ(index.segments[2], second);
    EXPECT_EQ(index.next_seq, 9u);
    // The lookup returns a pointer to the element inside the index, not a copy. A later split or
    // merge appends to the vector and may move its elements, so such a pointer must not be kept
    // across one.
    EXPECT_EQ(find_local_segment(index, second.hub_local_id), &index.segments[2]);
  }
}

// The order here is: first id unknown, second id unknown, either one already split or merged,
// first not ended, second not ended, not adjacent.
TEST(LocalIndexMerge, RefusalsComeInOrder) {
  LocalIndex index;
  index.segments.push_back(ended("a", "2025-03-01T08:00:00Z", "2025-03-01T08:10:00Z"));
  index.segments.push_back(ended("b", "2025-03-01T08:10:01Z", "2025-03-01T08:20:00Z"));
  LocalSegment open = ended("open", "2025-03-01T08:10:00Z", "2025-03-01T08:20:00Z");
  open.ended_at.reset();
  open.state = LocalSegmentState::kOpen;
  index.segments.push_back(open);
  // The same kind of segment as in the split test, but the expected message is the other one: a
  // merge checks the state before the end.
  LocalSegment merged_open = open;
  merged_open.hub_local_id = "merged-open";
  merged_open.state = LocalSegmentState::kMerged;
  index.segments.push_back(merged_open);
  LocalSegment split = ended("split", "2025-03-01T08:10:00Z", "2025-03-01T08:20:00Z");
  split.state = LocalSegmentState::kSplit;
  index.segments.push_back(split);
  LocalSegment far = ended("far", "2025-03-01T09:00:00Z", "2025-03-01T09:10:00Z");
  index.segments.push_back(far);

  struct Case {
    const char* first;
    const char* second;
    const char* error;
  };
  // "zz" with itself shows that the first id is looked up first. "a" to "far" leaves 50 minutes
  // between them. "b" before "a" gives a gap of minus 20 minutes, so the arguments have to come in
  // time order and are not swapped.
  const Case cases[] = {
      {"zz", "zz", "要合并的第一段在本机索引里找不到"},
      {"zz", "b", "要合并的第一段在本机索引里找不到"},
      {"a", "zz", "要合并的第二段在本机索引里找不到"},
      {"split", "b", "一段已经切分或合并过了，不能重复合并"},
      {"a", "split", "一段已经切分或合并过了，不能重复合并"},
      {"merged-open", "b", "一段已经切分或合并过了，不能重复合并"},
      {"open", "b", "第一段还没有结束，不能合并"},
      {"a", "open", "第二段还没有结束，不能合并"},
      {"a", "far", "只能合并时间相邻的两段（第一段结束紧接第二段开始）"},
      {"b", "a", "只能合并时间相邻的两段（第一段结束紧接第二段开始）"},
  };
  const LocalIndex before = index;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " + " + c.second);
    const auto result = merge_local_segments(index, c.first, c.second);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.error);
    EXPECT_EQ(index, before);
  }
}

// The gap is cut to whole seconds toward zero and then has to be 0, 1 or 2. So -999 ms becomes 0
// and merges, while -1000 ms becomes -1 and does not; 2999 ms becomes 2, and 3000 ms becomes 3.
// Rounding down instead would refuse the small overlaps.
TEST(LocalIndexMerge, AdjacentMeansAGapOfZeroToTwoWholeSeconds) {
  struct Case {
    std::chrono::milliseconds gap;
    bool merges;
  };
  const Case cases[] = {{-1000ms, false}, {-999ms, true}, {-500ms, true}, {0ms, true},
                        {2900ms, true},   {2999ms, true}, {3000ms, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap.count());
    // A new index per case is needed because a merge that succeeds marks its sources, and a second
    // try would then be refused for that reason.
    LocalIndex index;
    index.segments.push_back(ended("a", "2025-03-01T08:00:00Z", "2025-03-01T08:10:00Z"));
    LocalSegment second = ended("b", "2025-03-01T08:10:00Z", "2025-03-01T08:20:00Z");
    // The first segment ends at 08:10:00, where the second starts before this shift, so the shift
    // itself is the gap.
    second.started_at += c.gap;
    index.segments.push_back(second);
    EXPECT_EQ(merge_local_segments(index, "a", "b").has_value(), c.merges);
  }
}

// The two sources differ in nearly every member, so the comparison shows for each one whether it
// comes from the first, the second or both.
TEST(LocalIndexMerge, TheNewSegmentJoinsBothAndTheSourcesPointToIt) {
  LocalIndex index;
  index.next_seq = 11;
  LocalSegment first = ended("a", "2025-03-01T08:00:00Z", "2025-03-01T08:10:00Z");
  first.clock_offset_ms = 15;
  first.file_names = {"1.mp4", "2.mp4"};
  // This flag is set on the first source alone and recovered on the second alone. Both are true in
  // the result, so one source is enough to set either.
  first.local_file_expired = true;
  // The digest and window id here, and the parent id of the second source, are absent from the
  // expected segment: the merged one does not take them over.
  first.sha256 = "first-digest";
  first.cloud_window_id = "w-a";
  // Starts two seconds after the first ends, the largest whole-second gap that still merges. That
  // pause is not recorded in the result, which runs from 08:00:00 to 08:20:00.
  LocalSegment second = ended("b", "2025-03-01T08:10:02Z", "2025-03-01T08:20:00Z");
  second.scan_timing_mode = "retrieval";
  second.clock_offset_ms = 99;
  second.tracking_id = "TRK-B";
  second.scan_code = "SC-B";
  second.file_names = {"3.mp4"};
  second.recovered = true;
  second.parent_local_id = "p";
  index.segments = {first, second};

  const auto merged = merge_local_segments(index, "a", "b");
  ASSERT_TRUE(merged) << merged.error().text;
  EXPECT_TRUE(std::regex_match(merged->hub_local_id, kUuidV4));
  LocalSegment expected;
  expected.hub_local_id = merged->hub_local_id;
  expected.hub_seq = 12;
  // Both sources are pending_bind, but the result has a tracking id and is therefore bound.
  expected.state = LocalSegmentState::kBound;
  expected.started_at = first.started_at;
  expected.started_at_local = first.started_at_local;
  expected.clock_offset_ms = 15;
  expected.scan_timing_mode = "seal_scan";
  expected.ended_at = second.ended_at;
  expected.tracking_id = "TRK-B";  // the first has none
  expected.scan_code = "SC-B";
  // The first segment's files come first and keep their order, so the list follows the recording
  // time.
  expected.file_names = {"1.mp4", "2.mp4", "3.mp4"};
  expected.recovered = true;
  expected.local_file_expired = true;
  EXPECT_EQ(*merged, expected);
  EXPECT_EQ(index.next_seq, 12u);
  ASSERT_EQ(index.segments.size(), 3u);
  // The sources stay in the index, marked as merged, and hold the id of the new segment. The link
  // runs from the old ones to the new one, whose parent_local_id stays empty.
  for (int i : {0, 1}) {
    EXPECT_EQ(index.segments[i].state, LocalSegmentState::kMerged);
    EXPECT_EQ(index.segments[i].merged_into_local_id, merged->hub_local_id);
  }
  EXPECT_EQ(index.segments[2], *merged);

  // The first segment's order and code win when both have one; neither: "pending_bind".
  LocalIndex both;
  // The choice is made for each member separately: the tracking id comes from "x", but "x" has no
  // scan code, so that one comes from "y". The result can thus mix values of both sources.
  LocalSegment one = ended("x", "2025-03-01T08:00:00Z", "2025-03-01T08:10:00Z");
  one.tracking_id = "TRK-X";
  LocalSegment two = ended("y", "2025-03-01T08:10:00Z", "2025-03-01T08:20:00Z");
  two.tracking_id = "TRK-Y";
  two.scan_code = "SC-Y";
  both.segments = {one, two};
  const auto joined = merge_local_segments(both, "x", "y");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->tracking_id, "TRK-X");
  EXPECT_EQ(joined->scan_code, "SC-Y");

  // Without a tracking id on either side the result waits for binding, and an index whose counter
  // is still 0 gives it number 1.
  LocalIndex neither;
  neither.segments = {ended("x", "2025-03-01T08:00:00Z", "2025-03-01T08:10:00Z"),
                      ended("y", "2025-03-01T08:10:00Z", "2025-03-01T08:20:00Z")};
  const auto plain = merge_local_segments(neither, "x", "y");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->state, LocalSegmentState::kPendingBind);
  EXPECT_EQ(plain->hub_seq, 1u);
}

}  // namespace
