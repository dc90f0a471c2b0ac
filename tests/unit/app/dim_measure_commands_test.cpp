// The station's measuring, calibrating and flushing commands through the window's command router:
// the calibration gate, the background flush before a live measurement, and the method each command
// passes. Real dimensioning methods with the fake measuring helper and the TLS fake of the hub API,
// or recording methods where the test needs to see what reached the method table.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "app/feature_wiring.hpp"
#include "app_test_support.hpp"
#include "core/base/clock.hpp"
#include "core/base/secret_text.hpp"
#include "core/config/dimensioning_section.hpp"
#include "core/config/hub_config.hpp"
#include "core/dimensioning/cloud_api/queue_flush.hpp"
#include "core/dimensioning/jobs/calibration_job.hpp"
#include "core/dimensioning/methods.hpp"
#include "core/platform/sealer.hpp"
#include "core/records/dim_queue.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/sidecar/fake_sidecar.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
namespace dim = records::dim;
using corvane::testing::FakeCloud;
using corvane::testing::FakeSidecar;
using corvane::testing::LogCapture;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using nlohmann::json;
using testing::ReplyBox;
using namespace std::chrono_literals;

constexpr std::int64_t kMeasureNow = 1'772'352'000;  // 2026-03-01T08:00:00Z
constexpr const char* kMeasurements = "/api/dim/measurements";
constexpr const char* kBlocked = "STATION_CALIBRATION_BLOCKED";
constexpr const char* kCalibrations = "/api/dim/calibrations";
// Names no status; the test with the held flush sees this answer logged as 200.
const json kAccepted = {{"json", {{"ok", true}, {"data", {{"id", "row-1"}}}}}};
// The numbers agree with each other: 300 x 200 x 100 mm is 6,000,000 mm3, which is 6000 cm3.
const json kMeasured = {
    {"ok", true},         {"length_mm", 300},      {"width_mm", 200}, {"height_mm", 100}, {"true_volume_cm3", 6000},
    {"confidence", 0.93}, {"flags", json::array()}};

// The seven commands with `params` and the method each must pass, then the flush.
struct CommandMethod {
  std::string command;
  std::string method;
};
const std::vector<CommandMethod> kCommands = {
    {"cmd_dimensioning_measure_live", "dimensioning.measure_live"},
    {"cmd_dimensioning_measure", "dimensioning.measure"},
    {"cmd_dimensioning_calibrate_live", "dimensioning.calibrate_live"},
    {"cmd_dimensioning_calibrate", "dimensioning.calibrate"},
    {"cmd_dimensioning_calibrate_dual", "dimensioning.calibrate_dual"},
    {"cmd_dimensioning_pad_calibrate_live", "dimensioning.pad_calibrate_live"},
    {"cmd_dimensioning_pad_calibrate", "dimensioning.pad_calibrate"},
};

using corvane::testing::eventually;

// One call that reached a recording method: the name it was registered under and its request.
struct RecordedCall {
  std::string registered;
  std::string id;
  // Empty when the request carried no params. A JSON null sent through the window arrives this way
  // too.
  std::optional<json> params;
};

// A method table whose nine methods record their calls and answer {"method": <name>}; a method
// named in `failing` answers a failure with "boom <name>" instead. The record is shared with the
// handlers, so a late call never outlives it.
class RecordingMethods {
 public:
  explicit RecordingMethods(std::vector<std::string> failing = {}) {
    for (const std::string_view name : dimensioning::kMethodNames) {
      const std::string registered(name);
      // Decided while registering and captured as a plain bool, so the handler does not depend on
      // the `failing` list after the constructor returns.
      const bool fails = std::find(failing.begin(), failing.end(), registered) != failing.end();
      EXPECT_TRUE(table_->register_method(
          name,
          [record = record_, registered, fails](std::shared_ptr<hub::HubState>,
                                                ws::WsRequest request) -> boost::asio::awaitable<ws::WsReply> {
            {
              // Handlers run on the hub's runtime while the test thread reads the record. The
              // inner block releases the lock before the coroutine answers.
              std::lock_guard lock(record->mutex);
              // Recorded before the answer and also for failing methods, so a test that holds a
              // reply can count its call without waiting.
              record->calls.push_back({registered, request.id, request.params});
            }
            if (fails) co_return ws::error_reply(request.id, ws::ErrorCode::kBadRequest, "boom " + registered);
            co_return ws::ok_reply(request.id, json{{"method", registered}});
          }));
    }
  }
  std::shared_ptr<dimensioning::MethodTable> table() const { return table_; }
  // Returns a copy taken under the lock, so callers can loop over it while further calls arrive.
  std::vector<RecordedCall> calls() const {
    std::lock_guard lock(record_->mutex);
    return record_->calls;
  }
  std::size_t count(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& call : calls()) n += call.registered == name;
    return n;
  }

 private:
  struct Record {
    std::mutex mutex;
    std::vector<RecordedCall> calls;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  std::shared_ptr<dimensioning::MethodTable> table_ = std::make_shared<dimensioning::MethodTable>();
};

