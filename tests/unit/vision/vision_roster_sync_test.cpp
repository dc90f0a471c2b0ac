// The vision roster sync against the fake cloud: a real hub state over config.toml in a private
// APPDATA, real ingest supervisors with a stand-in ffmpeg (or Debian's own for the end-to-end case),
// the credential back-fill, the reconcile, the clock write-back and the vision sync task.
#include "core/vision/ingest/vision_roster_sync.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/types.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/cloud/cloud_context.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/config/config_store.hpp"
#include "core/hub/edge_state.hpp"
#include "core/platform/sealer.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/station/reconcile.hpp"
#include "core/vision/cloud_sync/vision_sync.hpp"
#include "core/vision/cloud_sync/vision_sync_task.hpp"
#include "core/vision/ingest/ring_writer.hpp"
#include "core/vision/ingest/vision_clock_audit.hpp"
#include "core/vision/ingest/vision_ingest.hpp"
#include "core/vision/ingest/vision_ingest_supervisor.hpp"
#include "core/vision/workers/vision_detect_runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "fakes/fake_ffmpeg.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/ffmpeg_segments.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace corvane::vision {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using capture::RtspCredentials;
using capture::VisionSourceEntry;
using nlohmann::json;
using testing::eventually;
using testing::LogCapture;

// The roster sync, the credential back-fill, the clock write-back and the reports about unread
// rows all log under this target, so the tests tell them apart by level and by the start of the
// line.
constexpr std::string_view kRosterTarget = "corvane_core::vision::vision_ingest";
// Characters a filter must not take as its own syntax.
constexpr const char* kOrgId = "org,1&x";
// Must be the same in the configuration and in camera()'s hub_id column: the roster is fetched
// with a filter on it, and a row with another value would not come back.
constexpr const char* kRosterHubRow = "hub-row-1";
constexpr const char* kCamA = "0a5e1c2e-0000-4000-8000-00000000000a";
constexpr const char* kCamB = "0a5e1c2e-0000-4000-8000-00000000000b";
constexpr const char* kCamC = "0a5e1c2e-0000-4000-8000-00000000000c";
constexpr const char* kCamD = "0a5e1c2e-0000-4000-8000-00000000000d";
// Fits updated_at: UTC with three fraction digits and a Z. The clock_checked_at column is written
// with "+00:00" instead and is compared as plain text.
const std::regex kMillisUtc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");

// Notes "pid arguments" of every segment-writing run, then stays until a signal ends it.
constexpr const char* kWriterScript = R"SH(#!/bin/sh
listed=""
for a in "$@"; do case "$a" in *.ffconcat) listed="$(sed -n "s/^file '\(.*\)'$/\1/p" "$a")";; esac; done
echo "$$ $*${listed:+ $listed}" >> "$0.runs"
exec sleep 100000
)SH";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The lines of `level` that start with `prefix` (the supervisors share the target).
std::vector<std::string> lines_of(const LogCapture& log, std::string_view level, std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& line : log.messages(level)) {
    if (line.starts_with(prefix)) out.push_back(std::move(line));
  }
  return out;
}

// Shortens the waits so that the eventually() checks are met quickly. Only two values are long:
// the hour of back-off, and the grace for a stopping writer, which must leave a real ffmpeg time
// to close its file.
IngestTiming quick_timing() {
  IngestTiming t;
  t.slice = 5ms;
  t.watch_tick = 20ms;
  t.trim_every = 200ms;
  t.no_device_wait = 5ms;
  t.no_ffmpeg_wait = 5ms;
  t.backoff_second = 1h;  // a writer that fails stays down: a restart seen is the sync's own
  t.tail_wait = 500ms;
  t.stop_grace = 5s;
  t.clock_slice = 5ms;
  return t;
}

// One entry type serves both lists of the configuration. In vision_rtsp_secrets the key is a
// camera's id, in vision_nvr_rtsp_secrets it is a recorder's host name, and either goes into
// camera_id.
config::RtspSecretEntry secret(std::string key, std::string user, std::string password) {
  config::RtspSecretEntry e;
  e.camera_id = std::move(key);
  e.username = std::move(user);
  e.password = SecretText(std::move(password));
  return e;
}

// A camera row of this hub reachable over plain RTSP, with `extra` columns on top.
json camera(const char* id, json extra = json::object()) {
  // Sets neither status nor credential_set, so a test that depends on one of them passes it in
  // `extra`.
  json row{{"id", id},
           {"organization_id", kOrgId},
           {"hub_id", kRosterHubRow},
           {"adapter_code", "generic_rtsp"},
           {"source_type", "direct_rtsp"},
           {"source_ref", std::string("rtsp://127.0.0.1:9/") + id},
           {"stream_sub", std::string("rtsp://127.0.0.1:9/") + id + "/sub"}};
  // Overwrites columns of the same name as well as adding new ones, which is how a test clears an
  // address: {"source_ref", nullptr} replaces the default with null.
  row.update(extra);
  return row;
}

// The arguments of one call of the pass hook: the roster as the sync hands it on, and whether
// vision was switched on at that time.
struct Pass {
  json answer;
  bool enabled = false;
};

// A test fills the fake cloud with seed() or answer_once(), runs whole syncs with pass(), and then
// compares supervisors(), writer_runs(), requests() and passes_. A sync has returned by the time
// pass() does, but the supervisors it started go on in the background, so whatever they do is
// awaited with eventually() or running_writer().
class RosterSyncTest : public ::testing::Test {
 protected:
  RosterSyncTest() {
    testing::write_file(writer_, kWriterScript);
    fs::permissions(writer_, fs::perms::owner_all);
    // An ffmpeg call with "segment" among its arguments is handed to the script above, which
    // leaves its pid and arguments in "writer.runs". That file is what writer_runs() reads.
    ffmpeg_.set_exec_on("segment", writer_);

    config::HubConfig c;
    c.hub.hub_id = "0b6f1c2e-5a1d-4c1e-9f00-1234567890ab";
    c.hub.token_hash = "salted-hash";
    c.cloud.enabled = true;
    c.cloud.supabase_url = cloud_.base_url();
    c.cloud.supabase_anon_key = cloud_.anon_key();
    c.cloud.organization_id = kOrgId;
    c.cloud.hub_row_id = kRosterHubRow;
    c.vision.enabled = true;
    hub_ = ws::create_hub_state(std::move(c), hub::HubStateOptions{.sealer = sealer_});
    // A change that changes nothing still saves, so config.toml exists before the first pass.
    edit([](config::HubConfig&) {});
    hub_->reconcile_state.set(std::make_shared<station::ReconcileState>());
    // Built from the configuration as it stands here. Later edits reach the ring's settings
    // through a pass, as the ring_seconds test shows.
    hub_->vision_ring.set(load_vision_ring_state(*hub_->config.read_blocking()));
    ring_ = hub_->vision_ring.get();
  }

  ~RosterSyncTest() override {
    // Every supervisor ends through its flag, so no writer outlives the test.
    std::vector<IngestSupervisorHandle> handles;
    // Copies the handles and empties the registry under its lock, so that the waiting below is
    // done without holding it.
    ring_->with_registry([&](IngestRegistry& r) {
      for (auto& [id, handle] : r.supervisors) handles.push_back(handle);
      r.supervisors.clear();
    });
    // All flags are set before the first wait, so the supervisors stop side by side and their
    // closing times do not add up.
    for (const auto& h : handles) h.stop->store(true);
    for (const auto& h : handles) EXPECT_TRUE(eventually([&] { return h.task.finished(); }));
    handles.clear();
    // The runtime's threads stop; then the hub state and the ring, which hold handles of its tasks,
    // let go of them while its context (and its strand service) still exists.
    runtime_.stop();
    runtime_.join();
    ring_.reset();
    hub_.reset();
  }

  // Changes the live configuration and saves config.toml.
  template <class F>
  void edit(F change) {
    // The write guard lives until the save is over, so no reader gets in between the change and
    // the file. A failed ASSERT in here ends only this helper: the test is marked as failed but
    // goes on.
    auto live = hub_->config.write_blocking();
    const Status saved = config::change_and_save(*live, hub_->sealer(), [&](config::HubConfig& c) -> Status {
      change(c);
      return {};
    });
    ASSERT_TRUE(saved) << saved.error().text;
  }

  cloud::CloudContext context() {
    // Built anew from the configuration at each call, so the next pass sees an edited hub row id
    // or a switched-off cloud. A failure is noted by the EXPECT, and the empty context keeps the
    // access below it valid.
    auto built = runtime_.block_on(cloud::cloud_context_from_config(hub_));
    EXPECT_TRUE(built.has_value());
    return built.value_or(cloud::CloudContext{});
  }

