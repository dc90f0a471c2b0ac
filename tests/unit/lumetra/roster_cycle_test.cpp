// One camera roster cycle against the fake cloud: the pull of the hub's pack cameras, what is
// published to the Lumetra runtime, the identity map and bindings saved to a real config.toml, the
// stable id write-back, the discovered-camera report and the cycle's diagnostics.
#include "core/lumetra/cloud_sync/roster_cycle.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config/config_store.hpp"
#include "core/hub/hub_state.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cameras/roster_diagnostics.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/platform/sealer.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/config_files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::lumetra;
using capture::CaptureDevice;
using corvane::testing::FakeCloud;
using corvane::testing::LogCapture;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using nlohmann::json;

namespace {

using Opt = std::optional<std::string>;
// An empty optional of the exact type Opt, so that it can serve as a default argument and as the
// expected value in comparisons.
const Opt kUnset;

// The kind is fixed to uvc, which is where the source_type=uvc expected in the bind line comes
// from.
CaptureDevice device(std::string id, std::string label, Opt stable_id = kUnset, std::string capability = "standard") {
  CaptureDevice d;
  d.id = std::move(id);
  d.label = std::move(label);
  d.kind = "uvc";
  d.stable_id = std::move(stable_id);
  d.capability = std::move(capability);
  return d;
}

// An optional field that is not given is left out of the row altogether and not sent as null.
json pack_camera_json(std::string id, std::string name, bool enabled, Opt source_ref = kUnset, Opt stable_id = kUnset) {
  json row = {{"id", id}, {"hub_id", "hub-1"}, {"organization_id", "org-1"}, {"name", name}, {"enabled", enabled}};
  if (source_ref) row["source_ref"] = *source_ref;
  if (stable_id) row["stable_id"] = *stable_id;
  return row;
}

// Runs whole cycles against a local fake cloud, with a real config file in a temporary folder and
// a fixed clock. A test sets cloud rows, devices_ or config_, calls cycle(), and then compares
// four places: the runtime, the configuration in memory, the file on disk, and the cloud's request
// log. Captured log lines show how far a cycle got.
class RosterCycleTest : public ::testing::Test {
 protected:
  RosterCycleTest() {
    // The cycle record goes into this folder. With the home folder gone no record appears and
    // nothing is logged about it.
    std::filesystem::create_directories(home() / ".quillory-hub");
    // The switch is global to the process and the cycle record depends on it, so it is on for each
    // test and the destructor puts the earlier value back.
    logging::set_debug_logging(true);
    identity_.url = cloud_.base_url();
    identity_.anon_key = cloud_.anon_key();
    identity_.org_id = "org-1";
    identity_.hub_row_id = "hub-1";
  }
  ~RosterCycleTest() override { logging::set_debug_logging(debug_before_); }

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path config_file() const { return dir_.path() / "appdata" / "QuilloryHub" / "config.toml"; }
  std::filesystem::path record_file() const { return home() / ".quillory-hub" / "lm-cycle-latest.json"; }

  // config_ saved as config.toml and read back, as a running hub holds it.
  void start() {
    // Saving first and loading again gives the hub exactly what the file yields, so later
    // comparisons of memory and disk start from equal values.
    ASSERT_TRUE(config::save_config(config_, sealer_.get()));
    auto loaded = config::load_config(sealer_.get(), *clock_);
    ASSERT_TRUE(loaded) << loaded.error().text;
    hub_ = ws::create_hub_state(std::move(*loaded), hub::HubStateOptions{.clock = clock_, .sealer = sealer_});
    // The cycle has to publish into the same runtime object that the tests query through rt_.
    hub_->lumetra_runtime.set(rt_);
  }

  void cycle() {
    // Starts the hub on the first call and keeps it for later ones, so memory, file and
    // diagnostics carry over between cycles. Tests that need the hub before the first cycle, for
    // instance to spoil its file, call start() themselves.
    if (!hub_) start();
    RosterCycleOptions options;
    // Hands out a copy of devices_ as it is when the cycle asks, so a test can change the device
    // list between cycles.
    options.list_devices = [this](LumetraRuntime&) -> boost::asio::awaitable<std::vector<CaptureDevice>> {
      co_return devices_;
    };
    // The hook runs after the file has been read again and before the save, which lets a test
    // interfere at exactly that point.
    options.after_reread = after_reread_;
    // The id is drawn before the cycle starts, so a cycle that stops at once has used up a number
    // as well.
    const std::string id = rt_->roster_diagnostics().next_cycle_id(*clock_);
    tasks_.block_on(run_camera_roster_cycle(id, hub_, identity_, from_roster_, std::move(options)));
  }

  template <class T>
  T on(boost::asio::awaitable<T> task) {
    return tasks_.block_on(std::move(task));
  }

  config::HubConfig live_config() { return on(hub_->config.copy()); }
  // Reads the file afresh each time. Set beside live_config() it shows whether a change reached
  // the disk, memory, or both.
  config::HubConfig file_config() {
    auto loaded = config::load_config(sealer_.get(), *clock_);
    // A function with a return value cannot use ASSERT, so a failed load is reported here and a
    // default configuration is returned.
    EXPECT_TRUE(loaded) << loaded.error().text;
    return loaded ? *loaded : config::HubConfig{};
  }