// A test adjusts station_config(), scripts the fakes, calls start() and then drives the window's
// commands through call(). Member order matters: the router and the hub state are declared last
// and so destroyed first, while the clock, the sealer, the fakes, the folders and the environment
// they work with still exist.
class DimMeasureCommands : public ::testing::Test {
 protected:
  // An enabled station calibrated a day before now, posting to the fake hub API, run by the fake
  // helper; the program's own wiring fills the method table and binds the commands.
  config::HubConfig station_config() const {
    config::HubConfig config;
    config.dimensioning = config::default_dimensioning_section();
    config.dimensioning.enabled = true;
    config.dimensioning.python = corvane::testing::kPython;
    config.dimensioning.sidecar_dir = sidecar_.folder().string();
    config.dimensioning.api_base = cloud_.base_url();
    config.dimensioning.device_token = SecretText("tok-Secret-123");
    // A non-zero scale and a calibration date are both needed to pass the gate; tests that want a
    // blocked station spoil one of them.
    config.dimensioning.calibration.scale = 1.0;
    config.dimensioning.calibration.calibrated_at = "2026-02-28T08:00:00Z";
    return config;
  }

  // May be called several times in one test. The old router goes first because it was built on the
  // state whose hub is replaced next. The queue file lies in home_ and survives a restart, so
  // records queued earlier are still there.
  void start(const config::HubConfig& config) {
    router_.reset();
    state_.hub = ws::create_hub_state(config, hub::HubStateOptions{.clock = clock_, .sealer = sealer_});
    set_hub_parts(*state_.hub, ws::WsHooks{});
    router_ = std::make_unique<CommandRouter>(state_);
    wire_features(*router_);
  }
  // Call it after start(), which creates a new hub and fills its table with the real methods; this
  // replaces that table.
  void use_methods(const RecordingMethods& methods) { state_.hub->dimensioning_methods.set(methods.table()); }

  void route_accepting() const {
    cloud_.add_route({{"method", "POST"}, {"path", kMeasurements}, {"responses", json::array({kAccepted})}});
  }
  // Flushes take turns: one asked for now answers after a background flush still running, so
  // nothing of it is left when the test ends.
  void settle_flushes() {
    // Needs the real methods: a recording method would answer {"method": ...}, which has no
    // "remaining". The key also tells a finished flush from an error reply.
    EXPECT_TRUE(call("cmd_dimensioning_flush_queue").contains("remaining"));
    EXPECT_TRUE(eventually([] { return dimensioning::flushes_waiting_for_tests() == 0; }));
  }

  // Turns the router's callback into a blocking call: it returns once the reply has arrived, so a
  // test that must act before the reply has to use route() with its own ReplyBox.
  json call(const std::string& name, json args = json::object()) {
    ReplyBox box;
    EXPECT_TRUE(router_->route(name, std::move(args), box.reply())) << name;
    return box.wait_json();
  }
  // Wraps the value as it is, so a bare 7 is sent as {"params": 7}.
  json with_params(const std::string& name, json params) { return call(name, json{{"params", std::move(params)}}); }