  // Gives fresh options at each call. Passes that should remember what they have already reported
  // must share one object, so the test on long rows keeps its own.
  RosterSyncOptions options() {
    RosterSyncOptions o;
    o.ingest_timing = quick_timing();
    o.pass = [this](std::shared_ptr<hub::HubState>, cloud::RestClient, cloud::CloudContext, json answer,
                    bool enabled) -> boost::asio::awaitable<void> {
      // The hook records and returns without suspending. Together with the single runtime thread
      // this means on_pass_ sees the supervisors as the sync created them, before any of them has
      // run.
      passes_.push_back({std::move(answer), enabled});
      if (on_pass_) on_pass_();
      co_return;
    };
    return o;
  }

  void pass() { pass_with(context()); }
  void pass_with(cloud::CloudContext ctx) { runtime_.block_on(sync_vision_roster(hub_, std::move(ctx), options())); }

  void seed(json rows) const { cloud_.insert_rows("vision_cameras", rows); }
  // The next GET of the roster is answered with `reply` instead of the table.
  void answer_once(json reply) const {
    // Bypasses the table and with it the query's filters, so rows can reach the sync that the
    // cloud would have held back, such as disabled ones. The following GET reads the table again.
    cloud_.add_fault(
        {{"method", "GET"}, {"path", "/rest/v1/vision_cameras"}, {"times", 1}, {"json", std::move(reply)}});
  }
  json requests(const std::string& method) const {
    return cloud_.log({{"kind", "http"}, {"method", method}, {"path", "/rest/v1/vision_cameras"}});
  }

  std::map<std::string, IngestSupervisorHandle> supervisors() {
    // The map is a copy taken under the registry's lock, but its handles share flag, status and
    // task with the originals. Comparing two `status` pointers therefore tells whether a
    // supervisor was kept or replaced.
    return ring_->with_registry([](const IngestRegistry& r) {
      return std::map<std::string, IngestSupervisorHandle>(r.supervisors.begin(), r.supervisors.end());
    });
  }
  IngestStatus status_of(const std::string& id) {
    const auto all = supervisors();
    const auto it = all.find(id);
    // A camera without a supervisor gives a default status instead of an error, so this can be
    // polled before the supervisor exists.
    return it == all.end() ? IngestStatus{} : *it->second.status->read_blocking();
  }

  // A 4 s H.264 file that a file-replay camera plays, with replay cameras allowed and 2 s segments.
  fs::path replayed_file() {
    const fs::path input = dir_ / "replay.mp4";
    // Ten frames a second for 4 s make 40 frames, and "-g 10" puts a key frame at least every 10
    // frames, so at least one a second. A segment can start only at a key frame, so 2 s segments
    // need them this close.
    testing::make_media({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10", "-t", "4", "-c:v", "libx264", "-preset",
                         "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", input.string()});
    edit([](config::HubConfig& c) {
      c.vision.dev_sources_enabled = true;
      c.vision.segment_seconds = 2;
    });
    return input;
  }

