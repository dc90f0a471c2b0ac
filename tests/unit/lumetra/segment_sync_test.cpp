// The segment pass against the fake cloud over TLS (its table, log and faults) and a real data
// folder (sizes by sparse files, times by utimensat, the pass's clock injected): fragments,
// registration per camera, the protection look-up and the local clean-up with its outbox.
#include "core/lumetra/cloud_sync/segment_sync.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/lumetra/cloud_sync/reconcile_outbox.hpp"
#include "core/platform/capture_registry.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/lumetra/log_lines.hpp"
#include "tests/unit/lumetra/segment_support.hpp"

namespace corvane::lumetra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::at;
using testing_support::segment_name;
using testing_support::sparse_segment;

constexpr std::uint64_t kGiB = 1073741824;
constexpr const char* kTable = "pack_video_segments";

// Throws when the text is not a timestamp, so a malformed cell ends the test with the parser's
// message. Comparing instants rather than text leaves the checks independent of how the table
// spells its times.
WallTime instant_of(const json& text) {
  auto parsed = parse_rfc3339(text.get<std::string>());
  if (!parsed) throw std::runtime_error(parsed.error().text);
  return *parsed;
}

// Builds the entry in memory only. Size and last write are what the cases vary; name, path and
// start are fixed filler.
SegmentFile segment_file(std::uint64_t size, WallTime modified) {
  return SegmentFile{"seg.mp4", "/seg/seg.mp4", size, at("11:00:00"), modified};
}

