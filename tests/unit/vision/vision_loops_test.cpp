// The camera roster task and the recorder discovery task against the fake cloud: refresh permits
// and the waits they end, rounds without an identity, the roster identity around a cycle, the
// discovery tick texts, and a tick that throws under the task supervisor.
#include "core/vision/cloud_sync/vision_loops.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/cloud/supervisor.hpp"
#include "core/config/config_store.hpp"
#include "core/hub/lumetra_state.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cameras/roster_diagnostics.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/platform/sealer.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/vision/discovery/vision_edge.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/config_files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/vision/discovery/signed_hub_fixture.hpp"

namespace corvane::vision {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using capture::CaptureDevice;
using nlohmann::json;
using testing::eventually;

constexpr const char* kWokenLine = "Lumetra: 收到发现刷新信号，立即补跑名册/发现上报轮次";
constexpr const char* kOrg = "org-1";
constexpr const char* kHubRow = "hub-1";
// 2023-11-14T22:13:20.123Z
const WallTime kLoopsNow{std::chrono::milliseconds{1700000000123}};

std::vector<std::string> lines_starting(const testing::LogCapture& log, std::string_view level,
                                        std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& line : log.messages(level)) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

class CameraRosterTaskTest : public ::testing::Test {
 protected:
  CameraRosterTaskTest() {
    fs::create_directories(dir_.path() / "home" / ".quillory-hub");
    cloud_.insert_rows(
        "pack_cameras",
        json{{"id", "cam-1"}, {"hub_id", kHubRow}, {"organization_id", kOrg}, {"name", "Desk"}, {"enabled", true}});
  }
  ~CameraRosterTaskTest() override { logging::set_debug_logging(debug_before_); }

  // The configuration saved as config.toml and read back, as a running hub holds it. Tasks started
  // on the hub run until the test's runtime ends (a wait on the refresh signal ignores an abort).
  void start(config::HubConfig config) {
    ASSERT_TRUE(config::save_config(config, sealer_.get()));
    auto loaded = config::load_config(sealer_.get(), *clock_);
    ASSERT_TRUE(loaded) << loaded.error().text;
    hub_ = ws::create_hub_state(std::move(*loaded), hub::HubStateOptions{.clock = clock_, .sealer = sealer_});
    hub_->lumetra_runtime.set(recorder_);
    if (!hub_->lumetra.get()) hub_->lumetra.set(std::make_shared<lumetra::LumetraState>());
  }
  config::HubConfig legacy_config() const {
    return testing::paired_cloud_config(cloud_.base_url(), cloud_.anon_key(), kOrg, kHubRow);
  }
  // Backend coordinates only: the identity comes from the bindings roster.
  void start_with_roster_identity() {
    config::HubConfig config;
    config.cloud.supabase_url = cloud_.base_url();
    config.cloud.supabase_anon_key = cloud_.anon_key();
    start(config);
    hub_->roster().file().write_blocking()->entries.push_back(testing::active_cloud_binding(kOrg, kHubRow));
  }

  runtime::Notify& wake() { return hub_->lumetra.get()->lumetra_registry_wake; }

  // Counts the cycles that reached their device listing; `during` runs inside each.
  lumetra::RosterCycleOptions counting_cycle(std::function<asio::awaitable<void>()> during = {}) {
    lumetra::RosterCycleOptions options;
    options.list_devices = [this, during](lumetra::LumetraRuntime&) -> asio::awaitable<std::vector<CaptureDevice>> {
      if (during) co_await during();
      ++listed_;
      co_return std::vector<CaptureDevice>{};
    };
    return options;
  }

