// The vision sync pass and its helpers: the record helpers as tables, the pass against the fake
// cloud with the plans caught where they would reach the detection runtime, and the event upload and
// automation flush over a real outbox folder and a real action queue file.
#include "core/vision/cloud_sync/vision_sync.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/json_writer.hpp"
#include "core/hub/edge_state.hpp"
#include "core/records/detect_outbox.hpp"
#include "core/records/edge_action_queue.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/vision/cloud_sync/automation_flush.hpp"
#include "core/vision/cloud_sync/event_upload.hpp"
#include "core/vision/workers/vision_detect_runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::vision {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::eventually;
using testing::LogCapture;

constexpr const char* kOrg = "org-1";
constexpr const char* kHub = "hub-row-1";

std::vector<std::uint8_t> days_of(const WeeklyWindow& w) { return w.days; }

LocalDateTime sync_local(int y, unsigned mo, unsigned d, int h, int mi, int s, std::chrono::nanoseconds frac = {}) {
  using namespace std::chrono;
  return LocalDateTime{local_days{year{y} / month{mo} / day{d}}.time_since_epoch() + hours{h} + minutes{mi} +
                       seconds{s} + frac};
}

// ---- record helpers ----

TEST(VisionSyncRecords, ClockMinutes) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"8:05", 485}, {"08:05", 485},   {"23:59", 1439},  {"00:00", 0},       {"+8:+05", 485},
      {"24:00", {}}, {"12:60", {}},    {"12:00:00", {}}, {"12", {}},         {"", {}},
      {":30", {}},   {"8:", {}},       {" 8:05", {}},    {"8:05 ", {}},      {"-1:05", {}},
      {"8:5a", {}},  {"65536:00", {}}, {"++8:05", {}},   {"0008:0005", 485},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_clock_minutes(text), want) << text;
}

TEST(VisionSyncRecords, ClosedWindowsKeepOnlyReadableElements) {
  const json windows = json::parse(R"([
    {"days": [1, 2, 9, "3", -1, 2.0], "start": "22:00", "end": "06:00"},
    {"days": [], "start": "08:00", "end": "18:00"},
    {"start": "08:00", "end": "18:00"},
    {"days": [1], "start": "8", "end": "18:00"},
    {"days": [1], "start": "08:00"},
    {"days": "1", "start": "08:00", "end": "09:00"},
    "not an object",
    {"days": [0, 6, 6], "start": "7:30", "end": "7:30"}
  ])");
  const ClosedSchedule schedule = parse_closed_schedule(windows, json(), "UTC");
  ASSERT_EQ(schedule.windows.size(), 3u);
  EXPECT_EQ(days_of(schedule.windows[0]), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(schedule.windows[0].start, 1320);
  EXPECT_EQ(schedule.windows[0].end, 360);
  EXPECT_TRUE(schedule.windows[1].days.empty());
  EXPECT_EQ(schedule.windows[1].start, 480);
  EXPECT_EQ(schedule.windows[1].end, 1080);
  EXPECT_EQ(days_of(schedule.windows[2]), (std::vector<std::uint8_t>{0, 6, 6}));

  for (const json& not_a_list : {json(), json::object(), json("08:00"), json(3)}) {
    EXPECT_TRUE(parse_closed_schedule(not_a_list, not_a_list, "UTC").windows.empty()) << not_a_list;
  }
}

TEST(VisionSyncRecords, TimeZonesAreLookedUpExactly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Asia/Shanghai", "Asia/Shanghai"},
      {"America/New_York", "America/New_York"},
      {"UTC", "UTC"},
      {"asia/shanghai", "UTC"},
      {"", "UTC"},
      {"CST+8", "UTC"},
      {" Asia/Shanghai", "UTC"},
      {"../../etc/passwd", "UTC"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(parse_closed_schedule(json(), json(), name).timezone, want) << name;
}

TEST(VisionSyncRecords, ExemptionsNeedTwoLocalDateTimes) {
  using std::chrono::milliseconds;
  const json exemptions = json::parse(R"([
    {"from": "2025-02-01 00:00:00", "to": "2025-02-03T23:59:59.5"},
    {"from": "2025-02-01", "to": "2025-02-03"},
    {"from": "2025-02-01T00:00:00Z", "to": "2025-02-03T23:59:59Z"},
    {"from": "2025-02-01T00:00:00+08:00", "to": "2025-02-03T23:59:59"},
    {"from": "2025-02-30T00:00:00", "to": "2025-03-01T00:00:00"},
    {"from": "2025-02-01T24:00:00", "to": "2025-03-01T00:00:00"},
    {"from": "2025-02-01T00:00:00.", "to": "2025-03-01T00:00:00"},
    {"from": "2025-02-01T00:00:00"},
    {"from": 20250201, "to": "2025-03-01T00:00:00"},
    {"from": "2025-03-01t08:00:00.123456789123", "to": "2025-02-01 07:00:00"},
    {"from": "2026-03-01T08:00:00", "to": "6220-03-01 09:30:00"},
    {"from": "1600-01-01T00:00:00", "to": "2026-03-01T00:00:00"},
    {"from": "2261-12-31T23:59:59", "to": "1678-01-01T00:00:00"}
  ])");
  const ClosedSchedule schedule = parse_closed_schedule(json(), exemptions, "UTC");
  // Readings a nanosecond clock cannot hold (years past 2262 or before 1677) are unreadable.
  ASSERT_EQ(schedule.exemptions.size(), 3u);
  EXPECT_EQ(schedule.exemptions[2].from, sync_local(2261, 12, 31, 23, 59, 59));
  EXPECT_EQ(schedule.exemptions[2].to, sync_local(1678, 1, 1, 0, 0, 0));
  EXPECT_EQ(schedule.exemptions[0].from, sync_local(2025, 2, 1, 0, 0, 0));
  EXPECT_EQ(schedule.exemptions[0].to, sync_local(2025, 2, 3, 23, 59, 59, milliseconds{500}));
  // No order between the ends is required; digits past the nanosecond are dropped.
  EXPECT_EQ(schedule.exemptions[1].from, sync_local(2025, 3, 1, 8, 0, 0, std::chrono::nanoseconds{123456789}));
  EXPECT_EQ(schedule.exemptions[1].to, sync_local(2025, 2, 1, 7, 0, 0));
}

