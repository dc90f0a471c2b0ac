// The standalone supervisor pass by pass against the fake standalone backend, with fake recorder
// tasks and a test clock moved by each pass's wait: the cloud cycle gate, the mode conflict, the
// recorder's restarts, crash recovery and a binding completed in a cycle. Also the window id sync
// and the trim plan on their own.
#include "core//standalone/standalone_supervisor.hpp"

#include <atomic>
#include <csignal>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/base/secret_text.hpp"
#include "core/env/env_snapshot.hpp"
#include "core/hub/report_memory.hpp"
#include "core/lumetra/recorder/recorder_fleet.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/lumetra/segments/segment_tail.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/platform/capture_registry.hpp"
#include "core/platform/process.hpp"
#include "core/standalone/files/job_files.hpp"
#include "core/standalone/files/standalone_digests.hpp"
#include "core/standalone/files/standalone_outbox.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/fake_lumetra_tasks.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/rtsp_camera.hpp"
#include "tests/unit/lumetra/supervisor_harness.hpp"
#include "tests/unit/standalone/runner_fixture.hpp"

namespace corvane::standalone::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// "seg-YYYYMMDDTHHMMSS.mp4" of a UTC start (the tests run with TZ=UTC).
std::string segment_name(WallTime start) {
  // The cast is needed because to_time_t takes the system clock's own precision, which need not be
  // that of WallTime.
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(start));
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char name[64];
  // Names have whole seconds: the start 2026-02-28T23:59:20Z gives seg-20260228T235920.mp4, and a
  // fraction would be lost.
  std::strftime(name, sizeof name, "seg-%Y%m%dT%H%M%S.mp4", &utc);
  return name;
}