  json requests(const std::string& method, const std::string& table) const {
    return cloud_.log({{"kind", "http"}, {"method", method}, {"path", "/rest/v1/" + table}});
  }
  static json body_of(const json& entry) { return json::parse(entry["body"].get<std::string>()); }

  // Returns the matching messages and not a yes or no, because many tests rest on how often a line
  // was written.
  std::vector<std::string> lines(std::string_view level, std::string_view needle) const {
    std::vector<std::string> out;
    for (const std::string& message : log_.messages(level)) {
      if (message.find(needle) != std::string::npos) out.push_back(message);
    }
    return out;
  }

  // Both spellings are set because HTTP clients differ in which one they read; requests to the
  // local fake cloud must not go through a proxy of the machine.
  ScopedEnv no_proxy_{"no_proxy", "*"};
  ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  // Stands before appdata_, home_ and sealer_ because their initialisers build on its path.
  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").c_str()};
  ScopedEnv home_{"HOME", (dir_.path() / "home").c_str()};
  // Read while the members are initialised, before the constructor body turns the switch on.
  bool debug_before_ = logging::debug_logging();
  FakeCloud cloud_;
  LogCapture log_{std::string("info")};
  std::shared_ptr<const codec::Sealer> sealer_ =
      std::make_shared<platform::SecretSealer>(dir_.path() / "keys" / "secret.key");
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<LumetraRuntime> rt_ = LumetraRuntime::create(clock_);
  config::HubConfig config_;
  cloud::CloudContext identity_;
  bool from_roster_ = true;
  std::vector<CaptureDevice> devices_;
  std::function<void()> after_reread_;
  std::shared_ptr<hub::HubState> hub_;
  // Declared last and therefore destroyed first, so the task threads are gone before the state
  // that their tasks refer to.
  runtime::TaskRuntime tasks_{1, "roster-cycle"};
};

// ---- pull and publish --------------------------------------------------------------------------

TEST_F(RosterCycleTest, ABackendWithoutStableIdAnswersTheSecondQuery) {
  // This schema variant has no stable_id column, so the first query, which names it, is answered
  // with 400 and the second one leaves it out.
  const json schema = json::parse(
      corvane::testing::read_file(corvane::testing::fakes_dir() / "cloud" / "schema-variants" / "pack_cameras.json"));
  cloud_.put_table(schema);
  cloud_.insert_rows("wms_packing_stations", {{{"id", "st-1"}, {"name", "Desk 1"}}});
  json row = pack_camera_json("c1", "Door", true);
  row["station_id"] = "st-1";
  cloud_.insert_rows("pack_cameras", {row});
  cycle();

  const json gets = requests("GET", "pack_cameras");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0]["status"], 400);
  // substr(1) drops the first character of the built query, which the logged form does not have.
  EXPECT_EQ(gets[0]["query"], pack_cameras_query("hub-1").substr(1));
  EXPECT_EQ(gets[1]["status"], 200);
  EXPECT_EQ(gets[1]["query"], pack_cameras_query_without_stable_id("hub-1").substr(1));
  // No more rows are asked for than a reply's rows are kept.
  for (const json& get : gets) EXPECT_TRUE(get["query"].get<std::string>().ends_with("&limit=1000")) << get;
  const auto rows = on(rt_->lumetra_roster_rows());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].stable_id, kUnset);
  EXPECT_EQ(rows[0].station_name, Opt("Desk 1"));
  // The fallback is normal operation: as long as the second query succeeds, nothing is logged as a
  // failed pull.
  EXPECT_TRUE(lines("WARN", "云端相机拉取失败").empty());
  EXPECT_EQ(lines("INFO", "LM 云端相机名册同步轮完成（云端行 1 台）").size(), 1u);
}

TEST_F(RosterCycleTest, BothQueriesFailingEndTheCycleAndLeaveTheRuntimeAlone) {
  // The fault has no limit on its uses, so it meets both queries and there is no rows reply to
  // work with.
  cloud_.add_fault({{"method", "GET"}, {"path", "/rest/v1/pack_cameras"}, {"status", 503}, {"text", "down"}});
  // A row from earlier makes the difference visible between leaving the roster alone and replacing
  // it with an empty one.
  on(rt_->set_roster_rows({PackCameraRow{.id = "kept"}}));
  // A device is present, so the missing report further down comes from the early end and not from
  // an empty device list.
  devices_ = {device("/dev/video0", "Cam")};
  cycle();

  EXPECT_EQ(requests("GET", "pack_cameras").size(), 2u);
  EXPECT_EQ(lines("WARN", "Lumetra 云端相机拉取失败（下轮重试）: Supabase 503").size(), 1u);
  const auto fail = lines("WARN", "step=lm_camera_sync");
  ASSERT_EQ(fail.size(), 1u);
  EXPECT_NE(fail[0].find("result=fail reason=camera_pull_failed 云端相机名册拉取失败（下轮重试）: Supabase 503"),
            std::string::npos)
      << fail[0];
  EXPECT_EQ(lines("INFO", "云端登记行拉取失败（两档 select 均败）").size(), 1u);
  const json record = json::parse(corvane::testing::read_file(record_file()));
  EXPECT_EQ(record["skipped"], "cloud_rows_fetch_failed");
  EXPECT_EQ(record["hub_row_id"], "hub-1");
  // The record of a skipped cycle is a short form with four keys, against nine for a completed
  // one.
  EXPECT_EQ(record.size(), 4u);

  EXPECT_EQ(on(rt_->lumetra_roster_rows()).size(), 1u);
  // The switch stays unset, which differs from the false that a successful but empty pull
  // publishes.
  EXPECT_EQ(on(rt_->cloud_recording_switch()), std::nullopt);
  EXPECT_EQ(on(rt_->roster_hub_row_id()), std::nullopt);
  EXPECT_TRUE(requests("POST", "pack_hub_discovered_cameras").empty());
  EXPECT_TRUE(lines("INFO", "step=lm_camera_sync").empty());
  EXPECT_TRUE(file_config().camera_identity_map.empty());
}