TEST(VisionSyncRecords, RowCollectors) {
  const json rows = json::parse(R"([
    {"id": "a", "warehouse_id": "w1"}, {"id": "", "warehouse_id": ""}, {"id": 7, "warehouse_id": "w2"},
    {"id": "a", "warehouse_id": "w1"}, {"id": "b"}, "text", {"warehouse_id": 3}
  ])");
  EXPECT_EQ(collect_row_ids(rows), (std::vector<std::string>{"a", "", "a", "b"}));
  EXPECT_EQ(collect_warehouse_ids(rows), (std::vector<std::string>{"w1", "w2"}));
  EXPECT_TRUE(collect_row_ids(json::object()).empty());
  EXPECT_TRUE(collect_warehouse_ids(json::object()).empty());
}

TEST(VisionSyncRecords, FingerprintsSeparateAndOrderTheirTexts) {
  EXPECT_EQ(fingerprint_texts({}), "cbf29ce484222325");
  EXPECT_NE(fingerprint_texts({""}), "cbf29ce484222325");
  EXPECT_EQ(fingerprint_texts({""}).size(), 16u);
  EXPECT_NE(fingerprint_texts({"ab", "c"}), fingerprint_texts({"a", "bc"}));
  EXPECT_NE(fingerprint_texts({"a", "b"}), fingerprint_texts({"b", "a"}));
  EXPECT_EQ(fingerprint_texts({"a", "b"}), fingerprint_texts({"a", "b"}));
  // FNV-1a 64 of the bytes "a" 0xFF, reckoned apart in Python.
  EXPECT_EQ(fingerprint_texts({"a"}), "089bc907b544c769");
}

TEST(VisionSyncRecords, KeyframePathsStayInTheOutboxFolder) {
  const fs::path folder = "/data/vision-detect";
  const std::vector<std::pair<std::string, std::optional<fs::path>>> cases = {
      {"kf-e1-u1.jpg", folder / "kf-e1-u1.jpg"},
      {"/etc/passwd", std::nullopt},
      {"a/../../b", std::nullopt},
      {"../kf-x.jpg", std::nullopt},
      {"kf-a/../../x.jpg", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, want] : cases) {
    records::DetectOutboxEntry entry;
    entry.keyframe_file = name;
    EXPECT_EQ(keyframe_path(folder, entry), want) << name;
    EXPECT_EQ(keyframe_path(folder, name), want) << name;
  }
  EXPECT_EQ(keyframe_path(folder, records::DetectOutboxEntry{}), std::nullopt);
}

// ---- shared fixture pieces ----

// The items of a decoded `in.(…)` value: double-quoted items with backslash escapes.
std::vector<std::string> in_items(std::string value) {
  std::vector<std::string> items;
  if (!value.starts_with("in.(") || !value.ends_with(")")) return items;
  value = value.substr(4, value.size() - 5);
  std::string item;
  bool quoted = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted && c == '\\' && i + 1 < value.size()) {
      item += value[++i];
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      items.push_back(std::move(item));
      item.clear();
    } else {
      item += c;
    }
  }
  items.push_back(std::move(item));
  return items;
}

std::string param(const json& entry, const std::string& name) {
  for (const json& pair : entry.at("params")) {
    if (pair.at(0) == name) return pair.at(1).get<std::string>();
  }
  return {};
}

class CloudTest : public ::testing::Test {
 protected:
  cloud::RestClient client() const { return cloud::new_rest_client(cloud_.base_url(), cloud_.anon_key(), kOrg); }
  json requests(const std::string& method, const std::string& path) const {
    return cloud_.log({{"kind", "http"}, {"method", method}, {"path", path}});
  }
  json all_requests() const { return cloud_.log({{"kind", "http"}}); }

  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", (dir_ / "appdata").c_str()};
  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  testing::ScopedEnv pack_dir_{"VISION_PACK_DIR", (dir_ / "packs").c_str()};
  testing::FakeCloud cloud_;
  runtime::TaskRuntime runtime_{1, "test-sync"};
};

// An outbox entry with a primary keyframe file, written as the runtime writes it.
void queue_event(runtime::TaskRuntime& runtime, records::DetectOutbox& outbox, json payload,
                 std::optional<std::string> keyframe = std::string("\xFF\xD8jpeg\xFF\xD9"),
                 std::vector<records::KeyframeImage> extras = {}) {
  const Status queued = runtime.block_on(
      records::append_event_outbox(outbox, std::move(payload), std::move(keyframe), std::move(extras)));
  ASSERT_TRUE(queued) << queued.error().text;
}

edge::QueueEntry action(const std::string& key, std::string executed_at = "2026-01-01T00:00:00.000Z") {
  edge::EdgeActionRecord record = edge::new_edge_action_record();
  record.idempotency_key = key;
  record.organization_id = kOrg;
  record.action_code = "light_on";
  record.executed_at = std::move(executed_at);
  return edge::new_queue_entry(std::move(record));
}

void queue_action(edge::EdgeActionQueueStore& store, edge::QueueEntry entry) {
  auto queue = store.queue().write_blocking();
  const Status added = edge::append_edge_action_for_tests(*queue, std::move(entry));
  ASSERT_TRUE(added) << added.error().text;
}

// ---- the pass ----

class VisionSyncPassTest : public CloudTest {
 protected:
  VisionSyncPassTest() {
    hub_ = ws::create_hub_state(config::HubConfig{});
    hub_->edge.set(std::make_shared<edge::EdgeState>(
        std::make_shared<edge::EdgeActionQueueStore>(edge::edge_action_queue_path(dir_ / "config"))));
    hub_->detection.set(new_detection_runtime(dir_ / "config", nullptr, hub_->edge.get()));
    identity_.url = cloud_.base_url();
    identity_.anon_key = cloud_.anon_key();
    identity_.org_id = kOrg;
    identity_.hub_row_id = kHub;
  }
  ~VisionSyncPassTest() override { hub_->detection.get()->shutdown(); }