// Both conditions must hold: fewer than 4096 bytes, and a last write strictly more than one
// segment length before now. With 60 s segments, an age of exactly 60 s is not enough and one
// nanosecond more is. A last write in the future gives a negative age and so never counts as idle.
TEST(SegmentSyncRules, ResidualFragments) {
  const WallTime now = at("12:00:00");
  struct Case {
    const char* what;
    SegmentFile segment;
    bool residual;
  };
  const std::vector<Case> cases = {
      {"small and idle longer than a segment", segment_file(4095, now - 61s), true},
      {"4096 bytes is not small", segment_file(4096, now - 61s), false},
      {"idle exactly one segment", segment_file(100, now - 60s), false},
      {"idle a segment and a nanosecond", segment_file(100, now - 60s - 1ns), true},
      {"empty and old", segment_file(0, at("01:00:00")), true},
      {"written after now", segment_file(100, now + 5s), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_residual_segment(c.segment, now, 60), c.residual) << c.what;
}

TEST(SegmentSyncRules, BatchesDowngradeUnknownCamerasAndShareOneKeySet) {
  const std::vector<SegmentBatch> batches = {
      {"cam-1", {json{{"file_name", "a"}, {"camera_id", "cam-1"}}}},
      {"cam-gone",
       {json{{"file_name", "b"}, {"camera_id", "cam-gone"}}, json{{"file_name", "c"}, {"camera_id", "cam-gone"}}}},
      {std::nullopt, {json{{"file_name", "d"}}, json{{"file_name", "e"}, {"extra", 1}}}},
  };
  // cam-gone is not in this roster. Its batch keeps "cam-gone" as its own label, so a failure can
  // still be traced to the camera, while camera_id in both of its rows becomes null. cam-3 has no
  // batch and leaves no trace in the result.
  const SegmentBatches built = build_segment_batches(batches, {"cam-1", "cam-3"});
  ASSERT_EQ(built.batches.size(), 3u);
  EXPECT_EQ(built.batches[0], batches[0]);
  EXPECT_EQ(built.batches[1].camera_id, "cam-gone");
  EXPECT_EQ(built.batches[1].rows, (std::vector<json>{json{{"file_name", "b"}, {"camera_id", nullptr}},
                                                      json{{"file_name", "c"}, {"camera_id", nullptr}}}));
  // PostgREST refuses a bulk insert whose objects have different keys. Row d has no "extra", so it
  // gets one with null to match row e.
  EXPECT_EQ(built.batches[2].rows,
            (std::vector<json>{json{{"file_name", "d"}, {"extra", nullptr}}, json{{"file_name", "e"}, {"extra", 1}}}));
  EXPECT_EQ(built.unknown_cameras, (std::vector<UnknownCameraTally>{{"cam-gone", 2}}));

  // An empty roster downgrades nothing.
  const SegmentBatches kept = build_segment_batches(batches, {});
  EXPECT_TRUE(kept.unknown_cameras.empty());
  EXPECT_EQ(kept.batches[1], batches[1]);
}

TEST(SegmentSyncRules, LookupQueryQuotesEveryName) {
  // Two layers of escaping, in this order: inside the quotes a backslash or a quote gets a
  // backslash in front, then the whole value is percent-encoded. So "2" with its quotes becomes
  // \"2\" and then %5C%222%5C%22. The commas between names stay bare because they separate the
  // list, while a comma inside a name is sent as %2C within its quotes. The hub id is encoded too,
  // or its & would start another parameter.
  EXPECT_EQ(protected_lookup_query("hub&1=x", {"seg-1.mp4", "a,b)/seg \"2\".mp4", "back\\slash"}),
            "?hub_id=eq.hub%261%3Dx&file_name=in.(%22seg-1.mp4%22,%22a%2Cb%29%2Fseg%20%5C%222%5C%22.mp4%22,"
            "%22back%5C%5Cslash%22)&select=file_name,protected");
}

TEST(SegmentSyncRules, ProtectedNamesAndTheirMerge) {
  const json reply = json::parse(R"([
    {"file_name": "a", "protected": true},
    {"file_name": "b", "protected": false},
    {"file_name": "c", "protected": "true"},
    {"file_name": "d", "protected": 1},
    {"file_name": 5, "protected": true},
    {"protected": true},
    "e",
    {"file_name": "f", "protected": true}])");
  // A name counts only when file_name is a string and protected is the boolean true; the text
  // "true" and the number 1 do not. Unfit elements are skipped one by one, which is why f, after
  // all of them, is still found.
  EXPECT_EQ(parse_protected_names(reply), (std::set<std::string>{"a", "f"}));
  // A reply that is not an array yields no names instead of an error, even when the lone object
  // would have qualified as a row.
  EXPECT_TRUE(parse_protected_names(json{{"file_name", "a"}, {"protected", true}}).empty());
  EXPECT_TRUE(parse_protected_names(nullptr).empty());

  using Results = std::vector<Result<std::set<std::string>>>;
  // Successful chunks are united, and no chunks at all is a success with an empty set. One failed
  // chunk fails the whole merge with the first error, and the names already found are dropped, so
  // a partial list can't pass for a complete one.
  EXPECT_EQ(merge_protected_results(Results{std::set<std::string>{"a"}, std::set<std::string>{"b", "a"}}),
            (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(merge_protected_results(Results{}), std::set<std::string>{});
  const auto failed = merge_protected_results(
      Results{std::set<std::string>{"a"}, std::unexpected(Error{"first"}), std::unexpected(Error{"second"})});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "first");
}

// Runs whole passes against a fake cloud and a temporary data folder. A test writes segment files,
// optionally seeds the cloud table or the shared runtime state, calls sync(), and then checks four
// places: the files left on disk, the requests and rows in the fake, the shared state, and the
// saved outbox. Time comes from clock_, which starts at 12:00:00 and moves only when a test
// advances it, so file times are chosen relative to that.
class SegmentSync : public ::testing::Test {
 protected:
  SegmentSync() {
    fs::create_directories(dir_.path() / "config" / "QuilloryHub");
    // These defaults keep the clean-up idle: files of 5000 bytes written the same day reach
    // neither the 100 GB cap nor the 72 hour ring. Tests that want removals lower one of the two.
    section_.segments_dir = folder_.string();
    section_.segment_seconds = 60;
    section_.disk_cap_gb = 100;
    section_.ring_hours = 72;
    section_.camera_id = "cam-1";
    context_.rest = lumetra_http_client(cloud_.base_url(), cloud_.anon_key(), "org-1");
    // Must equal the hub_id that protect() seeds, because the look-up filters on it and would
    // otherwise find none of those rows.
    context_.hub_row_id = "hub-1";
  }

  // Blocks until one full pass has finished, so the files, the table and the shared state can be
  // checked right after it returns.
  SegmentSyncOutcome sync(SegmentSyncOptions options = {}) {
    return runtime_.block_on(sync_segments(context_, section_, *rt_, std::move(options)));
  }

  json requests(const std::string& method) const {
    // The log gathers requests over all passes of a test. Counts for a later pass alone need
    // clear_log() first.
    return cloud_.log({{"kind", "http"}, {"method", method}, {"path", std::string("/rest/v1/") + kTable}});
  }
  // The table's rows by file name.
  std::map<std::string, json> rows() const {
    // Keyed by name, so two rows with the same file name would collapse into one entry.
    std::map<std::string, json> out;
    for (const json& row : cloud_.rows(kTable)) out[row["file_name"].get<std::string>()] = row;
    return out;
  }
  void set_roster(const std::vector<std::string>& ids) {
    std::vector<PackCameraRow> roster;
    for (const std::string& id : ids) roster.push_back(PackCameraRow{.id = id});
    runtime_.block_on(rt_->set_roster_rows(roster));
  }
  // Seeds rows that hold nothing but the hub, the name and the flag. When a pass later registers
  // the same file, its upsert meets the row on hub_id and file_name and fills in the rest; it
  // sends no protected column, so the flag stays.
  void protect(const std::vector<std::string>& names) {
    json seeded = json::array();
    for (const std::string& name : names) {
      seeded.push_back({{"hub_id", "hub-1"}, {"file_name", name}, {"protected", true}});
    }
    cloud_.insert_rows(kTable, seeded);
  }
  RecorderStatus status() { return runtime_.block_on(rt_->recorder_status()); }
  std::set<std::string> shared_protected() { return runtime_.block_on(rt_->protected_segment_names()); }
  // Reads the outbox back from disk, so a test can tell that the list returned in the outcome was
  // also saved. Throws if the file does not parse.
  ReconcileOutbox outbox_file() const {
    auto read =
        read_reconcile_outbox(testing::read_file(dir_.path() / "config" / "QuilloryHub" / "lm-reconcile-outbox.json"));
    if (!read) throw std::runtime_error(read.error().text);
    return *read;
  }
  // The file is sparse, so sizes of many GiB take up next to no real disk space. With a sub-folder
  // the segment is listed and registered as "sub/seg-....mp4".
  fs::path segment(WallTime start, std::uint64_t size, WallTime modified, const std::string& sub = "") {
    return sparse_segment(sub.empty() ? folder_ : folder_ / sub, start, size, modified);
  }

  testing::ScopedEnv tz_{"TZ", "UTC"};
  // Keeps a proxy configured in the environment from getting between the client and the local
  // fake. Both spellings are set because programs differ in which one they read.
  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  // Has to stay above config_home_ and folder_: members are initialised in order of declaration,
  // and both are built from this path. For the same reason clock_ stands before rt_.
  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", nullptr};
  testing::ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_.path() / "config").c_str()};
  fs::path folder_ = dir_.path() / "segments";
  testing::FakeCloud cloud_;
  config::LumetraSection section_;
  LumetraCloudContext context_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(at("12:00:00"));
  std::shared_ptr<LumetraRuntime> rt_ = LumetraRuntime::create(clock_);
  // Declared last and therefore destroyed first, while the shared state, the context and the fake
  // cloud still exist.
  runtime::TaskRuntime runtime_{2};
};