// Feeds prepared replies straight into the pull, which allows rows that a table with a schema
// would not hold.
TEST_F(RosterCycleTest, RowsWithoutAUsableIdAreDroppedAndTheSummaryFollowsTheFirstEnabledRow) {
  struct Case {
    const char* name;
    json reply;
    std::vector<std::string> ids;
    Opt summary;
    bool any_enabled;
  };
  // The first reply has eight elements, of which five are dropped: no id, a number, blanks, null,
  // and a bare string. " c1 " is trimmed and kept. The summary then takes c2, the first enabled
  // row, and not c1, the first row. With none enabled the first row is used, and "enabled" as the
  // string "true" does not count. A reply that is not an array acts like an empty one.
  const std::vector<Case> cases = {
      {"bad ids",
       json::array({{{"name", "no id"}, {"enabled", true}},
                    {{"id", 7}, {"enabled", true}},
                    {{"id", " \t"}, {"enabled", true}},
                    {{"id", nullptr}, {"enabled", true}},
                    "not a row",
                    {{"id", " c1 "}, {"name", "First"}, {"enabled", false}},
                    {{"id", "c2"},
                     {"name", "Second"},
                     {"enabled", true},
                     {"station_id", "s2"},
                     {"station", {{"name", "Desk 2"}}}},
                    {{"id", "c3"}, {"name", "Third"}, {"enabled", true}}}),
       {"c1", "c2", "c3"},
       "Second",
       true},
      {"none enabled",
       json::array({{{"id", "c1"}, {"name", "First"}}, {{"id", "c2"}, {"name", "Second"}, {"enabled", "true"}}}),
       {"c1", "c2"},
       "First",
       false},
      {"not an array", json{{"id", "c1"}}, {}, kUnset, false},
      {"empty", json::array(), {}, kUnset, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A leftover summary is planted each time, so the cases that expect none prove that the cycle
    // clears it.
    on(rt_->set_cloud_camera(CloudCamera{.name = "stale"}));
    cloud_.clear_faults();
    // One use is enough: the first query accepts this reply, so the second one is not sent.
    cloud_.add_fault({{"method", "GET"}, {"path", "/rest/v1/pack_cameras"}, {"times", 1}, {"json", c.reply}});
    cycle();
    std::vector<std::string> ids;
    for (const auto& row : on(rt_->lumetra_roster_rows())) ids.push_back(row.id);
    EXPECT_EQ(ids, c.ids);
    const auto summary = on(rt_->cloud_camera());
    EXPECT_EQ(summary ? Opt(summary->name) : kUnset, c.summary);
    if (summary && c.summary == Opt("Second")) {
      // The total counts the kept rows, disabled ones included: c1, c2 and c3.
      EXPECT_EQ(summary->total, 3u);
      EXPECT_EQ(summary->station_id, Opt("s2"));
      EXPECT_EQ(summary->station_name, Opt("Desk 2"));
    }
    // After a successful pull the switch has a value in every case, false if no row is enabled.
    EXPECT_EQ(on(rt_->cloud_recording_switch()), std::optional<bool>(c.any_enabled));
  }
}

TEST_F(RosterCycleTest, AnEmptyRosterPublishesNothingButStillReportsTheDevices) {
  devices_ = {device("/dev/video0", "Desk Cam", std::string("v4l-usb:vid_1&pid_2#S1"))};
  cycle();
  EXPECT_EQ(on(rt_->cloud_camera()), std::nullopt);
  // False and not unset: the pull worked and found nothing to record.
  EXPECT_EQ(on(rt_->cloud_recording_switch()), std::optional<bool>(false));
  EXPECT_TRUE(on(rt_->lumetra_roster_rows()).empty());
  EXPECT_EQ(on(rt_->roster_org_id()), Opt("org-1"));
  EXPECT_EQ(on(rt_->roster_hub_row_id()), Opt("hub-1"));
  const json reported = cloud_.rows("pack_hub_discovered_cameras");
  ASSERT_EQ(reported.size(), 1u);
  // A device with a stable id is reported under that id and needs no entry in the identity map.
  EXPECT_EQ(reported[0]["local_key"], "v4l-usb:vid_1&pid_2#S1");
  EXPECT_TRUE(lines("WARN", "本机发现为空").empty());

  // A legacy identity publishes no roster source.
  from_roster_ = false;
  cycle();
  // The value of the previous cycle must be cleared and not merely left unwritten.
  EXPECT_EQ(on(rt_->roster_hub_row_id()), std::nullopt);
}

TEST_F(RosterCycleTest, HubRowIdsReachTheBackendAsOneValue) {
  // Without escaping, the first id would end at the & and add a second select parameter. The
  // single space is kept as a real id, unlike the empty string, which ends the cycle before any
  // request.
  for (const std::string& hub_row : {std::string("h&select=id,x"), std::string(" ")}) {
    SCOPED_TRACE(hub_row);
    cloud_.clear_log();
    json mine = pack_camera_json("mine", "Mine", true);
    mine["hub_id"] = hub_row;
    json other = pack_camera_json("other-" + std::to_string(hub_row.size()), "Other", true);
    // "h" is what the first id would shrink to if cut at the &, so this row would be pulled by
    // mistake.
    other["hub_id"] = "h";
    cloud_.insert_rows("pack_cameras", json::array({mine, other}));
    identity_.hub_row_id = hub_row;
    cycle();
    const json gets = requests("GET", "pack_cameras");
    ASSERT_EQ(gets.size(), 1u);
    // The fake cloud lists the decoded parameters, so the whole id has to come back as the one
    // value of hub_id.
    EXPECT_EQ(gets[0]["params"][0], json::array({"hub_id", "eq." + hub_row}));
    const auto rows = on(rt_->lumetra_roster_rows());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "mine");
    // Empties the table, as the second pass inserts the id "mine" again.
    cloud_.delete_rows("pack_cameras", json::object());
  }
}