// Creates a dummy segment file. The start goes into the name and the modification time is set
// separately, since the supervisor's view of a file depends on both and the machine's real time
// would not fit the test clock.
void write_segment(const fs::path& folder, WallTime start, std::size_t bytes, WallTime modified) {
  fs::create_directories(folder);
  const fs::path path = folder / segment_name(start);
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  const auto ns = modified.time_since_epoch().count();
  // Access and modification time get the same value, split into seconds and nanoseconds. The split
  // takes the tick count as nanoseconds and needs a time after 1970 to keep the remainder from
  // going negative.
  const struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

const WallTime kT0 = at("2026-03-01T00:00:00Z");

// Runs the whole supervisor on its own runtime while the test thread lets it go one pass at a
// time. Set up config_, files and backend rows before start; after it, change the configuration
// through change_config only, because the hub state was created from config_.
class StandaloneSupervisor : public ::testing::Test {
 protected:
  StandaloneSupervisor() {
    ::tzset();
    config_.hub.hub_id = "hub-local-1";
    config_.hub.pairing_code = "123456";
    config_.standalone = backend_.section();
    // Port 0 lets the system pick a free one, so parallel tests don't collide. The number actually
    // chosen arrives in lan_port_ through the listening hook.
    config_.standalone.lan_retrieval_port = 0;
    config_.lumetra.segments_dir = data_dir().string();
  }
  // The runtime's threads stop first; then the hub state and the Lumetra runtime, which hold handles
  // of its tasks, let go of them while its context (and its strand service) still exists.
  ~StandaloneSupervisor() override {
    runtime_.stop();
    runtime_.join();
    hub_.reset();
    main_.reset();
  }

  fs::path folder() const { return dir_.path() / "QuilloryHub" / "standalone"; }
  fs::path data_dir() const { return dir_.path() / "rec"; }

  // Builds the hub state, hands it the shared parts, and starts the supervisor with its waiting
  // replaced by the driver's. It returns after the first pass, so a test can check that pass's
  // effects right away.
  void start() {
    hub_ = ws::create_hub_state(config_, hub::HubStateOptions{.clock = clock_});
    hub_->report_memory.set(memory_);
    hub_->lumetra_runtime.set(main_);
    StandaloneSupervisorHooks hooks;
    // A derived fixture may have put a real starter in place; otherwise the fakes record each
    // start.
    hooks.start_recorder = starter_ ? starter_ : recorders_.starter();
    hooks.sleep = driver_.sleep();
    hooks.lan.on_listening = [this](std::uint16_t port) { lan_port_ = port; };
    hooks.lan.clock = clock_.get();
    runtime_.spawn(run_standalone_supervisor(hub_, std::move(hooks)));
    ASSERT_TRUE(driver_.wait_cycles(1));
  }
  void step(std::size_t count = 1) { driver_.step(count); }
  // Edits the live configuration under its write lock, which is released on return. A running
  // supervisor picks the change up in its next pass, so call step before checking the effect.
  void change_config(const std::function<void(config::HubConfig&)>& change) {
    auto guard = helper_.block_on(hub_->config.write());
    change(*guard);
  }
  config::HubConfig live_config() { return helper_.block_on(hub_->config.copy()); }

  // Uses reads of the throttle table as the sign of a cloud cycle. That count fits tests without
  // an organisation, where a cycle asks for the global row alone.
  std::size_t cloud_cycles() const {
    return backend_.requests({{"method", "GET"}, {"path", "/rest/v1/pack_config"}}).size();
  }
  std::vector<std::string> lines(std::string_view level, std::string_view needle) const {
    std::vector<std::string> out;
    for (const std::string& message : log_.messages(level)) {
      if (message.find(needle) != std::string::npos) out.push_back(message);
    }
    return out;
  }

  // Declared before tz_ and so destroyed after it: the C library reads the zone again once TZ has
  // its former value back.
  struct ZoneReset {
    ~ZoneReset() { ::tzset(); }
  } zone_reset_;
  testing::ScopedEnv tz_{"TZ", "UTC"};
  testing::TempDir dir_;
  // Points the program's data folder into the temporary one, which is where folder() looks for the
  // index and the outbox.
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  // The ffmpeg of a real recorder, set by a derived fixture: restored once the destructor has
  // stopped the runtime, whose recorder starts ffmpeg and logs (reading the environment) up to then.
  std::optional<testing::ScopedEnv> ffmpeg_env_;
  // Mutable because the const counting helpers ask it for its request log.
  mutable StandaloneBackend backend_;
  // Must stay above the runtime, the report memory and the driver, whose initialisers below take
  // this clock.
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(kT0);
  std::shared_ptr<lumetra::LumetraRuntime> main_ = lumetra::LumetraRuntime::create(clock_);
  std::shared_ptr<cloud::ReportMemory> memory_ = std::make_shared<cloud::ReportMemory>(
      clock_, [](const env::EnvInputs&) { return env::make_env_snapshot("Debian 12", "x86_64", json{{"k", 1}}); });
  config::HubConfig config_;
  testing::LogCapture log_{std::string("debug")};
  testing::FakeRecorders recorders_;
  lumetra::RecorderStarter starter_;  // empty: the fake recorders
  testing::CycleDriver driver_{clock_};
  // Atomic because a supervisor thread writes it while the test thread polls it. Zero means the
  // server is not listening yet.
  std::atomic<std::uint16_t> lan_port_{0};
  std::shared_ptr<hub::HubState> hub_;
  // A separate runtime for the test's own blocking calls, so they don't take a thread from the
  // supervisor.
  runtime::TaskRuntime helper_{1, "test-helper"};
  // Last: its tasks end before what they use.
  runtime::TaskRuntime runtime_{2, "standalone"};
};

// Passes come every 5 s and cloud cycles every 30 s, so after the cycle at 0 s the next is due in
// the sixth pass after it.
TEST_F(StandaloneSupervisor, TheFirstPassRunsACloudCycleAndLaterOnesComeThirtySecondsApart) {
  start();
  EXPECT_EQ(cloud_cycles(), 1u);
  step(5);  // passes at 5 ... 25 s
  EXPECT_EQ(cloud_cycles(), 1u);
  step();  // 30 s
  EXPECT_EQ(cloud_cycles(), 2u);
  // Six more passes reach 60 s, where the third cycle is due.
  step(6);
  EXPECT_EQ(cloud_cycles(), 3u);
  for (const auto wait : driver_.waits()) EXPECT_EQ(wait, 5s);
}

// Trimming, recording, crash recovery and the LAN server must all work without a cloud address.
TEST_F(StandaloneSupervisor, WithoutABackendURLTheLocalWorkGoesOnAndNothingReachesTheCloud) {
  config_.standalone.supabase_url.clear();
  // An old file nothing protects, and the newest one.
  write_segment(data_dir(), kT0 - 100h, 10, kT0 - 100h + 60s);
  write_segment(data_dir(), kT0 - 40s, 10, kT0 - 1s);
  LocalIndex index;
  index.segments.push_back(LocalSegment{.hub_local_id = "S1", .hub_seq = 1, .started_at = kT0 - 90s});
  index.next_seq = 1;
  ASSERT_TRUE(save_local_index(folder(), index));
  start();
  // Seven passes reach 35 s, beyond the point where a second cloud cycle would have been due, so
  // the empty request log covers more than the first pass.
  step(7);
  EXPECT_TRUE(backend_.requests().empty());
  // The server starts on a thread of its own pace, so its port is polled for and not expected at
  // once.
  EXPECT_TRUE(testing::eventually([&] { return lan_port_.load() != 0; }));
  EXPECT_EQ(recorders_.count(), 1u);
  EXPECT_FALSE(fs::exists(data_dir() / segment_name(kT0 - 100h)));
  EXPECT_TRUE(fs::exists(data_dir() / segment_name(kT0 - 40s)));
  // S1 was saved without an end, as after a crash, so the start closes it as abnormal.
  EXPECT_EQ(load_local_index(folder()).segments.at(0).state, LocalSegmentState::kAbnormal);
}

// config.toml takes any integer; a ring of 0 hours or less keeps the last hour instead of only the
// file being written, says so once per value, and stays in the configuration as written.
TEST_F(StandaloneSupervisor, ARingBelowOneHourKeepsTheLastHourAndIsReportedOncePerValue) {
  config_.standalone.supabase_url.clear();
  config_.lumetra.ring_hours = 0;
  // This file ended exactly an hour before the start and must go, while the one begun 30 minutes
  // before it must stay.
  write_segment(data_dir(), kT0 - 61min, 10, kT0 - 60min);
  write_segment(data_dir(), kT0 - 30min, 10, kT0 - 29min);
  write_segment(data_dir(), kT0 - 40s, 10, kT0 - 1s);
  start();
  EXPECT_FALSE(fs::exists(data_dir() / segment_name(kT0 - 61min)));
  EXPECT_TRUE(fs::exists(data_dir() / segment_name(kT0 - 30min)));
  EXPECT_TRUE(fs::exists(data_dir() / segment_name(kT0 - 40s)));
  // The space after the number keeps the search from matching a longer value that starts with the
  // same digit.
  EXPECT_EQ(lines("WARN", "ring_hours = 0 ").size(), 1u);
  step(3);
  EXPECT_TRUE(fs::exists(data_dir() / segment_name(kT0 - 30min)));
  EXPECT_EQ(lines("WARN", "ring_hours").size(), 1u);

  write_segment(data_dir(), kT0 - 90min, 10, kT0 - 89min);
  // A different value is a new thing to report, even though it has the same effect as 0.
  change_config([](config::HubConfig& c) { c.lumetra.ring_hours = -5; });
  step();
  EXPECT_FALSE(fs::exists(data_dir() / segment_name(kT0 - 90min)));
  EXPECT_TRUE(fs::exists(data_dir() / segment_name(kT0 - 30min)));
  EXPECT_EQ(lines("WARN", "ring_hours = -5 ").size(), 1u);
  step(2);
  // Two warnings in total, one for 0 and one for -5, however many passes have run.
  EXPECT_EQ(lines("WARN", "ring_hours").size(), 2u);
  // The one-hour minimum applies where the value is used; the stored setting is not corrected.
  EXPECT_EQ(live_config().lumetra.ring_hours, -5);
}

// The address alone is not enough for the cloud: without the key no request is even tried, while
// recording goes on.
TEST_F(StandaloneSupervisor, WithoutAnAnonKeyNothingReachesTheCloud) {
  config_.standalone.supabase_anon_key.clear();
  start();
  step(7);
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_EQ(recorders_.count(), 1u);
}

// A conflict period lasts from the pass that first sees both modes on to the pass that sees one
// off. The report is tied to the period, not to the pass.
TEST_F(StandaloneSupervisor, AModeConflictStopsTheRecorderAndIsReportedOncePerPeriod) {
  start();
  ASSERT_EQ(recorders_.count(), 1u);
  // Keeps hold of the first recorder's task, to check later that this very one was stopped.
  const auto first = recorders_.at(0).task;
  change_config([](config::HubConfig& c) { c.lumetra.enabled = true; });
  step();
  // The stop takes effect on another thread, so wait for the task's end before asking how it
  // ended.
  ASSERT_TRUE(first->wait_finished());
  EXPECT_TRUE(first->aborted());
  EXPECT_EQ(audit_lines(folder(), "mode_conflict").size(), 1u);
  EXPECT_EQ(lines("ERROR", "模式冲突").size(), 1u);
  step(3);
  EXPECT_EQ(audit_lines(folder(), "mode_conflict").size(), 1u);
  EXPECT_EQ(lines("ERROR", "模式冲突").size(), 1u);
  EXPECT_EQ(recorders_.count(), 1u);

  // Ends the period: the next pass starts a second recorder and allows a new report.
  change_config([](config::HubConfig& c) { c.lumetra.enabled = false; });
  step();
  ASSERT_EQ(recorders_.count(), 2u);
  change_config([](config::HubConfig& c) { c.lumetra.enabled = true; });
  step();
  ASSERT_TRUE(recorders_.at(1).task->wait_finished());
  EXPECT_TRUE(recorders_.at(1).task->aborted());
  const std::vector<json> reported = audit_lines(folder(), "mode_conflict");
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[1]["detail"],
            (json{{"detail", "独立模式与 WMS 模式同时开启，已拒绝启动独立监督任务；请在本机配置里二选一"}}));
  // Two periods, two errors, in the log as in the audit file.
  EXPECT_EQ(lines("ERROR", "模式冲突").size(), 2u);
}