TEST_F(SegmentSync, FragmentsGoAndEveryUsableSegmentIsRegistered) {
  const WallTime now = clock_->wall_now();
  const fs::path fragment = segment(at("11:50:00"), 4095, now - 61s);
  segment(at("11:51:00"), 4096, now - 61s);
  segment(at("11:52:00"), 2000, now - 1s);       // a small middle file: no row of its own
  segment(at("11:59:30"), 100, at("11:59:59"));  // the newest, still growing
  testing::LogCapture log;

  const SegmentSyncOutcome outcome = sync();

  EXPECT_FALSE(fs::exists(fragment));
  EXPECT_EQ(testing::logged(log, "INFO"), std::vector<std::string>{"lumetra: 清除残段文件 seg-20240501T115000.mp4"});
  // Kept and registered differ by the 11:52 file: 2000 bytes written a second ago is too fresh to
  // be a fragment and too small for a row. The newest file is registered in spite of its 100
  // bytes.
  ASSERT_EQ(outcome.kept.size(), 3u);
  EXPECT_EQ(outcome.registered, 2u);
  EXPECT_EQ(runtime_.block_on(rt_->last_sync_at()), now);

  const json upserts = requests("POST");
  // All files belong to one camera, so one request carries both rows.
  ASSERT_EQ(upserts.size(), 1u);
  EXPECT_EQ(upserts[0]["query"], "on_conflict=hub_id,file_name");
  for (const json& row : json::parse(upserts[0]["body"].get<std::string>())) {
    // An upsert overwrites the columns it sends. A protected column here would reset the flag set
    // in the cloud on every pass.
    EXPECT_FALSE(row.contains("protected")) << row;
  }

  const auto stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  const json& first = stored.at("seg-20240501T115100.mp4");
  EXPECT_EQ(first["organization_id"], "org-1");
  EXPECT_EQ(first["hub_id"], "hub-1");
  EXPECT_EQ(first["camera_id"], "cam-1");
  EXPECT_EQ(first["size_bytes"], 4096);
  EXPECT_EQ(instant_of(first["start_at"]), at("11:51:00"));
  // The following file gives the end even though it has no row itself; the last write of this one,
  // 11:58:59, is not used.
  EXPECT_EQ(instant_of(first["end_at"]), at("11:52:00"));  // the middle file's start
  const json& newest = stored.at("seg-20240501T115930.mp4");
  EXPECT_EQ(newest["size_bytes"], 100);
  // No file follows, so the last write decides: 11:59:59 is 29 s after the start, within one
  // segment length.
  EXPECT_EQ(instant_of(newest["end_at"]), at("11:59:59"));  // its last write

  // Nothing protected, nothing old: no clean-up, an empty shared set.
  EXPECT_TRUE(shared_protected().empty());
  EXPECT_FALSE(status().over_cap_protected);
}

TEST_F(SegmentSync, CloudProtectionSurvivesTheNextUpsert) {
  segment(at("11:00:00"), 5000, at("11:01:00"));
  segment(at("11:01:00"), 5000, at("11:02:00"));
  sync();
  ASSERT_EQ(rows().size(), 2u);
  // Stands for a change made in the cloud between two passes. The second pass upserts the same row
  // again and must both leave the flag alone and read it back into the shared set.
  cloud_.update_rows(kTable, {{"file_name", "seg-20240501T110000.mp4"}}, {{"protected", true}});

  clock_->advance(1min);
  const SegmentSyncOutcome outcome = sync();
  EXPECT_EQ(outcome.registered, 2u);
  const auto stored = rows();
  EXPECT_EQ(stored.at("seg-20240501T110000.mp4")["protected"], true);
  // No upsert sends this column, so the false is the table's own default.
  EXPECT_EQ(stored.at("seg-20240501T110100.mp4")["protected"], false);
  EXPECT_EQ(shared_protected(), std::set<std::string>{"seg-20240501T110000.mp4"});
}