  fs::path folder() const { return home_.path() / "QuilloryHub"; }
  fs::path queue_file() const { return dim::dimensioning_queue_path(folder()); }
  // The starting values serve later checks: attempts stays 1 while no flush has tried the record
  // and becomes 2 after one failed post, and "delayed" is false here but true in the body the
  // flush posts.
  void queue_record(const std::string& client_ref) const {
    dim::QueueEntry entry;
    entry.client_ref = client_ref;
    entry.payload = {{"client_ref", client_ref}, {"length_mm", 10}, {"delayed", false}};
    entry.queued_at = "2026-03-01T07:00:00+00:00";
    entry.attempts = 1;
    ASSERT_TRUE(dim::enqueue_measurement(queue_file(), entry));
  }
  // A file that cannot be parsed reads as an empty queue, the same as one with no entries.
  std::vector<dim::QueueEntry> queue() const {
    auto file = dim::parse_queue_file(queue_file());
    return file ? file->entries : std::vector<dim::QueueEntry>{};
  }
  // Includes posts that are still open; their status is null until they are answered.
  json posts() const { return cloud_.log({{"kind", "http"}, {"method", "POST"}, {"path", kMeasurements}}); }
  // The capture step writes a file and reports success; the "*" entry answers the other helper
  // commands with kMeasured. Both live and file measurements can therefore run on this one script.
  void helper_measures() const {
    sidecar_.script({{"capture", {{{"capture_file", {{0, 0, 0}}}, {"stdout", {{{"ok", true}, {"simulated", true}}}}}}},
                     {"*", {{{"stdout", {kMeasured}}}}}});
  }
  // Created on first use and then reused. The content is no real point cloud: the fake helper's
  // scripted output supplies the dimensions, so the path just has to exist.
  std::string cloud_file() const {
    const fs::path path = home_.path() / "cloud.npy";
    if (!fs::exists(path)) corvane::testing::write_file(path, "npy");
    return path.string();
  }

  // Keeps requests to the local fake from being sent through a proxy configured on the machine.
  // Both spellings are set because HTTP clients differ in which one they read.
  ScopedEnv no_proxy_{"no_proxy", "*"};
  ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  TempDir home_;
  // Takes its path from home_, so it has to be declared after it.
  ScopedEnv appdata_{"APPDATA", home_.path().c_str()};
  FakeCloud cloud_;
  TempDir helper_dir_;
  FakeSidecar sidecar_{helper_dir_.path() / "sidecar"};
  // Holds the hub's time at kMeasureNow, so calibration ages do not depend on the day the test
  // runs.
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(WallTime{std::chrono::seconds{kMeasureNow}});
  // Calibrations save config.toml, whose device token is sealed.
  std::shared_ptr<const codec::Sealer> sealer_ =
      std::make_shared<platform::SecretSealer>(helper_dir_.path() / "keys" / "secret.key");
  ManagedState state_;
  std::unique_ptr<CommandRouter> router_;
};

TEST_F(DimMeasureCommands, AnInvalidCalibrationBlocksBothMeasurementsBeforeTheHelperAndTheCloud) {
  config::HubConfig no_scale = station_config();
  no_scale.dimensioning.calibration.scale = 0;
  config::HubConfig never_calibrated = station_config();
  never_calibrated.dimensioning.calibration.calibrated_at.reset();
  config::HubConfig drifted = station_config();
  // Half a millimetre over the configured tolerance, whatever its default is. The scale and the
  // date stay good, so this value alone causes the block.
  drifted.dimensioning.calibration.last_check_err_mm = drifted.dimensioning.drift_tolerance_mm + 0.5;
  struct Case {
    std::string name;
    config::HubConfig config;
  };
  // The cloud and the helper are both ready to succeed, so the empty logs at the end show that the
  // gate stopped the commands and not that a later step failed.
  route_accepting();
  helper_measures();
  queue_record("waiting-1");  // a flush would post it
  for (const Case& c : std::vector<Case>{{"scale 0", no_scale},
                                         {"no calibrated_at", never_calibrated},
                                         {"check error above the tolerance", drifted}}) {
    SCOPED_TRACE(c.name);
    start(c.config);
    for (const std::string command : {"cmd_dimensioning_measure_live", "cmd_dimensioning_measure"}) {
      SCOPED_TRACE(command);
      EXPECT_EQ(with_params(command, {{"subject_type", "item"}, {"cloud_path", cloud_file()}}),
                json({{"error", kBlocked}}));
    }
  }
  // Checked after all six refusals, three configs with two commands each.
  EXPECT_TRUE(sidecar_.calls().empty());
  EXPECT_EQ(cloud_.log({{"kind", "http"}}), json::array());
  ASSERT_EQ(queue().size(), 1u);
  // Still the attempt count it was queued with: no background flush picked the record up either.
  EXPECT_EQ(queue()[0].attempts, 1);
}

