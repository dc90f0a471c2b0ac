// The device sync pass against the fake cloud, with a real hub state over a private APPDATA:
// row creation and the write-back of its id, heartbeat hits with their report segments, misses and
// the state probe, revocation of the legacy slot, the body ladder against backends that lack
// report columns, and the configuration file after each write-back.
#include "core/cloud/device_sync.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cloud/cloud_part.hpp"
#include "core/cloud/report_segments.hpp"
#include "core/config/config_store.hpp"
#include "core/hub/report_memory.hpp"
#include "core/platform/sealer.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/config_files.hpp"
#include "tests/support/printer_entries.hpp"
#include "tests/unit/cloud/devices_fixture.hpp"

namespace corvane::cloud {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kRowMissing =
    "名册条目的云端行不存在（已被删/吊销），本轮台账同步跳过，等对账收敛（段 2 建行支拆分：名册路径绝不建行）";
constexpr const char* kRosterRevoked = "名册条目的云端行已被吊销，本轮台账同步跳过，等对账收敛（名册路径绝不建行）";
constexpr const char* kLegacyRevoked = "云端 Hub 行已被吊销，已清本地单槽并回落未配对，本轮台账同步跳过（不重建行）";
constexpr const char* kRevokedWarn = "本机绑定已被云端吊销，已清本地单槽并回落未配对";
constexpr const char* kRungWarn = "状态报告段随台账同步写失败，逐段剥离重试（先剥申报组段、后剥量方/直播段）：";
constexpr const char* kDimInsertWarn = "量方状态报告随建行被确定性拒绝，本轮只丢报告、以不带 dim 段重试建行：";
constexpr const char* kSaveWarn = "云端行状态回写落盘失败（内存已生效，下次保存重试）: ";

std::string row_state_text(const std::string& state) {
  return fmt::format("云端 Hub 行状态为 {}（非 active），本轮台账同步跳过，不清槽、不重建，等对账收敛或状态恢复",
                     state);
}

// Row ids of their own: the delivery tables live as long as the process.
std::string fresh_device_row() {
  static std::atomic<int> counter{0};
  return fmt::format("hub-row-{}&x", ++counter);
}

class DeviceSyncTest : public DevicesTest {
 protected:
  DeviceSyncTest() { hub_ = make_hub(bound_config(std::nullopt)); }

  config::HubConfig bound_config(std::optional<std::string> hub_row_id) const {
    config::HubConfig c = bound_hub_config(std::move(hub_row_id));
    c.cloud.intended_organization_id = "org-next";
    c.printers = {testing::printer_entry("usb:P1", "Label", "label")};
    return c;
  }

  std::shared_ptr<hub::HubState> make_hub(config::HubConfig config, std::vector<ws::BindingEntry> entries = {}) {
    auto hub = ws::create_hub_state(std::move(config), hub::HubStateOptions{.clock = clock_, .sealer = sealer_});
    // One memory for every hub of a test, as one program remembers across its passes.
    hub->report_memory.set(memory_);
    ReportHooks reports;
    reports.dim_status_report = [this](const config::HubConfig&, WallTime) {
      return DimStatusReport{json{{"state", "idle"}, {"fp", dim_fingerprint_.load()}}, dim_fingerprint_.load()};
    };
    reports.build_live_status_report = [](const std::string&) -> std::optional<json> {
      return json{{"live_status_report", {{"rounds", 3}}}};
    };
    hub->cloud.set(std::make_shared<CloudPart>(nullptr, std::string{}, use_hooks_ ? reports : ReportHooks{}));
    hub->roster().file().write_blocking()->entries = std::move(entries);
    return hub;
  }

  CloudContext legacy_context() {
    auto context = runtime_.block_on(cloud_context_from_config(hub_));
    EXPECT_TRUE(context);
    return context ? *context : CloudContext{};
  }
  Result<DeviceSyncOutcome> sync(const CloudContext& ctx, bool roster_path = false) {
    return runtime_.block_on(device_sync(hub_, ctx, roster_path));
  }