  std::optional<lumetra::RosterIdentity> roster_identity() {
    auto org = tasks_.block_on(recorder_->roster_org_id());
    auto row = tasks_.block_on(recorder_->roster_hub_row_id());
    if (!org || !row) return std::nullopt;
    return lumetra::RosterIdentity{*org, *row};
  }
  void set_roster_identity(std::optional<lumetra::RosterIdentity> identity) {
    tasks_.block_on(recorder_->set_roster_identity(std::move(identity)));
  }
  json pack_camera_requests() const {
    return cloud_.log({{"kind", "http"}, {"method", "GET"}, {"path", "/rest/v1/pack_cameras"}});
  }
  fs::path record_file() const { return dir_.path() / "home" / ".quillory-hub" / "lm-cycle-latest.json"; }

  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").c_str()};
  testing::ScopedEnv home_{"HOME", (dir_.path() / "home").c_str()};
  bool debug_before_ = logging::debug_logging();
  testing::FakeCloud cloud_;
  testing::LogCapture log_;
  std::shared_ptr<const codec::Sealer> sealer_ =
      std::make_shared<platform::SecretSealer>(dir_.path() / "keys" / "secret.key");
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(kLoopsNow);
  std::shared_ptr<lumetra::LumetraRuntime> recorder_ = lumetra::LumetraRuntime::create(clock_);
  std::shared_ptr<hub::HubState> hub_;
  std::atomic<int> listed_{0};
  runtime::TaskRuntime tasks_{2};
};

TEST_F(CameraRosterTaskTest, PermitsSentDuringACycleEndTheNextWaitOnce) {
  start(legacy_config());
  std::atomic<bool> sent{false};
  CameraRosterTaskOptions options;
  options.period = 1h;
  // The first cycle sends two refresh permits while it runs.
  options.cycle = counting_cycle([this, &sent]() -> asio::awaitable<void> {
    if (!sent.exchange(true)) {
      wake().notify_one();
      wake().notify_one();
    }
    co_return;
  });
  runtime::TaskHandle::spawn(tasks_.executor(), camera_roster_task(hub_, options));
  ASSERT_TRUE(eventually([&] { return wake().waiting() == 1; }));
  EXPECT_EQ(listed_.load(), 0);  // every round starts with its wait
  wake().notify_one();
  // The two permits collapse into one: the second cycle ends with the task waiting again, so no
  // permit is left for the wait after it.
  ASSERT_TRUE(eventually([&] { return listed_.load() == 2 && wake().waiting() == 1; }));
  EXPECT_EQ(listed_.load(), 2);
  EXPECT_EQ(lines_starting(log_, "INFO", "Lumetra: 收到"), (std::vector<std::string>{kWokenLine, kWokenLine}));
  EXPECT_EQ(pack_camera_requests().size(), 2u);
}

TEST_F(CameraRosterTaskTest, WithoutAnIdentityEveryRoundOnlyClearsTheRosterIdentity) {
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug logging on" : "debug logging off");
    logging::set_debug_logging(debug);
    fs::remove(record_file());
    recorder_ = lumetra::LumetraRuntime::create(clock_);
    start(config::HubConfig{});
    CameraRosterTaskOptions options;
    options.period = 1h;
    options.cycle = counting_cycle();
    runtime::TaskHandle::spawn(tasks_.executor(), camera_roster_task(hub_, options));
    for (int round = 1; round <= 2; ++round) {
      set_roster_identity(lumetra::RosterIdentity{kOrg, kHubRow});
      ASSERT_TRUE(eventually([&] { return wake().waiting() == 1; }));
      wake().notify_one();
      // The woken waiter left the queue; the round has ended once the task waits again.
      ASSERT_TRUE(eventually([&] { return wake().waiting() == 1; }));
      EXPECT_EQ(roster_identity(), std::nullopt);
      const std::string cycle_id = "lmcyc-20231114221320-" + std::to_string(round);
      const std::string skip_line = "lm-cycle " + cycle_id + ": 身份解析无结果，本轮跳过（子因见 lm-snap 行）";
      EXPECT_EQ(log_.contains(skip_line), debug);
      if (debug) {
        EXPECT_EQ(json::parse(testing::read_file(record_file())), (json{{"at", "2023-11-14T22:13:20.123+00:00"},
                                                                        {"cycle_id", cycle_id},
                                                                        {"skipped", "identity_unresolved"}}));
      } else {
        EXPECT_FALSE(fs::exists(record_file()));
      }
    }
    // Every round drew its own id.
    EXPECT_EQ(recorder_->roster_diagnostics().next_cycle_id(*clock_), "lmcyc-20231114221320-3");
  }
  EXPECT_EQ(listed_.load(), 0);
  EXPECT_TRUE(cloud_.log({{"kind", "http"}}).empty());
}

