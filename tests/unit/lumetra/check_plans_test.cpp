// Check plans against the fake cloud: pending rows of `pack_video_check_plans`, the camera's
// station in `pack_cameras`, verdict events in `pack_video_events`; real segments grabbed by Debian
// ffmpeg behind the fake ffmpeg (which counts the grabs); the simulated engine and the loopback
// edge box (tests/fakes/http_test_server.py) as engines.
#include "core/lumetra/cloud_sync/check_plans.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/check_engines/inference_edge.hpp"
#include "core/net/http_client.hpp"
#include "core/ws/dispatcher.hpp"
#include "tests/fakes/fake_ffmpeg.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/lumetra/cloud_tick_support.hpp"
#include "tests/unit/lumetra/grab_support.hpp"
#include "tests/unit/lumetra/log_lines.hpp"

namespace corvane::lumetra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LogCapture;
using testing::logged;
using testing_support::at;
using testing_support::CloudStepWorld;

// Compared word for word with the request's select parameter, so a change of the columns or their
// order must be made here too.
constexpr std::string_view kPlanColumns =
    "id,window_id,organization_id,station_id,shipment_id,check_kind,trigger_point,expected,created_at";
// The time of the world's clock, in the form in which it is written into rows and events.
const std::string kNow = "2024-05-01T12:00:00+00:00";

// ---- reading rows ----

json full_row() {
  // Valid in each member, so a test can spoil one and know what caused the result. The time is
  // given at +08:00 and therefore means 03:58:01.5 in UTC.
  return json{{"id", "p1"},
              {"window_id", "w1"},
              {"organization_id", "org-1"},
              {"station_id", "st-1"},
              {"shipment_id", "sh-1"},
              {"check_kind", "seal"},
              {"trigger_point", "before_seal"},
              {"expected", {{"total_qty", 2}}},
              {"created_at", "2024-05-01T11:58:01.5+08:00"}};
}

TEST(ReadCheckPlan, KeepsTextsAsWritten) {
  json row = full_row();
  // The blank check on required texts only decides whether the plan is read; the value itself
  // isn't trimmed.
  row["id"] = " p1 ";
  const auto plan = read_check_plan(row);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->id, " p1 ");
  EXPECT_EQ(plan->window_id, "w1");
  EXPECT_EQ(plan->organization_id, "org-1");
  EXPECT_EQ(plan->station_id, "st-1");
  EXPECT_EQ(plan->shipment_id, "sh-1");
  EXPECT_EQ(plan->check_kind, "seal");
  EXPECT_EQ(plan->trigger_point, "before_seal");
  EXPECT_EQ(plan->expected, (json{{"total_qty", 2}}));
  EXPECT_EQ(plan->created_at, at("03:58:01.5"));
}

TEST(ReadCheckPlan, EachRequiredMemberMissingOrBlankGivesNone) {
  for (const char* name : {"id", "window_id", "organization_id", "check_kind", "trigger_point"}) {
    // The null entry means that the member is removed. A number is refused like a blank text and
    // isn't converted.
    for (const json& bad : {json(), json(""), json(" \t\u3000"), json(7)}) {
      json row = full_row();
      if (bad.is_null()) {
        row.erase(name);
      } else {
        row[name] = bad;
      }
      EXPECT_FALSE(read_check_plan(row)) << name << " = " << bad.dump();
    }
  }
  // An array is refused even if the row inside it is valid.
  EXPECT_FALSE(read_check_plan(json::array({full_row()})));
}

TEST(ReadCheckPlan, OptionalMembers) {
  struct Case {
    const char* name;
    json value;  // null: the member is left out
    std::optional<std::string> station;
    json expected;
    std::optional<WallTime> created_at;
  };
  const WallTime moment = at("11:58:01.5");
  // Trouble in an optional member never costs the plan. An unusable station or time becomes
  // absent, and a missing expectation becomes an empty object. Times may use a lower-case t or a
  // blank as separator but need an offset: "2024-05-01 11:58:01" gives none, and a number isn't
  // read as seconds since the epoch.
  const Case cases[] = {
      {"station_id", " ", std::nullopt, {{"total_qty", 2}}, at("03:58:01.5")},
      {"station_id", 5, std::nullopt, {{"total_qty", 2}}, at("03:58:01.5")},
      {"station_id", nullptr, std::nullopt, {{"total_qty", 2}}, at("03:58:01.5")},
      {"expected", nullptr, "st-1", json::object(), at("03:58:01.5")},
      {"expected", json::array({1}), "st-1", json::array({1}), at("03:58:01.5")},
      {"created_at", "2024-05-01t11:58:01.5Z", "st-1", {{"total_qty", 2}}, moment},
      {"created_at", "2024-05-01 11:58:01.5Z", "st-1", {{"total_qty", 2}}, moment},
      {"created_at", "2024-05-01 11:58:01", "st-1", {{"total_qty", 2}}, std::nullopt},
      {"created_at", "yesterday", "st-1", {{"total_qty", 2}}, std::nullopt},
      {"created_at", 1714564681, "st-1", {{"total_qty", 2}}, std::nullopt},
  };
  for (const Case& c : cases) {
    json row = full_row();
    if (c.value.is_null()) {
      row.erase(c.name);
    } else {
      row[c.name] = c.value;
    }
    const auto plan = read_check_plan(row);
    ASSERT_TRUE(plan) << c.name << " = " << c.value.dump();
    EXPECT_EQ(plan->station_id, c.station) << c.name << " = " << c.value.dump();
    EXPECT_EQ(plan->expected, c.expected) << c.name << " = " << c.value.dump();
    EXPECT_EQ(plan->created_at, c.created_at) << c.name << " = " << c.value.dump();
  }
  json row = full_row();
  row["shipment_id"] = "";
  // The shipment follows the same rule as the station: empty means absent.
  EXPECT_EQ(read_check_plan(row)->shipment_id, std::nullopt);
}