  void seed_row(const std::string& id, json binding_state = "active") const {
    cloud_.insert_rows(
        "corvanes",
        json{{"id", id}, {"organization_id", "org-1"}, {"name", "PACK-01-0b6f1c2e"}, {"binding_state", binding_state}});
  }
  // The fake's own corvanes table without some columns; `tweak` may change the others.
  void lean_corvanes(const std::set<std::string>& without, const std::function<void(json&)>& tweak = {}) const {
    json schema = json::parse(testing::read_file(testing::fakes_dir() / "cloud" / "schema" / "corvanes.json"));
    json kept = json::array();
    for (json column : schema["columns"]) {
      if (without.contains(column["name"].get<std::string>())) continue;
      if (tweak) tweak(column);
      kept.push_back(std::move(column));
    }
    schema["columns"] = std::move(kept);
    cloud_.put_table(schema);
  }
  // Bodies of the requests of one method to `corvanes`, in order.
  std::vector<json> corvanes_bodies(const std::string& method) const {
    std::vector<json> out;
    for (const auto& entry : rest_log()) {
      if (entry["method"] == method && entry["path"] == "/rest/v1/corvanes") out.push_back(body_of(entry));
    }
    return out;
  }
  void corvanes_fault(const std::string& method, json effect) const {
    effect["method"] = method;
    effect["path"] = "/rest/v1/corvanes";
    cloud_.add_fault(effect);
  }

