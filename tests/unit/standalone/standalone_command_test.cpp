// The standalone command handler: how command objects are read (member order, texts, times), the
// work of the index commands and of "config.pull" against the fake standalone backend, and the one
// audit line every call leaves.
#include "core/standalone/runner/standalone_command.hpp"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/standalone/standalone_cloud_support.hpp"

namespace corvane::standalone {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;

// Sends JSON commands through parsing and handling and checks three results of each call: the
// returned value or error, the in-memory index and the line added to the audit log. The fixture
// owns the index, the clock and the folder, and handle() runs the coroutine to its end on the
// test's runtime, so the effects can be read as soon as it returns. Commands that ask the backend
// get a context for the fake one; the others run with an empty REST section. Expected times go
// through the same RFC 3339 parser and are compared as instants, so the offset in a text does not
// matter.
WallTime command_at(std::string_view text) { return parse_rfc3339(text).value(); }

// Builds a finished segment, with both a start and an end, which gives split and merge a closed
// range to work on. The start is kept twice, as an instant and as the text it was given in.
LocalSegment ended_segment(std::string id, std::string_view start, std::string_view end) {
  LocalSegment segment;
  segment.hub_local_id = std::move(id);
  segment.state = LocalSegmentState::kPendingBind;
  segment.started_at = command_at(start);
  segment.ended_at = command_at(end);
  segment.started_at_local = std::string(start);
  segment.file_names = {"seg-a.mp4"};
  return segment;
}

// Parses every line without skipping blank ones, so an empty line in the log throws and fails the
// test. The position in the vector is the order of the calls.
std::vector<json> audit_lines(const std::filesystem::path& folder) {
  std::vector<json> lines;
  std::istringstream in(read_file(folder / "standalone-audit.jsonl"));
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// A command with several bad members reports just one of them, so the order of the checks is part
// of the behaviour. The error texts are compared whole and name the command type and the member.
TEST(StandaloneCommandParse, MembersAreCheckedInOrderAsTextsAndTimes) {
  const json retrieval = {{"type", "retrieval.request"},
                          {"job_id", "J1"},
                          {"segment_local_id", "S1"},
                          {"range_start", "2026-03-01T08:00:00+08:00"},
                          {"range_end", "2026-03-01T00:00:10Z"},
                          {"expires_at", "2026-03-02T00:00:00.5Z"},
                          {"request_token", "tok"},
                          {"extra", 1}};
  // Takes the base by value, so each case starts from the complete command and differs only in the
  // members named. A null value removes the member instead of storing null.
  auto with = [](json base, const std::string& key, json value) {
    if (value.is_null()) {
      base.erase(key);
    } else {
      base[key] = std::move(value);
    }
    return base;
  };
  struct Case {
    json command;
    std::string error;
  };
  // Wrong types and empty texts are reported as missing, and only a non-empty text that does not
  // parse is an illegal time. So range_start as a number gives "missing", while range_end "x"
  // gives "not a legal time". Where two members are bad, the earlier one is named: job_id 7 wins
  // over range_start "soon", and range_end over expires_at. Type names are case sensitive, as
  // Index.resync shows.
  const std::vector<Case> cases = {
      {json::object(), "命令缺少 type 字段"},
      {json{{"type", 42}}, "命令缺少 type 字段"},
      {json::array({"segment.merge"}), "命令缺少 type 字段"},
      {json{{"type", "foo"}}, "未知命令类型被拒绝：foo"},
      {json{{"type", "Index.resync"}}, "未知命令类型被拒绝：Index.resync"},
      {with(retrieval, "job_id", nullptr), "命令 retrieval.request 缺少字段 job_id"},
      {with(retrieval, "job_id", ""), "命令 retrieval.request 缺少字段 job_id"},
      {with(with(retrieval, "job_id", 7), "range_start", "soon"), "命令 retrieval.request 缺少字段 job_id"},
      {with(retrieval, "segment_local_id", json::array()), "命令 retrieval.request 缺少字段 segment_local_id"},
      {with(retrieval, "range_start", 1772323200), "命令 retrieval.request 缺少字段 range_start"},
      {with(with(retrieval, "range_end", "x"), "expires_at", "y"),
       "命令 retrieval.request 字段 range_end 不是合法时间"},
      {with(retrieval, "expires_at", "2026-03-02 00:00"), "命令 retrieval.request 字段 expires_at 不是合法时间"},
      {with(retrieval, "request_token", ""), "命令 retrieval.request 缺少字段 request_token"},
      {json{{"type", "segment.split"}, {"at", "2026-03-01T00:00:00Z"}}, "命令 segment.split 缺少字段 segment_local_id"},
      {json{{"type", "segment.split"}, {"segment_local_id", "S"}}, "命令 segment.split 缺少字段 at"},
      {json{{"type", "segment.split"}, {"segment_local_id", "S"}, {"at", ""}}, "命令 segment.split 缺少字段 at"},
      {json{{"type", "segment.merge"}, {"first_local_id", "A"}}, "命令 segment.merge 缺少字段 second_local_id"},
  };
  for (const Case& c : cases) {
    Result<StandaloneCommand> parsed = parse_standalone_command(c.command);
    ASSERT_FALSE(parsed) << c.command.dump();
    EXPECT_EQ(parsed.error().text, c.error) << c.command.dump();
  }

  Result<StandaloneCommand> ok = parse_standalone_command(retrieval);
  ASSERT_TRUE(ok) << ok.error().text;
  // 08:00 at +08:00 is 00:00 UTC, so the parsed start equals the Z form. The half second of
  // expires_at survives, and the unknown member "extra" is ignored.
  EXPECT_EQ(*ok, StandaloneCommand(RetrievalRequestCommand{"J1", "S1", command_at("2026-03-01T00:00:00Z"),
                                                           command_at("2026-03-01T00:00:10Z"),
                                                           command_at("2026-03-02T00:00:00.5Z"), "tok"}));
  EXPECT_EQ(parse_standalone_command(
                json{{"type", "segment.split"}, {"segment_local_id", "S"}, {"at", "2026-03-01T08:00:30+08:00"}}),
            StandaloneCommand(SegmentSplitCommand{"S", command_at("2026-03-01T00:00:30Z")}));
  EXPECT_EQ(
      parse_standalone_command(json{{"type", "segment.merge"}, {"first_local_id", "A"}, {"second_local_id", "B"}}),
      StandaloneCommand(SegmentMergeCommand{"A", "B"}));
  // config.pull takes no members, so a job_id of the wrong type does no harm.
  EXPECT_EQ(parse_standalone_command(json{{"type", "config.pull"}, {"job_id", 5}}),
            StandaloneCommand(ConfigPullCommand{}));
}

class StandaloneCommandHandler : public ::testing::Test {
 protected:
  StandaloneCommandHandler() {
    // A ends at 00:01:00 and B starts at 00:01:01. The merge test relies on this one-second gap
    // still counting as adjacent.
    index_.segments = {ended_segment("A", "2026-03-01T00:00:00Z", "2026-03-01T00:01:00Z"),
                       ended_segment("B", "2026-03-01T00:01:01Z", "2026-03-01T00:02:00Z")};
    index_.next_seq = 2;
  }

  // The index in the context refers to index_ itself, so what a command changes is visible in the
  // fixture after the call. The clock is passed as a pointer to clock_, and the default REST
  // context comes from an empty section, for commands that need no backend.
  StandaloneCommandContext context(StandaloneRestContext rest = new_standalone_rest_context({})) {
    return StandaloneCommandContext{.standalone_folder = folder(),
                                    .lumetra_data_folder = dir_.path() / "segments",
                                    .segment_seconds = 60,
                                    .rest = std::move(rest),
                                    .organization_id = std::nullopt,
                                    .index = index_,
                                    .hub_id = "hub-1",
                                    .clock = &clock_};
  }
  // Blocks until the handler is done. The context is a parameter of this function and therefore
  // outlives the coroutine that uses it.
  Result<json> handle(const json& command, StandaloneCommandContext ctx) {
    return runtime_.block_on(handle_standalone_command(command, ctx));
  }
  Result<json> handle(const json& command) { return handle(command, context()); }
  std::filesystem::path folder() const { return dir_.path() / "standalone"; }

  TempDir dir_;
  // The quarter second shows up in the audit time as .250, which checks that milliseconds are
  // written with three digits.
  TestClock clock_{command_at("2026-03-01T00:10:00.25Z")};
  LocalIndex index_;
  runtime::TaskRuntime runtime_{2};
};

TEST_F(StandaloneCommandHandler, RejectedCommandsLeaveTheirRawType) {
  // Each pair holds a command and the raw_type expected in its audit line. A missing type is
  // recorded as null, and a type that is no text is kept in its JSON form, so the log shows what
  // really arrived.
  const std::vector<std::pair<json, json>> cases = {
      {json{{"job_id", "J"}}, nullptr},
      {json{{"type", "foo"}}, "foo"},
      {json{{"type", json{{"k", 1}}}}, json{{"k", 1}}},
      {json{{"type", "segment.merge"}}, "segment.merge"},
  };
  for (const auto& [command, raw] : cases) {
    Result<json> result = handle(command);
    ASSERT_FALSE(result);
  }
  const std::vector<json> lines = audit_lines(folder());
  // Has to stop the test on a mismatch, because the loop below indexes lines by the number of
  // cases.
  ASSERT_EQ(lines.size(), cases.size());
  // Checked on the raw text, since parsing would lose the order of the members: action, at,
  // detail.
  EXPECT_TRUE(read_file(folder() / "standalone-audit.jsonl")
                  .starts_with(R"({"action":"command_rejected","at":"2026-03-01T00:10:00.250+00:00","detail":)"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i]["action"], "command_rejected");
    EXPECT_EQ(lines[i]["detail"]["raw_type"], cases[i].second);
  }
  EXPECT_EQ(lines[0]["detail"]["error"], "命令缺少 type 字段");
  EXPECT_EQ(lines[1]["detail"]["error"], "未知命令类型被拒绝：foo");
  EXPECT_EQ(lines[2]["detail"]["error"], "命令缺少 type 字段");
  EXPECT_EQ(lines[3]["detail"]["error"], "命令 segment.merge 缺少字段 first_local_id");
  // Only the count is compared here: a rejected command adds no segment and removes none.
  EXPECT_EQ(index_.segments.size(), 2u);
}

TEST_F(StandaloneCommandHandler, SplitAndMergeChangeTheIndexInMemoryAndAreAudited) {
  // Cuts A, which runs from 00:00:00 to 00:01:00, at second 20. A stays at position 0, marked as
  // split, B stays at 1, and the two children are appended as 2 and 3.
  Result<json> split =
      handle(json{{"type", "segment.split"}, {"segment_local_id", "A"}, {"at", "2026-03-01T00:00:20Z"}});
  ASSERT_TRUE(split) << split.error().text;
  ASSERT_EQ(index_.segments.size(), 4u);
  EXPECT_EQ(index_.segments[0].state, LocalSegmentState::kSplit);
  EXPECT_EQ(*split, (json{{"children", {index_.segments[2].hub_local_id, index_.segments[3].hub_local_id}},
                          {"note", "索引层切分完成，子段指纹在调取提取时按同一口径补算"}}));
  EXPECT_EQ(index_.segments[2].ended_at, command_at("2026-03-01T00:00:20Z"));

  // Merges the second child (00:00:20 to 00:01:00) with B (00:01:01 to 00:02:00). The result is
  // appended as a fifth segment running from 00:00:20 to 00:02:00; its sources stay in the list.
  Result<json> merged = handle(
      json{{"type", "segment.merge"}, {"first_local_id", index_.segments[3].hub_local_id}, {"second_local_id", "B"}});
  ASSERT_TRUE(merged) << merged.error().text;
  ASSERT_EQ(index_.segments.size(), 5u);
  EXPECT_EQ(*merged, (json{{"merged_local_id", index_.segments[4].hub_local_id}}));
  EXPECT_EQ(index_.segments[4].started_at, command_at("2026-03-01T00:00:20Z"));
  EXPECT_EQ(index_.segments[4].ended_at, command_at("2026-03-01T00:02:00Z"));

  // Storing the index is the caller's business.
  EXPECT_FALSE(std::filesystem::exists(folder() / "standalone-index.json"));
  const std::vector<json> lines = audit_lines(folder());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["action"], "command_executed");
  // The audited outcome is the same JSON that the caller received, so log and answer cannot tell
  // different stories.
  EXPECT_EQ(lines[0]["detail"], (json{{"type", "segment.split"}, {"outcome", *split}}));
  EXPECT_EQ(lines[1]["detail"], (json{{"type", "segment.merge"}, {"outcome", *merged}}));
  // Members in byte order of their names: "outcome" before "type".
  EXPECT_NE(read_file(folder() / "standalone-audit.jsonl").find(R"("detail":{"outcome":{"children":)"),
            std::string::npos);
}