TEST_F(CameraRosterTaskTest, OnlyARosterIdentityStaysPublishedAroundTheCycle) {
  const lumetra::RosterIdentity planted{"org-9", "row-9"};
  struct Case {
    const char* name;
    bool from_roster;
    std::optional<lumetra::RosterIdentity> during;  // what the cycle sees once it lists devices
    std::optional<lumetra::RosterIdentity> after;
  };
  const Case cases[] = {
      // The round clears it before the cycle, which leaves a legacy identity unpublished: what
      // the cycle's listing plants stays until the next round.
      {"legacy section", false, std::nullopt, planted},
      // The cycle publishes the roster's identity before it lists devices.
      {"bindings roster", true, lumetra::RosterIdentity{kOrg, kHubRow}, lumetra::RosterIdentity{kOrg, kHubRow}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_ = lumetra::LumetraRuntime::create(clock_);
    if (c.from_roster) {
      start_with_roster_identity();
    } else {
      start(legacy_config());
    }
    std::vector<std::optional<lumetra::RosterIdentity>> seen;
    const auto cycle = counting_cycle([&]() -> asio::awaitable<void> {
      const auto org = co_await recorder_->roster_org_id();
      const auto row = co_await recorder_->roster_hub_row_id();
      seen.push_back(org && row ? std::optional(lumetra::RosterIdentity{*org, *row}) : std::nullopt);
      if (!c.from_roster) co_await recorder_->set_roster_identity(planted);
    });
    for (int round = 0; round < 2; ++round) {
      if (c.from_roster) set_roster_identity(planted);
      tasks_.block_on(camera_roster_round(hub_, cycle));
      EXPECT_EQ(roster_identity(), c.after);
    }
    EXPECT_EQ(seen, (std::vector<std::optional<lumetra::RosterIdentity>>{c.during, c.during}));
  }
}

// ---- recorder discovery -------------------------------------------------------------------------

class VisionDiscoveryTest : public discovery::test::SignedHubTest {
 protected:
  config::HubConfig claimer_config() const {
    auto c = testing::paired_cloud_config("https://backend.invalid", "anon", kOrg, discovery::test::kRow);
    const auto signed_config = config();
    c.cloud.api_base = signed_config.cloud.api_base;
    c.edge_console = signed_config.edge_console;
    return c;
  }

  VisionDiscoveryOptions options() const {
    VisionDiscoveryOptions o;
    o.period = 1ms;
    o.tools.networks = [] { return std::vector<discovery::LocalNet>{}; };
    o.tools.lan_prober = [](std::vector<discovery::LocalNet>) -> discovery::LanScanProber {
      return []() -> asio::awaitable<std::vector<discovery::WsDiscoveryDevice>> {
        co_return std::vector<discovery::WsDiscoveryDevice>{};
      };
    };
    return o;
  }

  std::vector<std::string> ticks() const { return lines_starting(log_, "INFO", "vision nvr discovery tick: "); }

  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  testing::LogCapture log_;
  runtime::TaskRuntime tasks_{2};
};

TEST_F(VisionDiscoveryTest, EveryTickIsLoggedWithItsText) {
  struct Case {
    const char* name;
    bool cloud_section;
    std::string line;
  };
  const Case cases[] = {
      {"without a cloud section", false, "vision nvr discovery tick: cloud_not_ready"},
      {"an idle claim", true, "vision nvr discovery tick: idle job=null"},
  };
  respond(discovery::kJobClaimPath, json::array({{{"json", {{"job", nullptr}}}}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_log();
    hub_ = make_hub(c.cloud_section ? claimer_config() : config::HubConfig{});
    const std::size_t before = ticks().size();
    auto task = runtime::TaskHandle::spawn(tasks_.executor(), vision_discovery_loop(hub_, options()));
    ASSERT_TRUE(eventually([&] { return ticks().size() >= before + 3; }));
    task.abort();
    ASSERT_TRUE(eventually([&] { return task.finished(); }));
    const std::vector<std::string> all = ticks();
    for (auto line = all.begin() + static_cast<std::ptrdiff_t>(before); line != all.end(); ++line)
      EXPECT_EQ(*line, c.line);
    // One claim per tick, and perhaps the claim of a tick the abort cut short.
    const std::size_t claims = requests(discovery::kJobClaimPath).size();
    if (c.cloud_section) {
      EXPECT_GE(claims, all.size() - before);
      EXPECT_LE(claims, all.size() - before + 1);
    } else {
      EXPECT_EQ(claims, 0u);
    }
  }
}

TEST_F(VisionDiscoveryTest, ATickThatThrowsIsReportedAndTheLoopRunsAgain) {
  hub_ = make_hub(claimer_config());
  // A LAN scan job, whose network listing fails; then no more jobs.
  respond(discovery::kJobClaimPath,
          json::array({{{"json", {{"job", {{"id", "j-1"}, {"attempt_token", "t"}, {"nvr_host", ""}}}}}},
                       {{"json", {{"job", nullptr}}}}}));
  VisionDiscoveryOptions throwing = options();
  throwing.tools.networks = []() -> std::vector<discovery::LocalNet> { throw std::runtime_error("no interfaces"); };
  const std::uint64_t restarts = cloud::supervised_restart_count_for_tests(*hub_, "vision_discovery");
  cloud::spawn_supervised(
      tasks_.executor(), hub_, "vision_discovery",
      [throwing](std::shared_ptr<hub::HubState> state) { return vision_discovery_loop(std::move(state), throwing); },
      cloud::SupervisorOptions{.pause = 1ms});
  ASSERT_TRUE(eventually([&] { return !ticks().empty(); }));
  EXPECT_EQ(lines_starting(log_, "ERROR", "受监督任务 vision_discovery"),
            (std::vector<std::string>{"受监督任务 vision_discovery 已退出（TASK_PANICKED），5s 后自拉起"}));
  EXPECT_EQ(ticks().front(), "vision nvr discovery tick: idle job=null");
  EXPECT_EQ(cloud::supervised_restart_count_for_tests(*hub_, "vision_discovery"), restarts + 1);
}

}  // namespace
}  // namespace corvane::vision