  config::HubConfig live() const { return *hub_->config.read_blocking(); }
  std::filesystem::path config_file() const { return dir_.path() / "QuilloryHub" / "config.toml"; }
  config::HubConfig on_disk() const {
    auto read = config::read_hub_config_toml(testing::read_file(config_file()), sealer_.get());
    EXPECT_TRUE(read) << read.error().text;
    return read ? *read : config::HubConfig{};
  }
  std::uint64_t env_fingerprint() { return runtime_.block_on(env_.collect(env::EnvInputs{})).fingerprint; }
  bool dim_due_for(const std::string& row) const {
    ReportHooks hooks = hub_->cloud.get()->reports();
    return dim_report_segment_if_due(*memory_, hooks, config::HubConfig{}, row, *clock_).has_value();
  }
  std::vector<std::string> warnings() const { return log_->messages("WARN"); }

  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  testing::ScopedEnv computer_{"COMPUTERNAME", "PACK-01"};
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<const codec::Sealer> sealer_ = std::make_shared<platform::SecretSealer>(dir_ / "keys" / "secret.key");
  std::atomic<std::uint64_t> dim_fingerprint_{11};
  bool use_hooks_ = true;
  std::mutex probed_mutex_;
  std::vector<env::EnvInputs> probed_;
  std::shared_ptr<ReportMemory> memory_ = std::make_shared<ReportMemory>(clock_, [this](const env::EnvInputs& inputs) {
    std::lock_guard lock(probed_mutex_);
    probed_.push_back(inputs);
    return env::make_env_snapshot("Test OS 12", "x86_64", json{{"v", 1}});
  });
  env::EnvSnapshotCache& env_ = memory_->env;
  std::shared_ptr<hub::HubState> hub_;
};

TEST_F(DeviceSyncTest, LegacyContextWithoutRowCreatesItKeepsTheIdAndThenBeats) {
  const CloudContext ctx = legacy_context();
  ASSERT_FALSE(ctx.hub_row_id);
  const auto outcome = sync(ctx);
  ASSERT_TRUE(outcome) << outcome.error().text;

  // One POST and no heartbeat; the insert body.
  const auto calls_made = calls();
  ASSERT_FALSE(calls_made.empty());
  EXPECT_EQ(calls_made[0], "POST corvanes");
  EXPECT_EQ(corvanes_bodies("PATCH").size(), 0u);
  ASSERT_EQ(corvanes_bodies("POST").size(), 1u);
  EXPECT_EQ(corvanes_bodies("POST")[0], (json{{"organization_id", "org-1"},
                                              {"warehouse_id", nullptr},
                                              {"name", "PACK-01-0b6f1c2e"},
                                              {"platform", "linux"},
                                              {"hub_version", CORVANE_VERSION},
                                              {"last_heartbeat_at", "2023-11-14T22:13:20.000Z"},
                                              {"os_version", "Test OS 12"},
                                              {"arch", "x86_64"},
                                              {"env_report", {{"v", 1}}},
                                              {"dim_status_report", {{"state", "idle"}, {"fp", 11}}}}));
  // The environment was asked about this configuration's folder, helper and backend.
  {
    std::lock_guard lock(probed_mutex_);
    ASSERT_EQ(probed_.size(), 1u);
    EXPECT_EQ(probed_[0].recordings_folder, dir_.path() / "QuilloryHub" / "lumetra");
    EXPECT_EQ(probed_[0].python_setting, "python3");
    ASSERT_TRUE(probed_[0].cloud);
    EXPECT_EQ(probed_[0].cloud->base_url, cloud_.base_url());
    EXPECT_EQ(probed_[0].cloud->anon_key, cloud_.anon_key());
  }

  // N in memory and on disk (0600), the environment and the report marked for N.
  const json rows = cloud_.rows("corvanes");
  ASSERT_EQ(rows.size(), 1u);
  const std::string n = rows[0]["id"].get<std::string>();
  EXPECT_EQ(live().cloud.hub_row_id, n);
  EXPECT_EQ(on_disk().cloud.hub_row_id, n);
  EXPECT_EQ(std::filesystem::status(config_file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(env_.sent_fingerprint_for_tests(n), env_fingerprint());
  EXPECT_FALSE(dim_due_for(n));

  // The ledger ran for N and its routing came back with the client.
  const json devices = cloud_.rows("devices");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["hub_id"], n);
  EXPECT_EQ(outcome->client.base_url, cloud_.base_url());
  EXPECT_EQ(outcome->printer_mappings,
            (std::vector<PrinterCloudMapping>{{devices[0]["id"].get<std::string>(), "Label"}}));
  EXPECT_TRUE(warnings().empty());

  // The next pass beats on N: the environment and report stay out, the declarations and the live
  // status go in; once accepted, the declarations stay out too.
  cloud_.clear_log();
  const CloudContext next = legacy_context();
  EXPECT_EQ(next.hub_row_id, n);
  ASSERT_TRUE(sync(next));
  ASSERT_EQ(corvanes_bodies("PATCH").size(), 1u);
  json body = corvanes_bodies("PATCH")[0];
  EXPECT_EQ(body.value("supports_nvr_discovery", false), true);
  EXPECT_EQ(body.value("node_class", ""), "edge_box");
  EXPECT_EQ(body["live_status_report"], (json{{"rounds", 3}}));
  EXPECT_FALSE(body.contains("os_version"));
  EXPECT_FALSE(body.contains("dim_status_report"));
  EXPECT_EQ(calls()[1], "GET devices");
  EXPECT_EQ(corvanes_bodies("POST").size(), 0u);

  cloud_.clear_log();
  ASSERT_TRUE(sync(next));
  body = corvanes_bodies("PATCH").at(0);
  EXPECT_FALSE(body.contains("supports_nvr_discovery"));
  EXPECT_FALSE(body.contains("node_class"));
  EXPECT_TRUE(body.contains("live_status_report"));  // never marked
  EXPECT_EQ(cloud_.rows("corvanes")[0]["node_class"], "edge_box");
}

TEST_F(DeviceSyncTest, RosterContextWithoutRowSendsNothing) {
  const config::HubConfig before = live();
  const auto outcome = sync(legacy_context(), true);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, kRowMissing);
  EXPECT_TRUE(rest_log().empty());
  EXPECT_EQ(live(), before);
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(DeviceSyncTest, MissedHeartbeatIsProbed) {
  enum class Then { kNothing, kCreated, kCleared };
  struct Case {
    const char* name;
    std::optional<json> seed;  // binding_state of the seeded row (null in a backend that allows it); none: no row
    bool roster;
    std::function<void()> arrange;
    std::optional<std::string> error;  // exact; the probe's error is checked by prefix
    Then then;
  };
  const auto miss_once = [this] {
    corvanes_fault("PATCH", json{{"times", 1}, {"status", 200}, {"json", json::array()}});
  };
  const std::string probe_prefix =
      "心跳未命中且探查云端 Hub 行状态失败，本轮台账同步跳过（不重建、不清槽，下轮重试）: Supabase 503";
  const Case cases[] = {
      {"active on probe, legacy: a new row", "active", false, miss_once, std::nullopt, Then::kCreated},
      {"active on probe, roster: never a row", "active", true, miss_once, kRowMissing, Then::kNothing},
      {"no row, legacy: a new row", std::nullopt, false, {}, std::nullopt, Then::kCreated},
      {"no row, roster", std::nullopt, true, {}, kRowMissing, Then::kNothing},
      {"binding_state missing", json(nullptr), false,
       [this] {
         lean_corvanes({}, [](json& column) {
           if (column["name"] == "binding_state") {
             column.erase("nullable");
             column.erase("default");
           }
         });
       },
       row_state_text("未知（binding_state 缺失）"), Then::kNothing},
      {"pending", "pending", false, {}, row_state_text("pending"), Then::kNothing},
      {"suspended, roster", "suspended", true, {}, row_state_text("suspended"), Then::kNothing},
      {"probe fails", "pending", false,
       [this] { corvanes_fault("GET", json{{"status", 503}, {"json", {{"message", "down"}}}}); }, probe_prefix,
       Then::kNothing},
      {"revoked, legacy: slot cleared", "revoked", false, {}, kLegacyRevoked, Then::kCleared},
      {"revoked, roster: nothing changed", "revoked", true, {}, kRosterRevoked, Then::kNothing},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cloud_.reset();
    restart_log();
    std::filesystem::remove(config_file());
    const std::string row = fresh_device_row();
    hub_ = make_hub(bound_config(row));
    if (k.arrange) k.arrange();
    if (k.seed) seed_row(row, *k.seed);
    const config::HubConfig before = live();

    const auto outcome = sync(legacy_context(), k.roster);

    const auto posts = corvanes_bodies("POST");
    if (k.error) {
      ASSERT_FALSE(outcome);
      if (*k.error == probe_prefix) {
        EXPECT_THAT(outcome.error().text, StartsWith(probe_prefix));
      } else {
        EXPECT_EQ(outcome.error().text, *k.error);
      }
    } else {
      ASSERT_TRUE(outcome) << outcome.error().text;
    }
    // The heartbeat came first, and the probe after a miss.
    const auto made = calls();
    ASSERT_GE(made.size(), 2u);
    EXPECT_EQ(made[0], "PATCH corvanes");
    EXPECT_EQ(made[1], "GET corvanes");
    switch (k.then) {
      case Then::kNothing:
        EXPECT_TRUE(posts.empty());
        EXPECT_EQ(live(), before);
        EXPECT_FALSE(std::filesystem::exists(config_file()));
        EXPECT_EQ(made.size(), 2u);  // no device rows either
        EXPECT_TRUE(warnings().empty());
        break;
      case Then::kCreated: {
        ASSERT_EQ(posts.size(), 1u);
        const auto n = live().cloud.hub_row_id;
        ASSERT_TRUE(n);
        EXPECT_NE(*n, row);
        EXPECT_EQ(on_disk().cloud.hub_row_id, n);
        EXPECT_EQ(cloud_.rows("devices").at(0)["hub_id"], *n);
        break;
      }
      case Then::kCleared: {
        EXPECT_TRUE(posts.empty());
        EXPECT_EQ(made.size(), 2u);  // no device rows
        EXPECT_EQ(warnings(), std::vector<std::string>{kRevokedWarn});
        for (const config::HubConfig& c : {live(), on_disk()}) {
          EXPECT_FALSE(c.cloud.enabled);
          EXPECT_EQ(c.cloud.supabase_url, cloud_.base_url());
          EXPECT_EQ(c.cloud.supabase_anon_key, cloud_.anon_key());
          EXPECT_EQ(c.cloud.intended_organization_id, "org-next");
          EXPECT_EQ(c.cloud.organization_id, "");
          EXPECT_FALSE(c.cloud.hub_row_id);
          EXPECT_FALSE(c.hub.token_hash);
          EXPECT_EQ(c.printers.size(), 1u);
        }
        break;
      }
    }
  }
}

// A bound row with a roster entry, so that settle and browser-slot segments are due too.
class LadderTest : public DeviceSyncTest {
 protected:
  void SetUp() override {
    row_ = fresh_device_row();
    ws::BindingEntry entry;
    entry.local_key = row_;
    entry.hub_row_id = row_;
    entry.state = ws::BindingState::kActive;
    entry.cloud_state = "active";
    entry.device_token_hash = std::string(64, 'd');
    entry.last_confirmed_at = clock_->wall_now() - 10s;
    entry.browser_slots = {
        ws::BrowserSlot{"slot-1", std::string(64, 'e'), "Desk", clock_->wall_now() - 1h, std::nullopt}};
    hub_ = make_hub(bound_config(row_), {entry});
    hub_->roster().file().write_blocking()->roster_epoch = 5;
  }
  static std::set<std::string> members(const json& body) {
    std::set<std::string> out;
    for (const auto& [key, value] : body.items()) out.insert(key);
    return out;
  }
  static bool has_any(const json& body, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
      if (body.contains(key)) return true;
    }
    return false;
  }
  std::string row_;
};

TEST_F(LadderTest, SettleAndSlotsGoOutOnceUntilTheyChange) {
  seed_row(row_);
  ASSERT_TRUE(sync(legacy_context()));
  auto bodies = corvanes_bodies("PATCH");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["hub_settle_state"], "active");
  EXPECT_EQ(bodies[0]["hub_settle_roster_epoch"], 5);
  EXPECT_EQ(bodies[0]["hub_settle_confirmed_at"], "2023-11-14T22:13:10.000Z");
  EXPECT_EQ(bodies[0]["browser_slots"], (json::array({{{"slot_id", "slot-1"},
                                                       {"label", "Desk"},
                                                       {"issued_at", "2023-11-14T21:13:20.000Z"},
                                                       {"last_used_at", nullptr}}})));
  EXPECT_EQ(bodies[0].dump().find(std::string(64, 'e')), std::string::npos);
  EXPECT_EQ(cloud_.rows("corvanes")[0]["hub_settle_roster_epoch"], 5);