  // One pass; the plans are kept in `applied_` instead of reaching the runtime.
  void pass(json rows, bool enabled = true) {
    VisionSyncPassOptions options;
    options.apply = [this](std::vector<CameraDetectConfig> plans) -> boost::asio::awaitable<void> {
      applied_.push_back(std::move(plans));
      co_return;
    };
    runtime_.block_on(vision_sync_pass(hub_, client(), identity_, std::move(rows), enabled, std::move(options)));
  }
  // The plans of the last apply by camera.
  std::map<std::string, CameraDetectConfig> plans() const {
    std::map<std::string, CameraDetectConfig> out;
    if (applied_.empty()) return out;
    for (const auto& plan : applied_.back()) out.emplace(plan.camera_id, plan);
    return out;
  }
  void seed_settings(const json& rows) const { cloud_.insert_rows("vision_warehouse_settings", rows); }
  void seed_coverage(const json& rows) const { cloud_.insert_rows("vision_coverage", rows); }
  records::DetectOutbox& outbox() { return hub_->detection.get()->outbox(); }
  edge::EdgeActionQueueStore& actions() { return *hub_->edge.get()->action_queue(); }

  std::shared_ptr<hub::HubState> hub_;
  cloud::CloudContext identity_;
  std::vector<std::vector<CameraDetectConfig>> applied_;
};

TEST_F(VisionSyncPassTest, GateDecidesWhatRuns) {
  struct Case {
    const char* name;
    json rows;
    bool enabled;
    bool applies;
    std::vector<std::string> paths;  // every request, in order
  };
  const std::vector<Case> cases = {
      {"disabled", json::parse(R"([{"id": "cam-1"}])"), false, true, {}},
      {"rows as an object", json::parse(R"({"id": "cam-1"})"), true, false, {}},
      // What the two passes before left queued goes up too.
      {"no rows",
       json::array(),
       true,
       true,
       {"/rest/v1/vision_events", "/rest/v1/vision_events", "/rest/v1/vision_events", "/rest/v1/edge_action_executions",
        "/rest/v1/edge_action_executions", "/rest/v1/edge_action_executions"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_log();
    applied_.clear();
    queue_event(runtime_, outbox(), json{{"organization_id", kOrg}, {"event_id", std::string("e-") + c.name}}, {});
    queue_action(actions(), action(std::string("k-") + c.name));

    pass(c.rows, c.enabled);
    if (c.applies) {
      ASSERT_EQ(applied_.size(), 1u);
      EXPECT_TRUE(applied_[0].empty());
    } else {
      EXPECT_TRUE(applied_.empty());
    }
    std::vector<std::string> paths;
    for (const json& entry : all_requests()) paths.push_back(entry.at("path").get<std::string>());
    EXPECT_EQ(paths, c.paths);
  }
  EXPECT_TRUE(runtime_.block_on(records::detection_outbox_pending(outbox())).empty());
  EXPECT_TRUE(actions().queue().read_blocking()->entries.empty());
}

TEST_F(VisionSyncPassTest, LookupsGoInChunksOfQuotedIds) {
  const std::string odd = R"(w"1,)x)";
  json rows = json::array();
  for (int i = 0; i < 249; ++i)
    rows.push_back({{"id", fmt::format("cam-{:03}", i)}, {"warehouse_id", fmt::format("w-{:03}", i)}});
  rows.push_back({{"id", "cam-odd"}, {"warehouse_id", odd}});
  seed_settings(json::array({{{"warehouse_id", odd}, {"organization_id", kOrg}, {"timezone", "Asia/Shanghai"}},
                             {{"warehouse_id", odd}, {"organization_id", "org-2"}, {"timezone", "Europe/Paris"}}}));
  pass(rows);

  const json settings = requests("GET", "/rest/v1/vision_warehouse_settings");
  ASSERT_EQ(settings.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const json& entry : settings) {
    sizes.push_back(in_items(param(entry, "warehouse_id")).size());
    EXPECT_EQ(param(entry, "organization_id"), std::string("eq.") + kOrg);
    EXPECT_EQ(entry.at("status"), 200);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(in_items(param(settings[2], "warehouse_id")).back(), odd);
  const json coverage = requests("GET", "/rest/v1/vision_coverage");
  ASSERT_EQ(coverage.size(), 3u);
  EXPECT_EQ(param(coverage[0], "effective_to"), "is.null");
  EXPECT_EQ(param(coverage[0], "limit"), "1000");

  const auto by_camera = plans();
  ASSERT_EQ(by_camera.size(), 250u);
  // T1 matched the odd id as one value, and only this organisation's row.
  EXPECT_EQ(by_camera.at("cam-odd").schedule.timezone, "Asia/Shanghai");
  EXPECT_EQ(by_camera.at("cam-000").schedule.timezone, "UTC");
}

TEST_F(VisionSyncPassTest, FailedLookupsLogAndLeaveTheDefaults) {
  seed_settings(json::array({{{"warehouse_id", "w1"}, {"organization_id", kOrg}, {"timezone", "Asia/Shanghai"}}}));
  seed_coverage(json::array({{{"organization_id", kOrg},
                              {"camera_id", "cam-1"},
                              {"target_kind", "zone"},
                              {"target_ref", "z-9"},
                              {"role", "primary"}}}));
  const json rows = json::parse(R"([{"id": "cam-1", "warehouse_id": "w1", "station_id": "st-1",
                                      "detect_config": {"closed_windows": [{"days": [1], "start": "01:00", "end": "02:00"}]}}])");
  pass(rows);
  const CameraDetectConfig healthy = plans().at("cam-1");
  ASSERT_EQ(healthy.target_kind, "zone");

  struct Case {
    const char* name;
    json coverage_fault;
    const char* level;
    const char* line;
  };
  const json missing = {{"code", "42P01"}, {"message", "relation \"public.vision_coverage\" does not exist"}};
  const json not_found = {{"code", "PGRST205"}, {"message", "Could not find the table 'public.vision_coverage'"}};
  const json other = {{"code", "57014"}, {"message", "canceling statement due to statement timeout"}};
  const std::vector<Case> cases = {
      {"relation missing", missing, "DEBUG", "vision 覆盖绑定未就绪（879 未应用时可忽略）：Supabase 404 Not Found: "},
      {"table not found", not_found, "DEBUG", "vision 覆盖绑定未就绪（879 未应用时可忽略）：Supabase 404 Not Found: "},
      {"other", other, "WARN", "vision 覆盖绑定拉取失败（主绑定走派生兜底）：Supabase 404 Not Found: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_faults();
    cloud_.add_fault(
        {{"method", "GET"},
         {"path", "/rest/v1/vision_warehouse_settings"},
         {"status", 404},
         {"json", {{"code", "42P01"}, {"message", "relation \"public.vision_warehouse_settings\" does not exist"}}}});
    cloud_.add_fault(
        {{"method", "GET"}, {"path", "/rest/v1/vision_coverage"}, {"status", 404}, {"json", c.coverage_fault}});
    auto log = LogCapture::of_target("corvane_core::vision::vision_sync");
    pass(rows);
    log.stop();

    const CameraDetectConfig plan = plans().at("cam-1");
    EXPECT_EQ(plan.schedule.timezone, "UTC");
    EXPECT_EQ(plan.schedule.windows, healthy.schedule.windows);
    EXPECT_EQ(plan.target_kind, "packing_station");
    EXPECT_EQ(plan.target_ref, "st-1");
    EXPECT_EQ(plan.config_fingerprint,
              fingerprint_texts({codec::json_text(rows[0]["detect_config"]), "", "packing_station", "st-1"}));
    const auto debug = log.messages("DEBUG");
    ASSERT_FALSE(debug.empty());
    EXPECT_TRUE(debug[0].starts_with("vision 仓设置未就绪（879 未应用时可忽略）：Supabase 404 Not Found: "))
        << debug[0];
    bool seen = false;
    for (const std::string& line : log.messages(c.level)) seen = seen || line.starts_with(c.line);
    EXPECT_TRUE(seen) << log.messages();
  }
}

