// The dimensioning actions over a real local API server on loopback, with the fake measuring helper:
// the envelope of every action, the refusals that start no helper, parameters reaching the helper
// as the page sent them, the route to the station's method table, requests of other connections
// and configuration saves that never wait for a running helper, and the dispatcher's names and
// tokens.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/feature_wiring.hpp"
#include "core/base/clock.hpp"
#include "core/base/secret_text.hpp"
#include "core/config/config_store.hpp"
#include "core/dimensioning/api_actions.hpp"
#include "core/dimensioning/jobs/calibration_job.hpp"
#include "core/dimensioning/methods.hpp"
#include "core/dimensioning/rules/measure_prep.hpp"
#include "core/dimensioning/status_snapshot.hpp"
#include "core/records/dim_queue.hpp"
#include "tests/fakes/sidecar/fake_sidecar.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/unit/dimensioning/dim_cloud_fixture.hpp"
#include "tests/unit/dimensioning/sidecar_test_support.hpp"
#include "tests/unit/ws/hub_actions_fixture.hpp"

namespace corvane::testing {
namespace {

using json = nlohmann::json;
using ::testing::StartsWith;

// seed_entry() binds this token to kPageOrigin, and send() and ask() use it by default. A test
// that wants an unpaired caller passes std::nullopt, which leaves the token key out of the
// request.
constexpr const char* kDimensionPageToken = "page-token-1";
constexpr const char* kSubjectText = "subject_type 须为 item / carton / pallet 之一";
constexpr const char* kWeightText = "weight_g 须为正整数（克）";
constexpr std::int64_t kDimensionNow = 1'772'352'000;  // 2026-03-01T08:00:00Z

// What the fake helper answers when it refuses the parcel.
const json kRefused = {
    {"ok", false}, {"reject_reason", "too_few_points"}, {"confidence", 0.2}, {"flags", {"low_points"}}};

// These two texts come from the module's own constants, so the expectations follow a rewording
// there. The two literals above are spelled out and pin the exact wording.
const std::string kKnownShape(dimensioning::kKnownShapeText);
const std::string kKnownPositive(dimensioning::kKnownPositiveText);
// The block's true sides in millimetres. The order matters where they are compared with length_mm,
// width_mm and height_mm of a measurement.
const json kKnownMm = {300, 200, 100};

// A block calibration the helper accepts, with its errors after the new scale.
const json kCalibrated = {{"ok", true}, {"scale", 1.25}, {"max_err_after_mm", 2}};
// A pad the helper measures at 80 mm.
const json kPadMeasured = {{"ok", true}, {"pad_height_mm", 80}, {"pad_tilt_deg", 0.4}};
// A simulated capture: one point written to the path after "--out".
const json kSimulatedCapture = {{"capture_file", {{0, 0, 0}}}, {"stdout", {{{"ok", true}, {"simulated", true}}}}};

// Gives each test a hub served over loopback with the program's own method table and a scripted
// helper in place of the real one. Requests leave as JSON text through send() or ask(), and
// sidecar_.calls() shows which helper runs they caused and with what arguments. SetUp() starts the
// server before the test body, so a test that needs other settings changes the live configuration
// through state_->config.
class DimensioningActionsTest : public HubActionsTest {
 protected:
  // An enabled single-camera station running the fake helper, calibrated the day before.
  config::HubConfig station_config() const {
    // The starting scale of 1.0 differs from the 1.25 in kCalibrated, so a calibration that is
    // stored by mistake shows up as a changed configuration.
    config::HubConfig config = base_config();
    config.dimensioning = dimensioning::testing::station(sidecar_.folder());
    config.dimensioning.calibration.scale = 1.0;
    config.dimensioning.calibration.calibrated_at = "2026-02-28T08:00:00Z";
    return config;
  }

  // The hub on the test clock with the program's dimensioning methods and actions, a page binding
  // holding kDimensionPageToken, served on a free port; config.toml starts as `config`.
  void start_station(config::HubConfig config) {
    // The file has to be written before the next line moves the configuration away. When an
    // assertion fails here during SetUp(), GoogleTest skips the test body, so no test runs against
    // a half-built hub.
    ASSERT_TRUE(config::save_config(config, sealer_.get()));
    state_ = ws::create_hub_state(std::move(config), hub::HubStateOptions{.clock = clock_, .sealer = sealer_});
    state_->dimensioning_methods.set(app::dimensioning_methods());
    ASSERT_TRUE(dimensioning::register_dimensioning_actions(*state_));
    seed_entry("row-1", kPageOrigin, kDimensionPageToken);
    // Serving comes last, so that the method table, the actions and the page binding are in place
    // before the first client can connect.
    serve();
  }
  void SetUp() override { start_station(station_config()); }
  // A helper still waiting after a failed check ends before the server goes.
  void TearDown() override {
    // Needed even in tests that never block a helper on purpose, because a failed ASSERT leaves
    // the test body before its own release(). Repeating the call only writes the same file again.
    release();
    for (const json& call : sidecar_.calls()) {
      const int pid = call["pid"].get<int>();
      EXPECT_TRUE(eventually([pid] { return dimensioning::testing::reaped(pid); }, std::chrono::seconds(60)));
    }
  }