  cloud_.clear_log();
  ASSERT_TRUE(sync(legacy_context()));
  EXPECT_FALSE(has_any(corvanes_bodies("PATCH").at(0), {"hub_settle_state", "browser_slots"}));

  // A slot used since then: only the slots go out again. Past the grace the settle state moves on.
  hub_->roster().file().write_blocking()->entries[0].browser_slots[0].last_used_at = clock_->wall_now();
  cloud_.clear_log();
  ASSERT_TRUE(sync(legacy_context()));
  EXPECT_TRUE(corvanes_bodies("PATCH").at(0).contains("browser_slots"));
  EXPECT_FALSE(corvanes_bodies("PATCH").at(0).contains("hub_settle_state"));
  clock_->advance(291s);
  cloud_.clear_log();
  ASSERT_TRUE(sync(legacy_context()));
  EXPECT_EQ(corvanes_bodies("PATCH").at(0)["hub_settle_state"], "stale");
}

TEST_F(LadderTest, BackendWithoutSettleAndSlotColumnsAcceptsTheFourthRung) {
  lean_corvanes({"hub_settle_state", "hub_settle_confirmed_at", "hub_settle_roster_epoch", "browser_slots"});
  seed_row(row_);
  ASSERT_TRUE(sync(legacy_context()));

  const auto bodies = corvanes_bodies("PATCH");
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_TRUE(bodies[0].contains("hub_settle_state") && bodies[0].contains("browser_slots"));
  EXPECT_TRUE(!bodies[1].contains("hub_settle_state") && bodies[1].contains("browser_slots"));
  EXPECT_TRUE(bodies[2].contains("hub_settle_state") && !bodies[2].contains("browser_slots"));
  EXPECT_FALSE(has_any(bodies[3], {"hub_settle_state", "browser_slots"}));
  EXPECT_TRUE(bodies[3].contains("supports_nvr_discovery") && bodies[3].contains("dim_status_report"));
  const auto warned = warnings();
  ASSERT_EQ(warned.size(), 3u);
  for (const auto& line : warned) {
    EXPECT_THAT(line, StartsWith(kRungWarn));
    EXPECT_THAT(line, HasSubstr("PGRST204"));
  }

  // Neither was remembered: both are offered again; what the fourth rung carried is not.
  cloud_.clear_log();
  restart_log();
  ASSERT_TRUE(sync(legacy_context()));
  const auto again = corvanes_bodies("PATCH");
  ASSERT_EQ(again.size(), 4u);
  EXPECT_TRUE(again[0].contains("hub_settle_state") && again[0].contains("browser_slots"));
  EXPECT_FALSE(has_any(again[0], {"supports_nvr_discovery", "node_class", "dim_status_report", "os_version"}));
  EXPECT_TRUE(again[0].contains("live_status_report"));
}

