// Split and merge requests in the flags of cloud windows, answered by runner cycles against the
// fake standalone backend: what counts as a request, the answers in the flags and the index, the
// give-up after three failures, the order of split and merge, and the answers of a merge for both
// windows.
#include "core/standalone/runner/window_ops.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/unit/standalone/runner_fixture.hpp"

namespace corvane::standalone::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The tests put windows into the cloud's table and segments into the local index, run cycle() and
// read back what it left: window flags, segments, audit lines, logged requests and the operations
// stored on disk. A window and its segment are tied by the window id, which is passed to both
// add_window() and add_segment(). The request log and the audit keep growing through a test, so a
// later count includes the earlier cycles. A request that fails is counted from one cycle to the
// next, which is why several tests call cycle() repeatedly on the same flags.
const WallTime kStart = at("2026-03-01T00:00:00Z");
// Compared as text with executed_at, so the form counts too: the same moment written with Z would
// not match. It lies ten minutes after kStart, so the segments here, which end at most 40 seconds
// after kStart, are over by then.
constexpr std::string_view kNow = "2026-03-01T00:10:00+00:00";

class WindowOps : public RunnerFixture {
 protected:
  // The row carries kHubRow because the runner asks for windows by hub_id; under another hub id a
  // cycle would not get to see it.
  void add_window(const std::string& id, json flags) {
    backend_.cloud().insert_rows("pack_video_windows",
                                 json::array({{{"id", id}, {"hub_id", kHubRow}, {"flags", std::move(flags)}}}));
  }
  json flags_of(const std::string& id) const { return row_of("pack_video_windows", id)["flags"]; }
  void set_flags(const std::string& id, json flags) {
    backend_.cloud().update_rows("pack_video_windows", {{"id", id}}, {{"flags", std::move(flags)}});
  }
  // Loads the file again on each call, so it shows what a cycle has left on disk for the next one.
  std::vector<PendingOpState> stored_ops() const { return load_pending_ops(folder()).ops; }
};

TEST_F(WindowOps, OnlyTheValueTrueAsksForASplit) {
  add_segment("S1", kStart, kStart + 20s, "W&1");
  struct Case {
    json pending;
    bool split;
  };
  // The accepted value must come last. The two refused rounds check that one whole segment is left
  // and that no PATCH was logged since the test began, and a split would change both for the
  // rounds after it.
  for (const Case& c : std::vector<Case>{{"true", false}, {1, false}, {true, true}}) {
    SCOPED_TRACE(c.pending.dump());
    // 08:00:05 at +08:00 is 00:00:05 UTC, five seconds into the segment. The parts must therefore
    // meet at kStart + 5s, which fails if the offset is dropped or read the wrong way round.
    const json flags{{"split_pending", c.pending}, {"split_at", "2026-03-01T08:00:05+08:00"}, {"note", "kept"}};
    backend_.cloud().delete_rows("pack_video_windows", json::object());
    add_window("W&1", flags);
    cycle();
    if (!c.split) {
      EXPECT_EQ(flags_of("W&1"), flags);
      EXPECT_EQ(index_.segments.size(), 1u);
      EXPECT_TRUE(calls("PATCH", "pack_video_windows").empty());
      continue;
    }
    // The answer takes away split_pending and adds split_result; split_at and the unrelated note
    // stay. A write that replaced the flags with the result alone would lose both.
    EXPECT_EQ(flags_of("W&1"), (json{{"note", "kept"},
                                     {"split_at", "2026-03-01T08:00:05+08:00"},
                                     {"split_result", {{"hub_local_id", "S1"}, {"executed_at", kNow}}}}));
    // The split segment stays in the index, marked kSplit, and its two parts follow it: 0 to 5
    // seconds and 5 to 20 seconds.
    ASSERT_EQ(index_.segments.size(), 3u);
    EXPECT_EQ(index_.segments[0].state, LocalSegmentState::kSplit);
    EXPECT_EQ(index_.segments[1].ended_at, kStart + 5s);
    EXPECT_EQ(index_.segments[2].started_at, kStart + 5s);
    EXPECT_TRUE(stored_ops().empty());
  }
  // The window's id reached the backend as one value.
  EXPECT_EQ(calls("PATCH", "pack_video_windows")[0]["query"], "id=eq.W%261");
  // The hub row id holds an ampersand and a plus sign. Unencoded, the first would end the
  // parameter and the second could be read as a space, so the filter would name another hub.
  EXPECT_EQ(calls("GET", "pack_video_windows")[0]["query"], "hub_id=eq.row%261%2Bx&select=id,flags&limit=100");
}