TEST_F(SegmentSync, CamerasMissingFromTheRosterAreRegisteredWithoutTheirId) {
  // With the single camera id gone and two cameras listed, each camera's files are taken from the
  // sub-folder named after its id, and each camera gets its own batch.
  section_.camera_id.reset();
  section_.cameras = {config::LocalCameraEntry{.local_key = "k1", .camera_id = "cam-1"},
                      config::LocalCameraEntry{.local_key = "k2", .camera_id = "cam-retired-7"}};
  for (int i = 0; i < 3; ++i) {
    segment(at(fmt::format("11:0{}:00", i)), 5000, at(fmt::format("11:0{}:59", i)), "cam-1");
    segment(at(fmt::format("11:0{}:00", i)), 5000, at(fmt::format("11:0{}:59", i)), "cam-retired-7");
  }
  set_roster({"cam-1", "cam-9"});
  testing::LogCapture log;

  // The three downgraded rows count as registered: an unknown camera costs a row its camera_id,
  // not its place in the table.
  EXPECT_EQ(sync().registered, 6u);
  ASSERT_EQ(requests("POST").size(), 2u);
  for (const auto& [name, row] : rows()) {
    EXPECT_EQ(row["camera_id"], name.starts_with("cam-1/") ? json("cam-1") : json(nullptr)) << name;
  }
  const std::vector<std::string> warning = {
      "lumetra: 片段登记含已不在云端名册的 camera_id（已降级为空照常登记）：cam-retired-7×3"};
  EXPECT_EQ(testing::logged(log, "WARN"), warning);

  // The same downgrade on the next pass: silent.
  clock_->advance(1min);
  sync();
  // The log still holds the first pass's line, so an equal list means that the second pass added
  // nothing.
  EXPECT_EQ(testing::logged(log, "WARN"), warning);

  // An empty roster downgrades nothing.
  set_roster({});
  clock_->advance(1min);
  sync();
  // The same six rows are upserted again, now with their ids, so the nulls written by the earlier
  // passes are replaced by cam-retired-7.
  for (const auto& [name, row] : rows()) {
    EXPECT_EQ(row["camera_id"], name.starts_with("cam-1/") ? "cam-1" : "cam-retired-7") << name;
  }
  EXPECT_EQ(testing::logged(log, "WARN"), warning);
}

TEST_F(SegmentSync, RefusedBatchKeepsTheOthersAndTheLastSyncTime) {
  section_.camera_id.reset();
  section_.cameras = {config::LocalCameraEntry{.local_key = "k1", .camera_id = "cam-1"},
                      config::LocalCameraEntry{.local_key = "k2", .camera_id = "cam-2"}};
  segment(at("11:00:00"), 5000, at("11:01:00"), "cam-1");
  segment(at("11:01:00"), 5000, at("11:02:00"), "cam-1");
  segment(at("11:00:30"), 5000, at("11:01:30"), "cam-2");
  // A recognisable old value: the time of last sync moves only when every batch was accepted, so
  // it must still read 09:00:00 after the pass.
  runtime_.block_on(rt_->set_last_sync_at(at("09:00:00")));
  // cam-1's batch goes first (its first entry is the oldest) and is refused.
  cloud_.add_fault({{"method", "POST"},
                    {"path", std::string("/rest/v1/") + kTable},
                    {"times", 1},
                    {"status", 503},
                    {"json", {{"message", "down"}}}});
  testing::LogCapture log;

  const SegmentSyncOutcome outcome = sync();

  // Only accepted rows are counted: one from cam-2, none of the two from cam-1. The fault fires
  // once, so a second try within the pass would have succeeded; that cam-1's rows are absent shows
  // they wait for the next one.
  EXPECT_EQ(outcome.registered, 1u);
  EXPECT_EQ(runtime_.block_on(rt_->last_sync_at()), at("09:00:00"));
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored.contains("cam-2/seg-20240501T110030.mp4"));
  const auto warnings = testing::logged(log, "WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with(
      "lumetra: 片段清单同步失败（分组 camera_id=cam-1，2 行被拒，下轮重试）reason_code=segment_batch_upsert_failed：Supabase 503"))
      << warnings[0];
  // The look-up and the clean-up still ran.
  EXPECT_EQ(requests("GET").size(), 1u);
}