// Age alone does not block. 29 January to 1 March is 31 days, one more than the 30 valid days, so
// the state is "due" and both measurements still go through.
TEST_F(DimMeasureCommands, ADueCalibrationStillMeasures) {
  config::HubConfig config = station_config();
  config.dimensioning.valid_days = 30;
  config.dimensioning.calibration.calibrated_at = "2026-01-29T08:00:00Z";  // 31 days before now
  route_accepting();
  helper_measures();
  start(config);
  const json from_file =
      with_params("cmd_dimensioning_measure", {{"subject_type", "item"}, {"cloud_path", cloud_file()}});
  EXPECT_EQ(from_file["measured"], true) << from_file;
  EXPECT_EQ(from_file["calibration_state"], "due") << from_file;
  const json live =
      with_params("cmd_dimensioning_measure_live", {{"subject_type", "carton"}, {"capture_scene", "box"}});
  EXPECT_EQ(live["measured"], true) << live;
  // One post for each measurement. The queue is empty, so the background flush of the live one
  // adds none.
  EXPECT_EQ(posts().size(), 2u);
  settle_flushes();
}

TEST_F(DimMeasureCommands, TheHandlersErrorsComeBackUnchanged) {
  start(station_config());
  // A number reaches the measure method as it is, which refuses it as a request without a subject.
  EXPECT_EQ(with_params("cmd_dimensioning_measure", 7),
            json({{"error", "subject_type 须为 item / carton / pallet 之一"}}));
  // The calibration is valid, so the gate lets this through and the refusal comes from the
  // method's own check: 0 is not a positive weight.
  EXPECT_EQ(with_params("cmd_dimensioning_measure_live", {{"subject_type", "item"}, {"weight_g", 0}}),
            json({{"error", "weight_g 须为正整数（克）"}}));
  // The live command passed the gate and so started a flush, although its method then refused.
  // That flush has to finish before start() replaces the hub.
  settle_flushes();
  // The station's own refusal inside the method, past the gate.
  config::HubConfig disabled = station_config();
  disabled.dimensioning.enabled = false;
  start(disabled);
  EXPECT_EQ(with_params("cmd_dimensioning_measure", {{"subject_type", "item"}, {"cloud_path", cloud_file()}}),
            json({{"error", "量方工位未启用（dimensioning.enabled=false），请先在工位设置里启用"}}));
  // Every refusal above came before the helper was run.
  EXPECT_TRUE(sidecar_.calls().empty());
}

// Runs seven commands with five kinds of params, 35 calls in all, to show that the router rewrites
// objects only and leaves the judgement of other values to the method.
TEST_F(DimMeasureCommands, EachCommandPassesItsOwnMethodAndItsParamsUnchanged) {
  start(station_config());
  RecordingMethods methods;
  use_methods(methods);
  for (const CommandMethod& c : kCommands) {
    SCOPED_TRACE(c.command);
    for (const json& params : {json{{"cloud_path", "/x.npy"}, {"_station_ui", false}}, json(7), json("text"),
                               json::array({1}), json(nullptr)}) {
      SCOPED_TRACE(params.dump());
      // Counted per method and compared with the value before the call, because live measurements
      // also add flush records to the same list at times the test does not control.
      const std::size_t before = methods.count(c.method);
      EXPECT_EQ(with_params(c.command, params), json({{"method", c.method}}));
      ASSERT_EQ(methods.count(c.method), before + 1);
      // Keeps the latest record of this method. Taking the list's last element could pick up a
      // background flush instead.
      RecordedCall last;
      for (const auto& recorded : methods.calls()) {
        if (recorded.registered == c.method) last = recorded;
      }
      EXPECT_EQ(last.id, "station-ui");
      if (params.is_object()) {
        // The caller sent _station_ui as false and it arrives as true: the router sets the mark
        // itself, so the window's params cannot switch it off.
        EXPECT_EQ(last.params, json({{"cloud_path", "/x.npy"}, {"_station_ui", true}}));
      } else if (params.is_null()) {
        // A null is passed on as a request without params, not as a JSON null.
        EXPECT_EQ(last.params, std::nullopt);
      } else {
        EXPECT_EQ(last.params, params);
      }
    }
  }
  EXPECT_EQ(call("cmd_dimensioning_flush_queue"), json({{"method", "dimensioning.flush_queue"}}));
  // The table has nine methods: the seven above, the flush and this one, which has no command of
  // its own.
  EXPECT_EQ(methods.count("dimensioning.measure_dual"), 0u) << "no command passes the dual measurement";
}