TEST_F(RosterCycleTest, WithoutAHubRowIdNothingRuns) {
  // A missing id and an empty one are treated alike.
  for (const Opt& row : {kUnset, Opt("")}) {
    identity_.hub_row_id = row;
    cycle();
  }
  EXPECT_TRUE(cloud_.log({{"kind", "http"}}).empty());
  EXPECT_EQ(lines("INFO", "快照无行 id，跳过").size(), 2u);
  EXPECT_TRUE(lines("INFO", "step=lm_camera_sync").empty());
  // Ids drawn for cycles that ended early count.
  EXPECT_EQ(rt_->roster_diagnostics().next_cycle_id(*clock_), "lmcyc-20231114221320-3");
}

// ---- identity map and bindings -----------------------------------------------------------------

TEST_F(RosterCycleTest, NewIdentityEntriesAloneAreSavedAndSeenInMemory) {
  // An empty stable id counts as none, so both devices fall back to a mapped key. Their id and
  // label are equal, and they therefore share one entry.
  devices_ = {device("/dev/video0", "Cam", std::string("")), device("/dev/video0", "Cam")};
  cycle();
  const auto saved = file_config();
  ASSERT_EQ(saved.camera_identity_map.size(), 1u);
  const std::string key = saved.camera_identity_map[0].local_key;
  EXPECT_TRUE(key.starts_with("map:"));
  EXPECT_EQ(live_config().camera_identity_map, saved.camera_identity_map);
  // No cloud row exists, so the identity map is the sole change and has to trigger the save by
  // itself.
  EXPECT_TRUE(saved.lumetra.cameras.empty());
  EXPECT_EQ(lines("INFO", "Lumetra: 身份映射/相机绑定已按云端名册对账更新").size(), 1u);
  // Both devices share the key and are reported under it, once each (the second upsert merges).
  const json posts = requests("POST", "pack_hub_discovered_cameras");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(body_of(posts[0])["local_key"], key);
  EXPECT_EQ(body_of(posts[1])["local_key"], key);
  // The report keeps the difference that the key lookup ignores: an empty stable id goes out as
  // "", a missing one as null.
  EXPECT_EQ(body_of(posts[0])["stable_id"], json(""));
  EXPECT_EQ(body_of(posts[1])["stable_id"], nullptr);

  // The next cycle finds the entry: nothing changes, nothing is saved.
  cycle();
  EXPECT_EQ(file_config().camera_identity_map, saved.camera_identity_map);
  // The count is still 1 after two cycles, so the second one took the path without a save.
  EXPECT_EQ(lines("INFO", "Lumetra: 身份映射/相机绑定已按云端名册对账更新").size(), 1u);
}