TEST_F(SegmentSync, LookupInChunksOfAHundredStopsAtTheFirstFailure) {
  section_.ring_hours = 1;  // the files before 11:00 would age out, were the look-up to succeed
  std::vector<std::string> names;
  // One file a minute from 07:00 to 11:09, of which 240 start before 11:00. The names sort in the
  // order of their starts, so chunk n begins with names[n * 100].
  for (int i = 0; i < 250; ++i) {
    const WallTime start = at("07:00:00") + std::chrono::seconds{i * 60};
    segment(start, 5000, start + 59s);
    names.push_back(segment_name(start));
  }
  // Both values are ones that a completed look-up would replace. Finding them unchanged shows that
  // a failed look-up leaves them alone.
  runtime_.block_on(rt_->set_protected_segment_names({"earlier"}));
  runtime_.block_on(rt_->recorder_status_part().write())->over_cap_protected = true;

  // The second chunk (names 100 to 199) is refused.
  std::string second;
  // The fault matches on the decoded parameter, so this has to reproduce the list exactly: quoted
  // names joined by commas without spaces.
  for (int i = 100; i < 200; ++i) second += (second.empty() ? "" : ",") + fmt::format("\"{}\"", names[i]);
  cloud_.add_fault({{"method", "GET"},
                    {"path", std::string("/rest/v1/") + kTable},
                    {"query", {{"file_name", "in.(" + second + ")"}}},
                    {"status", 503},
                    {"json", {{"message", "down"}}}});
  testing::LogCapture log;

  sync();

  const json lookups = requests("GET");
  // The first chunk succeeds, the second fails and the third is never sent.
  ASSERT_EQ(lookups.size(), 2u);
  for (std::size_t n = 0; n < lookups.size(); ++n) {
    std::string list;
    for (const json& pair : lookups[n]["params"]) {
      if (pair[0] == "file_name") list = pair[1].get<std::string>();
    }
    // Counting commas works because none of these names contains one.
    EXPECT_EQ(std::count(list.begin(), list.end(), ',') + 1, 100) << n;
    EXPECT_TRUE(list.starts_with(fmt::format("in.(\"{}\"", names[n * 100]))) << list;
  }
  const auto warnings = testing::logged(log, "WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(
      warnings[0].starts_with("lumetra: 反查保护状态失败（本轮只按磁盘上限清理，沿用上次的保护名单）：Supabase 503"))
      << warnings[0];
  // Nothing ages out without a full answer, and 250 files of 5000 bytes are far below the cap, so
  // neither rule removes a file.
  for (const std::string& name : names) EXPECT_TRUE(fs::exists(folder_ / name)) << name;
  // The first chunk's answer is discarded with the rest; otherwise the set would now be empty.
  EXPECT_EQ(shared_protected(), std::set<std::string>{"earlier"});
  EXPECT_TRUE(status().over_cap_protected);

  // Without the fault: three requests of 100, 100 and 50 names.
  cloud_.clear_faults();
  cloud_.clear_log();
  clock_->advance(1s);
  sync();
  const json again = requests("GET");
  // The look-up comes before the clean-up, so it still asks for all 250 names, including those
  // this same pass then ages out.
  ASSERT_EQ(again.size(), 3u);
  std::string last;
  for (const json& pair : again[2]["params"]) {
    if (pair[0] == "file_name") last = pair[1].get<std::string>();
  }
  EXPECT_EQ(std::count(last.begin(), last.end(), ',') + 1, 50);
}