  fs::path camera_dir(const std::string& id) {
    // Reads the ring root from the current settings, so the folder follows a change that a pass
    // has applied.
    return camera_ring_dir(runtime_.block_on(ring_->settings.copy()).ring_root, id);
  }
  // "pid arguments" of every writer run so far.
  std::vector<std::string> writer_runs() const {
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(writer_.string() + ".runs"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The latest writer of the camera.
  std::optional<pid_t> writer_of(const std::string& id) {
    // The trailing slash makes the match end at the folder's name, so an id that is the beginning
    // of another id does not pick up the other's runs.
    const std::string folder = camera_dir(id).string() + "/";
    std::optional<pid_t> out;
    for (const auto& line : writer_runs()) {
      // std::stol stops at the first character that is no digit, so "4711 -i ..." gives 4711. A
      // later match replaces an earlier one, which leaves the latest run.
      if (contains(line, folder)) out = static_cast<pid_t>(std::stol(line));
    }
    return out;
  }
  std::string writer_line(const std::string& id) {
    const std::string folder = camera_dir(id).string() + "/";
    std::string out;
    for (const auto& line : writer_runs()) {
      if (contains(line, folder)) out = line;
    }
    return out;
  }
  // Waits until the camera's supervisor runs a writer (another than `replaced`) and gives its pid.
  pid_t running_writer(const std::string& id, std::optional<pid_t> replaced = std::nullopt) {
    std::optional<pid_t> pid;
    // The script notes its pid before the supervisor need have reported it as running, so the
    // state is checked too. With `replaced` empty any pid passes the comparison. On a timeout the
    // failure is recorded and the test goes on with the last pid found, or -1.
    EXPECT_TRUE(eventually([&] {
      pid = writer_of(id);
      return pid && pid != replaced && !testing::process_ended(*pid) && status_of(id).state == IngestState::kRunning;
    })) << id;
    return pid.value_or(-1);
  }

  testing::TempDir dir_;
  // Sends the program's configuration and data into the test's own folder. It stands after dir_,
  // whose path it needs.
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  // Keeps requests to the local fake cloud from going through a proxy set on the machine. Both
  // spellings are set, because HTTP clients differ in which one they read.
  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  fs::path writer_ = dir_ / "writer";
  testing::FakeFfmpeg ffmpeg_{dir_ / "ffmpeg"};
  testing::ScopedEnv ffmpeg_env_{"QUILLORY_FFMPEG", (dir_ / "ffmpeg").c_str()};
  // A test's own settings, restored once the destructor has ended the supervisors and the runtime:
  // their ffmpeg runs copy the environment on pool threads.
  std::optional<testing::ScopedEnv> real_ffmpeg_;
  std::optional<testing::ScopedEnv> pack_dir_;
  testing::FakeCloud cloud_;
  // Passwords are sealed in config.toml as the program writes them.
  std::shared_ptr<const codec::Sealer> sealer_ = std::make_shared<platform::SecretSealer>(dir_ / "secret.key");
  std::shared_ptr<hub::HubState> hub_;
  std::shared_ptr<VisionRingState> ring_;
  std::vector<Pass> passes_;
  std::function<void()> on_pass_;
  // One thread: a supervisor started by a pass cannot run before that pass yields.
  runtime::TaskRuntime runtime_{1};
};

// ---- Source records and fingerprints ----

VisionSourceEntry golden_entry() {
  // Fills every optional field that the fingerprint test clears, so that clearing it is a real
  // change. stream_sub stays empty for the opposite case, where setting it must count.
  VisionSourceEntry e;
  e.id = "cam-1";
  e.source_type = "nvr_channel";
  e.adapter_code = "generic_onvif_rtsp";
  e.nvr_host = "nvr-1.local";
  e.channel_no = 3;
  e.source_ref = "rtsp://cam/x";
  e.stream_main = "rtsp://cam/main";
  e.credentials = RtspCredentials{"admin", "pw"};
  return e;
}

// A fixed expected value, unlike the comparisons in the next test: it also notices a change that
// alters all fingerprints alike, such as another field order or integer width.
TEST(VisionSourceFingerprintTest, MatchesTheReferenceHashOfItsByteStream) {
  // CPython 3.11's hash() of the same bytes under PYTHONHASHSEED=0 (SipHash-1-3, zero key): texts end
  // with 0xFF, optionals lead with a u64 0/1, channel u32, the login as
  // sha256("plinth-cord" "admin\0pw") in hex, then u32 60, u64 600 and "/", "var", "lib", "ring".
  EXPECT_EQ(vision_source_fingerprint(golden_entry(), RingSettings{"/var/lib/ring", 600, 60}), "e083463a32396189");
}

TEST(VisionSourceFingerprintTest, EveryInputCountsButTheSpellingOfTheRoot) {
  const RingSettings settings{"/var/lib/ring", 600, 60};
  const std::string base = vision_source_fingerprint(golden_entry(), settings);
  struct Case {
    const char* what;
    std::function<void(VisionSourceEntry&, RingSettings&)> change;
  };
  // Some cases come in pairs that a careless encoding would merge. An absent host and an empty one
  // must differ, and so must the logins "admin"/"pw" and "adminp"/"w", whose letters run together
  // to the same "adminpw" and are told apart only by the separator.
  const std::vector<Case> cases{
      {"id", [](auto& e, auto&) { e.id = "cam-2"; }},
      {"source type", [](auto& e, auto&) { e.source_type = "direct_rtsp"; }},
      {"access method", [](auto& e, auto&) { e.adapter_code = "generic_rtsp"; }},
      {"recorder host", [](auto& e, auto&) { e.nvr_host = "nvr-2.local"; }},
      {"no recorder host", [](auto& e, auto&) { e.nvr_host.reset(); }},
      {"empty recorder host", [](auto& e, auto&) { e.nvr_host = ""; }},
      {"channel", [](auto& e, auto&) { e.channel_no = 4; }},
      {"no channel", [](auto& e, auto&) { e.channel_no.reset(); }},
      {"address", [](auto& e, auto&) { e.source_ref = "rtsp://cam/y"; }},
      {"sub stream", [](auto& e, auto&) { e.stream_sub = "rtsp://cam/sub"; }},
      {"main stream", [](auto& e, auto&) { e.stream_main = "rtsp://cam/main2"; }},
      {"user", [](auto& e, auto&) { e.credentials->username = "admin2"; }},
      {"password", [](auto& e, auto&) { e.credentials->password = "pw2"; }},
      {"login split elsewhere", [](auto& e, auto&) { e.credentials = RtspCredentials{"adminp", "w"}; }},
      {"no login", [](auto& e, auto&) { e.credentials.reset(); }},
      {"segment length", [](auto&, auto& r) { r.segment_seconds = 30; }},
      {"ring length", [](auto&, auto& r) { r.ring_seconds = 1200; }},
      {"ring root", [](auto&, auto& r) { r.ring_root = "/var/lib/ring2"; }},
  };
  for (const auto& c : cases) {
    VisionSourceEntry entry = golden_entry();
    RingSettings changed = settings;
    c.change(entry, changed);
    const std::string print = vision_source_fingerprint(entry, changed);
    EXPECT_NE(print, base) << c.what;
    EXPECT_TRUE(std::regex_match(print, std::regex("[0-9a-f]{16}"))) << print;
  }
  // The root counts by its components, so doubled slashes, "." parts and a trailing slash drop
  // out: "./a/b/" and "a//b" both come down to "a" and "b".
  for (const char* root : {"a/b", "a/./b", "a//b", "./a/b/", "a/b/."}) {
    EXPECT_EQ(vision_source_fingerprint(golden_entry(), RingSettings{root, 600, 60}),
              vision_source_fingerprint(golden_entry(), RingSettings{"a/b", 600, 60}))
        << root;
  }
}

TEST(VisionSourceFromRowTest, FillsTheAccessMethodAndAddress) {
  VisionCameraRow row;
  row.id = "cam-1";
  row.source_type = "nvr_channel";
  row.nvr_host = "nvr";
  row.channel_no = 2;
  row.stream_sub = "rtsp://nvr/sub";
  // A code that is empty or only blanks counts as not given and becomes the ONVIF default. The
  // address that was never set becomes an empty text.
  for (const std::string code : {"", "  ", "\t"}) {
    row.adapter_code = code;
    const VisionSourceEntry entry = vision_source_from_row(row, RtspCredentials{"u", "p"});
    EXPECT_EQ(entry.adapter_code, "generic_onvif_rtsp");
    EXPECT_EQ(entry.source_ref, "");
    EXPECT_EQ(entry.credentials, (RtspCredentials{"u", "p"}));
    EXPECT_EQ(entry.channel_no, 2);
    EXPECT_EQ(entry.nvr_host, "nvr");
    EXPECT_EQ(entry.stream_sub, "rtsp://nvr/sub");
  }
  // Blanks matter only for deciding whether a code was given: one with other characters is kept as
  // it stands, with its leading space.
  row.adapter_code = " generic_rtsp";
  row.source_ref = "rtsp://cam";
  const VisionSourceEntry entry = vision_source_from_row(row, std::nullopt);
  EXPECT_EQ(entry.adapter_code, " generic_rtsp");
  EXPECT_EQ(entry.source_ref, "rtsp://cam");
  EXPECT_FALSE(entry.credentials);
}

// ---- Passes that end early ----

TEST_F(RosterSyncTest, APassThatCannotFetchLeavesEverythingAsItWas) {
  // Starts a real supervisor first, because an early end can only be shown to leave things alone
  // if there is something to lose.
  seed(json::array({camera(kCamA)}));
  pass();
  const pid_t writer = running_writer(kCamA);
  const auto before = supervisors();
  ASSERT_EQ(passes_.size(), 1u);
  cloud_.clear_log();

  // Without a hub row id nothing is asked.
  for (const std::optional<std::string>& row : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    // Takes the full context and removes only the row id, so that nothing else could be the reason
    // for the silence.
    cloud::CloudContext ctx = context();
    ctx.hub_row_id = row;
    const LogCapture log = LogCapture::of_target(kRosterTarget);
    pass_with(ctx);
    EXPECT_TRUE(cloud_.log({{"kind", "http"}}).empty());
    EXPECT_TRUE(lines_of(log, "WARN", "vision").empty());
  }

  // A fetch answered 500: one warning, no back-fill, no pass.
  cloud_.update_rows("vision_cameras", {{"id", kCamA}}, {{"credential_set", true}});
  cloud_.add_fault({{"method", "GET"}, {"path", "/rest/v1/vision_cameras"}, {"status", 500}, {"text", "down"}});
  const LogCapture log = LogCapture::of_target(kRosterTarget);
  pass();
  EXPECT_EQ(lines_of(log, "WARN", "vision 云端"),
            std::vector<std::string>{"vision 云端源拉取失败（下轮重试）: Supabase 500 Internal Server Error: down"});
  // The row says credential_set is true while no login is stored, so a pass that went past the
  // fetch would have sent a correction.
  EXPECT_TRUE(requests("PATCH").empty());

  // Still the one call of the first pass: the two passes without a row id and the one answered 500
  // added none.
  EXPECT_EQ(passes_.size(), 1u);
  const auto after = supervisors();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.at(kCamA).status, before.at(kCamA).status);
  EXPECT_FALSE(testing::process_ended(writer));
  EXPECT_EQ(writer_of(kCamA), writer);
}

// The table stays empty here and both rosters come from answer_once(). The first one of each round
// starts two writers, so that the second has something to stop. An object instead of a list has
// the same effect as an empty list, and the hook then gets null.
TEST_F(RosterSyncTest, AnEmptyOrForeignAnswerStopsEverySupervisorAndStillReachesThePass) {
  const std::vector<json> answers{json::array(), json{{"message", "not a list"}}};
  for (const json& reply : answers) {
    SCOPED_TRACE(reply.dump());
    passes_.clear();
    answer_once(json::array({camera(kCamA), camera(kCamB)}));
    pass();
    const pid_t a = running_writer(kCamA);
    const pid_t b = running_writer(kCamB);

    answer_once(reply);
    pass();
    EXPECT_TRUE(supervisors().empty());
    EXPECT_TRUE(ring_->with_registry([](const IngestRegistry& r) { return r.rows.empty(); }));
    ASSERT_EQ(passes_.size(), 2u);
    // A reply that is no list is not read: the pass gets no rows.
    EXPECT_EQ(passes_[1].answer, reply.is_array() ? reply : json(nullptr));
    EXPECT_TRUE(passes_[1].enabled);
    EXPECT_TRUE(eventually([&] { return testing::process_ended(a) && testing::process_ended(b); }));
  }
  EXPECT_TRUE(requests("PATCH").empty());
}

// The switch governs the supervisors only. With vision off, the rows are still fetched and stored,
// a wrong flag is still corrected and the hook is still called, now with enabled set to false.
TEST_F(RosterSyncTest, VisionSwitchedOffStillBackFillsAndStoresTheRowsButRunsNothing) {
  seed(json::array({camera(kCamA), camera(kCamB)}));
  pass();
  const pid_t a = running_writer(kCamA);
  EXPECT_TRUE(requests("PATCH").empty());

  edit([](config::HubConfig& c) { c.vision.enabled = false; });
  cloud_.update_rows("vision_cameras", {{"id", kCamB}}, {{"credential_set", true}});
  pass();
  EXPECT_TRUE(supervisors().empty());
  EXPECT_TRUE(eventually([&] { return testing::process_ended(a); }));
  EXPECT_FALSE(vision_ingest_enabled(*ring_));
  const auto stored = ring_->with_registry([](const IngestRegistry& r) { return r.rows; });
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].id, kCamB);
  ASSERT_EQ(passes_.size(), 2u);
  EXPECT_FALSE(passes_[1].enabled);
  ASSERT_EQ(requests("PATCH").size(), 1u);
  // The first query parameter is the row filter, so this shows that the one correction went to the
  // second camera, whose flag was wrong.
  EXPECT_EQ(requests("PATCH")[0]["params"][0][1], std::string("eq.") + kCamB);
}

// ---- The credential back-fill ----