TEST_F(StandaloneCommandHandler, RefusedIndexCommandsFailAndLeaveTheIndexAlone) {
  // A full copy, so the comparison after the loop covers every compared member of the index and
  // not just the number of segments.
  const LocalIndex before = index_;
  struct Case {
    json command;
    std::string error;
  };
  // These commands parse correctly and fail only against the index, hence command_failed and not
  // command_rejected. Merging B with A fails on order although both exist. The split at 00:01:00
  // is exactly A's end, which shows that the end itself is not a permitted cut.
  const std::vector<Case> cases = {
      {json{{"type", "segment.merge"}, {"first_local_id", "B"}, {"second_local_id", "A"}},
       "只能合并时间相邻的两段（第一段结束紧接第二段开始）"},
      {json{{"type", "segment.merge"}, {"first_local_id", "A"}, {"second_local_id", "Z"}},
       "要合并的第二段在本机索引里找不到"},
      {json{{"type", "segment.split"}, {"segment_local_id", "A"}, {"at", "2026-03-01T00:01:00Z"}},
       "切分点必须落在片段起止之间"},
      {json{{"type", "retrieval.request"},
            {"job_id", "J"},
            {"segment_local_id", "nope"},
            {"range_start", "2026-03-01T00:00:00Z"},
            {"range_end", "2026-03-01T00:00:10Z"},
            {"expires_at", "2026-03-02T00:00:00Z"},
            {"request_token", "secret-token-value"}},
       "调取的片段在本机索引里找不到"},
  };
  for (const Case& c : cases) {
    Result<json> result = handle(c.command);
    ASSERT_FALSE(result) << c.command.dump();
    EXPECT_EQ(result.error().text, c.error);
  }
  EXPECT_EQ(index_, before);
  const std::vector<json> lines = audit_lines(folder());
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i]["action"], "command_failed");
    // The detail is compared whole: it holds the type and the error and nothing else from the
    // command.
    EXPECT_EQ(lines[i]["detail"], (json{{"type", cases[i].command["type"]}, {"error", cases[i].error}}));
  }
  // The request token was part of the retrieval command and must not be carried into the log by
  // the failure.
  EXPECT_EQ(read_file(folder() / "standalone-audit.jsonl").find("secret-token-value"), std::string::npos);
}