TEST_F(LadderTest, EveryRungRefusedEndsWithTheLastError) {
  seed_row(row_);
  corvanes_fault("PATCH", json{{"status", 503}, {"json", {{"message", "down"}}}});
  const auto outcome = sync(legacy_context());
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error().text, StartsWith("Supabase 503 Service Unavailable: "));
  EXPECT_THAT(outcome.error().text, HasSubstr("down"));

  // Six rungs (settle, slots, declarations, dimensioning and live due), five warnings, nothing else sent.
  const auto bodies = corvanes_bodies("PATCH");
  ASSERT_EQ(bodies.size(), 6u);
  EXPECT_EQ(members(bodies[5]), (std::set<std::string>{"arch", "env_report", "hub_version", "last_heartbeat_at", "name",
                                                       "os_version", "platform"}));
  EXPECT_EQ(calls().size(), 6u);
  EXPECT_EQ(warnings(), std::vector<std::string>(5, kRungWarn + outcome.error().text));

  // Nothing was marked.
  cloud_.clear_faults();
  cloud_.clear_log();
  ASSERT_TRUE(sync(legacy_context()));
  const json full = corvanes_bodies("PATCH").at(0);
  for (const char* key : {"os_version", "dim_status_report", "supports_nvr_discovery", "node_class", "hub_settle_state",
                          "browser_slots", "live_status_report"}) {
    EXPECT_TRUE(full.contains(key)) << key;
  }
  EXPECT_FALSE(dim_due_for(row_));
}