TEST_F(RosterSyncTest, CredentialSetFollowsTheVaultWithOnlyTheFlagSent) {
  edit([](config::HubConfig& c) {
    c.vision_rtsp_secrets = {secret(kCamC, "viewer", "pw-c")};
    c.vision_nvr_rtsp_secrets = {secret("nvr-1.local", "admin", "pw-nvr")};
  });
  // Three rows, two corrections. The second row's host "  NVR-1.Local " finds the login kept under
  // "nvr-1.local", so the lookup ignores outer blanks and case. The third row's flag agrees with
  // its stored login and causes no request.
  seed(json::array({
      camera(kCamA, {{"credential_set", true}}),        // nothing stored: false
      camera(kCamB, {{"nvr_host", "  NVR-1.Local "}}),  // the recorder's login: true
      camera(kCamC, {{"credential_set", true}}),        // already right
  }));
  const LogCapture log = LogCapture::of_target(kRosterTarget);
  pass();

  const json patches = requests("PATCH");
  ASSERT_EQ(patches.size(), 2u);
  const std::vector<std::pair<const char*, bool>> expected{{kCamA, false}, {kCamB, true}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    // The comma and ampersand of "org,1&x" arrive as %2C and %26. Sent as they are, the ampersand
    // would end the value and start another parameter.
    EXPECT_EQ(patches[i]["query"], std::string("id=eq.") + expected[i].first + "&organization_id=eq.org%2C1%26x");
    const json body = json::parse(patches[i]["body"].get<std::string>());
    // Exactly the flag and the time: a body with more columns could overwrite what someone changed
    // in the cloud in the meantime.
    EXPECT_EQ(body.size(), 2u) << body.dump();
    EXPECT_EQ(body["credential_set"], expected[i].second);
    EXPECT_TRUE(std::regex_match(body["updated_at"].get<std::string>(), kMillisUtc)) << body.dump();
  }
  std::map<std::string, bool> stored;
  for (const json& row : cloud_.rows("vision_cameras"))
    stored[row["id"].get<std::string>()] = row["credential_set"].get<bool>();
  EXPECT_EQ(stored, (std::map<std::string, bool>{{kCamA, false}, {kCamB, true}, {kCamC, true}}));
  EXPECT_EQ(lines_of(log, "INFO", "vision: 已回填"),
            (std::vector<std::string>{
                std::string("vision: 已回填源 ") + kCamA + " 的 credential_set 为 false（与本地保险库事实对齐）",
                std::string("vision: 已回填源 ") + kCamB + " 的 credential_set 为 true（与本地保险库事实对齐）"}));
  // The logins reach the registry, never the cloud or the log.
  const auto logins = ring_->with_registry([](const IngestRegistry& r) { return r.credentials; });
  EXPECT_EQ(logins.at(kCamB), (RtspCredentials{"admin", "pw-nvr"}));
  EXPECT_EQ(logins.at(kCamC), (RtspCredentials{"viewer", "pw-c"}));
  EXPECT_FALSE(logins.contains(kCamA));
  // Both passwords start with "pw-", so one search covers them. It runs over the whole log entry
  // of each request: address, parameters and body.
  for (const json& entry : cloud_.log({{"kind", "http"}})) EXPECT_FALSE(contains(entry.dump(), "pw-"));
  EXPECT_FALSE(contains(log.text(), "pw-"));
}

// The fault matches only the PATCH whose query names the first camera. Its row keeps the wrong
// value for a later pass, the second row is corrected in the same pass, and the hook is still
// called.
TEST_F(RosterSyncTest, AFailedBackFillIsLoggedAndTheNextRowIsStillCorrected) {
  seed(json::array({camera(kCamA, {{"credential_set", true}}), camera(kCamB, {{"credential_set", true}})}));
  cloud_.add_fault({{"method", "PATCH"},
                    {"path", "/rest/v1/vision_cameras"},
                    {"query", {{"id", std::string("eq.") + kCamA}}},
                    {"status", 503},
                    {"text", "busy"}});
  const LogCapture log = LogCapture::of_target(kRosterTarget);
  pass();
  EXPECT_EQ(
      lines_of(log, "WARN", "vision credential_set"),
      std::vector<std::string>{"vision credential_set 回填失败（下轮重试）: Supabase 503 Service Unavailable: busy"});
  EXPECT_EQ(requests("PATCH").size(), 2u);
  std::map<std::string, bool> stored;
  for (const json& row : cloud_.rows("vision_cameras"))
    stored[row["id"].get<std::string>()] = row["credential_set"].get<bool>();
  EXPECT_EQ(stored, (std::map<std::string, bool>{{kCamA, true}, {kCamB, false}}));
  EXPECT_EQ(passes_.size(), 1u);
}

// The second row belongs to a hub called "hub", which is what would be left of "hub&1,2" if the
// ampersand ended the value. One supervisor, for the first camera, shows that the whole text was
// compared.
TEST_F(RosterSyncTest, AHubRowIdWithFilterCharactersIsOneValue) {
  edit([](config::HubConfig& c) { c.cloud.hub_row_id = "hub&1,2"; });
  seed(json::array({camera(kCamA, {{"hub_id", "hub&1,2"}}), camera(kCamB, {{"hub_id", "hub"}})}));
  pass();
  const json gets = requests("GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["params"][0], json::array({"hub_id", "eq.hub&1,2"}));
  EXPECT_TRUE(contains(gets[0]["query"].get<std::string>(), "hub_id=eq.hub%261%2C2&status=neq.disabled&select="));
  const auto running = supervisors();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_TRUE(running.contains(kCamA));
}

// ---- Which rows get a supervisor ----

TEST_F(RosterSyncTest, DisabledAndCredentialCarryingRowsGetNoSupervisor) {
  // Served past the query's filter, so the sync itself has to leave the disabled row out. The
  // second row has a login in its address and is refused, while the "@" in the third row's path is
  // no login and must not be taken for one. The fourth has a blank access method and gets the
  // default.
  const json rows = json::array({
      camera(kCamA, {{"status", "disabled"}}),
      camera(kCamB, {{"stream_main", "rtsp://u:p@10.0.0.5/main"}}),
      camera(kCamC, {{"stream_main", "rtsp://10.0.0.5/main@2"}}),
      camera(kCamD, {{"adapter_code", "  "}}),
  });
  answer_once(rows);
  std::optional<std::string> new_adapter;
  // Read inside the hook, before the supervisor has had a chance to run, so the value is the one
  // the sync put into the starting status.
  on_pass_ = [&] { new_adapter = status_of(kCamD).adapter_code; };
  pass();

  const auto running = supervisors();
  EXPECT_FALSE(running.contains(kCamA));
  EXPECT_FALSE(running.contains(kCamB));
  EXPECT_TRUE(running.contains(kCamC));
  EXPECT_TRUE(running.contains(kCamD));
  EXPECT_EQ(new_adapter, "generic_onvif_rtsp");
  // The refused row stays in the roster and in the pass's answer.
  const auto stored = ring_->with_registry([](const IngestRegistry& r) { return r.rows; });
  // The registry keeps all four rows, including the disabled and the refused one. The refused row
  // carries the reason in credential_refusal.
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[1].credential_refusal, std::string(kCredentialRefusalText));
  ASSERT_EQ(passes_.size(), 1u);
  EXPECT_EQ(passes_[0].answer, rows);
}

// ---- Reconcile ----

TEST_F(RosterSyncTest, APasswordChangeRestartsOnlyItsCameraAndRingSettingsRestartAll) {
  edit([](config::HubConfig& c) { c.vision_rtsp_secrets = {secret(kCamA, "viewer", "old")}; });
  seed(json::array({camera(kCamA, {{"credential_set", true}}), camera(kCamB)}));
  pass();
  const pid_t a1 = running_writer(kCamA);
  const pid_t b1 = running_writer(kCamB);
  EXPECT_TRUE(contains(writer_line(kCamA), "rtsp://viewer:old@"));
  EXPECT_FALSE(contains(writer_line(kCamB), "viewer"));

  // Unchanged: the same supervisors go on.
  const auto kept = supervisors();
  // Same rows, same settings, so the fingerprints agree and the handles stay. The status pointers
  // would differ after a restart.
  pass();
  for (const char* id : {kCamA, kCamB}) EXPECT_EQ(supervisors().at(id).status, kept.at(id).status) << id;

  edit([](config::HubConfig& c) { c.vision_rtsp_secrets = {secret(kCamA, "viewer", "new")}; });
  pass();
  // The new writer comes while the old one may still be closing.
  const pid_t a2 = running_writer(kCamA, a1);
  EXPECT_TRUE(eventually([&] { return testing::process_ended(a1); }));
  EXPECT_EQ(writer_of(kCamB), b1);
  EXPECT_FALSE(testing::process_ended(b1));
  EXPECT_TRUE(contains(writer_line(kCamA), "rtsp://viewer:new@"));

  // The ring's length is part of every camera's fingerprint, so this one edit replaces both
  // supervisors, whereas the new password touched only the first camera's.
  edit([](config::HubConfig& c) { c.vision.ring_seconds = 1200; });
  pass();
  EXPECT_EQ(runtime_.block_on(ring_->settings.copy()).ring_seconds, 1200u);
  running_writer(kCamA, a2);
  running_writer(kCamB, b1);
  // Two writers at the start, one for the new password and two for the new ring length make five.
  // A sixth would mean a restart that nothing called for.
  EXPECT_EQ(writer_runs().size(), 5u);
}