TEST_F(DimMeasureCommands, OnlyAnAcceptedLiveMeasurementStartsOneFlushAndCalibrationsAreNotGated) {
  config::HubConfig invalid = station_config();
  invalid.dimensioning.calibration.scale = 0;
  start(invalid);
  RecordingMethods methods;
  use_methods(methods);
  // Refused measurements start nothing; every calibration still reaches its method.
  EXPECT_EQ(with_params("cmd_dimensioning_measure_live", json::object()), json({{"error", kBlocked}}));
  EXPECT_EQ(with_params("cmd_dimensioning_measure", json::object()), json({{"error", kBlocked}}));
  for (const CommandMethod& c : kCommands) {
    // The prefix matches measure_live and measure, which the gate refuses, and leaves the five
    // calibration methods.
    if (c.method.starts_with("dimensioning.measure")) continue;
    SCOPED_TRACE(c.command);
    EXPECT_EQ(with_params(c.command, json::object()), json({{"method", c.method}}));
  }

  // Valid again: each live measurement starts exactly one flush, the file measurement none.
  state_.hub->config.write_blocking()->dimensioning.calibration.scale = 1.0;
  EXPECT_EQ(with_params("cmd_dimensioning_measure_live", json::object()),
            json({{"method", "dimensioning.measure_live"}}));
  // The flush runs beside the measurement, so its record may come after the measurement's reply;
  // hence the wait.
  ASSERT_TRUE(eventually([&] { return methods.count("dimensioning.flush_queue") >= 1; }));
  // Placed between the two live measurements: if it started a flush of its own, the final count
  // would be 3 instead of 2.
  EXPECT_EQ(with_params("cmd_dimensioning_measure", json::object()), json({{"method", "dimensioning.measure"}}));
  EXPECT_EQ(with_params("cmd_dimensioning_measure_live", json::object()),
            json({{"method", "dimensioning.measure_live"}}));
  ASSERT_TRUE(eventually([&] { return methods.count("dimensioning.flush_queue") >= 2; }));
  // A last round trip through the same runtime, then the count is final.
  EXPECT_EQ(with_params("cmd_dimensioning_calibrate", json::object()), json({{"method", "dimensioning.calibrate"}}));
  // An exact count, where the waits above accept more; a second flush from one measurement would
  // show here.
  EXPECT_EQ(methods.count("dimensioning.flush_queue"), 2u);
  EXPECT_EQ(methods.count("dimensioning.measure_live"), 2u);
  // The background flush is the station's own flush: an empty object marked as from the station.
  for (const auto& recorded : methods.calls()) {
    if (recorded.registered == "dimensioning.flush_queue") EXPECT_EQ(recorded.params, json({{"_station_ui", true}}));
  }
}

TEST_F(DimMeasureCommands, AFailedBackgroundFlushIsOneWarningAndTheMeasurementReplyIsUnchanged) {
  LogCapture log;
  start(station_config());
  RecordingMethods methods({"dimensioning.flush_queue"});
  use_methods(methods);
  EXPECT_EQ(with_params("cmd_dimensioning_measure_live", json::object()),
            json({{"method", "dimensioning.measure_live"}}));
  // A fixed prefix followed by the method's own failure message, here the "boom" text of the
  // recording method.
  const std::string warning = "测量前后台 flush 失败（不阻断测量，下轮再补）: boom dimensioning.flush_queue";
  ASSERT_TRUE(eventually([&] { return log.contains(warning); }));
  // One more round trip through the runtime gives a repeated warning time to appear before the
  // warnings are counted.
  EXPECT_EQ(with_params("cmd_dimensioning_calibrate", json::object()), json({{"method", "dimensioning.calibrate"}}));
  const auto warnings = log.messages("WARN");
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), warning), 1) << log.text();
}