// Only settings the recording itself depends on may interrupt it. A recorder that ends by itself
// is replaced too, without any change of settings.
TEST_F(StandaloneSupervisor, RecordingSettingsRestartTheRecorderAndAnEndedOneComesBack) {
  start();
  ASSERT_EQ(recorders_.count(), 1u);
  struct Case {
    // The cases build on each other, as each change stays in the live configuration for the next
    // one.
    std::string name;
    std::function<void(config::LumetraSection&)> change;
    bool restarts;
  };
  const std::vector<Case> cases = {
      {"fps", [](config::LumetraSection& l) { l.fps = 12; }, true},
      {"ring_hours", [](config::LumetraSection& l) { l.ring_hours = 5; }, true},
      {"live_bitrate_kbps", [](config::LumetraSection& l) { l.live_bitrate_kbps = 900; }, false},
      {"inference_mode", [](config::LumetraSection& l) { l.inference_mode = "remote"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = recorders_.count();
    const auto running = recorders_.at(before - 1).task;
    change_config([&](config::HubConfig& config) { c.change(config.lumetra); });
    step();
    // Exactly one new start for a setting that needs it, none for the others.
    EXPECT_EQ(recorders_.count(), before + (c.restarts ? 1 : 0));
    if (c.restarts) ASSERT_TRUE(running->wait_finished());
    EXPECT_EQ(running->aborted(), c.restarts);
  }
  // The last recorder has both changed values, so a restart takes over the full settings and not
  // just the one that caused it.
  EXPECT_EQ(recorders_.at(recorders_.count() - 1).settings.fps, 12u);
  EXPECT_EQ(recorders_.at(recorders_.count() - 1).settings.ring_hours, 5);

  const std::size_t before = recorders_.count();
  // Ends the task from within, not by an abort, as when a recorder gives up.
  recorders_.at(before - 1).task->end();
  ASSERT_TRUE(recorders_.at(before - 1).task->wait_finished());
  step();
  EXPECT_EQ(recorders_.count(), before + 1);
}

// Segments without an end are closed in the first pass, and their close events are queued under
// keys made of the segment and its number. Later passes find nothing open and add nothing.
TEST_F(StandaloneSupervisor, SegmentsLeftOpenAreClosedOnceAtTheNewestFileTime) {
  config_.standalone.supabase_url.clear();  // the events stay in the outbox
  write_segment(data_dir(), kT0 - 100s, 10, kT0 - 40s);
  write_segment(data_dir(), kT0 - 40s, 10, kT0 - 1s);
  LocalIndex index;
  for (const std::string id : {"S1", "S2"}) {
    // The number is raised before use, so S1, S2 and S3 get 1, 2 and 3, and next_seq holds the
    // last number given out.
    index.segments.push_back(LocalSegment{.hub_local_id = id, .hub_seq = ++index.next_seq, .started_at = kT0 - 300s});
  }
  // Ended while the folder's oldest file was written: its video is still there.
  index.segments.push_back(LocalSegment{.hub_local_id = "S3",
                                        .hub_seq = ++index.next_seq,
                                        .state = LocalSegmentState::kBound,
                                        .started_at = kT0 - 160s,
                                        .ended_at = kT0 - 90s});
  ASSERT_TRUE(save_local_index(folder(), index));
  start();
  // Two more passes would expose a recovery that runs again, through extra outbox entries or a
  // second log line.
  step(2);

  const LocalIndex saved = load_local_index(folder());
  ASSERT_EQ(saved.segments.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(saved.segments[i].state, LocalSegmentState::kAbnormal);
    EXPECT_TRUE(saved.segments[i].recovered);
    // The newest file starts at kT0 - 40s by its name and was last written at kT0 - 1s; the
    // recovered end is the earlier of these.
    EXPECT_EQ(saved.segments[i].ended_at, kT0 - 40s);
  }
  // S3 already had an end, so recovery must leave the whole entry as it was.
  EXPECT_EQ(saved.segments[2], index.segments[2]);
  const StandaloneOutbox outbox = load_event_outbox(folder());
  ASSERT_EQ(outbox.entries.size(), 2u);
  // The key is segment id, number and event type, which gives the same key if the same close is
  // ever queued again.
  EXPECT_EQ(outbox.entries[0].idempotency_key, "S1:1:hub.segment_closed");
  EXPECT_EQ(outbox.entries[1].idempotency_key, "S2:2:hub.segment_closed");
  EXPECT_EQ(outbox.entries[1].payload["recovered"], true);
  EXPECT_EQ(outbox.entries[1].payload["ended_at"], "2026-02-28T23:59:20+00:00");
  const std::vector<std::string> logged = lines("WARN", "崩溃恢复");
  // One line for both segments, with their count in it.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("：2 段"), std::string::npos) << logged[0];
}

// The ids found by the first cycle are saved to the configuration but used only from the second
// cycle on.
TEST_F(StandaloneSupervisor, ABindingCompletedInACycleWaitsForTheNextCycleForRowWork) {
  // The row is found by the hub's local id, which equals the one set in the fixture.
  backend_.cloud().insert_rows("corvanes", json::array({{{"id", "row-1"},
                                                         {"hub_local_id", "hub-local-1"},
                                                         {"organization_id", "org-1"},
                                                         {"device_token_hash", "hash"}}}));
  // Looks into the body, so that another update of the same table is not taken for a heartbeat.
  const auto heartbeats = [&] {
    std::size_t count = 0;
    for (const json& call : backend_.requests({{"method", "PATCH"}, {"path", "/rest/v1/corvanes"}})) {
      if (call["body"].get<std::string>().find("last_heartbeat_at") != std::string::npos) ++count;
    }
    return count;
  };
  const auto runner_reads = [&] {
    return backend_.requests({{"method", "GET"}, {"path", "/rest/v1/pack_video_fetch_requests"}}).size();
  };
  start();
  // Both ids are already in the live configuration, which shows that the missing heartbeat below
  // is a delay and not a failed binding.
  EXPECT_EQ(live_config().standalone.hub_row_id, "row-1");
  EXPECT_EQ(live_config().standalone.organization_id, "org-1");
  EXPECT_EQ(heartbeats(), 0u);
  EXPECT_EQ(runner_reads(), 0u);
  // Six passes make 30 s, the time of the second cycle, in which the heartbeat and the request
  // read happen once each.
  step(6);
  EXPECT_EQ(heartbeats(), 1u);
  EXPECT_EQ(runner_reads(), 1u);
}

// Runs the full path in one cycle: the window is matched to the segment, the request for that
// window gets its copy and token, and the LAN server then hands out the very bytes whose digest
// was reported.
TEST_F(StandaloneSupervisor, AWindowBindsASegmentWhoseRequestIsServedOverTheLan) {
  // Two real recordings make up the segment.
  for (const auto start : {kT0 - 60s, kT0 - 55s}) {
    fs::create_directories(data_dir());
    const fs::path path = data_dir() / segment_name(start);
    testing::make_media({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=5", "-c:v", "libx264", "-preset",
                         "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", path.string()});
    // The encoder leaves the machine's present time on the file. It is set to the recording's end
    // so that it agrees with the test clock.
    const auto ns = (start + 5s).time_since_epoch().count();
    const struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                                      {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  LocalIndex index;
  index.segments.push_back(LocalSegment{.hub_local_id = "S1",
                                        .hub_seq = 1,
                                        .state = LocalSegmentState::kPendingBind,
                                        .started_at = kT0 - 60s,
                                        .ended_at = kT0 - 50s,
                                        .file_names = {segment_name(kT0 - 60s), segment_name(kT0 - 55s)}});
  index.next_seq = 1;
  ASSERT_TRUE(save_local_index(folder(), index));
  config_.standalone.organization_id = "org-1";
  // The ampersand in this and the other ids would break a request address if an id were put in
  // without encoding.
  config_.standalone.hub_row_id = "row&1";
  // The window starts at 23:59:02 and the segment at 23:59:00. Two seconds are close enough for a
  // match.
  backend_.cloud().insert_rows(
      "pack_video_windows",
      json::array(
          {{{"id", "W&1"}, {"hub_id", "row&1"}, {"started_at", "2026-02-28T23:59:02Z"}, {"tracking_id", "TRK"}}}));
  backend_.cloud().insert_rows("pack_video_fetch_requests", json::array({{{"id", "J&1"},
                                                                          {"hub_id", "row&1"},
                                                                          {"window_id", "W&1"},
                                                                          {"expires_at", "2026-03-02T00:00:00Z"},
                                                                          {"created_at", "2026-03-01T00:00:00Z"}}}));
  // One pass has to do it all, so window matching must come before the requests are served: the
  // request names a window the segment does not have yet.
  start();

  const LocalSegment bound = load_local_index(folder()).segments.at(0);
  EXPECT_EQ(bound.cloud_window_id, "W&1");
  EXPECT_EQ(bound.state, LocalSegmentState::kBound);
  EXPECT_EQ(bound.tracking_id, "TRK");
  json row;
  // Only one request row exists, so the loop simply takes it out of the table.
  for (const json& r : backend_.cloud().rows("pack_video_fetch_requests")) row = r;
  ASSERT_EQ(row["status"], "ready") << row.dump();
  // The deadline keeps its moment and is merely written in another form, while the token's issue
  // time is the test clock's.
  EXPECT_EQ(row["expires_at"], "2026-03-02T00:00:00+00:00");
  EXPECT_EQ(row["lan_token_issued_at"], "2026-03-01T00:00:00+00:00");
  const std::string token = row["lan_access_token"].get<std::string>();
  EXPECT_EQ(token.size(), 64u);
  // A finished request leaves no job behind to be resumed later.
  EXPECT_TRUE(load_fetch_jobs(folder()).jobs.empty());

  ASSERT_TRUE(testing::eventually([&] { return lan_port_.load() != 0; }));
  const fs::path fetched = dir_.path() / "fetched.mp4";
  platform::Command curl;
  // With --fail an HTTP error status becomes a failed exit, so success here means that the token
  // was accepted and the file sent.
  curl.program = "curl";
  curl.args = {"-sS",
               "--fail",
               "-o",
               fetched.string(),
               "-H",
               "Authorization: Bearer " + token,
               fmt::format("http://127.0.0.1:{}/retrieval/J&1", lan_port_.load())};
  const Result<platform::RunResult> ran = platform::run(curl, 60s);
  ASSERT_TRUE(ran && ran->success());
  EXPECT_EQ(file_sha256_hex(fetched).value(), row["copy_sha256"].get<std::string>());
}

// Puts a real ffmpeg with a generated picture in place of the fakes. The changes made in the
// constructor are in time because the base class does not start the supervisor itself.
class StandaloneRealRecorder : public StandaloneSupervisor {
 protected:
  StandaloneRealRecorder() {
    config_.standalone.supabase_url.clear();
    config_.lumetra.source_type = "lavfi";
    config_.lumetra.device = "testsrc";
    config_.lumetra.width = 320;
    config_.lumetra.height = 240;
    config_.lumetra.fps = 10;
    config_.lumetra.segment_seconds = 4;
    // The wrapper passes each start on to the real recorder and still keeps a record of it, so
    // count and at work as with the fakes.
    starter_ = recorders_.recording(lumetra::spawn_lumetra_recorder);
    // The recorder measures its child on the machine's clocks; only the passes are stepped.
    main_ = lumetra::LumetraRuntime::create(nullptr);
    ffmpeg_env_.emplace("QUILLORY_FFMPEG", "/usr/bin/ffmpeg");
  }
};

// Stopping must be gentle enough for ffmpeg to finish its file: an MP4 cut off before its index is
// written can't be played.
TEST_F(StandaloneRealRecorder, SegmentsAppearAndAConflictStopsFfmpegLeavingAPlayableSegment) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  start();
  ASSERT_EQ(recorders_.count(), 1u);
  std::uint32_t pid = 0;
  // Waits for a child and two files, so recording has got past at least one change of segment
  // before it is stopped.
  ASSERT_TRUE(testing::eventually([&] {
    const std::optional<std::uint32_t> child = helper_.block_on(main_->recorder_pid());
    pid = child.value_or(0);
    return pid != 0 && testing::segment_files(data_dir()).size() >= 2;
  }));
  change_config([](config::HubConfig& c) { c.lumetra.enabled = true; });
  step();
  // The real recorder gets up to a minute to end, since it has to wait for its child.
  ASSERT_TRUE(helper_.block_on(recorders_.at(0).handle.wait_ended(60s)));
  // The entry under /proc goes only once the child has ended and been collected, so this also
  // rules out a zombie.
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(fs::path("/proc") / std::to_string(pid)); }));
  const std::vector<fs::path> files = testing::segment_files(data_dir());
  ASSERT_FALSE(files.empty());
  // The last file is the one that was being written when the conflict came.
  EXPECT_FALSE(testing::probe_streams(files.back()).empty()) << files.back();
}