// The single writer run shows that the earlier row was dropped before anything was started for it,
// not started and then replaced.
TEST_F(RosterSyncTest, TwoRowsWithOneIdGiveOneSupervisorFromTheLaterRow) {
  answer_once(json::array({camera(kCamA, {{"source_ref", "rtsp://127.0.0.1:9/earlier"}}),
                           camera(kCamA, {{"source_ref", "rtsp://127.0.0.1:9/later"}})}));
  pass();
  running_writer(kCamA);
  EXPECT_EQ(supervisors().size(), 1u);
  ASSERT_EQ(writer_runs().size(), 1u);
  EXPECT_TRUE(contains(writer_runs()[0], "rtsp://127.0.0.1:9/later"));
}

// The row is the same in both passes, so its fingerprint is too. Only the finished task can make
// the second pass start a new supervisor.
TEST_F(RosterSyncTest, ASupervisorThatEndedIsStartedAfreshAtTheNextPass) {
  // No address: the source record is refused and the supervisor ends by itself.
  seed(json::array({camera(kCamA, {{"source_ref", nullptr}, {"stream_sub", nullptr}})}));
  pass();
  const auto first = supervisors().at(kCamA);
  ASSERT_TRUE(eventually([&] { return first.task.finished(); }));
  EXPECT_EQ(first.status->read_blocking()->state, IngestState::kFailed);

  std::optional<IngestStatus> fresh;
  // Copies the status inside the hook. After the pass the new supervisor soon fails like the first
  // one, and the starting values would be gone.
  on_pass_ = [&] { fresh = status_of(kCamA); };
  pass();
  const auto second = supervisors().at(kCamA);
  EXPECT_NE(second.status, first.status);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->state, IngestState::kStarting);
  EXPECT_EQ(fresh->status_text, "正在启动");
  EXPECT_EQ(fresh->source_id, kCamA);
  EXPECT_EQ(fresh->ring_dir, camera_dir(kCamA).string());
  EXPECT_EQ(fresh->analysis_note, kAnalysisInputNote);
  EXPECT_TRUE(eventually([&] { return second.task.finished(); }));
}

// ---- End to end ----

TEST_F(RosterSyncTest, AReplayedFileBecomesARingAndStopsWithItsRow) {
  // Must be in place before the first pass, since the supervisor it starts is the one that needs
  // the real program.
  real_ffmpeg_.emplace("QUILLORY_FFMPEG", "/usr/bin/ffmpeg");
  const fs::path input = replayed_file();
  seed(json::array({camera(kCamA, {{"adapter_code", "file_replay"}, {"source_ref", input.string()}})}));
  pass();
  const fs::path folder = camera_dir(kCamA);
  EXPECT_EQ(folder.parent_path().filename(), "vision-ring");
  ASSERT_TRUE(eventually([&] { return !testing::segment_files(folder).empty(); }));
  // The status is kept from here because the registry entry disappears with the row. The shared
  // object can still be read after that.
  const auto status = supervisors().at(kCamA).status;
  std::optional<pid_t> writer;
  // Looks for the child process by the folder it writes into, since the real ffmpeg leaves no
  // "writer.runs" to read a pid from.
  ASSERT_TRUE(eventually([&] { return (writer = testing::child_writing_into(folder)).has_value(); }));

  cloud_.delete_rows("vision_cameras", json::object());
  pass();
  EXPECT_TRUE(supervisors().empty());
  // Read without waiting: the pass has marked the supervisor as stopped by the time it returns.
  // The process may take longer, so its end is awaited below.
  EXPECT_EQ(status->read_blocking()->status_text, "已停止");
  EXPECT_EQ(status->read_blocking()->state, IngestState::kStopped);
  EXPECT_TRUE(eventually([&] { return testing::process_ended(*writer); }));
}

// ---- The clock write-back ----

TEST_F(RosterSyncTest, AClockSampleIsWrittenToItsRowWithoutWaitingForTheCloud) {
  // A camera without an address has a supervisor that ends by itself, so no recording runs beside
  // the clock checks. The row is needed only as the target of the write.
  seed(json::array({camera(kCamA, {{"source_ref", nullptr}, {"stream_sub", nullptr}})}));
  pass();
  const auto reporter = runtime_.block_on(ring_->clock_reporter.copy());
  ASSERT_TRUE(reporter);

  CameraClockSample sample;
  sample.source_id = kCamA;
  sample.offset_ms = -1234;
  sample.station_time = WallTime(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 8h + 30min + 250ms);
  (*reporter)(sample);
  // The reporter returns before the write has happened, so the table is polled until the value
  // appears.
  ASSERT_TRUE(eventually([&] {
    for (const json& row : cloud_.rows("vision_cameras")) {
      if (row["id"] == kCamA && !row["clock_offset_ms"].is_null()) return true;
    }
    return false;
  }));
  const json patch = requests("PATCH").back();
  EXPECT_EQ(patch["query"], std::string("id=eq.") + kCamA + "&organization_id=eq.org%2C1%26x");
  const json body = json::parse(patch["body"].get<std::string>());
  EXPECT_EQ(body["clock_offset_ms"], -1234);
  EXPECT_EQ(body["clock_checked_at"], "2024-05-01T08:30:00.250+00:00");
  EXPECT_TRUE(std::regex_match(body["updated_at"].get<std::string>(), kMillisUtc)) << body.dump();
  EXPECT_EQ(body.size(), 3u);
  // On a whole second the fraction is left out: 08:30:00.250 keeps ".250", 08:00:00 becomes
  // "08:00:00" with no fraction at all.
  sample.station_time = WallTime(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 8h);
  EXPECT_EQ(camera_clock_patch_body(sample, system_clock())["clock_checked_at"], "2024-05-01T08:00:00+00:00");

  // A refused write: one warning, no second try.
  cloud_.clear_log();
  // Has no "times", so the fault stays until clear_faults(). A second try would be refused as well
  // and would show up as a second warning.
  cloud_.add_fault({{"method", "PATCH"}, {"path", "/rest/v1/vision_cameras"}, {"status", 500}, {"text", "no"}});
  LogCapture log = LogCapture::of_target(kRosterTarget);
  (*reporter)(sample);
  const auto warnings = [&] { return lines_of(log, "WARN", "vision 对时"); };
  ASSERT_TRUE(eventually([&] { return !warnings().empty(); }));
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "vision 对时结果回填失败（下轮审计再报）: Supabase 500 Internal Server Error: no"});

  // A stalled write does not hold the caller.
  cloud_.clear_faults();
  cloud_.add_fault({{"method", "PATCH"}, {"path", "/rest/v1/vision_cameras"}, {"times", 1}, {"stall", true}});
  cloud_.clear_log();
  sample.offset_ms = 77;
  (*reporter)(sample);
  // The request has arrived and is held by the cloud, yet the reporter has already returned to the
  // test.
  EXPECT_EQ(cloud_.wait_log({{"kind", "http"}, {"method", "PATCH"}}).size(), 1u);
  // Still the warning of the refused write: that write was not tried again, and the stalled one
  // has not ended yet.
  EXPECT_EQ(warnings().size(), 1u);
  // Let go, the write ends one way or the other (the HTTP layer may resend on a reused connection).
  cloud_.release_stalls();
  EXPECT_TRUE(eventually([&] {
    for (const json& row : cloud_.rows("vision_cameras")) {
      if (row["id"] == kCamA && row["clock_offset_ms"] == 77) return true;
    }
    return warnings().size() == 2;
  }));
}

// ---- The vision sync task ----

TEST_F(RosterSyncTest, TheSyncTaskRunsAPassAtOnceWhenWoken) {
  seed(json::array({camera(kCamA)}));
  const LogCapture log = LogCapture::of_target(kRosterTarget);
  VisionSyncTaskOptions task_options;
  // With a period of an hour, a pass seen within the test can only come from the signal.
  task_options.period = 1h;
  task_options.roster = options();
  const auto task = runtime::TaskHandle::spawn(runtime_.executor(), vision_sync_task(hub_, task_options));
  // The task may not be waiting yet when this is sent, so a wake that comes early must not get
  // lost.
  hub_->reconcile_state.get()->vision_sync_wake.notify_one();
  ASSERT_TRUE(eventually([&] { return !supervisors().empty(); }));
  EXPECT_EQ(requests("GET").size(), 1u);
  EXPECT_EQ(lines_of(log, "INFO", "Vision"), std::vector<std::string>{"Vision 同步轮被云端信号唤醒（提前一轮）"});
}