TEST_F(RosterCycleTest, PlansAreSavedBoundLoggedAndTheirStableIdsWrittenBack) {
  // Each source_ref equals the label of one device, which is what pairs them. The second id holds
  // & and a comma to show that it is escaped in the write-back.
  cloud_.insert_rows("pack_cameras", json::array({pack_camera_json("c1", "Door", true, std::string("Door Cam")),
                                                  pack_camera_json("c&2,x", "Bench", true, std::string("Bench Cam"))}));
  // Refuses the write-back for c1 alone; the one for the other row goes through.
  cloud_.add_fault({{"method", "PATCH"},
                    {"path", "/rest/v1/pack_cameras"},
                    {"query", {{"id", "eq.c1"}}},
                    {"status", 500},
                    {"text", "refused"}});
  devices_ = {device("/dev/video0", "Door Cam", std::string("v4l-usb:D")),
              device("/dev/video2", "Bench Cam", std::string("v4l-usb:B"))};
  cycle();

  const auto saved = file_config();
  ASSERT_EQ(saved.lumetra.cameras.size(), 2u);
  EXPECT_EQ(saved.lumetra.cameras[0].local_key, "v4l-usb:D");
  EXPECT_EQ(saved.lumetra.cameras[0].camera_id, Opt("c1"));
  EXPECT_EQ(saved.lumetra.cameras[0].device_ref, "/dev/video0");
  EXPECT_EQ(saved.lumetra.cameras[1].local_key, "v4l-usb:B");
  EXPECT_EQ(saved.lumetra.cameras[1].camera_id, Opt("c&2,x"));
  // Memory has to match the file after the save, or the running hub would go on with the old
  // bindings.
  EXPECT_EQ(live_config().lumetra, saved.lumetra);

  const auto binds = lines("INFO", "step=camera_bind");
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_NE(binds[1].find("org=org-1 hub=hub-1 dev=v4l-usb:B"), std::string::npos) << binds[1];
  EXPECT_NE(binds[1].find("绑定规划命中：云端相机行 c&2,x ← 本机设备 v4l-usb:B（source_type=uvc）"), std::string::npos)
      << binds[1];

  // The first write-back is refused; the second still goes out, its id as one value.
  const json patches = requests("PATCH", "pack_cameras");
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(body_of(patches[0]), (json{{"stable_id", "v4l-usb:D"}}));
  EXPECT_EQ(body_of(patches[1]), (json{{"stable_id", "v4l-usb:B"}}));
  EXPECT_EQ(lines("WARN", "Lumetra stable_id 回写失败（下轮重试）: Supabase 500").size(), 1u);
  json stable;
  for (const json& row : cloud_.rows("pack_cameras")) stable[row["id"].get<std::string>()] = row["stable_id"];
  // c1 stays without a stable id in the cloud although its binding was saved locally: a refused
  // write-back does not undo the binding.
  EXPECT_EQ(stable, (json{{"c1", nullptr}, {"c&2,x", "v4l-usb:B"}}));
}

TEST_F(RosterCycleTest, ASingleCameraStationAdoptsTheOnlyEnabledCloudCamera) {
  // No local device and no configured camera exist here. The one enabled row fills the single
  // camera_id and device fields, with source_ref as the device address, while the disabled row
  // does not compete.
  cloud_.insert_rows("pack_cameras",
                     json::array({pack_camera_json("c1", "Off", false),
                                  pack_camera_json("c2", "On", true, std::string("rtsp://10.0.0.5/s"))}));
  cycle();
  EXPECT_EQ(file_config().lumetra.camera_id, Opt("c2"));
  EXPECT_EQ(file_config().lumetra.device, "rtsp://10.0.0.5/s");
  EXPECT_EQ(live_config().lumetra.camera_id, Opt("c2"));
}

TEST_F(RosterCycleTest, TwoEnabledCloudCamerasAdoptNothing) {
  // With two enabled rows there is no telling which one the station's camera is, so neither is
  // taken. The cycle still runs to its final line.
  cloud_.insert_rows("pack_cameras",
                     json::array({pack_camera_json("c1", "A", true), pack_camera_json("c2", "B", true)}));
  cycle();
  EXPECT_EQ(file_config().lumetra.camera_id, kUnset);
  EXPECT_EQ(live_config().lumetra.camera_id, kUnset);
  EXPECT_TRUE(lines("INFO", "身份映射/相机绑定已按云端名册对账更新").empty());
  EXPECT_EQ(lines("INFO", "step=lm_camera_sync").size(), 1u);
}

// ---- discovered-camera report ------------------------------------------------------------------

TEST_F(RosterCycleTest, ScreenCaptureSourcesAreDroppedAndTheRestReported) {
  // Just the first label is kept. The others show that case, a hyphen, the word order and
  // surrounding blanks make no difference to the filter.
  devices_ = {device("/dev/video0", "Screen Capture Recorder"), device("/dev/video1", "Capture Screen 2"),
              device("/dev/video2", "OBS screen-capture"), device("/dev/video3", " SCREEN ")};
  cycle();
  const json posts = requests("POST", "pack_hub_discovered_cameras");
  ASSERT_EQ(posts.size(), 1u);
  // Hub and local key together identify a report, so a device reported again updates its row and
  // adds none.
  EXPECT_EQ(posts[0]["query"], "on_conflict=hub_id,local_key");
  const json sent = body_of(posts[0]);
  EXPECT_EQ(sent["label"], "Screen Capture Recorder");
  EXPECT_EQ(sent["stable_id"], nullptr);
  EXPECT_EQ(sent["organization_id"], "org-1");
  EXPECT_EQ(sent["hub_id"], "hub-1");
  EXPECT_EQ(sent["capability"], "standard");
  EXPECT_TRUE(sent["local_key"].get<std::string>().starts_with("map:"));
  EXPECT_TRUE(sent["report_cycle_id"].get<std::string>().starts_with("lmcyc-"));
  EXPECT_EQ(sent["last_seen_at"], "2023-11-14T22:13:20+00:00");

  const json record = json::parse(corvane::testing::read_file(record_file()));
  // Labels are recorded as they came, blanks included, with the reason appended.
  EXPECT_EQ(record["dropped"], json::array({"Capture Screen 2（屏幕采集类虚拟源）",
                                            "OBS screen-capture（屏幕采集类虚拟源）", " SCREEN （屏幕采集类虚拟源）"}));
  EXPECT_EQ(record["reported"], json::array({sent}));
  EXPECT_EQ(record["upsert_ok"], 1);
  EXPECT_EQ(record["upsert_error"], nullptr);
  // Four devices found, three dropped, one sent: the counts have to add up.
  EXPECT_EQ(lines("INFO", "汇总 本地 4 → 解析 4 → 发出 1（成功 1、被拒 0、丢弃 3）").size(), 1u);
}