TEST(CheckPlanEvent, RowAndEventId) {
  const auto plan = read_check_plan(full_row());
  ASSERT_TRUE(plan);
  const json row = plan_event_row(*plan, CheckVerdict{"warn", 1.0, "封口有褶皱"}, false, at("12:00:00.25"));
  // The moment is written with three digits, .25 as ".250", and with an offset, while a confidence
  // of 1.0 keeps its fraction. The payload uses the name "check" for the plan's check_kind.
  EXPECT_EQ(row.dump(),
            R"({"event_at":"2024-05-01T12:00:00.250+00:00","event_type":"ai","organization_id":"org-1",)"
            R"("payload":{"check":"seal","confidence":1.0,"detail":"封口有褶皱","plan_id":"p1","simulation":false,)"
            R"("verdict":"warn"},"window_id":"w1"})");

  struct Case {
    Result<json> written;
    Result<std::optional<std::string>> id;
  };
  // Three outcomes must stay apart: an id, a write that succeeded without a usable id, and a
  // failed write whose error is handed on unchanged. The pass ends a plan differently for each, as
  // EventAndStatusWriteFaults shows.
  const Case cases[] = {
      {json::array({{{"id", "e1"}}}), std::optional<std::string>("e1")}, {json::array(), std::optional<std::string>()},
      {json::array({{{"id", " "}}}), std::optional<std::string>()},      {json(nullptr), std::optional<std::string>()},
      {fail("Supabase 503: down"), fail("Supabase 503: down")},
  };
  // Comparing the whole results checks the error text as well as the value.
  for (const Case& c : cases) EXPECT_EQ(check_plan_event_id(c.written), c.id);
}

// ---- the pass against the fake cloud ----

class CheckPlans : public ::testing::Test {
 protected:
  // The clip and the still picture are made once for the suite and shared through the static
  // pointer, so tests must only read them and copy what they want to change.
  static void SetUpTestSuite() {
    media_dir_ = new testing::TempDir;
    testing_support::make_test_clip(media_dir_->path() / "clip.mp4");
    testing::make_media({"-f", "lavfi", "-i", "testsrc2=size=320x240", "-frames:v", "1", "-update", "1",
                         (media_dir_->path() / "still.jpg").string()});
  }
  static void TearDownTestSuite() {
    delete media_dir_;
    media_dir_ = nullptr;
  }

  void SetUp() override {
    // Calls whose arguments contain "-frames:v" are passed on to the real ffmpeg, so a grab yields
    // a true picture while the fake still records the call.
    fake_.set_exec_on("-frames:v", "/usr/bin/ffmpeg");
    testing_support::place_recorded_segment(w_.folder, media_dir_->path() / "clip.mp4");
    w_.run(w_.rt->set_data_dir(w_.folder));
    // Two cameras with a station and one, cam-c, whose station is blank and must be treated as not
    // bound.
    w_.cloud.insert_rows("pack_cameras", json::array({{{"id", "cam-a"}, {"station_id", "st-1"}},
                                                      {{"id", "cam-b"}, {"station_id", "st-2"}},
                                                      {{"id", "cam-c"}, {"station_id", " "}}}));
  }