// The table holds a row that would be fetched if the round asked for it. Apart from the line about
// the wake, which is written before the context is looked at, the round must leave no trace.
TEST_F(RosterSyncTest, WithoutACloudContextTheSyncTaskAsksNothingAndSaysNothing) {
  seed(json::array({camera(kCamA)}));
  edit([](config::HubConfig& c) { c.cloud.enabled = false; });
  VisionSyncTaskOptions task_options;
  task_options.period = 1h;
  task_options.roster = options();
  runtime::Notify& wake = hub_->reconcile_state.get()->vision_sync_wake;
  const auto task = runtime::TaskHandle::spawn(runtime_.executor(), vision_sync_task(hub_, task_options));
  // Makes sure the task is waiting before it is woken. The same count is awaited again below,
  // where it means that the round has gone full circle.
  ASSERT_TRUE(eventually([&] { return wake.waiting() == 1; }));
  const LogCapture log = LogCapture::of_target(kRosterTarget);
  wake.notify_one();
  // The woken waiter left the queue; the round has ended once the task waits again.
  ASSERT_TRUE(eventually([&] { return wake.waiting() == 1; }));
  EXPECT_TRUE(cloud_.log({{"kind", "http"}}).empty());
  EXPECT_TRUE(passes_.empty());
  EXPECT_TRUE(supervisors().empty());
  EXPECT_EQ(log.messages(), "Vision 同步轮被云端信号唤醒（提前一轮）\n");
}

// ---- The sync pass after the roster: detection workers ----

// A worker that runs until its flag is set.
boost::asio::awaitable<void> idle_worker(CameraDetectConfig, std::shared_ptr<DetectionRuntime>, StopFlag stop) {
  // Looks at the flag every 5 ms, so a stopped worker ends soon after but not at once. That is why
  // the tests check the flag directly and wait for the task.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!stop->load()) {
    timer.expires_after(5ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// Workers are matched by signature the way supervisors are by fingerprint: a changed detect_config
// replaces the worker of that camera, and switching vision off removes them all.
TEST_F(RosterSyncTest, TheSyncPassKeepsOneDetectionWorkerPerPlannedCamera) {
  pack_dir_.emplace("VISION_PACK_DIR", (dir_ / "packs").c_str());
  DetectionRuntimeOptions detection;
  detection.worker = idle_worker;
  hub_->detection.set(new_detection_runtime(dir_ / "detect", nullptr, std::make_shared<edge::EdgeState>(), detection));
  const std::shared_ptr<DetectionRuntime> detector = hub_->detection.get();
  // A local object, so it shuts the detection runtime down before the fixture's destructor stops
  // the threads its workers run on. It does so as well when an ASSERT ends the test early.
  struct Shutdown {
    std::shared_ptr<DetectionRuntime> runtime;
    ~Shutdown() { runtime->shutdown(); }
  } shutdown{detector};
  RosterSyncOptions o = options();
  // Takes the place of the recording hook, so passes_ stays empty in this test and the workers are
  // what is looked at.
  o.pass = vision_sync_pass_hook();
  const auto sync = [&] { runtime_.block_on(sync_vision_roster(hub_, context(), o)); };
  const auto workers = [&] { return *detector->workers().read_blocking(); };

  seed(json::array({camera(kCamA, {{"detect_config", {{"sensitivity", 1}}}}),
                    camera(kCamB, {{"detect_config", {{"sensitivity", 1}}}})}));
  sync();
  const auto first = workers();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_TRUE(first.contains(kCamA) && first.contains(kCamB));

  cloud_.update_rows("vision_cameras", {{"id", kCamA}}, {{"detect_config", {{"sensitivity", 2}}}});
  sync();
  const auto second = workers();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(second.at(kCamA).signature, first.at(kCamA).signature);
  // The flag serves as the worker's identity: a new one for the first camera means a new worker,
  // and the unchanged one for the second camera below means that its worker was left running.
  EXPECT_NE(second.at(kCamA).stop, first.at(kCamA).stop);
  EXPECT_TRUE(first.at(kCamA).stop->load());
  EXPECT_TRUE(eventually([&] { return first.at(kCamA).task.finished(); }));
  EXPECT_EQ(second.at(kCamB).stop, first.at(kCamB).stop);
  EXPECT_FALSE(second.at(kCamB).stop->load());

  edit([](config::HubConfig& c) { c.vision.enabled = false; });
  sync();
  EXPECT_TRUE(workers().empty());
  // The map from before the switch still holds the handles, so the ends of workers that the
  // runtime no longer lists can be followed.
  for (const auto& [id, handle] : second) {
    EXPECT_TRUE(handle.stop->load()) << id;
    EXPECT_TRUE(eventually([&] { return handle.task.finished(); })) << id;
  }
}

}  // namespace
}  // namespace corvane::vision

namespace corvane::vision {
namespace {

// A figure of this process's /proc status in KiB ("VmRSS:", "VmHWM:").
std::size_t roster_status_kib(std::string_view key) {
  std::istringstream in(testing::read_file("/proc/self/status"));
  for (std::string line; std::getline(in, line);) {
    // The lines look like "VmRSS:   12345 kB". std::stoull skips the blanks after the key and
    // stops at the unit, which gives 12345. A key that is not found gives 0.
    if (line.starts_with(key)) return std::stoull(line.substr(key.size()));
  }
  return 0;
}

// 10,000 camera rows of the given note length after the `first` rows, as a hostile cloud would send them.
std::string hostile_camera_rows(std::size_t note_bytes, const json& first = json::array()) {
  const std::string note(note_bytes, 'x');
  std::string body = "[";
  // Each leading row brings its own comma, and the loop below adds one only from its second row
  // on, so the list is well formed with or without leading rows.
  for (const json& row : first) body += row.dump() + ",";
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) body += ',';
    // The rows are disabled, so the sync starts nothing for them, and their credential_set is
    // false as no login is stored, so they cause no corrections either. The doubled braces are how
    // fmt writes a single one.
    body += fmt::format(
        R"({{"id":"cam-{:05}","source_type":"rtsp","source_ref":"rtsp://192.0.2.1/s","status":"disabled","credential_set":false,)"
        R"("detect_config":{{"note":"{}"}}}})",
        i, note);
  }
  body += ']';
  return body;
}

// The sync pass with a detection runtime whose workers only wait for their flag.
struct DetectingPass {
  // Puts the detection runtime into the hub state, where the pass hook finds it, and shuts it down
  // when the object goes out of scope. Declared inside a test, it goes before the fixture stops
  // its threads.
  explicit DetectingPass(hub::HubState& hub, const fs::path& dir) {
    DetectionRuntimeOptions detection;
    detection.worker = idle_worker;
    hub.detection.set(new_detection_runtime(dir / "detect", nullptr, std::make_shared<edge::EdgeState>(), detection));
    runtime = hub.detection.get();
  }
  ~DetectingPass() { runtime->shutdown(); }
  std::map<std::string, std::string> workers() const {
    std::map<std::string, std::string> out;
    for (const auto& [id, handle] : *runtime->workers().read_blocking()) out[id] = handle.signature;
    return out;
  }
  std::shared_ptr<DetectionRuntime> runtime;
};