// The standalone recorder on the loopback network camera, its tasks kept by the program's recorder
// fleet, as the program runs it.
class StandaloneRtspRecorder : public StandaloneSupervisor {
 protected:
  StandaloneRtspRecorder() {
    config_.standalone.supabase_url.clear();
    config_.lumetra.source_type = "rtsp";
    // The camera is a member and so already running when this constructor body asks for its
    // address.
    config_.lumetra.device = camera_.address();
    config_.lumetra.camera_id = "cam-1";
    // The login is found through the camera id, so this entry and the section must name the same
    // one.
    config_.lumetra_rtsp_secrets = {config::RtspSecretEntry{"cam-1", "viewer", SecretText("desk-pass")}};
    // Long enough to find a segment in the middle of its recording and act on it before the next
    // one begins.
    config_.lumetra.segment_seconds = 30;
    starter_ = recorders_.recording(lumetra::fleet_recorder_starter(fleet_));
    main_ = lumetra::LumetraRuntime::create(nullptr);
    ffmpeg_env_.emplace("QUILLORY_FFMPEG", "/usr/bin/ffmpeg");
  }

  // The recorder's child once it records; 0 when it does not within 180 s.
  std::uint32_t recorder_pid(std::uint32_t other_than = 0) {
    std::uint32_t pid = 0;
    // The result of the wait is not needed: after a timeout pid is either 0 or the excluded one,
    // and both return 0 below.
    testing::eventually(
        [&] {
          pid = helper_.block_on(main_->recorder_pid()).value_or(0);
          return pid != 0 && pid != other_than;
        },
        180s);
    return pid == other_than ? 0 : pid;
  }