TEST_F(RosterCycleTest, ARefusedRowStopsTheReportAndWarnsOncePerProcess) {
  // The backend refuses the second device's row (a check on its capability).
  json schema = json::parse(corvane::testing::read_file(corvane::testing::fakes_dir() / "cloud" / "schema" /
                                                        "pack_hub_discovered_cameras.json"));
  for (json& column : schema["columns"]) {
    if (column["name"] == "capability") column["allowed"] = json::array({"standard"});
  }
  cloud_.put_table(schema);
  // The order matters: One is accepted, Two is refused, and Three behind it must not be sent.
  devices_ = {device("/dev/video0", "One", std::string("s-1")),
              device("/dev/video2", "Two", std::string("s-2"), "thermal"),
              device("/dev/video4", "Three", std::string("s-3"))};
  cycle();
  cycle();

  const json posts = requests("POST", "pack_hub_discovered_cameras");
  // Two cycles with two requests each. The refused device is tried again in the second cycle and
  // stops the report at the same place.
  ASSERT_EQ(posts.size(), 4u);
  for (const json& post : posts) EXPECT_NE(body_of(post)["label"], "Three");
  // Device One was sent twice, but the upsert merges on its key.
  EXPECT_EQ(cloud_.rows("pack_hub_discovered_cameras").size(), 1u);
  EXPECT_EQ(lines("INFO", "汇总 本地 3 → 解析 3 → 发出 2（成功 1、被拒 1、丢弃 0）").size(), 2u);
  EXPECT_EQ(lines("INFO", "发现上报被拒 Two —— Supabase 400").size(), 2u);
  // The lines at INFO come in each cycle, the warning just once over both.
  EXPECT_EQ(lines("WARN", "Lumetra 发现清单上报失败（仅首次提示，下轮继续重试）: Supabase 400").size(), 1u);
  const json record = json::parse(corvane::testing::read_file(record_file()));
  EXPECT_EQ(record["upsert_ok"], 1);
  EXPECT_TRUE(record["upsert_error"].get<std::string>().starts_with("Supabase 400"));
  // The refused row is listed as well, since the list holds what was sent and not what was
  // accepted.
  EXPECT_EQ(record["reported"].size(), 2u);
  // The refusal shows in the chain line.
  const auto chain = lines("INFO", "lm-chain step=roster_sync");
  // Both cycles have the same values, so the chain line appears once.
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_NE(chain[0].find("reported_ok=1 result=fail reason_code=discovery_upsert_failed"), std::string::npos)
      << chain[0];
}

// ---- endings -----------------------------------------------------------------------------------

TEST_F(RosterCycleTest, AFailedReReadSkipsToTheFinalLine) {
  cloud_.insert_rows("pack_cameras", json::array({pack_camera_json("c1", "Door", true, std::string("Door Cam"))}));
  devices_ = {device("/dev/video0", "Door Cam", std::string("v4l-usb:D"))};
  // Has to come before the file is spoiled, because the hub loads its configuration from that
  // file.
  start();
  corvane::testing::write_file(config_file(), "[hub\nbroken");
  cycle();
  EXPECT_EQ(lines("WARN", "Lumetra 身份对账重读磁盘配置失败（下轮重试）: 解析配置失败").size(), 1u);
  EXPECT_EQ(lines("INFO", "LM 云端相机名册同步轮完成（云端行 1 台）").size(), 1u);
  // The rows were published before the file was read again, so the failure does not take them
  // back.
  EXPECT_EQ(on(rt_->lumetra_roster_rows()).size(), 1u);
  EXPECT_TRUE(lines("INFO", "step=camera_bind").empty());
  EXPECT_TRUE(requests("PATCH", "pack_cameras").empty());
  EXPECT_TRUE(requests("POST", "pack_hub_discovered_cameras").empty());
  EXPECT_TRUE(lines("INFO", "step=roster_sync").empty());
  // No report was made, so there is no record, although debug logging is on.
  EXPECT_FALSE(std::filesystem::exists(record_file()));
  EXPECT_TRUE(live_config().lumetra.cameras.empty());
}