  // Pending plans of station st-1; members not given take defaults (created_at 11:58:01.5).
  void plans(const json& rows) {
    json full = json::array();
    for (const json& given : rows) {
      // Each given row needs an id, since the default window is derived from it: "p1" gets "w-p1".
      // The status isn't set here; new rows read back as pending.
      json row{{"organization_id", "org-1"},
               {"station_id", "st-1"},
               {"window_id", "w-" + given["id"].get<std::string>()},
               {"check_kind", "seal"},
               {"trigger_point", "after_pack"},
               {"expected", json::object()},
               {"created_at", "2024-05-01T11:58:01.500Z"}};
      // Applied after the defaults so that the given members win, including an explicit null,
      // which is how a plan without a time is made.
      row.update(given);
      full.push_back(row);
    }
    w_.cloud.insert_rows("pack_video_check_plans", full);
  }
  json plan(const std::string& id) const {
    for (const json& row : w_.cloud.rows("pack_video_check_plans")) {
      if (row["id"] == id) return row;
    }
    ADD_FAILURE() << "no plan " << id;
    return json::object();
  }
  std::string status_of(const std::string& id) const { return plan(id)["status"].get<std::string>(); }
  json events() const { return w_.cloud.rows("pack_video_events"); }
  // Gives a JSON null if the plan has no event; callers check is_object() before they use its
  // members.
  json event_of(const std::string& plan_id) const {
    for (const json& row : events()) {
      if (row["payload"]["plan_id"] == plan_id) return row;
    }
    return nullptr;
  }

  void run(CheckPlanOptions options = {}) {
    // Replaces whatever limit the caller passed, so that a slow machine doesn't turn a grab into a
    // timeout.
    options.grab.limit = 60s;
    w_.run(run_check_plans_with(w_.context, w_.section, w_.rt, w_.folder, std::move(options)));
  }
  // The edge box for edge mode; any other mode the process's engine.
  static CheckPlanOptions roomy_edge() {
    // Edge mode gets an engine with a 60 second limit in place of the one the process would build;
    // the mode is normalized first, so " Edge " is recognised too.
    CheckPlanOptions options;
    options.backend_for = [](std::string_view mode,
                             std::string_view endpoint) -> std::shared_ptr<check_engines::InferenceBackend> {
      if (ws::normalize_inference_mode(mode) == "edge") return check_engines::new_edge_inference_backend(endpoint, 60s);
      return check_engines::make_inference_backend(mode, endpoint);
    };
    return options;
  }
  void use_box(const std::string& mode) {
    // Started at the first use and kept until the fixture goes, so a second call changes only the
    // section and box_seen() keeps asking the same server.
    if (!box_)
      box_.emplace(std::vector<std::string>{testing::kPython, (testing::fakes_dir() / "http_test_server.py").string()});
    // The blanks and the capital letter are deliberate: the mode has to be normalized on its way
    // to the engine.
    w_.section.inference_mode = " Edge ";
    w_.section.inference_endpoint = box_base() + "/box/" + mode;
  }
  std::string box_base() const { return "http://127.0.0.1:" + std::to_string(box_->port()); }
  json box_seen() const {
    net::HttpRequest request;
    request.url = box_base() + "/box/seen";
    // The box listens on the loopback address, which a proxy set in the environment would not
    // reach.
    request.ignore_env_proxy = true;
    const auto reply = net::http_request(request);
    EXPECT_TRUE(reply.has_value());
    return reply ? json::parse(reply->body) : json::array();
  }

  std::vector<std::string> grab_offsets() const { return testing_support::grab_offsets(fake_); }
  void write_snapshot(const std::string& bytes) { testing::write_file(w_.folder / "snapshot.jpg", bytes); }
  static std::string still() { return testing::read_file(media_dir_->path() / "still.jpg"); }
  json patches_of(const std::string& id) const {
    json out = json::array();
    for (const json& entry : w_.table_requests("PATCH", kCheckPlansTable)) {
      const json params = entry["params"];
      // Query parameters are logged as name and value pairs, so the filter is matched as one whole
      // pair, and an id that merely starts the same isn't counted.
      if (std::find(params.begin(), params.end(), json::array({"id", "eq." + id})) != params.end())
        out.push_back(entry);
    }
    return out;
  }

  static inline testing::TempDir* media_dir_ = nullptr;
  CloudStepWorld w_;
  // The order of these members is needed: the fake is placed inside bin_, and the environment
  // variable is set from the fake's path. They are destroyed in reverse, the variable first.
  testing::TempDir bin_;
  testing::FakeFfmpeg fake_{bin_.path() / "ffmpeg"};
  testing::ScopedEnv ffmpeg_env_{"QUILLORY_FFMPEG", fake_.path().c_str()};
  std::optional<testing::ServerProcess> box_;
};