TEST_F(DeviceSyncTest, RowCreationReplies) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool with_dim_hook;
    std::size_t posts;
    std::optional<std::string> error;  // prefix
    bool dim_warning;
  };
  const Case cases[] = {
      {"report column missing: a second POST without it", [this] { lean_corvanes({"dim_status_report"}); }, true, 2,
       std::nullopt, true},
      {"other schema refusal without a report: no second POST", [this] { lean_corvanes({"hub_version"}); }, false, 1,
       "Supabase 400 Bad Request: ", false},
      {"server error: no second POST",
       [this] { corvanes_fault("POST", json{{"status", 503}, {"json", {{"message", "down"}}}}); }, true, 1,
       "Supabase 503 Service Unavailable: ", false},
      {"empty reply", [this] { corvanes_fault("POST", json{{"status", 201}, {"json", json::array()}}); }, true, 1,
       "corvanes 建行未返回 id", false},
      {"id not a text", [this] { corvanes_fault("POST", json{{"status", 201}, {"json", json::array({{{"id", 5}}})}}); },
       true, 1, "corvanes 建行未返回 id", false},
      {"empty id", [this] { corvanes_fault("POST", json{{"status", 201}, {"json", json::array({{{"id", ""}}})}}); },
       true, 1, "corvanes 建行未返回 id", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cloud_.reset();
    restart_log();
    std::filesystem::remove(config_file());
    use_hooks_ = k.with_dim_hook;
    hub_ = make_hub(bound_config(std::nullopt));
    k.arrange();
    const config::HubConfig before = live();

    const auto outcome = sync(legacy_context());

    const auto posts = corvanes_bodies("POST");
    ASSERT_EQ(posts.size(), k.posts);
    if (k.error) {
      ASSERT_FALSE(outcome);
      EXPECT_THAT(outcome.error().text, StartsWith(*k.error));
      if (*k.error == "corvanes 建行未返回 id") EXPECT_EQ(outcome.error().text, *k.error);
      EXPECT_EQ(live(), before);
      EXPECT_FALSE(std::filesystem::exists(config_file()));
      EXPECT_EQ(calls().size(), k.posts);
    } else {
      ASSERT_TRUE(outcome) << outcome.error().text;
      EXPECT_TRUE(posts[0].contains("dim_status_report"));
      EXPECT_FALSE(posts[1].contains("dim_status_report"));
      EXPECT_EQ(posts[1]["os_version"], "Test OS 12");
      const std::string n = cloud_.rows("corvanes").at(0)["id"].get<std::string>();
      EXPECT_EQ(live().cloud.hub_row_id, n);
      EXPECT_TRUE(dim_due_for(n));  // the report never reached the row
      EXPECT_EQ(env_.sent_fingerprint_for_tests(n), env_fingerprint());
    }
    const auto warned = warnings();
    if (k.dim_warning) {
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_THAT(warned[0], StartsWith(kDimInsertWarn));
      EXPECT_THAT(warned[0], HasSubstr("PGRST204"));
    } else {
      EXPECT_TRUE(warned.empty());
    }
  }
}