// Whatever a reply holds, a pass holds bounded memory: of a 50 MB reply it reads no more than its
// bound and keeps the rows read, so the one sound camera among 10,000 hostile rows records and
// gets its detection worker; of many small rows only the first 1000 are read.
TEST_F(RosterSyncTest, OneSoundCameraAmongTenThousandHostileRowsRecordsAndDetects) {
  real_ffmpeg_.emplace("QUILLORY_FFMPEG", "/usr/bin/ffmpeg");
  pack_dir_.emplace("VISION_PACK_DIR", (dir_ / "packs").c_str());
  const fs::path input = replayed_file();
  DetectingPass detecting(*hub_, dir_.path());
  RosterSyncOptions o = options();
  o.pass = vision_sync_pass_hook();
  const json sound = camera(kCamA, {{"adapter_code", "file_replay"},
                                    {"source_ref", input.string()},
                                    {"status", "active"},
                                    {"detect_config", {{"sensitivity", 1}}}});
  const auto serve = [&](std::size_t note_bytes, const json& first) {
    // The body is given as text, so the content type is set by hand. The fault serves a single
    // request, after which the table would answer again.
    cloud_.add_fault({{"method", "GET"},
                      {"path", "/rest/v1/vision_cameras"},
                      {"times", 1},
                      {"headers", {{"Content-Type", "application/json"}}},
                      {"text", hostile_camera_rows(note_bytes, first)}});
  };
  serve(5000, json::array({sound}));  // 50 MB
  // The peak from here on: the reply's text above is freed already.
  testing::write_file("/proc/self/clear_refs", "5");
  // Writing 5 to clear_refs sets the kernel's peak figure back to the present size. This reading
  // is the level from which the later VmHWM is measured.
  const std::size_t before_kib = roster_status_kib("VmRSS:");
  const LogCapture log = LogCapture::of_target(kRosterTarget);
  runtime_.block_on(sync_vision_roster(hub_, context(), o));
  const std::size_t hostile_peak_kib = roster_status_kib("VmHWM:");
  EXPECT_TRUE(lines_of(log, "WARN", "vision 云端源拉取失败").empty());
  EXPECT_EQ(lines_of(log, "WARN", "云端表 vision_cameras"),
            std::vector<std::string>{"云端表 vision_cameras 的回复超过 1000 行，其后的行未读取"});
  const auto stored = ring_->with_registry([](const IngestRegistry& r) { return r.rows; });
  // The sound row came first, so the 1000 rows kept are that one and 999 of the others. Placed
  // behind the bound it would not have been read.
  ASSERT_EQ(stored.size(), 1000u);
  EXPECT_EQ(stored[0].id, kCamA);
  EXPECT_EQ(supervisors().size(), 1u);
  EXPECT_TRUE(eventually([&] { return !testing::segment_files(camera_dir(kCamA)).empty(); }));
  EXPECT_EQ(status_of(kCamA).state, IngestState::kRunning);
  const auto workers = detecting.workers();
  EXPECT_EQ(workers.size(), 1u);
  EXPECT_TRUE(workers.contains(kCamA));

  serve(600, json::array());  // 7 MB of rows
  passes_.clear();
  testing::write_file("/proc/self/clear_refs", "5");
  const std::size_t small_before_kib = roster_status_kib("VmRSS:");
  // Uses the recording hook again, so the rows that get through can be counted in passes_.
  pass();
  ASSERT_EQ(passes_.size(), 1u);
  ASSERT_TRUE(passes_[0].answer.is_array());
  EXPECT_EQ(passes_[0].answer.size(), 1000u);
  // No row was put in front this time, so the thousand rows read run from cam-00000 to cam-00999.
  EXPECT_EQ(passes_[0].answer.back().value("id", ""), "cam-00999");
  const std::size_t read_peak_kib = roster_status_kib("VmHWM:");

  constexpr std::size_t kBoundKib = 100 * 1024;  // the hub at rest plus this stays under 150 MB
  // The figures are unsigned. If the peak reads lower than the level before it, std::min makes the
  // difference 0 instead of letting it wrap round to a huge number.
  EXPECT_LT(hostile_peak_kib - std::min(hostile_peak_kib, before_kib), kBoundKib)
      << "peak " << hostile_peak_kib << " KiB, " << before_kib << " KiB before the hostile reply";
  EXPECT_LT(read_peak_kib - std::min(read_peak_kib, small_before_kib), kBoundKib)
      << "peak " << read_peak_kib << " KiB, " << small_before_kib << " KiB before the rows";
}