TEST_F(CheckPlans, FivePlansPerPassOldestFirst) {
  // Newest first in the table, so the order comes from the query.
  plans(json::array({{{"id", "p6"}, {"created_at", "2024-05-01T11:58:02.500Z"}},
                     {{"id", "p5"}, {"created_at", "2024-05-01T11:58:02.100Z"}},
                     {{"id", "p4"}, {"created_at", "2024-05-01T11:58:01.700Z"}},
                     {{"id", "p3"}, {"created_at", "2024-05-01T11:58:01.300Z"}},
                     {{"id", "p2"}, {"created_at", "2024-05-01T11:58:00.900Z"}},
                     {{"id", "p1"}, {"created_at", "2024-05-01T11:58:00.500Z"}}}));
  LogCapture log;
  run();
  // The offsets count from the segment's start at 11:58:00, so p1, created at 11:58:00.500, is
  // grabbed at "0.500". Their order shows that the plans ran oldest first, and the sixth, at
  // "2.500", is missing.
  EXPECT_EQ(grab_offsets(), (std::vector<std::string>{"0.500", "0.900", "1.300", "1.700", "2.100"}));
  for (const char* id : {"p1", "p2", "p3", "p4", "p5"}) {
    const json row = plan(id);
    EXPECT_EQ(row["status"], "done") << id;
    EXPECT_EQ(row["claimed_by"], "hub-1") << id;
    const json event = event_of(id);
    ASSERT_TRUE(event.is_object()) << id;
    // The plan points to its event by the id that the table returned for the insert.
    EXPECT_EQ(row["result_event_id"], event["id"]) << id;
  }
  EXPECT_EQ(status_of("p6"), "pending");
  EXPECT_EQ(events().size(), 5u);
  EXPECT_TRUE(logged(log, "WARN").empty());
}

TEST_F(CheckPlans, LocalVerdictIsWrittenAsAnAiEvent) {
  plans(json::array({{{"id", "p1"}, {"window_id", "w1"}}}));
  run();
  const json event = event_of("p1");
  ASSERT_TRUE(event.is_object());
  EXPECT_EQ(event["window_id"], "w1");
  EXPECT_EQ(event["organization_id"], "org-1");
  EXPECT_EQ(event["event_type"], "ai");
  EXPECT_EQ(event["event_at"], kNow);
  const json& payload = event["payload"];
  std::vector<std::string> keys;
  // Members are visited in alphabetical order, so the list below must be sorted as well. It pins
  // the exact set: an extra member fails the test.
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"check", "confidence", "detail", "plan_id", "simulation", "verdict"}));
  // The section's default engine is the simulated one, and the event has to say so.
  EXPECT_EQ(payload["simulation"], true);
  EXPECT_EQ(payload["check"], "seal");
  EXPECT_EQ(payload["plan_id"], "p1");
  // The simulated engine may give either verdict, so only the allowed values are checked.
  EXPECT_TRUE(payload["verdict"] == "pass" || payload["verdict"] == "warn") << payload.dump();
  EXPECT_TRUE(payload["confidence"].is_number());
  EXPECT_FALSE(payload["detail"].get<std::string>().empty());

  const json row = plan("p1");
  EXPECT_EQ(row["status"], "done");
  EXPECT_EQ(row["result_event_id"], event["id"]);
  EXPECT_EQ(row["updated_at"], kNow);

  // The claim and the done write are conditional, with their bodies; only the writes ask for rows back.
  const json patches = patches_of("p1");
  ASSERT_EQ(patches.size(), 2u);
  // The filter on "pending" is what makes the claim exclusive: once another hub has changed the
  // row, this PATCH matches nothing. The second write is bound to "claimed" in the same manner.
  EXPECT_EQ(patches[0]["params"], json::parse(R"([["id","eq.p1"],["status","eq.pending"]])"));
  EXPECT_EQ(CloudStepWorld::body_of(patches[0]),
            (json{{"claimed_by", "hub-1"}, {"status", "claimed"}, {"updated_at", kNow}}));
  EXPECT_EQ(patches[1]["params"], json::parse(R"([["id","eq.p1"],["status","eq.claimed"]])"));
  EXPECT_EQ(CloudStepWorld::body_of(patches[1]),
            (json{{"result_event_id", event["id"]}, {"status", "done"}, {"updated_at", kNow}}));
  const auto prefer_of = [](const json& entry) {
    // Header names may arrive in either spelling, depending on the HTTP client.
    for (const json& header : entry["headers"]) {
      if (header[0].get<std::string>() == "Prefer" || header[0].get<std::string>() == "prefer") return header[1];
    }
    return json();
  };
  // The returned rows are needed: an empty array tells a lost claim from a won one, and the
  // inserted event's id is read from the reply to the POST.
  EXPECT_EQ(prefer_of(patches[0]), "return=representation");
  EXPECT_EQ(prefer_of(w_.table_requests("POST", kPackEventsTable).at(0)), "return=representation");
  EXPECT_EQ(prefer_of(w_.table_requests("GET", kCheckPlansTable).at(0)), json());
}