TEST_F(WindowOps, ASplitAlreadyDoneIsAnsweredWithoutACommand) {
  add_segment("S1", kStart, kStart + 20s, "W1").state = LocalSegmentState::kSplit;
  // There is no split_at, which counts as a failure while the segment is still whole. The good
  // answer expected here shows that the segment's state is looked at before the time.
  add_window("W1", {{"split_pending", true}});
  cycle();
  EXPECT_EQ(flags_of("W1"), (json{{"split_result", {{"hub_local_id", "S1"}, {"executed_at", kNow}}}}));
  EXPECT_EQ(index_.segments.size(), 1u);
  EXPECT_TRUE(audit("command_executed").empty());
}

TEST_F(WindowOps, ASplitWithoutATimeIsGivenUpAtTheThirdCycle) {
  add_segment("S1", kStart, kStart + 20s, "W1");
  const json flags{{"split_pending", true}, {"split_at", "soon"}};
  add_window("W1", flags);
  // A cycle makes one attempt, so the count in the audit equals the round. In rounds 1 and 2 the
  // flags stay as they were; round 3 swaps split_pending for split_error, whose text ends with the
  // last failure.
  for (int round = 1; round <= 3; ++round) {
    cycle();
    const std::vector<json> failed = audit("pending_op_failed");
    ASSERT_EQ(failed.size(), static_cast<std::size_t>(round));
    EXPECT_EQ(failed.back()["detail"], (json{{"window_id", "W1"},
                                             {"op", "split"},
                                             {"attempts", round},
                                             {"error", "切分待执行标记里没有合法的切分时间参数"}}));
    if (round < 3) EXPECT_EQ(flags_of("W1"), flags);
  }
  EXPECT_EQ(flags_of("W1"),
            (json{{"split_at", "soon"},
                  {"split_error", "切分在本机多次执行失败，已停止自动重试：切分待执行标记里没有合法的切分时间参数"}}));
  // With the error written to the window, the stored operation has done its work and is dropped.
  EXPECT_TRUE(stored_ops().empty());
  EXPECT_EQ(index_.segments.size(), 1u);
}

TEST_F(WindowOps, AGiveUpWhoseWriteFailsIsRetriedAndNewFlagsStartAfresh) {
  add_segment("S1", kStart, kStart + 20s, "W1");
  add_window("W1", {{"split_pending", true}});
  // No "times" is given, so the fault holds for the whole test. The rounds below need it to
  // outlast the give-up and its repeated write.
  backend_.fault("PATCH", "pack_video_windows", {{"status", 503}, {"json", {{"message", "down"}}}});
  for (int round = 0; round < 3; ++round) cycle();

  std::vector<PendingOpState> ops = stored_ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_TRUE(ops[0].stopped);
  EXPECT_EQ(ops[0].attempts, 3u);
  // What waits here is the whole flags object to be written, with split_pending already taken out,
  // so a retry needs no new judgement of the request.
  EXPECT_EQ(ops[0].pending_flags,
            (json{{"split_error", "切分在本机多次执行失败，已停止自动重试：切分待执行标记里没有合法的切分时间参数"}}));
  std::vector<json> write_failures = audit("window_writeback_failed");
  // One failure after three cycles: attempts 1 and 2 write nothing to the window, and the first
  // PATCH goes out with the give-up.
  ASSERT_EQ(write_failures.size(), 1u);
  EXPECT_EQ(write_failures[0]["detail"]["op"], "split");
  EXPECT_EQ(write_failures[0]["detail"]["window_id"], "W1");

  // Given up: the flag write is tried again every cycle, the split itself is not.
  cycle();
  write_failures = audit("window_writeback_failed");
  ASSERT_EQ(write_failures.size(), 2u);
  EXPECT_FALSE(write_failures[1]["detail"].contains("op"));
  EXPECT_EQ(audit("pending_op_failed").size(), 3u);

  // Changed flags start over at one attempt.
  set_flags("W1", {{"split_pending", true}, {"note", "again"}});
  // The stored operation was stopped at three attempts for the old flags. With the note added the
  // flags differ, so the split is tried again and a fourth failure is logged, counted as attempt
  // 1.
  cycle();
  const std::vector<json> failed = audit("pending_op_failed");
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(failed.back()["detail"]["attempts"], 1);
}