// While the cloud cannot be asked what it protects, the recorder goes on writing: nothing is aged
// out, but the disk cap still holds, over what the last answer protected. Once the cloud answers,
// the ring length applies again.
TEST_F(SegmentSync, WhileTheCloudIsUnreachableTheCapStillBoundsTheDisk) {
  section_.ring_hours = 1;
  section_.disk_cap_gb = 1;
  constexpr std::uint64_t kMiB = 1048576;
  const fs::path last_protected = segment(at("08:00:00"), 400 * kMiB, at("08:00:59"));
  const fs::path oldest_free = segment(at("08:10:00"), 400 * kMiB, at("08:10:59"));
  const fs::path aged = segment(at("09:00:00"), 400 * kMiB, at("09:00:59"));
  const fs::path recent = segment(at("11:30:00"), 100 * kMiB, at("11:30:59"));
  const fs::path newest = segment(at("11:59:10"), 100 * kMiB, at("11:59:50"));
  const std::string protected_name = "seg-20240501T080000.mp4";
  runtime_.block_on(rt_->set_protected_segment_names({protected_name}));
  protect({protected_name});  // the cloud still protects it, but cannot say so
  // Without a "times" entry the fault holds until clear_faults(), so every look-up in this pass
  // fails.
  cloud_.add_fault({{"method", "GET"}, {"path", std::string("/rest/v1/") + kTable}, {"status", 503}});
  testing::LogCapture log;

  const SegmentSyncOutcome outcome = sync();

  // 1400 MiB over a cap of 1024: the oldest file the last answer left unprotected goes, and that is enough.
  EXPECT_FALSE(fs::exists(oldest_free));
  // The protected file is older than the one removed but is passed over. The 09:00 file is past
  // the one hour ring and still stays, because 1000 MiB fits under the cap and ageing is
  // suspended.
  for (const fs::path& path : {last_protected, aged, recent, newest}) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(outcome.outbox.deleted, std::vector<std::string>{"seg-20240501T081000.mp4"});
  EXPECT_EQ(outbox_file().deleted, std::vector<std::string>{"seg-20240501T081000.mp4"});
  EXPECT_EQ(shared_protected(), std::set<std::string>{protected_name});
  EXPECT_EQ(status().disk_used_bytes, 1000 * kMiB);
  const auto warnings = testing::logged(log, "WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("lumetra: 反查保护状态失败（本轮只按磁盘上限清理，沿用上次的保护名单）"))
      << warnings[0];

  // The cloud answers again: what aged out of the ring goes, what it protects stays.
  cloud_.clear_faults();
  clock_->advance(1s);
  sync();
  // The disk is already under the cap, so it is the ring that removes this file. The 08:00 file is
  // older still and stays only because it is protected.
  EXPECT_FALSE(fs::exists(aged));
  for (const fs::path& path : {last_protected, recent, newest}) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(shared_protected(), std::set<std::string>{protected_name});
}

TEST_F(SegmentSync, SubFolderNamesStayOneValueInTheLookup) {
  section_.camera_id.reset();
  const fs::path odd = segment(at("11:00:00"), 5000, at("11:01:00"), "a,b)");
  segment(at("11:01:00"), 5000, at("11:02:00"), "a,b)");
  protect({"a,b)/seg-20240501T110000.mp4"});
  // Puts every unprotected file over the cap, so the older file can survive only if its name, with
  // the comma and the bracket, came back from the look-up as one value.
  section_.disk_cap_gb = 0;

  sync();

  EXPECT_EQ(shared_protected(), std::set<std::string>{"a,b)/seg-20240501T110000.mp4"});
  const json lookups = requests("GET");
  ASSERT_EQ(lookups.size(), 1u);
  std::string list;
  for (const json& pair : lookups[0]["params"]) {
    if (pair[0] == "file_name") list = pair[1].get<std::string>();
  }
  EXPECT_EQ(list, R"(in.("a,b)/seg-20240501T110000.mp4","a,b)/seg-20240501T110100.mp4"))");
  EXPECT_TRUE(fs::exists(odd));  // protected, though over the cap
}

TEST_F(SegmentSync, ProtectedFilesOverTheCapAreKeptAndReported) {
  struct Case {
    RecorderState state;
    std::string detail_before;
    std::string detail_after;
  };
  // The figure in the text is the protected total, 3 × 50 × 1024 = 153600 MB, not the cap of 100
  // GB.
  const std::string over_cap =
      "受保护录像已超过本地磁盘上限（153600 MB），请尽快调取到云端后处理，本机不会自动删除受保护录像";
  // The warning replaces the detail of a recorder that is running. One in error keeps its own
  // detail, so the cause of the error is not hidden, and over_cap_protected is set either way.
  for (const Case& c : {Case{RecorderState::kRecording, "录像中", over_cap},
                        Case{RecorderState::kError, "摄像头打不开", "摄像头打不开"}}) {
    SCOPED_TRACE(std::string(recorder_state_text(c.state)));
    // Both cases use one fixture, so the table and the folder start afresh. The outbox file does
    // not: the second case deletes a name that is already listed there, and the list still holds
    // it once.
    cloud_.reset();
    fs::remove_all(folder_);
    runtime_.block_on(rt_->set_recorder_status(c.state, c.detail_before));
    std::vector<fs::path> kept;
    for (int i = 0; i < 3; ++i) {
      const WallTime start = at(fmt::format("10:{}0:00", i));
      kept.push_back(segment(start, 50 * kGiB, start + 59s));
    }
    protect({"seg-20240501T100000.mp4", "seg-20240501T101000.mp4", "seg-20240501T102000.mp4"});
    const fs::path unprotected = segment(at("11:00:00"), 5000, at("11:00:59"));
    kept.push_back(segment(at("11:59:10"), 5000, at("11:59:50")));  // the newest: may still be written

    testing::LogCapture log;
    const SegmentSyncOutcome outcome = sync();

    for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_FALSE(fs::exists(unprotected));
    const RecorderStatus s = status();
    EXPECT_TRUE(s.over_cap_protected);
    EXPECT_EQ(s.detail, c.detail_after);
    EXPECT_EQ(outcome.outbox.deleted, std::vector<std::string>{"seg-20240501T110000.mp4"});
    EXPECT_EQ(outbox_file().deleted, std::vector<std::string>{"seg-20240501T110000.mp4"});
    EXPECT_EQ(testing::logged(log, "INFO"), std::vector<std::string>{"lumetra: 本地清理删除 1 个过期片段"});
    // The disk facts were refreshed after the clean-up.
    EXPECT_EQ(s.disk_used_bytes, 150 * kGiB + 5000);
  }
}