  // The segment that process `pid` has open, once it has one that began `age` or more ago and is
  // at least 10 s from its end; waits up to 180 s.
  std::optional<fs::path> segment_in_writing(std::uint32_t pid, std::chrono::seconds age) {
    std::optional<fs::path> found;
    testing::eventually(
        [&] {
          // Cleared on each try, so a file found earlier can't be returned after it was closed.
          found.reset();
          std::error_code ec;
          // The open files of a process are links under /proc. Errors go into ec and end the loop
          // quietly, as the process may vanish while it is being read.
          for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
               it.increment(ec)) {
            std::error_code unreadable;
            const fs::path target = fs::read_symlink(it->path(), unreadable);
            // Sockets, pipes and other files have no segment time in their name and are passed
            // over.
            if (unreadable || !lumetra::parse_segment_time(target.filename().string())) continue;
            const auto began = *lumetra::parse_segment_time(target.filename().string());
            const auto in = std::chrono::system_clock::now().time_since_epoch() - began.time_since_epoch();
            // With an age of 6 s and segments of 30 s this accepts files between 6 and 20 s old.
            // The 10 s left at the end give the test time to act before ffmpeg moves on to the
            // next file.
            if (in >= age && in <= std::chrono::seconds{config_.lumetra.segment_seconds} - 10s) found = target;
          }
          return found.has_value();
        },
        180s);
    return found;
  }

  static double duration_of(const fs::path& file) {
    const std::string text = testing::ffprobe({"-show_entries", "format=duration", "-of", "csv=p=0"}, file);
    // No output gives -1, which fails a check for a positive length instead of passing for an
    // empty recording.
    return text.empty() ? -1.0 : std::stod(text);
  }

  testing::FakeRtspCamera camera_{"viewer", "desk-pass"};
  std::shared_ptr<lumetra::RecorderFleet> fleet_ = std::make_shared<lumetra::RecorderFleet>();
};