TEST_F(WindowOps, AStoredFlagWriteIsSentOnceTheBackendAnswers) {
  add_segment("S1", kStart, kStart + 20s, "W1").state = LocalSegmentState::kSplit;
  add_window("W1", {{"split_pending", true}});
  // The fault hits the first PATCH alone, so the first cycle has to store its answer and the
  // second can deliver it.
  backend_.fault("PATCH", "pack_video_windows", {{"status", 503}, {"json", {{"message", "down"}}}, {"times", 1}});
  cycle();
  ASSERT_EQ(stored_ops().size(), 1u);
  EXPECT_EQ(flags_of("W1"), (json{{"split_pending", true}}));

  // An answer made anew in the second cycle would carry 00:10:01. Finding kNow afterwards proves
  // that the stored answer was sent as it was.
  clock_.advance(1s);
  cycle();
  // Stage 2 wrote the stored answer (with its first time); stage 4 then saw no request.
  EXPECT_EQ(flags_of("W1"), (json{{"split_result", {{"hub_local_id", "S1"}, {"executed_at", kNow}}}}));
  EXPECT_TRUE(stored_ops().empty());
  EXPECT_EQ(calls("PATCH", "pack_video_windows").size(), 2u);
}

TEST_F(WindowOps, SplitComesBeforeMergeOnTheFlagsAsRead) {
  add_segment("A", kStart, kStart + 20s, "W1");
  // B starts where A ends, so the two could be merged if A were still whole. The failure of the
  // merge thus comes from the split before it and not from the times.
  add_segment("B", kStart + 20s, kStart + 40s, "W2");
  add_window("W1", {{"split_pending", true},
                    {"split_at", "2026-03-01T00:00:10Z"},
                    {"merge_pending", true},
                    {"merge_with_window_id", "W2"}});
  cycle();
  // The split ran first, so the merge met a segment that is split already.
  std::vector<json> commands;
  // Reading the unfiltered audit and picking both outcomes keeps them in the order they happened;
  // two separate queries would lose it.
  for (const json& line : audit()) {
    if (line["action"] == "command_executed" || line["action"] == "command_failed") commands.push_back(line);
  }
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0]["detail"]["type"], "segment.split");
  EXPECT_EQ(commands[0]["action"], "command_executed");
  EXPECT_EQ(commands[1]["detail"]["type"], "segment.merge");
  EXPECT_EQ(commands[1]["action"], "command_failed");
  const json flags = flags_of("W1");
  EXPECT_TRUE(flags.contains("split_result"));
  EXPECT_EQ(flags["merge_pending"], true);  // the split's answer kept it, the merge counts a failure
  EXPECT_EQ(audit("pending_op_failed").at(0)["detail"]["op"], "merge");
}