  // The next reply on the connection (hub events skipped).
  static json next_reply(TestClient& client) {
    // Messages with an "event" key are dropped for good, so a test cannot look at them afterwards.
    // An empty read ends the loop with JSON null instead of trying again, which a caller can tell
    // from a reply with is_object().
    for (;;) {
      const std::string text = client.read();
      if (text.empty()) return nullptr;
      json message = json::parse(text);
      if (!message.contains("event")) return message;
    }
  }
  // With std::nullopt the "params" or "token" key is missing from the request altogether. That is
  // a different request from one with an empty object, which is the default for params. The call
  // does not wait for a reply, so several requests can be queued on one connection.
  static void send(TestClient& client, const std::string& id, const std::string& action,
                   std::optional<json> params = json::object(),
                   std::optional<std::string> token = kDimensionPageToken) {
    json request{{"id", id}, {"action", action}};
    if (params) request["params"] = *params;
    if (token) request["token"] = *token;
    client.send(request.dump());
  }
  // One request with the page's token; its reply.
  json ask(TestClient& client, const std::string& action, std::optional<json> params = json::object(),
           std::optional<std::string> token = kDimensionPageToken) {
    // Takes the next reply on the connection without comparing ids. It must not be used while an
    // earlier request on the same connection is unanswered, or it would return that request's
    // reply.
    send(client, "q-" + action, action, std::move(params), std::move(token));
    return next_reply(client);
  }
  json ask(const std::string& action, std::optional<json> params = json::object(),
           std::optional<std::string> token = kDimensionPageToken) {
    // The connection is opened at the first call and kept until the test ends, so requests made
    // through this overload run one after another. Tests about several connections open their own
    // with client().
    if (!page_) page_ = client();
    return ask(*page_, action, std::move(params), std::move(token));
  }

  // Folds code and message into one string, so that a single comparison checks both: a refused
  // weight reads "BAD_REQUEST: " followed by kWeightText. A success reads "(ok)", which cannot be
  // mistaken for a refusal.
  static std::string error_of(const json& reply) {
    if (!reply.is_object() || reply.value("ok", true)) return "(ok)";
    return reply["error"].value("code", "?") + ": " + reply["error"].value("message", "?");
  }
  static std::string bad_request(const std::string& message) { return "BAD_REQUEST: " + message; }

  // A point-cloud file the helper's checks accept.
  std::string cloud_file() const {
    // The content is just three letters, not a real array, which is enough because the fake helper
    // does the measuring. The file is written once, so repeated calls give the same path and leave
    // the file untouched.
    const auto path = dir_.path() / "parcel.npy";
    if (!std::filesystem::exists(path)) write_file(path, "npy");
    return path.string();
  }
  std::filesystem::path release_file() const { return dir_.path() / "release"; }
  // Every helper call blocks until release() and then refuses the parcel.
  void helper_waits_for_release() const {
    // A waiting helper is already listed in sidecar_.calls(), which lets a test see that it has
    // started before calling release().
    sidecar_.always({{"wait_for", release_file().string()}, {"stdout", {kRefused}}});
  }
  void release() const { write_file(release_file(), "go"); }
  // The helper's argument after `option` in its last call.
  std::string last_helper_option(const std::string& option) const {
    // The placeholders in parentheses make a failed comparison tell whether no helper ran or the
    // option was not passed. An option that stands last, with no value after it, counts as not
    // passed.
    const auto calls = sidecar_.calls();
    if (calls.empty()) return "(no call)";
    const auto args = calls.back()["args"].get<std::vector<std::string>>();
    const auto it = std::find(args.begin(), args.end(), option);
    return it == args.end() || it + 1 == args.end() ? "(no " + option + ")" : *(it + 1);
  }

  // The sub-commands the helper ran, oldest first.
  std::vector<std::string> helper_subs() const {
    std::vector<std::string> out;
    for (const json& call : sidecar_.calls()) out.push_back(call["sub"].get<std::string>());
    return out;
  }