TEST_F(StandaloneRtspRecorder, AnExitMidSegmentLeavesItPlayableWithEveryFrameWritten) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  // Taken before the start, so the time from here to the stop is an upper limit for the length of
  // any recording.
  const auto began = std::chrono::system_clock::now();
  start();
  const std::uint32_t pid = recorder_pid();
  ASSERT_NE(pid, 0u);
  const std::optional<fs::path> open = segment_in_writing(pid, 6s);
  ASSERT_TRUE(open) << "no segment six seconds into its recording";

  // The program's exit: the recorders, then the kill sweep of what is left.
  const std::uint64_t on_disk = lumetra::read_mp4_layout(*open).value_or(lumetra::Mp4Layout{}).media_bytes;
  // Closes the fleet as the program does on exit; the counts say how many recorders it stopped and
  // how many it had to leave.
  const lumetra::RecorderFleet::Closed closed = lumetra::stop_recorders_for_exit(*fleet_);
  // Frames keep arriving until the recorder has stopped, so the file's length is bounded by then.
  const auto stopped = std::chrono::system_clock::now();
  const UniqueFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  // Zero means the orderly stop was complete. A child killed by the sweep would leave its file
  // without an index.
  EXPECT_EQ(platform::run_capture_sweep(null_fd.get()), 0u) << "a recorder was left to the kill sweep";
  EXPECT_EQ(closed.aborted, 1u);
  EXPECT_EQ(closed.left, 0u);
  EXPECT_TRUE(testing::process_gone(pid));

  ASSERT_TRUE(fs::exists(*open));
  EXPECT_FALSE(testing::probe_streams(*open).empty()) << fs::file_size(*open) << " bytes, unreadable";
  // Every frame written before the exit is in the closed file, and its length fits the time
  // recorded (the first segment also holds the frames read while ffmpeg looked into the stream).
  EXPECT_GE(lumetra::read_mp4_layout(*open).value_or(lumetra::Mp4Layout{}).media_bytes, on_disk);
  // A file that could not be read would give -1 here, so the lower bound is a check of its own.
  const double duration = duration_of(*open);
  EXPECT_GT(duration, 0.0);
  EXPECT_LE(duration, std::chrono::duration<double>(stopped - began).count());

  // Closed: no recorder starts again.
  step();
  // The supervisor may still ask for a recorder in this pass, but a closed fleet must not keep one
  // running.
  EXPECT_TRUE(recorders_.at(recorders_.count() - 1).handle.finished());
  EXPECT_EQ(testing::child_writing_into(data_dir()), std::nullopt);
}