TEST_F(RosterCycleTest, AFailedSaveEndsTheCycleWithMemoryUnchanged) {
  cloud_.insert_rows("pack_cameras", json::array({pack_camera_json("c1", "Door", true, std::string("Door Cam"))}));
  // One device matches the cloud row and the other has no stable id, so the failed save concerns a
  // binding and an identity entry together.
  devices_ = {device("/dev/video0", "Door Cam", std::string("v4l-usb:D")), device("/dev/video2", "Plain")};
  start();
  const config::HubConfig before = live_config();
  const std::filesystem::path kept = config_file().string() + ".kept";
  // A folder in place of the file stops the save's rename, also for root.
  after_reread_ = [&] {
    // The file is moved aside and not deleted, so that the following cycle can find it again.
    std::filesystem::rename(config_file(), kept);
    std::filesystem::create_directory(config_file());
  };
  cycle();
  // The folder has to go first, or the rename back onto the same path would fail.
  std::filesystem::remove_all(config_file());
  std::filesystem::rename(kept, config_file());

  EXPECT_EQ(lines("WARN", "Lumetra 身份/绑定落盘失败（下轮重试）: 写入配置失败").size(), 1u);
  // The new bindings must not reach memory before they are on disk; otherwise the hub would work
  // with values that a restart loses.
  EXPECT_EQ(live_config(), before);
  EXPECT_TRUE(lines("INFO", "step=camera_bind").empty());
  EXPECT_TRUE(requests("PATCH", "pack_cameras").empty());
  EXPECT_TRUE(requests("POST", "pack_hub_discovered_cameras").empty());
  // A failed save ends the cycle without the final line, whereas a failed re-read still gets it.
  EXPECT_TRUE(lines("INFO", "step=lm_camera_sync").empty());
  EXPECT_TRUE(lines("INFO", "step=roster_sync").empty());
  EXPECT_FALSE(std::filesystem::exists(record_file()));
  // Published before the save, and kept.
  EXPECT_EQ(on(rt_->lumetra_roster_rows()).size(), 1u);

  // The next cycle repeats the reconciliation and saves.
  after_reread_ = nullptr;
  cycle();
  // One binding for Door Cam, and below it one identity entry for Plain: both parts of the lost
  // save are made up for.
  EXPECT_EQ(live_config().lumetra.cameras.size(), 1u);
  EXPECT_EQ(file_config().camera_identity_map.size(), 1u);
}

TEST_F(RosterCycleTest, AWriterArrivingBetweenReReadAndSaveWaitsAndBothChangesStay) {
  cloud_.insert_rows("pack_cameras", json::array({pack_camera_json("c1", "Door", true, std::string("Door Cam"))}));
  devices_ = {device("/dev/video0", "Door Cam", std::string("v4l-usb:D"))};
  start();
  // The writer needs a thread of its own: the hook blocks the single thread of tasks_ while it
  // waits for the writer to queue up.
  runtime::TaskRuntime other{1, "other-writer"};
  std::atomic<bool> written{false};
  after_reread_ = [&] {
    other.spawn([&]() -> boost::asio::awaitable<void> {
      // Waits here for as long as the cycle holds the configuration lock, and then edits the
      // configuration the cycle left behind.
      auto live = co_await hub_->config.write();
      const Status saved = config::change_and_save(*live, sealer_.get(), [](config::HubConfig& c) -> Status {
        c.hub.display_name = "Desk 7";
        return ok();
      });
      EXPECT_TRUE(saved) << saved.error().text;
      written = true;
    });
    // Queued behind the cycle's lock (or, were the cycle not holding it, already done).
    ASSERT_TRUE(corvane::testing::eventually([&] { return hub_->config.waiting() >= 1 || written.load(); }));
  };
  cycle();
  // The writer finishes after the cycle does. Without this wait the checks could run too early and
  // the locals it refers to could go away beneath it.
  ASSERT_TRUE(corvane::testing::eventually([&] { return written.load(); }));

  const auto saved = file_config();
  // Had the cycle let go of the lock after reading the file, its save would write back the old
  // content and this name would be lost.
  EXPECT_EQ(saved.hub.display_name, Opt("Desk 7"));
  ASSERT_EQ(saved.lumetra.cameras.size(), 1u);
  EXPECT_EQ(saved.lumetra.cameras[0].camera_id, Opt("c1"));
  const auto live = live_config();
  EXPECT_EQ(live.hub.display_name, Opt("Desk 7"));
  EXPECT_EQ(live.lumetra, saved.lumetra);
}

// ---- diagnostics -------------------------------------------------------------------------------

TEST_F(RosterCycleTest, TheRosterSyncLineIsWrittenOnlyWhenItsValuesChange) {
  cloud_.insert_rows("pack_cameras", json::array({pack_camera_json("c1", "Door", true, std::string("Door Cam"))}));
  const CaptureDevice x = device("/dev/video0", "X", std::string("s-x"));
  const CaptureDevice y = device("/dev/video2", "Y", std::string("s-y"));
  const CaptureDevice door = device("/dev/video4", "Door Cam", std::string("s-door"));
  devices_ = {x};
  cycle();  // first: written
  cycle();  // same values
  devices_ = {x, y};
  cycle();  // only the accepted count changed
  devices_ = {x, y, door};
  cycle();  // a plan now
  const auto chain = lines("INFO", "lm-chain step=roster_sync");
  // Accepted reports going from 1 to 2 write no line, but plans going from 0 to 1 do, and that
  // line then carries the current count of 3.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_NE(chain[0].find(
                " org_id=org-1 hub_row_id=hub-1 source=roster pulled=1 desired=true plans=0 reported_ok=1 result=ok "
                "reason_code=ok"),
            std::string::npos)
      << chain[0];
  EXPECT_NE(chain[1].find("plans=1 reported_ok=3 result=ok"), std::string::npos) << chain[1];
  // The final line is not filtered this way and comes once for each of the four cycles.
  EXPECT_EQ(lines("INFO", "step=lm_camera_sync").size(), 4u);
}