TEST_F(VisionSyncPassTest, PlansCarryTheRowsBindingsAndSchedules) {
  seed_settings(json::array({
      {{"warehouse_id", "w1"},
       {"organization_id", kOrg},
       {"timezone", "Asia/Shanghai"},
       {"closed_windows", json::parse(R"([{"days": [0], "start": "20:00", "end": "23:00"}])")},
       {"exemptions", json::parse(R"([{"from": "2025-02-01 00:00:00", "to": "2025-02-02 00:00:00"}])")}},
      {{"warehouse_id", "w2"}, {"organization_id", kOrg}, {"timezone", "Mars/Olympus_Mons"}},
  }));
  seed_coverage(json::array({
      {{"organization_id", kOrg},
       {"camera_id", "cam-a"},
       {"target_kind", "dock"},
       {"target_ref", "d-1"},
       {"role", "primary"}},
      {{"organization_id", kOrg},
       {"camera_id", "cam-b"},
       {"target_kind", "dock"},
       {"target_ref", "d-2"},
       {"role", "secondary"}},
      {{"organization_id", kOrg},
       {"camera_id", "cam-c"},
       {"target_kind", "dock"},
       {"target_ref", "d-3"},
       {"role", "primary"},
       {"effective_to", "2025-01-01T00:00:00Z"}},
  }));
  const json rows = json::parse(R"([
    {"id": "cam-a", "name": "Dock A", "station_id": "st-1", "warehouse_id": "w1", "nvr_host": "192.0.2.10"},
    {"id": "cam-b", "name": "", "point_kind": "dock", "station_id": "", "warehouse_id": "w1", "nvr_host": "",
     "detect_config": {"closed_windows": [], "threshold": 3}},
    {"id": "cam-c", "zone_id": "z-1", "warehouse_id": "w1",
     "detect_config": {"closed_windows": [{"days": [3], "start": "01:00", "end": "02:00"}]}},
    {"id": "cam-d", "warehouse_id": "w2", "detect_config": ["any", "json"]},
    {"id": "cam-e", "status": "disabled"},
    {"id": 12},
    {"id": "cam-f", "status": "active", "name": 5, "point_kind": ""}
  ])");
  pass(rows);
  const auto by_camera = plans();
  ASSERT_EQ(by_camera.size(), 5u);
  EXPECT_FALSE(by_camera.contains("cam-e"));

  const CameraDetectConfig& a = by_camera.at("cam-a");
  EXPECT_EQ(a.organization_id, kOrg);
  EXPECT_EQ(a.hub_id, kHub);
  EXPECT_EQ(a.name, "Dock A");
  EXPECT_EQ(a.label, "Dock A");
  EXPECT_EQ(a.target_kind, "dock");  // the coverage binding wins over the station
  EXPECT_EQ(a.target_ref, "d-1");
  EXPECT_EQ(a.nvr_key, "nvr:192.0.2.10");
  EXPECT_EQ(a.warehouse_id, "w1");
  EXPECT_EQ(a.detect_config, json::object());
  EXPECT_EQ(a.schedule.timezone, "Asia/Shanghai");
  ASSERT_EQ(a.schedule.windows.size(), 1u);
  EXPECT_EQ(a.schedule.windows[0].start, 1200);
  EXPECT_EQ(a.schedule.exemptions.size(), 1u);
  EXPECT_EQ(a.activations, std::nullopt);

  const CameraDetectConfig& b = by_camera.at("cam-b");
  EXPECT_EQ(b.name, "");
  EXPECT_EQ(b.label, "dock");
  EXPECT_EQ(b.target_kind, "packing_station");  // a secondary row is no binding
  EXPECT_EQ(b.target_ref, "");
  EXPECT_EQ(b.nvr_key, std::nullopt);
  ASSERT_EQ(b.schedule.windows.size(), 1u);  // [] of its own: the warehouse's windows
  EXPECT_EQ(b.schedule.windows[0].start, 1200);

  const CameraDetectConfig& c = by_camera.at("cam-c");
  EXPECT_EQ(c.label, std::nullopt);
  EXPECT_EQ(c.target_kind, "zone");  // a coverage row that has ended is no binding
  EXPECT_EQ(c.target_ref, "z-1");
  ASSERT_EQ(c.schedule.windows.size(), 1u);  // its own windows replace the warehouse's
  EXPECT_EQ(c.schedule.windows[0].start, 60);
  EXPECT_EQ(c.schedule.exemptions.size(), 1u);

  const CameraDetectConfig& d = by_camera.at("cam-d");
  EXPECT_EQ(d.schedule.timezone, "UTC");  // a zone name that does not resolve
  EXPECT_EQ(d.detect_config, json::parse(R"(["any", "json"])"));
  EXPECT_EQ(d.target_kind, std::nullopt);
  EXPECT_EQ(d.target_ref, std::nullopt);

  const CameraDetectConfig& f = by_camera.at("cam-f");
  EXPECT_EQ(f.name, "");
  EXPECT_EQ(f.label, "");
  EXPECT_EQ(f.warehouse_id, std::nullopt);
  EXPECT_EQ(f.config_fingerprint, fingerprint_texts({"{}", "", "", ""}));

  // Without a hub id the plans carry none.
  identity_.hub_row_id = "";
  pass(rows);
  EXPECT_EQ(plans().at("cam-a").hub_id, std::nullopt);
}