TEST_F(DimMeasureCommands, TheLiveMeasurementAnswersWhileItsBackgroundFlushIsStillPosting) {
  // Must be on disk before the live command, whose background flush is to find and post it.
  queue_record("queued-1");
  // The flush's post is held open; the measurement's own post is accepted.
  cloud_.add_route(
      {{"method", "POST"}, {"path", kMeasurements}, {"responses", json::array({{{"stall", true}}, kAccepted})}});
  // The helper starts capturing only once the flush's post has arrived, so the two posts cannot
  // swap places.
  const fs::path go = helper_dir_.path() / "go";
  // The scripted answers go out in order of arrival: the first post is held, the second accepted.
  // If the capture did not wait for the `go` file, the measurement could post first and be the one
  // that hangs.
  sidecar_.script({{"capture",
                    {{{"wait_for", go.string()},
                      {"capture_file", {{0, 0, 0}}},
                      {"stdout", {{{"ok", true}, {"simulated", true}}}}}}},
                   {"*", {{{"stdout", {kMeasured}}}}}});
  start(station_config());

  // call() would block for good here: the reply needs the capture, the capture needs `go`, and the
  // test writes `go` after it has seen the flush's post. So the command is routed first and its
  // reply awaited further down.
  ReplyBox box;
  ASSERT_TRUE(router_->route("cmd_dimensioning_measure_live",
                             json{{"params", {{"subject_type", "item"}, {"capture_scene", "box"}}}}, box.reply()));
  const json first = cloud_.wait_log({{"kind", "http"}, {"method", "POST"}, {"path", kMeasurements}}, 1, 60s);
  ASSERT_EQ(first.size(), 1u);
  const json flushed = json::parse(first[0]["body"].get<std::string>());
  EXPECT_EQ(flushed["client_ref"], "queued-1");
  // The record was queued with false; the flush marks it as delayed when posting.
  EXPECT_EQ(flushed["delayed"], true);
  corvane::testing::write_file(go, "");

  const json reply = box.wait_json();
  EXPECT_EQ(reply["measured"], true) << reply;
  const json seen = posts();
  ASSERT_EQ(seen.size(), 2u) << seen;
  // The same log entry as before, now read while the measurement has already been answered.
  EXPECT_EQ(seen[0]["seq"], first[0]["seq"]);
  EXPECT_EQ(seen[0]["status"], nullptr) << "the flush's post is still open";
  // The live measurement's own post is not marked as delayed, which tells the two bodies apart.
  EXPECT_EQ(json::parse(seen[1]["body"].get<std::string>())["delayed"], false);
  EXPECT_EQ(seen[1]["status"], 200);

  // Released, the held post fails; the flush keeps the record for the next round.
  cloud_.release_stalls();
  // The failed post is written back to the file after the stall is released, so the test polls
  // until attempts has gone from 1 to 2.
  ASSERT_TRUE(eventually([&] {
    const auto entries = queue();
    return entries.size() == 1 && entries[0].attempts == 2;
  }));
  EXPECT_EQ(queue()[0].client_ref, "queued-1");
  settle_flushes();
}

TEST_F(DimMeasureCommands, TheFlushCommandAnswersTheUploadCounts) {
  start(station_config());
  // An empty queue is no error: the counts are zero and first_error is present as null.
  EXPECT_EQ(call("cmd_dimensioning_flush_queue"),
            json({{"sent", 0}, {"dead_lettered", 0}, {"remaining", 0}, {"first_error", nullptr}}));

  queue_record("q-1");
  // Two answers used in turn: the first flush meets the 503 and the second one is accepted.
  cloud_.add_route(
      {{"method", "POST"}, {"path", kMeasurements}, {"responses", json::array({{{"status", 503}}, kAccepted})}});
  const json failed = call("cmd_dimensioning_flush_queue");
  EXPECT_EQ(failed["sent"], 0);
  EXPECT_EQ(failed["dead_lettered"], 0);
  // After a 503 the record stays queued and is not dead-lettered, so the next flush can send it.
  EXPECT_EQ(failed["remaining"], 1);
  EXPECT_TRUE(failed["first_error"].is_string()) << failed;
  // Pins the reply to exactly these four keys, since the fields were checked one by one and not as
  // a whole object.
  EXPECT_EQ(failed.size(), 4u);

  EXPECT_EQ(call("cmd_dimensioning_flush_queue"),
            json({{"sent", 1}, {"dead_lettered", 0}, {"remaining", 0}, {"first_error", nullptr}}));
  EXPECT_TRUE(queue().empty());
}