TEST_F(RosterCycleTest, TheCycleRecordIsWrittenOnlyWithDebugLogging) {
  devices_ = {device("/dev/video0", "Cam", std::string("s-1"), "depth")};
  logging::set_debug_logging(false);
  cycle();
  EXPECT_FALSE(std::filesystem::exists(record_file()));
  EXPECT_TRUE(lines("INFO", "lm-cycle ").empty());
  // Without debug logging the cycle still does its work and writes its final line.
  EXPECT_EQ(lines("INFO", "step=lm_camera_sync").size(), 1u);

  logging::set_debug_logging(true);
  cycle();
  const std::string text = corvane::testing::read_file(record_file());
  const json record = json::parse(text);
  // Pins the layout too: two-space indentation and keys in alphabetical order, as the JSON library
  // sorts them.
  EXPECT_TRUE(text.starts_with("{\n  \"at\": \"2023-11-14T22:13:20+00:00\",\n  \"cloud_registered\": 0,")) << text;
  // The cycle without a record took number 1, so this one is 2.
  EXPECT_EQ(record["cycle_id"], "lmcyc-20231114221320-2");
  EXPECT_EQ(record["local_snapshot"],
            json::array({{{"label", "Cam"}, {"stable_id", "s-1"}, {"local_key", ""}, {"capability", "depth"}}}));
  EXPECT_EQ(record["dropped"], json::array());
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "cloud_registered", "cycle_id", "dropped", "hub_row_id",
                                            "local_snapshot", "reported", "upsert_error", "upsert_ok"}));
  EXPECT_EQ(
      lines("INFO",
            "lm-cycle lmcyc-20231114221320-2: 本地发现快照 1 台 [\"Cam|stable=Some(\\\"s-1\\\")|key=|cap=depth\"]")
          .size(),
      1u);
}

TEST_F(RosterCycleTest, AMissingHomeFolderIsSilent) {
  // Removes the folder made by the constructor, so the record has nowhere to go while debug
  // logging is still on.
  std::filesystem::remove_all(home());
  devices_ = {device("/dev/video0", "Cam", std::string("s-1"))};
  cycle();
  EXPECT_FALSE(std::filesystem::exists(record_file()));
  EXPECT_EQ(lines("INFO", "step=lm_camera_sync").size(), 1u);
  // Being unable to write the record must not look like a fault of the hub, so neither warnings
  // nor errors are allowed.
  EXPECT_TRUE(log_.messages("WARN").empty());
  EXPECT_TRUE(log_.messages("ERROR").empty());
}

TEST_F(RosterCycleTest, CloudCamerasWithoutLocalDevicesWarnOnce) {
  cloud_.insert_rows("pack_cameras", json::array({pack_camera_json("c1", "Door", true)}));
  // Both cycles meet the same mismatch, one cloud row and no device, yet just the first one warns.
  cycle();
  cycle();
  EXPECT_EQ(lines("WARN", "Lumetra 名册对账：云端登记 1 台相机但本机发现为空").size(), 1u);
}

// The id joins the UTC time in whole seconds with a counter that rises with each draw.
TEST(RosterDiagnostics, CycleIdsRiseForEveryIdDrawn) {
  TestClock clock(WallTime{std::chrono::seconds{1'700'000'000}});
  RosterDiagnostics diagnostics;
  EXPECT_EQ(diagnostics.next_cycle_id(clock), "lmcyc-20231114221320-1");
  // 22:13:20 plus 1.5 s is 22:13:21.5, and the fraction is cut off and not rounded up to 22.
  clock.advance(std::chrono::milliseconds{1500});
  EXPECT_EQ(diagnostics.next_cycle_id(clock), "lmcyc-20231114221321-2");
  // The time has a fixed width with leading zeros; the counter is written without padding.
  EXPECT_EQ(format_cycle_id(WallTime{std::chrono::seconds{0}}, 12), "lmcyc-19700101000000-12");
  // A second hub state starts afresh.
  EXPECT_EQ(RosterDiagnostics().next_cycle_id(clock), "lmcyc-20231114221321-1");
}

// The key decides, not the text: "second" differs from "first" but is dropped because k1 is
// unchanged.
TEST(RosterDiagnostics, LogOnChangeWritesOnlyWhenTheKeyChanges) {
  LogCapture log = LogCapture::of_target("corvane_core::lumetra::roster_cycle");
  RosterDiagnostics diagnostics;
  diagnostics.log_on_change("k1", "first");
  diagnostics.log_on_change("k1", "second");
  diagnostics.log_on_change("k2", "third");
  // k1 is written again because the comparison is with the latest key alone and not with all keys
  // seen before.
  diagnostics.log_on_change("k1", "fourth");
  EXPECT_EQ(log.messages("INFO"), (std::vector<std::string>{"first", "third", "fourth"}));
}

}  // namespace