TEST_F(CheckPlans, EngineWithoutAVerdictFailsThePlan) {
  // The simulated engine has no answer for "weight" and reports the status not_configured, which
  // is no verdict.
  plans(json::array({{{"id", "p1"}, {"check_kind", "weight"}}}));
  LogCapture log;
  run();
  EXPECT_EQ(status_of("p1"), "failed");
  EXPECT_TRUE(events().empty());
  const auto warnings = logged(log, "WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(
      warnings[0].starts_with("lumetra: 检查计划 p1（weight）执行失败：推理引擎未给出结论（状态 not_configured）："))
      << warnings[0];
  // Something must follow the colon: the engine's own message, whose wording isn't pinned here.
  EXPECT_GT(warnings[0].size(),
            std::string("lumetra: 检查计划 p1（weight）执行失败：推理引擎未给出结论（状态 not_configured）：").size());
  const json patches = patches_of("p1");
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[1]["params"], json::parse(R"([["id","eq.p1"],["status","eq.claimed"]])"));
  // The body carries no result_event_id, since no event was written.
  EXPECT_EQ(CloudStepWorld::body_of(patches[1]), (json{{"status", "failed"}, {"updated_at", kNow}}));
}

TEST_F(CheckPlans, ClaimsLostOrRefused) {
  plans(json::array({{{"id", "p1"}, {"created_at", "2024-05-01T11:58:00.500Z"}},
                     {{"id", "p2"}, {"created_at", "2024-05-01T11:58:01.000Z"}},
                     {{"id", "p3"}, {"created_at", "2024-05-01T11:58:01.500Z"}}}));
  // Another hub won p1; the backend refuses p2's claim.
  w_.cloud.add_fault({{"method", "PATCH"},
                      {"path", "/rest/v1/pack_video_check_plans"},
                      {"query", {{"id", "eq.p1"}, {"status", "eq.pending"}}},
                      {"status", 200},
                      {"json", json::array()}});
  w_.cloud.add_fault({{"method", "PATCH"},
                      {"path", "/rest/v1/pack_video_check_plans"},
                      {"query", {{"id", "eq.p2"}, {"status", "eq.pending"}}},
                      {"status", 503},
                      {"json", {{"message", "down"}}}});
  LogCapture log;
  run();
  // Only p3's offset appears: no picture is grabbed before the claim has succeeded.
  EXPECT_EQ(grab_offsets(), std::vector<std::string>{"1.500"});
  // The faults answered in place of the table, so both rows keep the status they had.
  EXPECT_EQ(status_of("p1"), "pending");
  EXPECT_EQ(status_of("p2"), "pending");
  EXPECT_EQ(status_of("p3"), "done");
  const auto warnings = logged(log, "WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("lumetra: 领取检查计划 p2 失败：Supabase 503")) << warnings[0];
}

TEST_F(CheckPlans, BeforeSealSendsTheLatestSnapshot) {
  write_snapshot(still());
  use_box("pass");
  plans(json::array({{{"id", "p1"}, {"trigger_point", "before_seal"}, {"expected", {{"total_qty", 1}}}}}));
  run(roomy_edge());
  // The snapshot takes the place of a grab, so ffmpeg isn't started at all.
  EXPECT_EQ(fake_.runs(), 0);
  const json seen = box_seen();
  ASSERT_EQ(seen.size(), 1u);
  const json body = json::parse(seen[0]["body"].get<std::string>());
  // The file's bytes are sent as they are, without being encoded again.
  EXPECT_EQ(body["image_base64"], base64_encode(still()));
  EXPECT_EQ(body["context"],
            R"({"check":"seal","expected":{"total_qty":1},"trigger":"before_seal","window_id":"w-p1"})");
  EXPECT_EQ(status_of("p1"), "done");
}

TEST_F(CheckPlans, BeforeSealWithoutASnapshotGrabsAtTheMoment) {
  plans(json::array({{{"id", "p1"}, {"trigger_point", "before_seal"}}}));
  run();
  // An empty snapshot file counts like a missing one. The first pass had no file, this one has a
  // file of zero bytes, and both fall back to the recorded frame at the plan's creation time.
  write_snapshot("");
  plans(json::array({{{"id", "p2"}, {"trigger_point", "before_seal"}, {"created_at", "2024-05-01T11:58:02.250Z"}}}));
  run();
  EXPECT_EQ(grab_offsets(), (std::vector<std::string>{"1.500", "2.250"}));
  EXPECT_EQ(status_of("p1"), "done");
  EXPECT_EQ(status_of("p2"), "done");
}

TEST_F(CheckPlans, PlansWithoutARecordedFrameFail) {
  // The only segment starts at 11:58:00 and ends before 11:58:10, so "early" lies in front of it
  // and "late" behind it. The before_seal plan has no snapshot to use and therefore needs a time
  // just like the others.
  plans(json::array({{{"id", "early"}, {"created_at", "2024-05-01T11:57:30Z"}},
                     {{"id", "late"}, {"created_at", "2024-05-01T11:58:10Z"}},
                     {{"id", "untimed"}, {"created_at", nullptr}},
                     {{"id", "untimed-seal"}, {"created_at", nullptr}, {"trigger_point", "before_seal"}}}));
  LogCapture log;
  run();
  EXPECT_EQ(fake_.runs(), 0);
  for (const char* id : {"early", "late", "untimed", "untimed-seal"}) EXPECT_EQ(status_of(id), "failed") << id;
  const std::string gone = "计划时刻的录像片段已不在本机（可能已被清理），没有可用画面";
  const std::string untimed = "检查计划缺少创建时间，无法定位录像帧";
  // The warnings follow the order of the plans, sorted by creation time; the two without a time
  // come last.
  EXPECT_EQ(logged(log, "WARN"),
            (std::vector<std::string>{"lumetra: 检查计划 early（seal）执行失败：" + gone,
                                      "lumetra: 检查计划 late（seal）执行失败：" + gone,
                                      "lumetra: 检查计划 untimed（seal）执行失败：" + untimed,
                                      "lumetra: 检查计划 untimed-seal（seal）执行失败：" + untimed}));
}

TEST_F(CheckPlans, GrabErrorsAndEmptyPicturesFail) {
  testing::FakeFfmpeg broken(bin_.path() / "ffmpeg-broken");
  broken.set_exit_code(1);
  {
    // Hides the fixture's fake for this block only. The override has to be in place while the pass
    // runs, since that is when the program is started.
    testing::ScopedEnv env{"QUILLORY_FFMPEG", broken.path().c_str()};
    plans(json::array({{{"id", "p1"}}}));
    LogCapture log;
    run();
    EXPECT_EQ(logged(log, "WARN"),
              std::vector<std::string>{
                  "lumetra: 检查计划 p1（seal）执行失败：抽取检查画面失败：生成关键帧失败（录像片段可能已损坏）"});
  }
  testing::FakeFfmpeg empty(bin_.path() / "ffmpeg-empty");
  // This program succeeds but leaves a file of zero bytes, which has its own message; the one
  // above reported failure through its exit code.
  empty.set_product_bytes(0);
  {
    testing::ScopedEnv env{"QUILLORY_FFMPEG", empty.path().c_str()};
    plans(json::array({{{"id", "p2"}}}));
    LogCapture log;
    run();
    EXPECT_EQ(logged(log, "WARN"),
              std::vector<std::string>{"lumetra: 检查计划 p2（seal）执行失败：检查画面为空，没有可用画面"});
  }
  EXPECT_EQ(status_of("p1"), "failed");
  EXPECT_EQ(status_of("p2"), "failed");
}

TEST_F(CheckPlans, EdgeBoxVerdicts) {
  use_box("pass");
  plans(json::array({{{"id", "p-pass"}}}));
  run(roomy_edge());
  const json event = event_of("p-pass");
  ASSERT_TRUE(event.is_object());
  // The values come from the box's reply, and the simulation flag is false because the engine is a
  // real one as far as the plan is concerned.
  EXPECT_EQ(event["payload"], (json{{"check", "seal"},
                                    {"confidence", 0.9},
                                    {"detail", "two items seen"},
                                    {"plan_id", "p-pass"},
                                    {"simulation", false},
                                    {"verdict", "pass"}}));
  EXPECT_EQ(plan("p-pass")["result_event_id"], event["id"]);

  struct Case {
    std::string id;
    std::string endpoint;
    std::string failure;
  };
  // Both endings write no event and fail the plan, and the status in the warning tells them apart.
  // The first box answers, so the status is "ok", but its verdict isn't accepted; on the second
  // port nobody listens, so the engine is unavailable.
  const std::vector<Case> cases = {
      {"p-fail", box_base() + "/box/fail", "推理引擎未给出结论（状态 ok）：边缘推理已完成"},
      {"p-closed", "http://127.0.0.1:" + std::to_string(testing::free_port()),
       "推理引擎未给出结论（状态 unavailable）：边缘推理盒子暂时联系不上，本次识别已跳过（不影响录像）"},
  };
  for (const Case& c : cases) {
    w_.section.inference_endpoint = c.endpoint;
    plans(json::array({{{"id", c.id}}}));
    LogCapture log;
    run(roomy_edge());
    EXPECT_EQ(status_of(c.id), "failed") << c.id;
    EXPECT_EQ(logged(log, "WARN"),
              std::vector<std::string>{"lumetra: 检查计划 " + c.id + "（seal）执行失败：" + c.failure});
  }
  // Still the one event of p-pass.
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(CheckPlans, EventAndStatusWriteFaults) {
  // Arms a fault for one matching request. A null query matches any request with that method and
  // path, and the effect adds the reply's status and body.
  const auto fault_once = [&](const std::string& method, std::string_view table, json query, json effect) {
    json fault{{"method", method}, {"path", "/rest/v1/" + std::string(table)}, {"times", 1}};
    if (!query.is_null()) fault["query"] = query;
    fault.update(effect);
    w_.cloud.add_fault(fault);
  };
  const json refused{{"status", 503}, {"json", {{"message", "down"}}}};
  // Matches the closing write alone. The claim filters on "pending", so it gets through and the
  // plan reaches the stage under test.
  const json claimed_only{{"status", "eq.claimed"}};
  struct Case {
    std::string id;
    std::string check;
    std::function<void()> arrange;
    std::string status;
    std::string warning_start;  // "{event}" stands for the event id
  };
  // The end state tells how much is known. In p1 the event was refused, so the plan fails. In p2
  // the write succeeded without returning an id, and the plan stays claimed, as an event may
  // exist. In p3 the event is stored and only the "done" write is refused, so the warning names
  // the event. In p4 the refused write is the one that sets "failed".
  const std::vector<Case> cases = {
      {"p1", "seal", [&] { fault_once("POST", kPackEventsTable, nullptr, refused); }, "failed",
       "lumetra: 检查计划 p1 写结论事件失败：Supabase 503"},
      {"p2", "seal", [&] { fault_once("POST", kPackEventsTable, nullptr, {{"status", 201}, {"json", json::array()}}); },
       "claimed", "lumetra: 检查计划 p2 写结论事件未返回事件 id，计划保持 claimed（只记本地，不置 failed）"},
      {"p3", "seal", [&] { fault_once("PATCH", kCheckPlansTable, claimed_only, refused); }, "claimed",
       "lumetra: 检查计划 p3 置 done 失败（事件 {event} 已写）：Supabase 503"},
      {"p4", "weight", [&] { fault_once("PATCH", kCheckPlansTable, claimed_only, refused); }, "claimed",
       "lumetra: 检查计划 p4 置 failed 失败：Supabase 503"},
  };
  for (const Case& c : cases) {
    plans(json::array({{{"id", c.id}, {"check_kind", c.check}}}));
    c.arrange();
    LogCapture log;
    run();
    EXPECT_EQ(status_of(c.id), c.status) << c.id;
    std::string expected = c.warning_start;
    // The event's id isn't known until the pass has run, so the seven characters of the
    // placeholder are replaced afterwards.
    if (const auto at_event = expected.find("{event}"); at_event != std::string::npos) {
      const json event = event_of(c.id);
      ASSERT_TRUE(event.is_object()) << c.id;
      expected.replace(at_event, 7, event["id"].get<std::string>());
    }
    const auto warnings = logged(log, "WARN");
    ASSERT_FALSE(warnings.empty()) << c.id;
    // The last warning is the one compared, because p4 logs twice: first that the engine gave no
    // verdict, then that the status couldn't be written.
    EXPECT_TRUE(warnings.back().starts_with(expected)) << warnings.back();
    // A fault that a case didn't use up must not hit the next one.
    w_.cloud.clear_faults();
  }
}

TEST_F(CheckPlans, StationLookUpIsCachedPerCamera) {
  // Counts the requests with exactly this filter and column, so a lookup made in another form
  // would not be counted.
  const auto lookups = [&](const std::string& camera) {
    std::size_t n = 0;
    for (const json& entry : w_.table_requests("GET", "pack_cameras")) {
      if (entry["params"] == json::array({json::array({"id", "eq." + camera}), json::array({"select", "station_id"})}))
        ++n;
    }
    return n;
  };
  run();
  run();
  // Two passes, one lookup: the second takes the station from the binding kept in the runtime.
  EXPECT_EQ(lookups("cam-a"), 1u);
  w_.section.camera_id = "cam-b";
  run();
  EXPECT_EQ(lookups("cam-b"), 1u);
  w_.section.camera_id = "cam-a";
  run();
  // There is room for one camera only. Switching to cam-b replaced the binding of cam-a, so
  // returning to it costs a second lookup.
  EXPECT_EQ(lookups("cam-a"), 2u);
  std::vector<std::string> stations;
  for (const json& entry : w_.table_requests("GET", kCheckPlansTable)) {
    for (const json& param : entry["params"]) {
      if (param[0] == "station_id") stations.push_back(param[1].get<std::string>());
    }
  }
  // One entry per pass, in order: after a switch the plans are asked for with the new camera's
  // station and not with the cached one.
  EXPECT_EQ(stations, (std::vector<std::string>{"eq.st-1", "eq.st-1", "eq.st-2", "eq.st-1"}));
  EXPECT_EQ(w_.run(w_.rt->station_binding()), (StationBinding{"cam-a", "st-1"}));

  // A blank station, or no row at all: not bound, nothing cached, looked up again next time.
  for (const std::string camera : {"cam-c", "cam-unknown"}) {
    w_.section.camera_id = camera;
    LogCapture log;
    run();
    run();
    EXPECT_EQ(lookups(camera), 2u) << camera;
    EXPECT_EQ(logged(log, "WARN"),
              std::vector<std::string>(2, "lumetra: 相机 " + camera + " 未绑定打包台，本轮跳过检查计划"));
  }
  // The same four as before: a pass without a station ends before it asks for plans.
  EXPECT_EQ(w_.table_requests("GET", kCheckPlansTable).size(), 4u);
  // A failed lookup leaves the earlier binding in place. It names its camera, so it can't be
  // mistaken for that of cam-unknown.
  EXPECT_EQ(w_.run(w_.rt->station_binding()), (StationBinding{"cam-a", "st-1"}));
}

TEST_F(CheckPlans, FailedLookUpsEndThePass) {
  plans(json::array({{{"id", "p1"}}}));
  // Lasts for one request, so the two passes stop at different steps: the first at the station,
  // the second, whose station lookup succeeds, at the list of plans.
  w_.cloud.add_fault({{"method", "GET"},
                      {"path", "/rest/v1/pack_cameras"},
                      {"times", 1},
                      {"status", 503},
                      {"json", {{"message", "down"}}}});
  LogCapture log;
  run();
  w_.cloud.add_fault({{"method", "GET"},
                      {"path", "/rest/v1/pack_video_check_plans"},
                      {"times", 1},
                      {"status", 503},
                      {"json", {{"message", "down"}}}});
  run();
  const auto warnings = logged(log, "WARN");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("lumetra: 查询相机台位绑定失败（本轮跳过检查计划）：Supabase 503"))
      << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("lumetra: 拉取检查计划失败（本轮跳过）：Supabase 503")) << warnings[1];
  // Nothing was claimed, so the plan is still there for a later pass.
  EXPECT_EQ(status_of("p1"), "pending");
  EXPECT_TRUE(w_.table_requests("PATCH", kCheckPlansTable).empty());
}