  // The smallest measure request that gets as far as the helper: weight_g is left out, and the
  // cloud file spares the station a configured capture path.
  json item_from_file() const { return {{"subject_type", "item"}, {"cloud_path", cloud_file()}}; }

  // The hub holds this same clock object, so a snapshot that a test computes itself sees the same
  // time as the one the hub sends.
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(WallTime{std::chrono::seconds{kDimensionNow}});
  // Has to be declared before sidecar_, whose initializer uses its path. Members are destroyed in
  // reverse order, so the folder also outlives the fake helper.
  TempDir helper_dir_;
  FakeSidecar sidecar_{helper_dir_.path() / "sidecar"};
  std::unique_ptr<TestClient> page_;
};

// ---- envelope ----

TEST_F(DimensioningActionsTest, EveryActionAnswersWithItsIdAndFailsOnlyWithBadRequest) {
  sidecar_.always({{"stdout", {kRefused}}});
  auto page = client();
  std::vector<std::string> names{"dimensioning.status"};
  // The status action is listed by hand and the others come from kMethodNames, so a method added
  // to that list is covered here without a change.
  names.insert(names.end(), dimensioning::kMethodNames.begin(), dimensioning::kMethodNames.end());
  // The empty object drives most methods into a parameter refusal, while the second set lets
  // measure reach the helper. Both kinds of outcome must keep the same envelope.
  for (const json& params : {json::object(), item_from_file()}) {
    for (const std::string& name : names) {
      SCOPED_TRACE(name + " " + params.dump());
      // params.size() is 0 in the first round and 2 in the second, which gives ids such as
      // "id-dimensioning.measure-0" and "id-dimensioning.measure-2". A reply to any other request
      // would fail the comparison of ids.
      const std::string id = "id-" + name + "-" + std::to_string(params.size());
      send(*page, id, name, params);
      const json reply = next_reply(*page);
      ASSERT_TRUE(reply.is_object());
      EXPECT_EQ(reply["id"], id);
      // The helper's own refusal does not count as a failure: it comes back with ok true. What
      // remains for this branch are refused parameters and requests.
      if (!reply["ok"].get<bool>()) EXPECT_EQ(reply["error"]["code"], "BAD_REQUEST");
    }
  }
}

TEST_F(DimensioningActionsTest, StatusIsTheStationSnapshotOfTheLiveConfiguration) {
  // The entry goes straight into the queue file in the hub's data folder. The count in the reply
  // therefore shows that the status action reads that file.
  const auto queue = records::dim::dimensioning_queue_path(dir_.path() / "QuilloryHub");
  ASSERT_TRUE(records::dim::enqueue_measurement(queue, dimensioning::test::queue_entry("ref-1", {{"ref", "ref-1"}})));
  {
    // The enclosing braces drop the write guard before the request is sent. If it were still held,
    // the handler could not read the configuration and the reply would not come.
    auto live = state_->config.write_blocking();
    // Changed in memory and not saved, so config.toml still has the old code. "DESK-7" in the
    // reply can only come from the live configuration.
    live->dimensioning.station_code = "DESK-7";
  }

  const json reply = ask("dimensioning.status", std::nullopt);
  ASSERT_TRUE(reply.value("ok", false)) << error_of(reply);
  const json& data = reply["data"];
  EXPECT_EQ(data["station_code"], "DESK-7");
  EXPECT_EQ(data["queued_uploads"], 1);
  EXPECT_EQ(data["enabled"], true);
  // The whole object must equal the snapshot function's result. The single values above are
  // checked as well, because a mistake inside that function would appear on both sides of this
  // comparison.
  EXPECT_EQ(data, dimensioning::dimensioning_status_snapshot(*state_->config.read_blocking(), *clock_));
}

TEST_F(DimensioningActionsTest, FlushWithoutANetworkAnswersOkWithTheFailureInItsReport) {
  const auto queue = records::dim::dimensioning_queue_path(dir_.path() / "QuilloryHub");
  ASSERT_TRUE(records::dim::enqueue_measurement(queue, dimensioning::test::queue_entry("ref-1", {{"ref", "ref-1"}})));
  {
    auto live = state_->config.write_blocking();
    // Nothing is expected to listen on a port that was just found free, so the upload fails at the
    // connection, without any server answering.
    live->dimensioning.api_base = "http://127.0.0.1:" + std::to_string(free_port());
    live->dimensioning.device_token = SecretText("dev-token");
  }

  const json reply = ask("dimensioning.flush_queue", std::nullopt);
  ASSERT_TRUE(reply.value("ok", false)) << error_of(reply);
  EXPECT_EQ(reply["data"]["sent"], 0);
  EXPECT_EQ(reply["data"]["dead_lettered"], 0);
  // A network failure neither sends nor dead-letters the entry. It stays queued for a later flush,
  // hence 0 sent, 0 dead-lettered and 1 remaining.
  EXPECT_EQ(reply["data"]["remaining"], 1);
  ASSERT_TRUE(reply["data"]["first_error"].is_string()) << reply.dump();
  // Comparing the prefix alone leaves the rest of the text, the detail of the failure, free to
  // vary.
  EXPECT_THAT(reply["data"]["first_error"].get<std::string>(), StartsWith("上行失败（网络）："));
}

// ---- refusals before any helper ----

TEST_F(DimensioningActionsTest, ParameterRefusalsStartNoHelper) {
  // error holds the message without its code, which bad_request() puts in front. An empty params
  // sends a request that has no "params" key.
  struct Case {
    const char* action;
    std::optional<json> params;
    std::string error;
  };
  // Taken before the first request, so that the comparison after the loop covers all the
  // calibrations in the table.
  const std::string config_text = read_file(config_file());
  // Three paths satisfy the count that calibrate_dual asks for, so its last case gets past the
  // clouds and is refused for the marks, where one coordinate is the string "0.5". The same file
  // three times is enough for that.
  const json three_clouds = {cloud_file(), cloud_file(), cloud_file()};
  // The first rows show which check comes first: measure without parameters complains about
  // subject_type, not about the missing cloud. Subject types must match exactly, so "Item" and "
  // item" are refused. A weight has to be a JSON integer above zero: 12.0 and "12" fail although
  // their value is whole, and so does 0. The last row has valid parameters, but neither the
  // request nor the station names a point cloud.
  const std::vector<Case> cases = {
      {"dimensioning.measure", std::nullopt, kSubjectText},
      {"dimensioning.measure_live", std::nullopt, kSubjectText},
      {"dimensioning.measure_dual", std::nullopt, kSubjectText},
      {"dimensioning.calibrate", std::nullopt, "缺少 cloud_path（标定块点云文件）"},
      {"dimensioning.calibrate_live", std::nullopt, kKnownShape},
      {"dimensioning.pad_calibrate", std::nullopt, "缺少 cloud_path（空垫点云文件）"},
      {"dimensioning.calibrate_dual", std::nullopt, "clouds_a 须为标定板三处点云路径数组（中心＋两对角）"},
      {"dimensioning.calibrate", json{{"cloud_path", cloud_file()}, {"known_mm", {300, "x", 100}}}, kKnownPositive},
      {"dimensioning.calibrate_live", json{{"capture_scene", "box"}, {"known_mm", {300, "x", 100}}}, kKnownPositive},
      {"dimensioning.calibrate_dual",
       json{{"clouds_a", three_clouds}, {"clouds_b", three_clouds}, {"marks", {{0, 0}, {"0.5", 0}, {0, 0.5}}}},
       "marks 坐标须为有限数"},
      {"dimensioning.measure", json{{"subject_type", "Item"}, {"cloud_path", cloud_file()}}, kSubjectText},
      {"dimensioning.measure", json{{"subject_type", " item"}, {"cloud_path", cloud_file()}}, kSubjectText},
      {"dimensioning.measure", json{{"subject_type", "item"}, {"weight_g", 12.0}, {"cloud_path", cloud_file()}},
       kWeightText},
      {"dimensioning.measure", json{{"subject_type", "item"}, {"weight_g", "12"}, {"cloud_path", cloud_file()}},
       kWeightText},
      {"dimensioning.measure_live", json{{"subject_type", "pallet"}, {"weight_g", 0}}, kWeightText},
      {"dimensioning.measure", json{{"subject_type", "carton"}},
       "点云来源未配置：请先在 Hub 量方设置里配置摄像头采集点云路径（dimensioning.capture_cloud_path），再重新测量"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + (c.params ? c.params->dump() : "(no params)"));
    EXPECT_EQ(error_of(ask(c.action, c.params)), bad_request(c.error));
  }
  // Checked once after the loop, since a helper started by any of the cases would still be listed
  // here.
  EXPECT_TRUE(sidecar_.calls().empty());
  EXPECT_EQ(read_file(config_file()), config_text) << "a refused calibration stores nothing";

  // The two actions without parameters succeed without any.
  for (const char* action : {"dimensioning.status", "dimensioning.flush_queue"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(error_of(ask(action, std::nullopt)), "(ok)");
  }
}

TEST_F(DimensioningActionsTest, UnsafePathsAndSceneNamesAreRefusedBeforeAnyHelper) {
  // The message repeats the path as the page sent it, so the expected text is built from the same
  // string as the request.
  const auto cloud_text = [](const std::string& path) {
    return "点云文件不可用（" + path + "）：须为本机已有 .npy 点云文件的绝对路径";
  };
  struct Case {
    const char* action;
    json params;
    std::string error;
  };
  // The paths fail for different reasons: "../a.npy" is relative, "-a.npy" is relative and also
  // looks like a command-line option, and "/etc/passwd" is absolute but has no .npy ending. A
  // scene name is passed to the helper as an argument, so it may not begin with "-" either.
  // known_mm is valid in the calibrate rows, which leaves the path as the reason for the refusal.
  const std::vector<Case> cases = {
      {"dimensioning.measure", {{"subject_type", "item"}, {"cloud_path", "../a.npy"}}, cloud_text("../a.npy")},
      {"dimensioning.measure", {{"subject_type", "item"}, {"cloud_path", "-a.npy"}}, cloud_text("-a.npy")},
      {"dimensioning.measure", {{"subject_type", "item"}, {"cloud_path", "/etc/passwd"}}, cloud_text("/etc/passwd")},
      {"dimensioning.measure",
       {{"subject_type", "item"}, {"simulate_scene", "-x"}},
       "模拟场景名不合法（-x）：只能用字母、数字和 _ . -，且不能以 - 开头"},
      {"dimensioning.calibrate", {{"cloud_path", "../a.npy"}, {"known_mm", kKnownMm}}, cloud_text("../a.npy")},
      {"dimensioning.calibrate", {{"cloud_path", "-a.npy"}, {"known_mm", kKnownMm}}, cloud_text("-a.npy")},
      {"dimensioning.calibrate", {{"cloud_path", "/etc/passwd"}, {"known_mm", kKnownMm}}, cloud_text("/etc/passwd")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.params.dump());
    EXPECT_EQ(error_of(ask(c.action, c.params)), bad_request(c.error));
  }
  EXPECT_TRUE(sidecar_.calls().empty());
}

// ---- what reaches the helper and what comes back ----

TEST_F(DimensioningActionsTest, SimulationSeedsReachTheHelperAsTheHandlerReadsThem) {
  sidecar_.always({{"stdout", {kRefused}}});
  struct Case {
    json seed;
    std::string passed;
  };
  // A seed that is not a JSON integer is replaced by the default 100 instead of being refused,
  // unlike weight_g. So "7" and 1.5 both arrive as "100", while -3 and 42 arrive unchanged; a
  // negative seed is allowed.
  for (const Case& c : std::vector<Case>{{"7", "100"}, {1.5, "100"}, {-3, "-3"}, {42, "42"}}) {
    SCOPED_TRACE(c.seed.dump());
    const json reply = ask("dimensioning.measure",
                           json{{"subject_type", "item"}, {"simulate_scene", "box"}, {"simulate_seed", c.seed}});
    // The helper refuses the parcel each time, yet the action succeeds. The case is about the
    // arguments, which are read from the last call.
    EXPECT_EQ(error_of(reply), "(ok)");
    EXPECT_EQ(last_helper_option("--scene"), "box");
    EXPECT_EQ(last_helper_option("--seed"), c.passed);
  }
}

TEST_F(DimensioningActionsTest, AHelperRejectionIsASuccessWithTheRejectObject) {
  sidecar_.always({{"stdout", {kRefused}}});
  const json reply = ask("dimensioning.measure", item_from_file());
  ASSERT_TRUE(reply.value("ok", false)) << error_of(reply);
  EXPECT_EQ(reply["data"]["measured"], false);
  EXPECT_EQ(reply["data"]["reject_reason"], "too_few_points");
  EXPECT_EQ(reply["data"]["reject_message"], dimensioning::reject_reason_message("too_few_points"));
  // One call means that the refused parcel was not measured again, and that no capture ran,
  // because the request named a file.
  ASSERT_EQ(sidecar_.calls().size(), 1u);
  EXPECT_EQ(sidecar_.calls()[0]["sub"], "measure");
}

TEST_F(DimensioningActionsTest, TheStationFlagFromAPageAddsThePerSideMeasurement) {
  sidecar_.script(
      {{"calibrate", {{{"stdout", {kCalibrated}}}}},
       {"measure",
        {{{"stdout",
           {{{"ok", true}, {"length_mm", 301}, {"width_mm", 199}, {"height_mm", 100.5}, {"confidence", 0.9}}}}}}}});
  const json block = {{"cloud_path", cloud_file()}, {"known_mm", kKnownMm}};

  // First the same block without the flag, as the baseline: one helper run and no per-side errors
  // in the reply.
  const json page = ask("dimensioning.calibrate", block);
  ASSERT_TRUE(page.value("ok", false)) << error_of(page);
  EXPECT_EQ(page["data"]["calibrated"], true);
  EXPECT_FALSE(page["data"].contains("err_after_by_side_mm"));
  EXPECT_EQ(helper_subs(), std::vector<std::string>{"calibrate"});

  json station = block;
  station["_station_ui"] = true;
  const json reply = ask("dimensioning.calibrate", station);
  ASSERT_TRUE(reply.value("ok", false)) << error_of(reply);
  // The differences between the scripted measurement and known_mm, without sign: 301 against 300
  // gives 1, 199 against 200 gives 1, and 100.5 against 100 gives 0.5.
  EXPECT_EQ(reply["data"]["err_after_by_side_mm"], json({1, 1, 0.5}));
  // The list covers the whole test: the first "calibrate" belongs to the request without the flag,
  // the other two entries to the request with it.
  EXPECT_EQ(helper_subs(), (std::vector<std::string>{"calibrate", "calibrate", "measure"}));
  // The station began with scale 1.0, so "1.25" shows that the measuring run started after the
  // calibration's result had been taken over.
  EXPECT_EQ(last_helper_option("--scale"), "1.25") << "measured with the scale just stored";
}

TEST_F(DimensioningActionsTest, SimulatedLiveCalibrationsAnswerWithTheirNotesAndStoreNothing) {
  sidecar_.script({{"capture", {kSimulatedCapture}},
                   {"calibrate", {{{"stdout", {kCalibrated}}}}},
                   {"measure-pad", {{{"stdout", {kPadMeasured}}}}}});
  const std::string config_text = read_file(config_file());
  // Built anew from the same function that SetUp() used, not read from the hub, so it still holds
  // the starting values whatever the requests did.
  const config::HubConfig before = station_config();

  // Both signs of a simulation are present: the request names a capture_scene and the helper's
  // capture answers with "simulated" true. This test does not tell which of the two decides.
  const json block = ask("dimensioning.calibrate_live", json{{"known_mm", kKnownMm}, {"capture_scene", "box"}});
  ASSERT_TRUE(block.value("ok", false)) << error_of(block);
  EXPECT_EQ(block["data"]["calibrated"], true);
  EXPECT_EQ(block["data"]["calibration_source"], "simulated");
  EXPECT_EQ(block["data"]["scale_persisted"], false);
  EXPECT_EQ(
      block["data"]["note"],
      "本次标定由模拟帧解算，scale 未落盘：模拟标定不许作用于真机出数；真机标定请放好真实标定块后、不带 capture_scene 再走一遍");
  // The file and the live configuration are compared separately, because a result kept in only one
  // of them would also be wrong.
  EXPECT_EQ(read_file(config_file()), config_text);
  EXPECT_EQ(state_->config.read_blocking()->dimensioning.calibration, before.dimensioning.calibration);

  const json pad = ask("dimensioning.pad_calibrate_live", json{{"capture_scene", "pad"}, {"pad_label", "A"}});
  ASSERT_TRUE(pad.value("ok", false)) << error_of(pad);
  EXPECT_EQ(pad["data"]["calibrated"], true);
  EXPECT_EQ(pad["data"]["pad_persisted"], false);
  EXPECT_EQ(pad["data"]["calibration_source"], "simulated");
  EXPECT_EQ(
      pad["data"]["note"],
      "本次垫高由模拟帧解算，未落盘：模拟校准不许作用于真机出数；真机校准请放好真实垫置物后、不带 capture_scene 再走一遍");
  EXPECT_EQ(state_->config.read_blocking()->dimensioning.support, before.dimensioning.support);
  EXPECT_EQ(read_file(config_file()), config_text);

  // Each live calibration first runs "capture" and then its own sub-command on the captured cloud.
  // Neither is cut short for being simulated; only the storing is left out.
  EXPECT_EQ(helper_subs(), (std::vector<std::string>{"capture", "calibrate", "capture", "measure-pad"}));
}

// A method handler that answers with what it was given, for the route itself.
TEST(DimensioningActionRoute, TheRequestReachesTheMethodAsSentAndItsReplyComesBackUnchanged) {
  // Held through a shared_ptr that the handler captures by value, so the record stays valid as
  // long as the method table does. The mutex guards the list in case the handler runs on another
  // thread than the checks.
  struct Seen {
    std::mutex mutex;
    std::vector<ws::WsRequest> requests;
  };
  auto seen = std::make_shared<Seen>();
  // Only pad_calibrate is put into this table. The last part of the test relies on calibrate being
  // absent.
  auto table = std::make_shared<dimensioning::MethodTable>();
  ASSERT_TRUE(table->register_method(
      "dimensioning.pad_calibrate",
      [seen](std::shared_ptr<hub::HubState>, ws::WsRequest request) -> boost::asio::awaitable<ws::WsReply> {
        {
          // The lock ends with the inner block, before the reply is built, so it is not held when
          // the coroutine finishes.
          std::lock_guard lock(seen->mutex);
          seen->requests.push_back(request);
        }
        // A reply id of its own and a code the action must not rewrite.
        ws::WsReply reply = ws::error_reply("from-method", ws::ErrorCode::kInternal, "方法自己的回复");
        co_return reply;
      }));

  TempDir dir;
  // Set before the hub state is created, so that a data folder derived from APPDATA lies in the
  // temporary directory.
  ScopedEnv appdata("APPDATA", dir.path().c_str());
  auto state = ws::create_hub_state(config::HubConfig{});
  state->dimensioning_methods.set(table);
  ASSERT_TRUE(dimensioning::register_dimensioning_actions(*state));
  // Registered once: a second registration is refused.
  EXPECT_FALSE(dimensioning::register_dimensioning_actions(*state));

  // Text outside ASCII, an unknown key and a list mixing an integer, a fraction and a string: a
  // route that filtered or converted parameters would change at least one of them.
  const json params = {{"cloud_path", "/x/y.npy"}, {"pad_label", "垫 A"}, {"extra", {1, 2.5, "3"}}};
  ws::WsRequest request{.id = "r-9", .action = "dimensioning.pad_calibrate", .token = "t", .params = params};
  ws::ConnectionContext connection;
  // The handler is called directly, with no server or dispatcher in between. That is why the token
  // "t" needs no binding, and why the reply seen below is exactly what the action returned.
  ws::ActionCall call{state, request, connection, ws::AccessVia::kViaBinding};
  const auto handler = state->actions().find("dimensioning.pad_calibrate");
  ASSERT_TRUE(handler);
  const ws::WsReply reply = run_coro((*handler)(call));

  ASSERT_EQ(seen->requests.size(), 1u);
  EXPECT_EQ(seen->requests[0].id, "r-9");
  EXPECT_EQ(seen->requests[0].action, "dimensioning.pad_calibrate");
  EXPECT_EQ(seen->requests[0].token, std::optional<std::string>("t"));
  // No `_station_ui` on this road.
  EXPECT_EQ(seen->requests[0].params, std::optional<json>(params));
  EXPECT_EQ(reply.id, "from-method");
  EXPECT_FALSE(reply.ok);
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(reply.error->code, ws::ErrorCode::kInternal);
  EXPECT_EQ(reply.error->message, "方法自己的回复");

  // A method the table does not hold answers like an action without a handler, and none runs.
  const auto calibrate = state->actions().find("dimensioning.calibrate");
  // The action is registered although the table lacks its method, so the table is consulted when
  // the call is made and not at registration.
  ASSERT_TRUE(calibrate);
  ws::WsRequest other{.id = "r-10", .action = "dimensioning.calibrate", .token = "t", .params = params};
  ws::ActionCall other_call{state, other, connection, ws::AccessVia::kViaBinding};
  const ws::WsReply unknown = run_coro((*calibrate)(other_call));
  EXPECT_EQ(unknown.id, "r-10");
  ASSERT_TRUE(unknown.error);
  EXPECT_EQ(unknown.error->code, ws::ErrorCode::kBadRequest);
  EXPECT_EQ(unknown.error->message, "未知 action: dimensioning.calibrate");
  // Still the one request from before: the pad handler was not used as a substitute for the
  // missing method.
  EXPECT_EQ(seen->requests.size(), 1u);
}

// ---- concurrency ----

TEST_F(DimensioningActionsTest, ARunningHelperHoldsUpOnlyItsOwnConnection) {
  // A's measurement blocks until release(); B's pad is measured at once.
  sidecar_.script({{"measure", {{{"wait_for", release_file().string()}, {"stdout", {kRefused}}}}},
                   {"measure-pad", {{{"stdout", {kPadMeasured}}}}}});
  auto a = client();
  auto b = client();
  // Both requests are sent without waiting, so the status request is already queued behind the
  // blocked measurement on the same connection.
  send(*a, "measure-a", "dimensioning.measure", item_from_file());
  send(*a, "status-a", "dimensioning.status");
  // Without this wait, B could be served before A's helper had started, and the checks below would
  // prove nothing. The 60 seconds are an upper limit, not a pause.
  ASSERT_TRUE(eventually([&] { return sidecar_.calls().size() == 1; }, std::chrono::seconds(60)));

  // Connection B is served while A's helper waits.
  EXPECT_EQ(error_of(ask(*b, "dimensioning.status")), "(ok)");
  EXPECT_EQ(error_of(ask(*b, "hub.info", json::object(), std::nullopt)), "(ok)");
  // B's pad calibration stores and saves its height without waiting for A's helper either.
  const json pad = ask(*b, "dimensioning.pad_calibrate", json{{"cloud_path", cloud_file()}, {"pad_label", "B-1"}});
  ASSERT_TRUE(pad.value("ok", false)) << error_of(pad);
  EXPECT_EQ(pad["data"]["pad_persisted"], true);
  // Read back from config.toml while A's helper is still blocked, so neither the change in memory
  // nor the save waited for it.
  EXPECT_EQ(saved_config().dimensioning.support.pad_height_mm, std::optional<double>(80));
  EXPECT_EQ(saved_config().dimensioning.support.pad_label, std::optional<std::string>("B-1"));
  ASSERT_EQ(sidecar_.calls().size(), 2u);
  EXPECT_EQ(sidecar_.calls()[0]["sub"], "measure");

  release();
  // A's later request is answered after its measurement, and sees B's stored pad.
  const json first = next_reply(*a);
  // Replies on one connection come in the order of the requests. The status is worked out only
  // after the measurement has ended, so it contains the 80 mm that B stored in the meantime.
  // Answered on arrival, it would have been built before that pad was measured.
  const json second = next_reply(*a);
  EXPECT_EQ(first.value("id", ""), "measure-a");
  EXPECT_EQ(first["data"].value("reject_reason", ""), "too_few_points");
  EXPECT_EQ(second.value("id", ""), "status-a");
  EXPECT_EQ(second["data"]["support"]["pad_height_mm"], 80);
}

TEST_F(DimensioningActionsTest, TwoConnectionsMeasureAtOnce) {
  helper_waits_for_release();
  auto a = client();
  auto b = client();
  send(*a, "measure-a", "dimensioning.measure", item_from_file());
  send(*b, "measure-b", "dimensioning.measure_live", json{{"subject_type", "item"}, {"capture_scene", "box"}});
  // Both helpers start before either is released.
  EXPECT_TRUE(eventually([&] { return sidecar_.calls().size() == 2; }, std::chrono::seconds(60)));
  // If measurements ran one at a time, the second helper would never start, since the first waits
  // for this very call. The wait above would then time out and report it. It uses EXPECT, so the
  // release and the replies still follow.
  release();
  EXPECT_EQ(next_reply(*a).value("id", ""), "measure-a");
  EXPECT_EQ(next_reply(*b).value("id", ""), "measure-b");
}

// ---- names and tokens ----

TEST_F(DimensioningActionsTest, NearNamesAreUnknownAndTokensAreCheckedFirst) {
  sidecar_.always({{"stdout", {kRefused}}});
  struct Case {
    std::string action;
    std::optional<std::string> token;
    std::string error;
  };
  // Names are compared exactly: another case, a trailing space or a longer name is an unknown
  // action. Those rows carry a valid token, so the unknown name is what gets reported. The other
  // rows use real names, where a missing token and a wrong one give the same answer.
  const std::vector<Case> cases = {
      {"dimensioning.Measure", kDimensionPageToken, bad_request("未知 action: dimensioning.Measure")},
      {"dimensioning.status ", kDimensionPageToken, bad_request("未知 action: dimensioning.status ")},
      {"dimensioning.measure_now", kDimensionPageToken, bad_request("未知 action: dimensioning.measure_now")},
      {"dimensioning.measure", std::nullopt, "INVALID_TOKEN: 未配对或 token 无效，请先配对"},
      {"dimensioning.measure", "wrong-token", "INVALID_TOKEN: 未配对或 token 无效，请先配对"},
      {"dimensioning.status", std::nullopt, "INVALID_TOKEN: 未配对或 token 无效，请先配对"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.action + "] " + c.token.value_or("(no token)"));
    // The parameters would be accepted by measure, so a refusal can only come from the name or the
    // token.
    EXPECT_EQ(error_of(ask(c.action, item_from_file(), c.token)), c.error);
  }
  EXPECT_TRUE(sidecar_.calls().empty());
}

}  // namespace
}  // namespace corvane::testing