TEST_F(WindowOps, MutualMergeRunsOnceAndAnswersBothWindows) {
  add_segment("A", kStart, kStart + 20s, "W1");
  // A ends at 20 seconds and B starts at 21, and the merge still goes through: a gap of one second
  // counts as adjacent.
  add_segment("B", kStart + 21s, kStart + 40s, "W2");
  // The later window comes first in the reply.
  add_window("W2", {{"merge_pending", true}, {"merge_with_window_id", "W1"}});
  add_window("W1", {{"merge_pending", true}, {"merge_with_window_id", "W2"}});
  cycle();

  ASSERT_EQ(index_.segments.size(), 3u);
  const LocalSegment& merged = index_.segments[2];
  EXPECT_EQ(merged.started_at, kStart);
  EXPECT_EQ(merged.ended_at, kStart + 40s);
  EXPECT_EQ(index_.segments[0].merged_into_local_id, merged.hub_local_id);
  const json result{{"hub_local_id", merged.hub_local_id}, {"executed_at", kNow}};
  EXPECT_EQ(flags_of("W1"), (json{{"merge_with_window_id", "W2"}, {"merge_result", result}}));
  EXPECT_EQ(flags_of("W2"), (json{{"merge_with_window_id", "W1"}, {"merge_result", result}}));
  // Two windows asked and one command ran. The second request finds the merge done and is answered
  // with the same segment and time.
  EXPECT_EQ(audit("command_executed").size(), 1u);
  // W2 answered, W1 answered by propagation, then W1 (judged on its old flags) answered again.
  const json patches = calls("PATCH", "pack_video_windows");
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(patches[0]["query"], "id=eq.W2");
  EXPECT_EQ(patches[1]["query"], "id=eq.W1");
  EXPECT_EQ(patches[2]["query"], "id=eq.W1");
  EXPECT_TRUE(stored_ops().empty());
  EXPECT_TRUE(audit("pending_op_failed").empty());
}

TEST_F(WindowOps, OnEqualStartsTheWindowsOwnSegmentGoesFirst) {
  // Only A first makes adjacent segments: A is empty and ends where B starts.
  struct Case {
    std::string window;
    bool merged;
  };
  // With A first, A ends at 0 and B starts at 0, so they touch. With B first, B ends at 20 while A
  // starts at 0, so they do not. Start times cannot decide the order, hence the asking window
  // does: WB puts B first and fails, WA puts A first and merges.
  for (const Case& c : std::vector<Case>{{"WB", false}, {"WA", true}}) {
    SCOPED_TRACE(c.window);
    index_ = {};
    backend_.cloud().delete_rows("pack_video_windows", json::object());
    add_segment("A", kStart, kStart, "WA");
    add_segment("B", kStart, kStart + 20s, "WB");
    add_window("WA", {{"note", 1}});
    add_window("WB", {{"note", 2}});
    const std::string partner = c.window == "WA" ? "WB" : "WA";
    set_flags(c.window, {{"merge_pending", true}, {"merge_with_window_id", partner}});
    cycle();
    EXPECT_EQ(index_.segments.size(), c.merged ? 3u : 2u);
    EXPECT_EQ(flags_of(c.window).contains("merge_result"), c.merged);
  }
  // Entry 0 belongs to the WB round, which runs first.
  EXPECT_EQ(audit("pending_op_failed").at(0)["detail"]["error"], "只能合并时间相邻的两段（第一段结束紧接第二段开始）");
}

TEST_F(WindowOps, AMergeWithoutALocalPartnerIsLeftPendingUncounted) {
  add_segment("A", kStart, kStart + 20s, "W1");
  // One request names a window that no local segment belongs to, the other names none. Both are
  // left alone: no failure is counted, nothing is stored and the flags keep merge_pending.
  for (const json& flags :
       {json{{"merge_pending", true}, {"merge_with_window_id", "elsewhere"}}, json{{"merge_pending", true}}}) {
    backend_.cloud().delete_rows("pack_video_windows", json::object());
    add_window("W1", flags);
    cycle();
    EXPECT_EQ(flags_of("W1"), flags);
  }
  EXPECT_TRUE(audit().empty());
  EXPECT_TRUE(stored_ops().empty());
  EXPECT_TRUE(calls("PATCH", "pack_video_windows").empty());
}

}  // namespace
}  // namespace corvane::standalone::test