// A child killed mid-segment leaves a file without its index: it is never listed as video while
// unreadable; the frames it holds are rebuilt into a readable segment (a header-only file goes).
TEST_F(StandaloneRtspRecorder, TheSegmentOfAKilledChildIsNeverListedUnreadable) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  start();
  const std::uint32_t pid = recorder_pid();
  ASSERT_NE(pid, 0u);
  const std::optional<fs::path> open = segment_in_writing(pid, 3s);
  ASSERT_TRUE(open);
  // SIGKILL can't be caught, so ffmpeg has no chance to write the index of the file it has open.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);

  // The recorder notices, and starts a new child.
  const std::uint32_t next = recorder_pid(pid);
  ASSERT_NE(next, 0u);
  const WallTime now = clock_->wall_now();
  for (const lumetra::SegmentFile& listed :
       lumetra::usable_segments(lumetra::list_segments_sorted(data_dir()), now, config_.lumetra.segment_seconds)) {
    // Other files are not of interest. If the killed child's file held no frames it may be gone,
    // and then the loop rightly checks nothing.
    if (listed.path != *open) continue;
    EXPECT_TRUE(lumetra::read_mp4_layout(listed.path).value_or(lumetra::Mp4Layout{}).indexed)
        << "the killed child's segment is listed unreadable";
    EXPECT_FALSE(testing::probe_streams(listed.path).empty());
  }
  // The suffix is added to a copy of the path. No such leftover may remain beside the segment once
  // it has been dealt with.
  EXPECT_FALSE(fs::exists(fs::path(*open) += ".unfinished"));
  // One warning names the file, so the damage is reported once and not again in each listing.
  EXPECT_EQ(lines("WARN", open->filename().string()).size(), 1u);
}

// Calls the window matching directly on an index in memory, without a supervisor around it.
class WindowIdSync : public RunnerFixture {};

TEST_F(WindowIdSync, StartsLessThanThreeSecondsApartBindAndSetIdsStay) {
  const WallTime t = at("2026-03-01T00:00:00Z");
  // Ten minutes past t, which also fixes the time range of the query: from 24 hours before this
  // moment up to it.
  clock_.set_wall(t + 600s);
  add_segment("A", t, t + 10s, std::nullopt);
  add_segment("B", t + 100s, t + 110s, std::nullopt);
  add_segment("C", t + 200s, t + 210s, "keep");
  // D starts out bound but without a window id, the case in which only the id may still be filled
  // in.
  add_segment("D", t + 300s, t + 310s, std::nullopt).state = LocalSegmentState::kBound;
  // Counted from t, W&1 is 2.9 s after A and matches; W2 is exactly 3 s after B and does not; W3
  // meets C, which has an id already; W4 is 2 s before D. The window called old lies outside the
  // queried day, and other starts exactly with B but belongs to another hub.
  backend_.cloud().insert_rows(
      "pack_video_windows",
      json::array(
          {{{"id", "W&1"}, {"hub_id", kHubRow}, {"started_at", "2026-03-01T00:00:02.9Z"}, {"tracking_id", "TRK"}},
           {{"id", "W2"}, {"hub_id", kHubRow}, {"started_at", "2026-03-01T00:01:43Z"}},
           {{"id", "W3"}, {"hub_id", kHubRow}, {"started_at", "2026-03-01T00:03:20Z"}},
           {{"id", "W4"}, {"hub_id", kHubRow}, {"started_at", "2026-03-01T00:04:58Z"}, {"tracking_id", "X"}},
           {{"id", "old"}, {"hub_id", kHubRow}, {"started_at", "2026-02-27T00:00:00Z"}},
           {{"id", "other"}, {"hub_id", "row"}, {"started_at", "2026-03-01T00:01:40Z"}}}));
  runtime_.block_on(sync_segment_window_ids(backend_.context(), std::string(kHubRow), index_, clock_));

  // All three members change together: the window's id and tracking id are taken over and the
  // segment becomes bound.
  EXPECT_EQ(index_.segments[0].cloud_window_id, "W&1");
  EXPECT_EQ(index_.segments[0].tracking_id, "TRK");
  EXPECT_EQ(index_.segments[0].state, LocalSegmentState::kBound);
  // Neither W2 at the limit nor the other hub's window at the exact start may be taken.
  EXPECT_EQ(index_.segments[1].cloud_window_id, std::nullopt);  // 3.0 s apart
  EXPECT_EQ(index_.segments[2].cloud_window_id, "keep");
  // Already bound: the window id is taken, the tracking id is not.
  EXPECT_EQ(index_.segments[3].cloud_window_id, "W4");
  EXPECT_EQ(index_.segments[3].tracking_id, std::nullopt);

  const json seen = backend_.requests({{"method", "GET"}});
  ASSERT_EQ(seen.size(), 1u);
  // The hub id and the times are encoded, plus signs and colons included, because a bare plus in a
  // query is commonly read as a space and would spoil the +00:00 offset.
  EXPECT_EQ(seen[0]["query"],
            "hub_id=eq.row%261%2Bx&started_at=gte.2026-02-28T00%3A10%3A00%2B00%3A00"
            "&started_at=lt.2026-03-01T00%3A10%3A00%2B00%3A00"
            "&select=id,started_at,tracking_id,status&order=started_at.asc&limit=500");
  EXPECT_EQ(seen[0]["status"], 200);
}