TEST_F(VisionSyncPassTest, FingerprintsMatchAnIndependentReckoning) {
  seed_settings(json::array({
      {{"warehouse_id", "w1"},
       {"organization_id", kOrg},
       {"timezone", "Asia/Shanghai"},
       {"closed_windows", json::parse(R"([{"start": "20:00", "days": [0, 6], "end": "23:00"}])")},
       {"exemptions", json::array()},
       {"updated_at", "2025-03-01T08:00:00Z"}},
      {{"warehouse_id", "w2"}, {"organization_id", kOrg}, {"timezone", "UTC"}, {"updated_at", "2025-03-01T08:00:00Z"}},
  }));
  seed_coverage(json::array({{{"organization_id", kOrg},
                              {"camera_id", "cam-1"},
                              {"target_kind", "zone"},
                              {"target_ref", "z-1"},
                              {"role", "primary"}}}));
  const json rows = json::parse(R"([
    {"id": "cam-1", "warehouse_id": "w1", "detect_config": {"zeta": [1, 2.5, "x"], "alpha": {"b": null, "a": true}, "名": "仓"}},
    {"id": "cam-2", "warehouse_id": "w1", "station_id": "st-2"},
    {"id": "cam-3", "warehouse_id": "w2"}
  ])");
  pass(rows);
  const auto first = plans();
  pass(rows);
  const auto second = plans();
  for (const auto& [id, plan] : first) EXPECT_EQ(plan.config_fingerprint, second.at(id).config_fingerprint) << id;

  // The reference reads the settings rows as the cloud serves them and reckons in Python.
  const auto served = cloud_.request("GET",
                                     "/rest/v1/vision_warehouse_settings?select=warehouse_id,timezone,"
                                     "closed_windows,exemptions,updated_at",
                                     std::nullopt, cloud_.rest_headers());
  ASSERT_EQ(served.status, 200) << served.body;
  json settings = json::object();
  for (const json& row : served.json()) settings[row.at("warehouse_id").get<std::string>()] = row;
  const json inputs = json::array({
      {{"detect_config", rows[0]["detect_config"]}, {"settings", settings["w1"]}, {"kind", "zone"}, {"ref", "z-1"}},
      {{"detect_config", json::object()}, {"settings", settings["w1"]}, {"kind", "packing_station"}, {"ref", "st-2"}},
      {{"detect_config", json::object()}, {"settings", settings["w2"]}, {"kind", ""}, {"ref", ""}},
  });
  testing::write_file(dir_ / "inputs.json", inputs.dump());
  const fs::path out = dir_ / "fingerprints.txt";
  const fs::path script = testing::fakes_dir().parent_path() / "fixtures" / "vision" / "plan_fingerprint.py";
  ASSERT_EQ(testing::run_tool({testing::kPython, script.string(), (dir_ / "inputs.json").string()}, out), 0)
      << testing::read_file(out);
  EXPECT_EQ(testing::read_file(out), first.at("cam-1").config_fingerprint + "\n" +
                                         first.at("cam-2").config_fingerprint + "\n" +
                                         first.at("cam-3").config_fingerprint + "\n");

  // A new updated_at alone moves every camera of that warehouse, and only those.
  cloud_.update_rows("vision_warehouse_settings", {{"warehouse_id", "w1"}}, {{"updated_at", "2025-03-02T08:00:00Z"}});
  pass(rows);
  const auto third = plans();
  EXPECT_NE(third.at("cam-1").config_fingerprint, first.at("cam-1").config_fingerprint);
  EXPECT_NE(third.at("cam-2").config_fingerprint, first.at("cam-2").config_fingerprint);
  EXPECT_EQ(third.at("cam-3").config_fingerprint, first.at("cam-3").config_fingerprint);
}

TEST_F(VisionSyncPassTest, ManifestActivationsGiveEachCameraItsDetectors) {
  const json rows = json::parse(R"([{"id": "cam-1"}, {"id": "cam-2"}, {"id": "cam-3"}])");
  for (const char* source : {"manifest", "local", "Manifest"}) {
    SCOPED_TRACE(source);
    hub_->edge.get()->set_engine_hub_id("before");
    const json file = {{"hub_id", kHub},
                       {"manifest_hash", "h1"},
                       {"activation_source", source},
                       {"applied_at", "2025-03-01T08:00:00Z"},
                       {"items", json::array({
                                     {{"camera_id", "cam-1"},
                                      {"pack_code", "p"},
                                      {"version", "1"},
                                      {"detector_code", "intrusion"},
                                      {"params", {{"zone", "a"}}}},
                                     {{"camera_id", "cam-2"},
                                      {"pack_code", "p"},
                                      {"version", "1"},
                                      {"detector_code", "dock_door_open"},
                                      {"params", nullptr}},
                                     {{"camera_id", "cam-1"},
                                      {"pack_code", "p"},
                                      {"version", "1"},
                                      {"detector_code", "camera_offline"},
                                      {"params", json::object()}},
                                 })}};
    fs::create_directories(dir_ / "packs");
    testing::write_file(dir_ / "packs" / "activations-applied.json", file.dump());
    pass(rows);
    const auto by_camera = plans();
    if (std::string(source) == "manifest") {
      using Items = std::vector<std::pair<std::string, json>>;
      EXPECT_EQ(by_camera.at("cam-1").activations,
                (Items{{"intrusion", {{"zone", "a"}}}, {"camera_offline", json::object()}}));
      EXPECT_EQ(by_camera.at("cam-2").activations, (Items{{"dock_door_open", nullptr}}));
      EXPECT_EQ(by_camera.at("cam-3").activations, Items{});
      EXPECT_EQ(hub_->edge.get()->engine_hub_id(), kHub);
    } else {
      for (const auto& [id, plan] : by_camera) EXPECT_EQ(plan.activations, std::nullopt) << id;
      EXPECT_EQ(hub_->edge.get()->engine_hub_id(), "before");
    }
  }
}