TEST_F(StandaloneCommandHandler, CommandsCoveredByTheRunnerSucceedWithoutWork) {
  // These types are accepted and answered with a fixed outcome. They have an audit action of their
  // own, so the log tells them apart from commands that did work.
  const std::vector<std::pair<std::string, json>> cases = {
      {"index.resync", json{{"resync", "covered_by_runner_rhythm"}}},
      {"update.check", json{{"update_check", "covered_by_runner_rhythm"}}},
  };
  for (const auto& [type, outcome] : cases) {
    Result<json> result = handle(json{{"type", type}});
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, outcome);
  }
  const std::vector<json> lines = audit_lines(folder());
  ASSERT_EQ(lines.size(), 2u);
  // The whole entry is compared, which also rules out additional members.
  EXPECT_EQ(lines[0], (json{{"action", "covered_by_runner_rhythm"},
                            {"at", "2026-03-01T00:10:00.250+00:00"},
                            {"detail", {{"type", "index.resync"}, {"outcome", cases[0].second}}}}));
  EXPECT_EQ(lines[1]["action"], "covered_by_runner_rhythm");
}

// Pulls three times: with no row, with a row and with a backend path that does not exist. All
// three succeed, and only the middle one reports a value.
TEST_F(StandaloneCommandHandler, ConfigPullReportsTheBackendThrottleWithoutStoringIt) {
  test::StandaloneBackend backend;
  Result<json> without_row = handle(json{{"type", "config.pull"}}, context(backend.context()));
  ASSERT_TRUE(without_row) << without_row.error().text;
  EXPECT_EQ(*without_row, (json{{"config_pull", "covered_by_runner_rhythm"}}));

  // The value is stored as the text "7" and has to come out as the number 7.
  backend.cloud().insert_rows("pack_config", json::array({{{"key", "hub.heartbeat_db_throttle_minutes"},
                                                           {"organization_id", nullptr},
                                                           {"station_id", nullptr},
                                                           {"value", "7"}}}));
  Result<json> with_row = handle(json{{"type", "config.pull"}}, context(backend.context()));
  ASSERT_TRUE(with_row) << with_row.error().text;
  EXPECT_EQ(*with_row, (json{{"config_pull", "refreshed"}, {"heartbeat_db_throttle_minutes", 7}}));
  // Needed beside the comparison above, because the JSON library treats 7 and 7.0 as equal.
  EXPECT_TRUE((*with_row)["heartbeat_db_throttle_minutes"].is_number_integer());

  // An unreachable backend is no failure either.
  Result<json> failed_read =
      handle(json{{"type", "config.pull"}}, context(new_standalone_rest_context(backend.section("/nowhere"))));
  ASSERT_TRUE(failed_read) << failed_read.error().text;
  EXPECT_EQ(*failed_read, (json{{"config_pull", "covered_by_runner_rhythm"}}));

  // Only the audit log is written: the value is reported, not kept.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder())) files.push_back(entry.path().filename());
  // Expects exactly one file, so a stored index or configuration in this folder would fail the
  // test too.
  EXPECT_THAT(files, ::testing::ElementsAre("standalone-audit.jsonl"));
  const std::vector<json> lines = audit_lines(folder());
  ASSERT_EQ(lines.size(), 3u);
  // The action is the same even when the pull did fetch a value; only the outcome in the detail
  // shows the difference.
  EXPECT_EQ(lines[1]["action"], "covered_by_runner_rhythm");
  EXPECT_EQ(lines[1]["detail"], (json{{"type", "config.pull"}, {"outcome", *with_row}}));
}

}  // namespace
}  // namespace corvane::standalone