// Split and merge only ever add segments; once the ring has trimmed a segment's video away, its
// entry indexes nothing and goes, so the index stays as long as the folder's history.
TEST_F(StandaloneSupervisor, SegmentsWhoseVideoIsGoneLeaveTheIndex) {
  config_.standalone.supabase_url.clear();
  // The oldest file starts at kT0 - 100s. This is the line between segments that may still have
  // video and those that can't.
  write_segment(data_dir(), kT0 - 100s, 10, kT0 - 40s);
  write_segment(data_dir(), kT0 - 40s, 10, kT0 - 1s);
  // Each segment lasts 60 s up to the given end. Without file names, only its times can tell
  // whether its video may still exist.
  const auto ended = [](std::string id, LocalSegmentState state, WallTime end, std::vector<std::string> files = {}) {
    return LocalSegment{.hub_local_id = std::move(id),
                        .state = state,
                        .started_at = end - 60s,
                        .ended_at = end,
                        .file_names = std::move(files)};
  };
  LocalIndex index;
  // The first three ended before the oldest file, and the file that gone-split names does not
  // exist. The segment file-kept is just as old but names a file in the folder, and recent ended
  // exactly at the oldest file's start, which is not yet too early.
  index.segments = {
      ended("gone-bound", LocalSegmentState::kBound, kT0 - 500s),
      ended("gone-split", LocalSegmentState::kSplit, kT0 - 400s, {segment_name(kT0 - 460s)}),
      ended("gone-merged", LocalSegmentState::kMerged, kT0 - 300s),
      ended("file-kept", LocalSegmentState::kPendingBind, kT0 - 500s, {segment_name(kT0 - 40s)}),
      ended("recent", LocalSegmentState::kAbnormal, kT0 - 100s),
  };
  // It began long before the oldest file but has no end, so its start alone must not remove it.
  index.segments.push_back(LocalSegment{.hub_local_id = "open", .started_at = kT0 - 900s});
  index.next_seq = 40;
  ASSERT_TRUE(save_local_index(folder(), index));
  start();
  step(1);

  const LocalIndex saved = load_local_index(folder());
  std::vector<std::string> ids;
  for (const LocalSegment& segment : saved.segments) ids.push_back(segment.hub_local_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"file-kept", "recent", "open"}));
  EXPECT_EQ(saved.next_seq, 40u);  // numbers already issued stay spent
  EXPECT_EQ(lines("INFO", "本地索引移除 3 段").size(), 1u);

  // A folder without a segment file says nothing about what is gone.
  LocalIndex untouched = saved;
  // An empty listing could also mean a folder that can't be read at the moment, so nothing is
  // removed on its account.
  EXPECT_EQ(prune_local_index(untouched, {}), 0u);
  EXPECT_EQ(untouched, saved);
}

// Files can go for age or for disk use. In both cases the index is asked first, and files that may
// still be written are left out.
TEST(StandaloneTrim, WhatTheIndexProtectsAndWhatIsBeingWrittenStays) {
  testing::ScopedEnv tz{"TZ", "UTC"};
  ::tzset();
  testing::TempDir dir;
  const WallTime now = at("2026-03-10T00:00:00Z");
  config::LumetraSection section;
  section.segment_seconds = 60;
  section.ring_hours = 72;
  lumetra::RingHoursNotice notice;
  // All three are past the ring of 72 hours, so age alone would remove each of them. The index
  // makes the difference.
  const WallTime bound_start = now - 100h, merged_start = now - 99h, old_start = now - 98h;
  write_segment(dir.path(), bound_start, 100, bound_start + 60s);
  write_segment(dir.path(), merged_start, 100, merged_start + 60s);
  write_segment(dir.path(), old_start, 100, old_start + 60s);
  write_segment(dir.path(), now - 70s, 100, now - 10s);  // recent, maybe still written
  write_segment(dir.path(), now - 10s, 100, now - 1s);   // the newest
  LocalIndex index;
  // Being bound and not expired protects the files a segment names.
  index.segments.push_back(
      LocalSegment{.hub_local_id = "B", .state = LocalSegmentState::kBound, .file_names = {segment_name(bound_start)}});
  index.segments.push_back(LocalSegment{
      .hub_local_id = "M", .state = LocalSegmentState::kMerged, .file_names = {segment_name(merged_start)}});
  // Bound as well, but marked as expired, so it no longer protects its file.
  index.segments.push_back(LocalSegment{.hub_local_id = "E",
                                        .state = LocalSegmentState::kBound,
                                        .file_names = {segment_name(old_start)},
                                        .local_file_expired = true});

  // Age alone: the merged and the expired segment's files go, the bound one's stays.
  EXPECT_EQ(standalone_trim_names(section, index, dir.path(), now, notice),
            (std::vector<std::string>{segment_name(merged_start), segment_name(old_start)}));
  // A cap of 0 bytes: every unprotected file is over it, yet the files being written stay.
  section.ring_hours = 1'000'000;
  // The long ring set above rules out removal by age, so what goes now goes because of the cap
  // alone. The bound file stays even though it is the oldest and the limit can't be met.
  section.disk_cap_gb = 0;
  EXPECT_EQ(standalone_trim_names(section, index, dir.path(), now, notice),
            (std::vector<std::string>{segment_name(merged_start), segment_name(old_start)}));
  // The largest cap saturates instead of wrapping to a small one.
  section.disk_cap_gb = std::numeric_limits<std::uint64_t>::max();
  // Turning this many gigabytes into bytes does not fit in 64 bits. A wrapped result could be a
  // small cap and remove files, whereas the saturated one is never reached.
  EXPECT_TRUE(standalone_trim_names(section, index, dir.path(), now, notice).empty());
  ::tzset();
}

}  // namespace
}  // namespace corvane::standalone::test