// ---- event upload ----

class EventUploadTest : public CloudTest {
 protected:
  // One pass, then the deletion of the keyframes it delivered, which the pass does not wait for.
  void upload() {
    runtime_.block_on(upload_vision_events(outbox_, client(), kOrg));
    outbox_.wait_for_keyframe_cleanup();
  }
  std::vector<records::DetectOutboxEntry> pending() {
    return runtime_.block_on(records::detection_outbox_pending(outbox_));
  }
  // The outbox as the file holds it.
  std::vector<records::DetectOutboxEntry> stored() const {
    return records::parse_detect_outbox(testing::read_file(outbox_.folder() / "outbox.jsonl"));
  }
  json event_rows() const { return cloud_.rows("vision_events"); }
  json storage_requests() const { return cloud_.log({{"kind", "http"}, {"path_prefix", "/storage/"}}); }
  std::vector<std::string> object_names() const {
    std::vector<std::string> names;
    for (const json& o : cloud_.control("GET", "/control/storage").at("objects"))
      names.push_back(o.at("name").get<std::string>());
    std::sort(names.begin(), names.end());
    return names;
  }

  records::DetectOutbox outbox_{dir_ / "vision-detect"};
};

TEST_F(EventUploadTest, AnEmptyOutboxSendsNothingAndLeavesTheFileAlone) {
  upload();
  EXPECT_TRUE(all_requests().empty());
  EXPECT_FALSE(fs::exists(outbox_.folder() / "outbox.jsonl"));
}

TEST_F(EventUploadTest, KeyframesGoUpUnderTheirKeysAndTheRowRecordsThem) {
  queue_event(runtime_, outbox_, json{{"organization_id", kOrg}, {"event_id", "e1"}, {"detail", {{"n", 1}}}},
              std::string("primary"), {{"crop", "crop-bytes"}, {"wide", "wide-bytes"}});
  queue_event(runtime_, outbox_, json{{"organization_id", kOrg}, {"severity", "P2"}}, std::string("anon"));
  queue_event(runtime_, outbox_, json{{"organization_id", kOrg}, {"event_id", "e3"}, {"detail", "text"}}, std::nullopt,
              {{"crop", "c3"}});
  queue_event(runtime_, outbox_, json{{"organization_id", kOrg}, {"event_id", "e4"}}, std::nullopt, {{"crop", "c4"}});
  const auto queued = pending();
  auto log = LogCapture::of_target("corvane_core::vision");
  upload();
  log.stop();

  EXPECT_EQ(object_names(),
            (std::vector<std::string>{"vision/org-1/e1/crop.jpg", "vision/org-1/e1/keyframe.jpg",
                                      "vision/org-1/e1/wide.jpg", "vision/org-1/e3/crop.jpg",
                                      "vision/org-1/e4/crop.jpg", "vision/org-1/unknown/keyframe.jpg"}));
  const json primary = cloud_.object("lumetra", "vision/org-1/e1/keyframe.jpg");
  EXPECT_EQ(primary.at("content_type"), "image/jpeg");
  std::map<std::string, json> rows;
  for (const json& row : event_rows()) rows[row.value("event_id", "")] = row;
  ASSERT_EQ(rows.size(), 3u);  // the cloud refuses a row without an event id
  EXPECT_EQ(rows.at("e1").at("keyframe_ref"), "vision/org-1/e1/keyframe.jpg");
  EXPECT_EQ(rows.at("e1").at("detail"), json::parse(R"({"n": 1, "keyframes": {"crop": "vision/org-1/e1/crop.jpg",
                                                        "wide": "vision/org-1/e1/wide.jpg"}})"));
  EXPECT_EQ(rows.at("e3").at("detail"), "text");
  EXPECT_EQ(rows.at("e3").at("keyframe_ref"), nullptr);
  EXPECT_EQ(rows.at("e4").at("detail"), json::parse(R"({"keyframes": {"crop": "vision/org-1/e4/crop.jpg"}})"));

  // Delivered entries leave the outbox, the file and their keyframes; the refused one stays.
  for (const auto& entries : {pending(), stored()}) {
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].payload.contains("event_id"));
    EXPECT_EQ(entries[0].attempts, 1u);
  }
  for (const auto& entry : queued) {
    if (!entry.payload.contains("event_id")) continue;
    if (entry.keyframe_file) EXPECT_FALSE(fs::exists(outbox_.folder() / *entry.keyframe_file));
    for (const auto& extra : entry.extra_keyframes) EXPECT_FALSE(fs::exists(outbox_.folder() / extra.file));
  }
  const auto warnings = log.messages("WARN");
  ASSERT_EQ(warnings.size(), 1u) << log.messages();
  EXPECT_TRUE(warnings[0].starts_with("vision 事件上行：3 条成功、1 条待补传（首个错误：Supabase 400 Bad Request: "))
      << warnings[0];
}

TEST_F(EventUploadTest, ARefusedKeyframeKeepsTheEventQueuedAndMarked) {
  queue_event(runtime_, outbox_, json{{"organization_id", kOrg}, {"event_id", "e1"}});
  queue_event(runtime_, outbox_, json{{"organization_id", kOrg}, {"event_id", "e2"}});
  cloud_.add_fault({{"method", "POST"},
                    {"path", "/storage/v1/object/lumetra/vision/org-1/e1/keyframe.jpg"},
                    {"times", 1},
                    {"status", 500},
                    {"text", "disk full"}});
  auto log = LogCapture::of_target("corvane_core::vision");
  upload();
  log.stop();

  EXPECT_TRUE(requests("POST", "/rest/v1/vision_events").size() == 1u);
  ASSERT_EQ(event_rows().size(), 1u);
  EXPECT_EQ(event_rows()[0].at("event_id"), "e2");
  for (const auto& entries : {pending(), stored()}) {
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].payload.at("event_id"), "e1");
    EXPECT_EQ(entries[0].attempts, 1u);
    EXPECT_EQ(entries[0].payload.at("delayed"), true);
    ASSERT_TRUE(entries[0].keyframe_file);
    EXPECT_TRUE(fs::exists(outbox_.folder() / *entries[0].keyframe_file));
  }
  EXPECT_EQ(log.messages("WARN"),
            std::vector<std::string>{
                "vision 事件上行：1 条成功、1 条待补传（首个错误：上传失败（500 Internal Server Error）：disk full）"});

  // The next cycle sends it again, keyframe included, with `delayed` set.
  upload();
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(event_rows().size(), 2u);
  for (const json& row : event_rows()) {
    if (row.at("event_id") == "e1") EXPECT_EQ(row.at("delayed"), true);
  }
}