TEST_F(CheckPlans, BlankCameraIdSendsNothing) {
  // A missing id and one made of blanks, U+3000 included, are treated alike.
  for (const std::optional<std::string>& camera :
       {std::optional<std::string>(), std::optional<std::string>(" \u3000\t")}) {
    w_.section.camera_id = camera;
    LogCapture log;
    run();
    EXPECT_EQ(logged(log, "WARN"),
              std::vector<std::string>{"lumetra: 本站未登记相机（camera_id 为空），本轮跳过检查计划"});
  }
  // The check on the id comes before the network: no request at all, not even the station lookup.
  EXPECT_TRUE(w_.cloud.log({{"kind", "http"}, {"path_prefix", "/rest/v1/"}}).empty());
}

TEST_F(CheckPlans, IdsWithAmpersandsStayOneFilterEach) {
  // The organization filter comes from the client and not from the section, so the client is
  // rebuilt with an id that needs escaping.
  w_.context.rest = lumetra_http_client(w_.cloud.base_url(), w_.cloud.anon_key(), "org&1");
  w_.cloud.insert_rows("pack_cameras", json::array({{{"id", "cam&x=1"}, {"station_id", "st&a"}}}));
  // The outer blanks are trimmed before the id goes into the filter, as the request below shows.
  w_.section.camera_id = " cam&x=1 ";
  plans(json::array({{{"id", "p&1"}, {"organization_id", "org&1"}, {"station_id", "st&a"}}}));
  run();
  // Unescaped, "eq.cam&x=1" would be split at the ampersand into a filter on "cam" and a second
  // parameter "x". The value has to arrive in one piece.
  EXPECT_EQ(w_.table_requests("GET", "pack_cameras").at(0)["params"],
            json::parse(R"([["id","eq.cam&x=1"],["select","station_id"]])"));
  // A list of pairs, not an object, so the order of the parameters is compared too.
  json expected_params = json::array({{"organization_id", "eq.org&1"},
                                      {"station_id", "eq.st&a"},
                                      {"status", "eq.pending"},
                                      {"order", "created_at.asc"},
                                      {"limit", "5"},
                                      {"select", std::string(kPlanColumns)}});
  EXPECT_EQ(w_.table_requests("GET", kCheckPlansTable).at(0)["params"], expected_params);
  // The claim and the done write both found the row by its id, so PATCH requests escape their
  // filters as well.
  EXPECT_EQ(patches_of("p&1").size(), 2u);
  EXPECT_EQ(status_of("p&1"), "done");
}

}  // namespace
}  // namespace corvane::lumetra