TEST_F(DeviceSyncTest, WriteBackKeepsConcurrentChangesAndSurvivesAFailedSave) {
  const CloudContext ctx = legacy_context();
  // A printer added by a command while the pass runs: it must not be lost with the new row id.
  hub_->config.write_blocking()->printers.push_back(testing::printer_entry("usb:P2", "Added", "label"));
  ASSERT_TRUE(sync(ctx));
  const config::HubConfig now = live();
  ASSERT_TRUE(now.cloud.hub_row_id);
  EXPECT_EQ(now.printers.size(), 2u);
  EXPECT_EQ(on_disk(), testing::config_as_saved(now, sealer_.get()));

  // A plain file where the configuration folder belongs stops every save, also for root.
  cloud_.reset();
  restart_log();
  hub_ = make_hub(bound_config(std::nullopt));
  std::filesystem::remove_all(dir_.path() / "QuilloryHub");
  testing::write_file(dir_.path() / "QuilloryHub", "not a folder");
  const auto outcome = sync(legacy_context());
  ASSERT_TRUE(outcome) << outcome.error().text;
  const std::string n = cloud_.rows("corvanes").at(0)["id"].get<std::string>();
  EXPECT_EQ(live().cloud.hub_row_id, n);
  const auto warned = warnings();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], StartsWith(std::string(kSaveWarn) + "创建配置目录失败"));
  EXPECT_EQ(outcome->printer_mappings.size(), 1u);  // the ledger still ran
  EXPECT_EQ(cloud_.rows("devices").at(0)["hub_id"], n);
}

TEST_F(DeviceSyncTest, SlotReboundDuringThePassIsLeftAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> row;  // seeded as revoked when present
  };
  for (const Case& k : {Case{"revocation", fresh_device_row()}, Case{"creation", std::nullopt}}) {
    SCOPED_TRACE(k.name);
    cloud_.reset();
    hub_ = make_hub(bound_config(k.row));
    if (k.row) seed_row(*k.row, "revoked");
    const CloudContext ctx = legacy_context();
    // The user binds the hub to another organisation before the pass writes back.
    hub_->config.write_blocking()->cloud.organization_id = "org-2";
    const config::HubConfig before = live();

    const auto outcome = sync(ctx);
    ASSERT_FALSE(outcome);
    if (k.row) {
      EXPECT_EQ(outcome.error().text, row_state_text("revoked"));
    } else {
      const std::string n = cloud_.rows("corvanes").at(0)["id"].get<std::string>();
      EXPECT_EQ(outcome.error().text,
                fmt::format("本地云端单槽已在本轮同步中改变，新建的云端 Hub 行 {} 未回填，本轮台账同步跳过", n));
    }
    EXPECT_EQ(live(), before);
    EXPECT_FALSE(std::filesystem::exists(config_file()));
    EXPECT_TRUE(cloud_.rows("devices").empty());
  }
}

}  // namespace
}  // namespace corvane::cloud