TEST_F(DimMeasureCommands, CalibrationCommandsReachTheirMethodsWithTheirOwnErrors) {
  config::HubConfig blocked = station_config();
  // A scale of 0 makes the gate refuse measurements, so an answer with a method's own text shows
  // that calibrations get past it.
  blocked.dimensioning.calibration.scale = 0;
  start(blocked);
  struct Case {
    std::string command;
    json params;
    std::string error;  // the method's text, unchanged
  };
  const std::string kBadScene = "模拟场景名不合法（--out）：只能用字母、数字和 _ . -，且不能以 - 开头";
  // The cases step through each method's checks. Two sides {1, 2} or none give the known-size
  // error, while {1, 2, 3} passes it and lets the next case reach the scene name. "--out" is
  // refused because a name may not begin with a hyphen. The bare 7 holds no cloud_path and is
  // answered as if the path were absent.
  const std::vector<Case> cases = {
      {"cmd_dimensioning_calibrate", json::object(), "缺少 cloud_path（标定块点云文件）"},
      {"cmd_dimensioning_calibrate",
       {{"cloud_path", cloud_file()}, {"known_mm", {1, 2}}},
       std::string(dimensioning::kKnownShapeText)},
      {"cmd_dimensioning_calibrate_live", {{"capture_scene", "box"}}, std::string(dimensioning::kKnownShapeText)},
      {"cmd_dimensioning_calibrate_live", {{"capture_scene", "--out"}, {"known_mm", {1, 2, 3}}}, kBadScene},
      {"cmd_dimensioning_pad_calibrate", json(7), "缺少 cloud_path（空垫点云文件）"},
      {"cmd_dimensioning_pad_calibrate_live", {{"capture_scene", "--out"}}, kBadScene},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.params.dump());
    EXPECT_EQ(with_params(c.command, c.params), json({{"error", c.error}}));
  }
  const json dual = with_params("cmd_dimensioning_calibrate_dual", json::object());
  // Compares just the start of the message, which names the argument at fault.
  EXPECT_THAT(dual.value("error", ""), ::testing::StartsWith("clouds_a 须为")) << dual;
  EXPECT_TRUE(sidecar_.calls().empty());
}

TEST_F(DimMeasureCommands, ABlockedStationRecalibratesThroughTheWindowAndThenMeasures) {
  config::HubConfig blocked = station_config();
  blocked.dimensioning.calibration.scale = 0;
  blocked.dimensioning.device_id = "dev-a";
  route_accepting();
  cloud_.add_route(
      {{"method", "POST"},
       {"path", kCalibrations},
       {"responses", json::array({{{"json", {{"ok", true}, {"data", {{"results", {json::object()}}}}}}}})}});
  // No capture is scripted because both commands here read their cloud from a file. The 1.25 is
  // the scale the calibration run must save.
  sidecar_.script({{"calibrate", {{{"stdout", {{{"ok", true}, {"scale", 1.25}, {"max_err_after_mm", 2}}}}}}},
                   {"measure", {{{"stdout", {kMeasured}}}}}});
  start(blocked);

  // The same request is sent before and after the calibration, so the change of outcome comes from
  // the calibration alone.
  const json item = {{"subject_type", "item"}, {"cloud_path", cloud_file()}};
  EXPECT_EQ(with_params("cmd_dimensioning_measure", item), json({{"error", kBlocked}}));
  EXPECT_TRUE(sidecar_.calls().empty());

  const json calibrated =
      with_params("cmd_dimensioning_calibrate", {{"cloud_path", cloud_file()}, {"known_mm", {300, 200, 100}}});
  EXPECT_EQ(calibrated["calibrated"], true) << calibrated;
  EXPECT_EQ(calibrated["scale"], 1.25);
  // Marked as from the station, the run also measured the block's sides with the new scale.
  EXPECT_TRUE(calibrated.contains("err_after_by_side_mm")) << calibrated;
  // The new scale is in the running hub's config, where the gate finds it without a restart.
  EXPECT_EQ(state_.hub->config.read_blocking()->dimensioning.calibration.scale, 1.25);
  // The report of the new calibration facts, started by the saved run.
  EXPECT_EQ(cloud_.wait_log({{"kind", "http"}, {"method", "POST"}, {"path", kCalibrations}}).size(), 1u);

  // Goes through now that the scale is 1.25 instead of 0, and the state has moved from blocked to
  // "valid".
  const json measured = with_params("cmd_dimensioning_measure", item);
  EXPECT_EQ(measured["measured"], true) << measured;
  EXPECT_EQ(measured["calibration_state"], "valid");
}

}  // namespace
}  // namespace corvane::app