// A camera row of 100 KiB (zones and polygons in its detection settings) is a camera like any
// other; a row past the row bound is left out and told once, with its table, id and size.
TEST_F(RosterSyncTest, LongCameraRowsStayAndARowTooLongIsToldOnce) {
  std::vector<records::DiagEvent> events;
  // Catches the reports that the sync sends through the hub's cloud part, so they can be compared
  // with the log.
  hub_->cloud.set(std::make_shared<cloud::CloudPart>([&](records::DiagEvent e) -> boost::asio::awaitable<void> {
    events.push_back(std::move(e));
    co_return;
  }));
  json zones = json::array();
  // One zone takes about 42 bytes as compact text, so 2600 of them come to roughly 108,000, just
  // over the 100 KiB asserted below.
  for (int i = 0; i < 2600; ++i) zones.push_back({{"name", fmt::format("zone-{}", i)}, {"points", {1, 2, 3, 4, 5}}});
  const json config{{"sensitivity", 1}, {"zones", zones}};
  ASSERT_GT(config.dump().size(), 100u * 1024u);
  json huge_zones = zones;
  // Three more copies make four, roughly 432,000 bytes. That is well past the limit of 262,144 for
  // one row, while a single copy stays under it.
  for (int i = 0; i < 3; ++i) huge_zones.insert(huge_zones.end(), zones.begin(), zones.end());
  seed(json::array({camera(kCamA, {{"detect_config", config}}),
                    camera(kCamB, {{"detect_config", {{"zones", huge_zones}}}}), camera(kCamC)}));
  const LogCapture log = LogCapture::of_target(kRosterTarget);
  // The passes of one task share what they told.
  const RosterSyncOptions task_options = options();
  const auto task_pass = [&] { runtime_.block_on(sync_vision_roster(hub_, context(), task_options)); };
  task_pass();

  const json gets = requests("GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_THAT(gets[0]["query"].get<std::string>(), ::testing::EndsWith("&order=created_at.asc&limit=1000"));
  const auto running = supervisors();
  EXPECT_TRUE(running.contains(kCamA));
  EXPECT_FALSE(running.contains(kCamB));
  EXPECT_TRUE(running.contains(kCamC));
  ASSERT_EQ(passes_.size(), 1u);
  // The row that is too long is missing from the answer as well, not only from the supervisors, so
  // the hook sees two cameras.
  ASSERT_EQ(passes_[0].answer.size(), 2u);
  EXPECT_EQ(passes_[0].answer[0]["detect_config"], config);

  // The row's text as the service sends it (compact, ASCII): what the report's size counts.
  const cloud::RestClient direct = cloud::new_rest_client(cloud_.base_url(), cloud_.anon_key(), kOrgId);
  // Repeats the recorded query straight through the REST client to get the long row back in full,
  // since the sync does not keep it. Its length is needed for comparing the number in the report.
  const auto whole = runtime_.block_on(cloud::postgrest_request(
      direct, "GET", "vision_cameras", "?" + gets[0]["query"].get<std::string>(), std::nullopt));
  ASSERT_TRUE(whole) << whole.error().text;
  std::size_t size = 0;
  for (const json& row : *whole) {
    if (row["id"] == kCamB) size = row.dump().size();
  }
  ASSERT_GT(size, 256u * 1024u);
  ASSERT_EQ(events.size(), 1u);
  const records::DiagEvent& event = events[0];
  EXPECT_EQ(event.level, "warning");
  EXPECT_EQ(event.step, "vision_roster");
  EXPECT_EQ(event.error_code, "CLOUD_ROW_TOO_LARGE");
  EXPECT_EQ(event.camera_id, kCamB);
  EXPECT_THAT(event.message, ::testing::StartsWith(std::string("云端表 vision_cameras 的行 ") + kCamB + " 长 "));
  EXPECT_THAT(event.message, ::testing::EndsWith(" 字节，超过单行上限 262144 字节，未读取"));
  EXPECT_THAT(event.message, ::testing::HasSubstr(fmt::format(" 长 {} 字节", size)));
  EXPECT_EQ(lines_of(log, "WARN", "云端表"), std::vector<std::string>{event.message});

  // Told once while it stays so; again once it came back too long after fitting.
  task_pass();
  EXPECT_EQ(events.size(), 1u);
  cloud_.update_rows("vision_cameras", {{"id", kCamB}}, {{"detect_config", config}});
  task_pass();
  EXPECT_TRUE(supervisors().contains(kCamB));
  cloud_.update_rows("vision_cameras", {{"id", kCamB}}, {{"detect_config", {{"zones", huge_zones}}}});
  task_pass();
  EXPECT_EQ(events.size(), 2u);
  // A row that is not read counts as absent, so the supervisor that the fitting row had started is
  // stopped again.
  EXPECT_FALSE(supervisors().contains(kCamB));
}

// The next GET of the roster is answered with this text as it stands.
void serve_text(const testing::FakeCloud& cloud, std::string text) {
  // Takes plain text where answer_once() takes parsed JSON, because some of the replies are not
  // valid JSON and could not be passed that way.
  cloud.add_fault({{"method", "GET"},
                   {"path", "/rest/v1/vision_cameras"},
                   {"times", 1},
                   {"headers", {{"Content-Type", "application/json"}}},
                   {"text", std::move(text)}});
}

// A row nested `levels` deep under its detection settings.
std::string deep_row(const std::string& id, std::size_t levels, std::size_t note_bytes = 0) {
  // The note stands in front of the nesting, so with a long note the reader goes past the size
  // limit before it meets the first bracket of detect_config.
  return fmt::format(R"({{"id":"{}","status":"active","note":"{}","detect_config":{}{}}})", id,
                     std::string(note_bytes, 'n'), std::string(levels, '['), std::string(levels, ']'));
}

// Rows the reader cannot keep (nested too deep, broken text, too long and too deep) sit beside
// sound cameras: each is told by its id and why, and the sound cameras are kept and record.
TEST_F(RosterSyncTest, RowsThatCannotBeKeptAreToldAndTheSoundCamerasBesideThemRecord) {
  real_ffmpeg_.emplace("QUILLORY_FFMPEG", "/usr/bin/ffmpeg");
  const fs::path input = replayed_file();
  std::vector<records::DiagEvent> events;
  hub_->cloud.set(std::make_shared<cloud::CloudPart>([&](records::DiagEvent e) -> boost::asio::awaitable<void> {
    events.push_back(std::move(e));
    co_return;
  }));
  constexpr const char* kCamE = "0a5e1c2e-0000-4000-8000-00000000000e";
  const json sound =
      camera(kCamA, {{"adapter_code", "file_replay"}, {"source_ref", input.string()}, {"status", "active"}});
  // The literal breaks off after "tru", so the reader fails at the closing brace. That is the
  // text's last character, hence the reported column equals the length of the row.
  const std::string broken = fmt::format(R"({{"id":"{}","status":"active","a":tru}})", kCamD);
  // The order matters twice: the reports must come in the order of the rows, and a sound camera at
  // the very end shows that the reader finds its way again after each bad row.
  const std::string text = "[" + sound.dump() + "," + deep_row(kCamB, 200) + "," + broken + "," +
                           deep_row(kCamC, 200, 300 * 1024) + "," + camera(kCamE).dump() + "]";
  serve_text(cloud_, text);
  const LogCapture log = LogCapture::of_target(kRosterTarget);
  pass();

  EXPECT_TRUE(lines_of(log, "WARN", "vision 云端源拉取失败").empty());
  const auto running = supervisors();
  EXPECT_EQ(running.size(), 2u);
  EXPECT_TRUE(running.contains(kCamA));
  EXPECT_TRUE(running.contains(kCamE));
  ASSERT_EQ(passes_.size(), 1u);
  ASSERT_EQ(passes_[0].answer.size(), 2u);
  EXPECT_TRUE(eventually([&] { return !testing::segment_files(camera_dir(kCamA)).empty(); }));
  EXPECT_EQ(status_of(kCamA).state, IngestState::kRunning);

  // This row is both too deep and too long: its note alone has 307,200 bytes against a limit of
  // 262,144. It must be reported for its length.
  const std::size_t long_bytes = deep_row(kCamC, 200, 300 * 1024).size();
  const std::vector<std::pair<std::string, std::string>> told{
      {"CLOUD_ROW_UNREADABLE", fmt::format("云端表 vision_cameras 的行 {} 嵌套超过 127 层，未读取", kCamB)},
      {"CLOUD_ROW_UNREADABLE",
       fmt::format("云端表 vision_cameras 的行 {} 不是有效的 JSON（expected ident at line 1 column {}），未读取", kCamD,
                   broken.size())},
      {"CLOUD_ROW_TOO_LARGE",
       fmt::format("云端表 vision_cameras 的行 {} 长 {} 字节，超过单行上限 262144 字节，未读取", kCamC, long_bytes)},
  };
  ASSERT_EQ(events.size(), told.size());
  std::vector<std::string> messages;
  for (std::size_t i = 0; i < told.size(); ++i) {
    EXPECT_EQ(events[i].step, "vision_roster");
    EXPECT_EQ(events[i].error_code, told[i].first);
    EXPECT_EQ(events[i].message, told[i].second);
    messages.push_back(told[i].second);
  }
  EXPECT_EQ(events[0].camera_id, kCamB);
  // The same texts in the same order as the events: each report goes to the log and to the cloud
  // part word for word.
  EXPECT_EQ(lines_of(log, "WARN", "云端表"), messages);
}

// A row's id from the cloud is written into hub.log as one line: its NUL, CR, LF and escape
// sequence escaped, its Chinese kept.
TEST_F(RosterSyncTest, AHostileRowIdIsOneLineOfTheLog) {
  // The length is given because the text contains a NUL, at which the constructor would otherwise
  // stop. It counts bytes: 43 for the ASCII part and 3 for the Chinese character make 46.
  const std::string id = std::string("cam\0\r\n2025-01-01 00:00:00  INFO forged\x1b[2J 中", 46);
  json row = camera(kCamA);
  row["id"] = id;
  // Takes the row past the size limit, so that it is reported and its id gets into the log at all.
  row["note"] = std::string(300 * 1024, 'x');
  serve_text(cloud_, "[" + row.dump() + "," + camera(kCamB).dump() + "]");
  const LogCapture log = LogCapture::of_target(kRosterTarget);
  pass();
  EXPECT_TRUE(supervisors().contains(kCamB));
  const std::string written = log.text();
  EXPECT_EQ(written.find('\0'), std::string::npos);
  EXPECT_EQ(written.find('\r'), std::string::npos);
  EXPECT_EQ(written.find('\x1b'), std::string::npos);
  // A line break directly followed by the date would look like an entry of its own.
  EXPECT_EQ(written.find("\n2025-01-01"), std::string::npos);
  const std::string shown = "cam\\0\\r\\n2025-01-01 00:00:00  INFO forged\\u{1b}[2J 中";
  const auto at = written.find("云端表 vision_cameras 的行 " + shown + " 长 ");
  ASSERT_NE(at, std::string::npos) << written;
  // Cuts out the text up to the next line break. That it ends with the message's last words proves
  // that the whole message is on one line.
  const auto end = written.find('\n', at);
  EXPECT_THAT(written.substr(at, end - at), ::testing::EndsWith("字节，超过单行上限 262144 字节，未读取"));
}

// 15 MiB replies a hostile cloud sends, through the real pass twice each: kept rows whose
// detection settings are empty objects (thirty times their text once parsed) and a document that
// is no list. The process's peak stays within 256 MiB of where it stood, the sound camera ahead
// of the rows is kept, and after each pass the process is back where it stood.
TEST_F(RosterSyncTest, HostileRepliesOf15MiBCostBoundedMemoryAndNothingAfterThePass) {
  pack_dir_.emplace("VISION_PACK_DIR", (dir_ / "packs").c_str());
  DetectingPass detecting(*hub_, dir_.path());
  RosterSyncOptions o = options();
  o.pass = vision_sync_pass_hook();
  std::string empties;
  // 80,000 pairs of braces with commas between them take 239,999 bytes, which keeps a row below
  // the limit for a single row.
  for (int i = 0; i < 80000; ++i) empties += i > 0 ? ",{}" : "{}";
  std::string rows = "[" + camera(kCamA, {{"status", "active"}}).dump();
  // Rows of about 240,000 bytes reach 15 MiB after some 66 of them, far fewer than the 1000 rows
  // allowed. What stops the reading is therefore the limit on the parsed size.
  for (int i = 0; rows.size() < 15u * 1024 * 1024; ++i) {
    rows += fmt::format(R"(,{{"id":"cam-{:05}","status":"disabled","detect_config":[{}]}})", i, empties);
  }
  rows += "]";
  // Drops the opening bracket of the list and puts an object around the rest, so the text is about
  // as long and holds the same rows but is no list.
  std::string document = R"({"rows":[)" + rows.substr(1) + "}";
  constexpr std::size_t kPeakKib = 256 * 1024;
  constexpr std::size_t kAfterKib = 32 * 1024;
  // The second round with the same reply starts from the level the first one left, so memory that
  // builds up from pass to pass shows. The list comes first, which gives the object's first round
  // a supervisor to stop.
  for (const std::string* reply : {&rows, &rows, &document, &document}) {
    const bool list = reply == &rows;
    SCOPED_TRACE(list ? "kept rows" : "no list");
    serve_text(cloud_, *reply);
    testing::write_file("/proc/self/clear_refs", "5");
    // Taken after the reply has been handed to the fake cloud, so that building and copying the
    // text does not count towards the pass.
    const std::size_t before_kib = roster_status_kib("VmRSS:");
    const LogCapture log = LogCapture::of_target(kRosterTarget);
    runtime_.block_on(sync_vision_roster(hub_, context(), o));
    const std::size_t peak_kib = roster_status_kib("VmHWM:");
    const std::size_t after_kib = roster_status_kib("VmRSS:");
    EXPECT_LT(peak_kib - std::min(peak_kib, before_kib), kPeakKib)
        << "peak " << peak_kib << " KiB, " << before_kib << " KiB before";
    // Compares the size once the pass has returned. The 32 MiB allowed are far less than what the
    // parsed rows take, so rows kept by mistake would show here even if the peak was within its
    // bound.
    EXPECT_LT(after_kib - std::min(after_kib, before_kib), kAfterKib)
        << "after " << after_kib << " KiB, " << before_kib << " KiB before";
    EXPECT_TRUE(lines_of(log, "WARN", "vision 云端源拉取失败").empty());
    if (list) {
      EXPECT_EQ(lines_of(log, "WARN", "云端表 vision_cameras 的行解析后"),
                std::vector<std::string>{"云端表 vision_cameras 的行解析后超过 67108864 字节，其后的行未读取"});
      EXPECT_TRUE(supervisors().contains(kCamA));
    } else {
      EXPECT_EQ(lines_of(log, "WARN", "云端表"),
                std::vector<std::string>{"云端表 vision_cameras 的回复不是行列表，未读取"});
      // A reply that is no list stops the supervisors just as an empty roster does, with this one
      // warning to say why.
      EXPECT_TRUE(supervisors().empty());
    }
  }
}

}  // namespace
}  // namespace corvane::vision