TEST_F(EventUploadTest, MissingUnreadableAndForeignKeyframesAreSkipped) {
  queue_event(runtime_, outbox_, json{{"organization_id", kOrg}, {"event_id", "gone"}}, std::string("x"),
              {{"crop", "y"}});
  queue_event(runtime_, outbox_, json{{"organization_id", kOrg}, {"event_id", "locked"}}, std::string("x"));
  {
    auto list = outbox_.entries().write_blocking();
    fs::remove(outbox_.folder() / *(*list)[0].keyframe_file);
    fs::remove(outbox_.folder() / (*list)[0].extra_keyframes[0].file);
    // A folder where the file should be cannot be read as one.
    const fs::path locked = outbox_.folder() / *(*list)[1].keyframe_file;
    fs::remove(locked);
    fs::create_directory(locked);
    records::DetectOutboxEntry foreign;
    foreign.entry_id = "foreign-1";
    foreign.payload = json{{"organization_id", kOrg}, {"event_id", "foreign"}};
    foreign.keyframe_file = "../kf-x.jpg";
    foreign.extra_keyframes = {{"a", "/etc/passwd"}, {"b", "a/../../b"}};
    list->push_back(foreign);
  }
  auto log = LogCapture::of_target("corvane_core::vision");
  upload();
  log.stop();

  EXPECT_TRUE(storage_requests().empty());
  EXPECT_EQ(event_rows().size(), 3u);
  for (const json& row : event_rows()) EXPECT_EQ(row.at("keyframe_ref"), nullptr) << row;
  EXPECT_TRUE(pending().empty());
  // The missing files say nothing; the unreadable one and the foreign names are warned about.
  const auto warnings = log.messages("WARN");
  ASSERT_EQ(warnings.size(), 4u) << log.messages();
  EXPECT_TRUE(warnings[0].starts_with("vision 事件关键帧读取失败（跳过该帧）: ")) << warnings[0];
  EXPECT_EQ(warnings[1], "vision 事件附加关键帧读取失败（跳过该帧）: not a keyframe file name: /etc/passwd");
  EXPECT_EQ(warnings[2], "vision 事件附加关键帧读取失败（跳过该帧）: not a keyframe file name: a/../../b");
  EXPECT_EQ(warnings[3], "vision 事件关键帧读取失败（跳过该帧）: not a keyframe file name: ../kf-x.jpg");
}

TEST_F(EventUploadTest, TheSummaryNamesTheFirstOfTwoErrors) {
  queue_event(runtime_, outbox_, json{{"organization_id", kOrg}, {"event_id", "e1"}}, std::nullopt);
  queue_event(runtime_, outbox_, json{{"organization_id", kOrg}, {"event_id", "e2"}, {"no_such_column", 1}},
              std::nullopt);
  cloud_.add_fault(
      {{"method", "POST"}, {"path", "/rest/v1/vision_events"}, {"times", 1}, {"status", 503}, {"text", "first"}});
  auto log = LogCapture::of_target("corvane_core::vision");
  upload();
  log.stop();
  const auto warnings = log.messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "vision 事件上行：0 条成功、2 条待补传（首个错误：Supabase 503 Service Unavailable: first）");
  for (const auto& entry : pending()) EXPECT_EQ(entry.attempts, 1u);
}

// The hub ends after the cloud took the events and before the outbox file without them is in
// place (here: that rewrite fails). The next start finds every entry with all its images and sends
// the same requests again: the upserts leave the rows as they were, nothing is lost or damaged.
TEST_F(EventUploadTest, AnEndBeforeTheRemovalLandsResendsTheSameRows) {
  queue_event(runtime_, outbox_, json{{"organization_id", kOrg}, {"event_id", "e1"}, {"detail", {{"n", 1}}}},
              std::string("primary-1"), {{"crop", "crop-1"}, {"wide", "wide-1"}});
  queue_event(runtime_, outbox_, json{{"organization_id", kOrg}, {"event_id", "e2"}}, std::string("primary-2"));
  queue_event(runtime_, outbox_, json{{"organization_id", kOrg}, {"event_id", "e3"}}, std::nullopt,
              {{"crop", "crop-3"}});
  const auto queued = pending();
  const std::string file_before = testing::read_file(outbox_.folder() / "outbox.jsonl");
  outbox_.set_file_writer_for_tests([](const fs::path& path, std::string_view bytes) -> Status {
    if (path.filename() == "outbox.jsonl") return fail("the hub ended here");
    return write_file_atomic(path, bytes);
  });
  upload();
  ASSERT_TRUE(pending().empty());
  ASSERT_EQ(testing::read_file(outbox_.folder() / "outbox.jsonl"), file_before);
  const auto by_event = [](const json& rows) {
    std::map<std::string, json> out;
    for (const json& row : rows) out[row.at("event_id").get<std::string>()] = row;
    return out;
  };
  const auto rows_first = by_event(event_rows());
  ASSERT_EQ(rows_first.size(), 3u);
  ASSERT_EQ(rows_first.at("e1").at("detail").at("keyframes").size(), 2u);
  const auto objects_first = object_names();
  for (const auto& entry : queued) {
    if (entry.keyframe_file) EXPECT_TRUE(fs::exists(outbox_.folder() / *entry.keyframe_file));
    for (const auto& extra : entry.extra_keyframes) EXPECT_TRUE(fs::exists(outbox_.folder() / extra.file));
  }

  records::DetectOutbox restarted{outbox_.folder()};
  EXPECT_EQ(runtime_.block_on(records::detection_outbox_pending(restarted)), queued);
  runtime_.block_on(upload_vision_events(restarted, client(), kOrg));
  restarted.wait_for_keyframe_cleanup();

  EXPECT_EQ(requests("POST", "/rest/v1/vision_events").size(), 6u);
  EXPECT_EQ(by_event(event_rows()), rows_first);
  EXPECT_EQ(object_names(), objects_first);
  EXPECT_TRUE(runtime_.block_on(records::detection_outbox_pending(restarted)).empty());
  EXPECT_TRUE(records::parse_detect_outbox(testing::read_file(outbox_.folder() / "outbox.jsonl")).empty());
  for (const auto& entry : queued) {
    if (entry.keyframe_file) EXPECT_FALSE(fs::exists(outbox_.folder() / *entry.keyframe_file));
    for (const auto& extra : entry.extra_keyframes) EXPECT_FALSE(fs::exists(outbox_.folder() / extra.file));
  }
}