TEST_F(SegmentSync, FilesThatMayStillBeWrittenSurviveAPlanThatTakesEveryFile) {
  section_.camera_id.reset();
  section_.cameras = {config::LocalCameraEntry{.local_key = "k1", .camera_id = "cam-1"},
                      config::LocalCameraEntry{.local_key = "k2", .camera_id = "cam-2"}};
  section_.ring_hours = 1;
  section_.disk_cap_gb = 0;  // every unprotected file is over the cap
  const fs::path old1 = segment(at("10:00:00"), 5000, at("10:00:59"), "cam-1");
  const fs::path old2 = segment(at("11:00:00"), 5000, at("11:00:59"), "cam-1");
  const fs::path recent = segment(at("11:58:30"), 5000, at("11:59:00"), "cam-1");  // written 60 s ago
  const fs::path newest = segment(at("11:59:30"), 5000, at("11:59:58"), "cam-1");
  // Last written at 10:30:59 and long past the ring, yet kept: the newest file is spared per
  // camera, not once for the whole folder. The "recent" file above is not its camera's newest but
  // was written exactly 60 s ago, which still counts as possibly open.
  const fs::path quiet_newest = segment(at("10:30:00"), 5000, at("10:30:59"), "cam-2");  // newest of its camera
  const fs::path quiet_older = segment(at("10:29:00"), 5000, at("10:29:59"), "cam-2");

  const SegmentSyncOutcome outcome = sync();

  for (const fs::path& path : {recent, newest, quiet_newest}) EXPECT_TRUE(fs::exists(path)) << path;
  for (const fs::path& path : {old1, old2, quiet_older}) EXPECT_FALSE(fs::exists(path)) << path;
  // Oldest start first across all cameras, not camera by camera: 10:00, 10:29, 11:00.
  const std::vector<std::string> deleted = {"cam-1/seg-20240501T100000.mp4", "cam-2/seg-20240501T102900.mp4",
                                            "cam-1/seg-20240501T110000.mp4"};
  EXPECT_EQ(outcome.outbox.deleted, deleted);
  EXPECT_EQ(outbox_file().deleted, deleted);
}

// config.toml takes any integer, and a ring of 0 hours or less would put the cutoff at now or later:
// every recording but the one being written would go. Such a ring keeps the last hour, and the
// value is reported once, again only once it changed.
TEST_F(SegmentSync, ARingBelowOneHourKeepsTheLastHourAndIsReportedOncePerValue) {
  testing::LogCapture log;
  // Picks out the ring warnings from everything logged since the test began, so each count below
  // covers all passes so far.
  const auto floor_warnings = [&] {
    std::vector<std::string> found;
    for (const std::string& message : testing::logged(log, "WARN")) {
      if (message.find("ring_hours") != std::string::npos) found.push_back(message);
    }
    return found;
  };
  std::size_t reported = 0;
  for (const std::int64_t hours : {std::int64_t{0}, std::int64_t{-5}}) {
    SCOPED_TRACE(hours);
    section_.ring_hours = hours;
    fs::remove_all(folder_);
    const WallTime now = clock_->wall_now();
    // Last written exactly 60 minutes ago, at the edge of the kept hour, and already removed. The
    // next file, half an hour old, would go as well if the configured 0 or -5 were applied as it
    // stands.
    const fs::path older = segment(now - 61min, 5000, now - 60min);
    const fs::path half_hour = segment(now - 30min, 5000, now - 29min);
    const fs::path newest = segment(now - 30s, 5000, now - 1s);

    const SegmentSyncOutcome outcome = sync();

    EXPECT_FALSE(fs::exists(older));
    EXPECT_TRUE(fs::exists(half_hour));
    EXPECT_TRUE(fs::exists(newest));
    ASSERT_FALSE(outcome.outbox.deleted.empty());
    // The outbox keeps the names of the previous round, so only its last entry belongs to this
    // pass.
    EXPECT_EQ(outcome.outbox.deleted.back(), older.filename().string());
    EXPECT_EQ(floor_warnings().size(), ++reported);

    clock_->advance(1s);
    sync();
    EXPECT_TRUE(fs::exists(half_hour));
    EXPECT_EQ(floor_warnings().size(), reported);
  }
  EXPECT_EQ(
      floor_warnings(),
      (std::vector<std::string>{
          "lumetra: 配置的录像保留时长 ring_hours = 0 小于 1 小时，清理录像时按 1 小时保留（配置文件保持原值）",
          "lumetra: 配置的录像保留时长 ring_hours = -5 小于 1 小时，清理录像时按 1 小时保留（配置文件保持原值）"}));

  // A valid value in between: the same low value is reported again.
  section_.ring_hours = 72;
  sync();
  // This is the same value as the last one reported. It is reported again because the pass at 72
  // lies in between, which makes three warnings in all.
  section_.ring_hours = -5;
  sync();
  EXPECT_EQ(floor_warnings().size(), 3u);
}