TEST_F(EventUploadTest, AnEntryQueuedDuringTheUploadIsLeftAlone) {
  queue_event(runtime_, outbox_, json{{"organization_id", kOrg}, {"event_id", "e1"}});
  cloud_.add_fault({{"method", "POST"},
                    {"path", "/rest/v1/vision_events"},
                    {"times", 1},
                    {"hold", true},
                    {"status", 503},
                    {"text", "busy"}});
  std::atomic<bool> done{false};
  boost::asio::co_spawn(runtime_.executor(), upload_vision_events(outbox_, client(), kOrg),
                        [&](std::exception_ptr) { done = true; });
  ASSERT_EQ(cloud_.wait_log({{"kind", "http"}, {"path", "/rest/v1/vision_events"}}).size(), 1u);
  runtime::TaskRuntime other{1, "test-append"};
  queue_event(other, outbox_, json{{"organization_id", kOrg}, {"event_id", "late"}});
  cloud_.release_stalls();
  ASSERT_TRUE(eventually([&] { return done.load(); }, std::chrono::seconds(60)));

  for (const auto& entries : {pending(), stored()}) {
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].payload.at("event_id"), "e1");
    EXPECT_EQ(entries[0].attempts, 1u);
    EXPECT_EQ(entries[1].payload.at("event_id"), "late");
    EXPECT_EQ(entries[1].attempts, 0u);
    EXPECT_EQ(entries[1].payload.contains("delayed"), false);
  }
}

// ---- automation flush ----

class AutomationFlushTest : public CloudTest {
 protected:
  void flush() { runtime_.block_on(upload_automation_trail(store_, client())); }
  std::vector<edge::QueueEntry> queued() { return store_.queue().read_blocking()->entries; }
  std::vector<edge::QueueEntry> stored() const {
    return edge::parse_edge_action_queue(testing::read_file(edge::edge_action_queue_path(dir_ / "config")));
  }
  json rows() const { return cloud_.rows("edge_action_executions"); }

  edge::EdgeActionQueueStore store_{edge::edge_action_queue_path(dir_ / "config")};
};

TEST_F(AutomationFlushTest, AnEmptyQueueSendsAndLogsNothing) {
  auto log = LogCapture::of_target("corvane_core::vision");
  flush();
  log.stop();
  EXPECT_TRUE(all_requests().empty());
  EXPECT_TRUE(log.messages().empty());
  EXPECT_FALSE(fs::exists(edge::edge_action_queue_path(dir_ / "config")));
}

TEST_F(AutomationFlushTest, ARefusedRecordStaysQueuedAndMarked) {
  queue_action(store_, action("k1"));
  queue_action(store_, action("k2", "not a time"));
  queue_action(store_, action("k3"));
  auto log = LogCapture::of_target("corvane_core::vision");
  flush();
  log.stop();

  EXPECT_EQ(requests("POST", "/rest/v1/edge_action_executions").size(), 3u);
  std::vector<std::string> keys;
  for (const json& row : rows()) keys.push_back(row.at("idempotency_key").get<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k3"}));
  for (const auto& entries : {queued(), stored()}) {
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].record.idempotency_key, "k2");
    EXPECT_EQ(entries[0].attempts, 1u);
    EXPECT_TRUE(entries[0].delayed);
  }
  const auto debug = log.messages("DEBUG");
  ASSERT_EQ(debug.size(), 2u) << log.messages();
  EXPECT_TRUE(debug[0].starts_with("automation.flush_deferred: 留痕上行失败（下轮补传）：Supabase 400 Bad Request: "))
      << debug[0];
  EXPECT_EQ(debug[1], "automation.flush: 执行留痕回云 ack 2／失败留队 1");
}

TEST_F(AutomationFlushTest, AnItemThatFailedBeforeGoesUpDelayed) {
  edge::QueueEntry entry = action("k1");
  entry.delayed = true;
  entry.attempts = 3;
  queue_action(store_, entry);
  flush();
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].at("delayed"), true);
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(stored().empty());
}

TEST_F(AutomationFlushTest, OneKeyAcknowledgedRemovesEveryItemOfIt) {
  queue_action(store_, action("k1"));
  queue_action(store_, action("k1"));
  auto log = LogCapture::of_target("corvane_core::vision");
  flush();
  log.stop();
  EXPECT_EQ(rows().size(), 1u);  // the second upsert merged into the first row
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(log.messages("DEBUG"), std::vector<std::string>{"automation.flush: 执行留痕回云 ack 1／失败留队 0"});
}

TEST_F(AutomationFlushTest, AnItemQueuedDuringTheUploadsStays) {
  queue_action(store_, action("k1"));
  cloud_.add_fault({{"method", "POST"},
                    {"path", "/rest/v1/edge_action_executions"},
                    {"times", 1},
                    {"hold", true},
                    {"status", 201},
                    {"json", json::array()}});
  std::atomic<bool> done{false};
  boost::asio::co_spawn(runtime_.executor(), upload_automation_trail(store_, client()),
                        [&](std::exception_ptr) { done = true; });
  ASSERT_EQ(cloud_.wait_log({{"kind", "http"}, {"path", "/rest/v1/edge_action_executions"}}).size(), 1u);
  queue_action(store_, action("k-late"));
  cloud_.release_stalls();
  ASSERT_TRUE(eventually([&] { return done.load(); }, std::chrono::seconds(60)));

  for (const auto& entries : {queued(), stored()}) {
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].record.idempotency_key, "k-late");
    EXPECT_EQ(entries[0].attempts, 0u);
    EXPECT_FALSE(entries[0].delayed);
  }
  flush();
  EXPECT_TRUE(queued().empty());
}

}  // namespace
}  // namespace corvane::vision