TEST_F(SegmentSync, CleanUpRemovesTheListedFileWhateverItsFolderIsCalled) {
  // A folder name that is not UTF-8 is listed under a readable stand-in (U+FFFD); the clean-up
  // removes the file that was listed, not a path rebuilt from the stand-in.
  section_.camera_id.reset();
  section_.ring_hours = 1;
  const fs::path old_file = segment(at("10:00:00"), 5000, at("10:00:59"), "cam\xff");
  const fs::path newest = segment(at("11:59:00"), 5000, at("11:59:59"), "cam\xff");
  testing::LogCapture log;

  const SegmentSyncOutcome outcome = sync();

  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(newest));
  // A path rebuilt from the displayed name would point at a folder that does not exist, and the
  // failed removal would be logged here.
  EXPECT_EQ(testing::logged(log, "WARN"), std::vector<std::string>{});
  EXPECT_EQ(outcome.outbox.deleted, std::vector<std::string>{"cam\xef\xbf\xbd/seg-20240501T100000.mp4"});
}

TEST_F(SegmentSync, FailedRemovalStaysOutOfTheOutbox) {
  section_.ring_hours = 1;
  const fs::path stuck = segment(at("10:00:00"), 5000, at("10:00:59"));
  const fs::path gone = segment(at("10:10:00"), 5000, at("10:10:59"));
  segment(at("11:59:00"), 5000, at("11:59:59"));
  // Earlier ticks left names in the outbox; they stay.
  ReconcileOutbox earlier{{"seg-20240430T000000.mp4"}, std::nullopt};
  ASSERT_TRUE(save_reconcile_outbox(*reconcile_outbox_path(), earlier));
  SegmentSyncOptions options;
  // Refuses one path and really deletes the others, so the pass meets a failure and a success in
  // the same clean-up.
  options.remove_file = [stuck](const fs::path& path) -> Status {
    if (path == stuck) return fail("Operation not permitted");
    std::error_code ec;
    if (!fs::remove(path, ec)) return fail(ec.message());
    return ok();
  };
  testing::LogCapture log;

  const SegmentSyncOutcome outcome = sync(options);

  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_FALSE(fs::exists(gone));
  // The name saved earlier stays in front and the new one follows. The stuck file is left out
  // because it still exists, and an entry would report it as deleted.
  const std::vector<std::string> deleted = {"seg-20240430T000000.mp4", "seg-20240501T101000.mp4"};
  EXPECT_EQ(outcome.outbox.deleted, deleted);
  EXPECT_EQ(outbox_file().deleted, deleted);
  EXPECT_EQ(testing::logged(log, "WARN"),
            std::vector<std::string>{"lumetra: 清理片段 seg-20240501T100000.mp4 失败：Operation not permitted"});
  EXPECT_EQ(testing::logged(log, "INFO"), std::vector<std::string>{"lumetra: 本地清理删除 2 个过期片段"});
}

// A capture child stalled on its camera keeps its small segment open for longer than a segment's
// length; deleted then, everything it writes once the stream comes back goes into a deleted file.
TEST_F(SegmentSync, AFragmentThatARunningCaptureChildHoldsOpenStays) {
  // At 48 bytes and 61 s idle this is a fragment by size and age; only the child holding it open
  // can save it.
  const fs::path stalled = segment(at("11:50:00"), 48, clock_->wall_now() - 61s);
  auto child = testing::spawn_capture_child_holding(stalled);
  testing::LogCapture log;

  sync();
  EXPECT_TRUE(fs::exists(stalled));
  EXPECT_TRUE(testing::logged(log, "INFO").empty());

  // Once the child is gone it is a fragment like any other.
  ASSERT_TRUE(child.signal(SIGKILL));
  ASSERT_TRUE(child.wait_for(60s).value().has_value());
  // The clock has not moved since the first pass, so the child's exit alone makes the difference.
  sync();
  EXPECT_FALSE(fs::exists(stalled));
  EXPECT_EQ(testing::logged(log, "INFO"), std::vector<std::string>{"lumetra: 清除残段文件 seg-20240501T115000.mp4"});
  platform::unregister_capture_process(child.pid());
}

TEST_F(SegmentSync, NoFilesSendNothingAndClearTheProtection) {
  runtime_.block_on(rt_->set_protected_segment_names({"earlier"}));
  runtime_.block_on(rt_->recorder_status_part().write())->over_cap_protected = true;
  runtime_.block_on(rt_->set_last_sync_at(at("09:00:00")));

  const SegmentSyncOutcome outcome = sync();

  // No segment was written, so the data folder does not even exist; that counts as having no
  // files, not as an error.
  EXPECT_TRUE(outcome.kept.empty());
  EXPECT_EQ(outcome.registered, 0u);
  EXPECT_TRUE(cloud_.log({{"kind", "http"}}).empty());
  // Unlike after a failed look-up, the old names and the flag are cleared: with no files there is
  // nothing left to protect. The time of last sync stays, since nothing was registered.
  EXPECT_TRUE(shared_protected().empty());
  EXPECT_FALSE(status().over_cap_protected);
  EXPECT_EQ(runtime_.block_on(rt_->last_sync_at()), at("09:00:00"));
}

}  // namespace
}  // namespace corvane::lumetra
