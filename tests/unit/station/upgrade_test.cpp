// Remote upgrade commands against the fake cloud: a real hub state over a private APPDATA with
// bindings.toml on disk, the receipt queue file, the command loop's rounds and the hub log.
#include "core/station/upgrade.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hub/upgrade_commands.hpp"
#include "core/records/upgrade_receipts.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/round_counter.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::station {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kUpgradeAnonKey = "anon-key-for-upgrades";
constexpr const char* kSlotTaken = "执行槽被占，本轮跳过（不发 acked、下轮重试）";
constexpr const char* kWoken = "远程升级领取轮被 hub.upgrade 信号唤醒（提前一轮）";

cloud::RemoteUpgradeHandoff handoff(std::string id, std::string row = "r1") {
  return cloud::RemoteUpgradeHandoff{.id = std::move(id),
                                     .kind = "upgrade",
                                     .target_version = "2.0.0",
                                     .origin = "platform",
                                     .hub_row_id = std::move(row),
                                     .force = false};
}

// ---- The shared record ----

TEST(UpgradeCommandsRecord, SlotNeedsARunnerAndHoldsOneCommand) {
  cloud::UpgradeCommands state;
  EXPECT_FALSE(state.try_start_remote_upgrade(handoff("c1")));
  EXPECT_EQ(state.take_queued_remote_command(), std::nullopt);
  EXPECT_EQ(state.snapshot_remote_upgrade(), std::nullopt);

  runtime::TaskRuntime runtime;
  {
    const auto runner = state.attach_runner();
    ASSERT_TRUE(state.try_start_remote_upgrade(handoff("c1")));
    EXPECT_TRUE(runtime.block_on(state.command_queued.wait_for(0s)));
    const records::RemoteUpgradeProgress acked{.command_id = "c1",
                                               .kind = "upgrade",
                                               .target_version = "2.0.0",
                                               .origin = "platform",
                                               .stage = "acked",
                                               .detail = std::nullopt};
    EXPECT_EQ(state.snapshot_remote_upgrade(), acked);

    // A waiting command is never replaced.
    EXPECT_FALSE(state.try_start_remote_upgrade(handoff("c2")));
    EXPECT_EQ(state.snapshot_remote_upgrade(), acked);

    state.set_remote_upgrade_stage("c2", "downloading");
    EXPECT_EQ(state.snapshot_remote_upgrade(), acked);
    state.set_remote_upgrade_stage("c1", "failed", "boom");
    EXPECT_EQ(state.snapshot_remote_upgrade()->stage, "failed");
    EXPECT_EQ(state.snapshot_remote_upgrade()->detail, "boom");

    EXPECT_EQ(state.take_queued_remote_command(), handoff("c1"));
    EXPECT_EQ(state.take_queued_remote_command(), std::nullopt);
    EXPECT_TRUE(state.try_start_remote_upgrade(handoff("c2")));
    EXPECT_EQ(state.take_queued_remote_command(), handoff("c2"));

    state.clear_remote_upgrade_if("C2");
    EXPECT_NE(state.snapshot_remote_upgrade(), std::nullopt);
    state.clear_remote_upgrade_if("c2");
    EXPECT_EQ(state.snapshot_remote_upgrade(), std::nullopt);
  }
  // Detached: nothing is stored any more.
  EXPECT_FALSE(state.runner_attached_for_tests());
  EXPECT_FALSE(state.try_start_remote_upgrade(handoff("c3")));
  EXPECT_EQ(state.take_queued_remote_command(), std::nullopt);
}

TEST(UpgradeCoords, BaseOfTheUpgradeCalls) {
  const struct {
    const char* name;
    std::string api_base;
    std::string brand;
    std::string base;
  } cases[] = {
      {"wms host becomes the web app", "https://wms.quillory.example/", "quillory", "https://app.quillory.example"},
      {"brand blank counts as none", "https://wms.tavrin.example", "  ", "https://app.tavrin.example"},
      {"another brand's host: the api_base as stored", "https://wms.tavrin.example///", "quillory",
       "https://wms.tavrin.example"},
      {"loopback stays", "https://127.0.0.1:8443/", "quillory", "https://127.0.0.1:8443"},
      {"blank api_base", "  ", "quillory", "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeTarget target;
    target.api_base = c.api_base;
    target.brand = c.brand;
    EXPECT_EQ(resolve_upgrade_coords(target), c.base);
  }
}

// ---- Against the fake cloud ----

class UpgradeTest : public ::testing::Test {
 protected:
  UpgradeTest() {
    config::HubConfig config;
    config.hub.hub_id = "hub-local-1";
    config.cloud.supabase_url = cloud_.base_url();
    config.cloud.supabase_anon_key = kUpgradeAnonKey;
    hub_ = ws::create_hub_state(std::move(config), hub::HubStateOptions{.clock = clock_});
    state().set_manifest_url(cloud_.base_url() + "/downloads/hub/latest.json");
    manifest(json{{"version", "2.0.0"}});
    std::filesystem::create_directories(folder());
  }

  cloud::UpgradeCommands& state() { return *hub_->upgrade_commands.get(); }
  std::filesystem::path folder() const { return dir_.path() / "QuilloryHub"; }
  std::filesystem::path queue_path() const { return folder() / "upgrade-receipt-queue.json"; }

  ws::BindingEntry entry(const std::string& key, const std::string& row,
                         ws::BindingState state = ws::BindingState::kActive) const {
    ws::BindingEntry e;
    e.local_key = key;
    e.hub_row_id = row;
    e.origin = "https://wms.quillory.example";
    e.org_id = "org-1";
    e.api_base = cloud_.base_url();
    e.device_token_hash = "proof-" + key;
    e.state = state;
    e.bound_at = clock_->wall_now() - 24h;
    return e;
  }
  void seed(std::vector<ws::BindingEntry> entries) {
    auto file = hub_->roster().file().write_blocking();
    file->entries = std::move(entries);
    ASSERT_TRUE(ws::save_bindings_file(*file));
  }

  void manifest(const json& body) {
    cloud_.add_route({{"method", "GET"}, {"path", "/downloads/hub/latest.json"}, {"responses", {{{"json", body}}}}});
  }
  void commands(const std::string& row, const json& responses) {
    cloud_.add_route(
        {{"method", "GET"}, {"path", "/api/corvanes/" + row + "/upgrade-commands"}, {"responses", responses}});
  }
  void receipts(const std::string& row, const json& responses) {
    cloud_.add_route(
        {{"method", "POST"}, {"path", "/api/corvanes/" + row + "/upgrade-receipt"}, {"responses", responses}});
  }

  json http_log() { return cloud_.log({{"kind", "http"}}); }
  json fetches(const std::string& row) {
    return cloud_.log({{"kind", "http"}, {"path", "/api/corvanes/" + row + "/upgrade-commands"}});
  }
  // "row: body" of every receipt POST, in order.
  std::vector<std::string> posted_receipts() {
    std::vector<std::string> out;
    for (const json& request :
         cloud_.log({{"kind", "http"}, {"method", "POST"}, {"path", "/api/corvanes/{row}/upgrade-receipt"}})) {
      const std::string path = request["path"].get<std::string>();  // /api/corvanes/{row}/upgrade-receipt
      const std::string row = path.substr(14, path.size() - 14 - std::string_view("/upgrade-receipt").size());
      out.push_back(row + ": " + request["body"].get<std::string>());
    }
    return out;
  }
  static std::string receipt(const std::string& id, const std::string& stage, const json& detail) {
    // The posted body keeps its members in this order.
    return nlohmann::ordered_json{
        {"command_id", id}, {"stage", stage}, {"detail", nlohmann::ordered_json::parse(detail.dump())}}
        .dump();
  }
  static std::optional<std::string> header_of(const json& request, const std::string& name) {
    for (const json& header : request["headers"]) {
      if (header[0] == name) return header[1].get<std::string>();
    }
    return std::nullopt;
  }
  std::vector<std::string> queued() {
    auto queue = records::load_receipt_queue(queue_path());
    EXPECT_TRUE(queue) << queue.error().text;
    std::vector<std::string> out;
    if (queue) {
      for (const auto& r : *queue) out.push_back(r.command_id + "/" + r.stage);
    }
    return out;
  }
  std::vector<std::string> warnings() const { return log_.messages("WARN"); }
  std::vector<std::string> lines_with(std::string_view needle) const {
    std::vector<std::string> out;
    for (const std::string& line : log_.tagged()) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // The loop waits an hour between rounds: only wake-ups start them.
  void start_loop() {
    runtime_.spawn([this] {
      return upgrade_command_loop(hub_, UpgradeLoopOptions{.round_wait = 1h, .after_round = rounds_.hook()});
    });
  }
  void wait_rounds(int count) { rounds_.wait_for(count); }
  int rounds() const { return rounds_.rounds(); }
  void run_round() {
    const int before = rounds();
    state().upgrade_wake.notify_one();
    wait_rounds(before + 1);
  }

  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  testing::LogCapture log_{"info"};
  testing::FakeCloud cloud_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<hub::HubState> hub_;
  testing::RoundCounter rounds_;
  runtime::TaskRuntime runtime_{2};  // last: it ends before what its tasks use
};

// ---- Targets and receipts ----

TEST_F(UpgradeTest, TargetsAreActiveReadyBindingsOnePerRow) {
  ws::BindingEntry evil = entry("evil", "r-evil");
  evil.api_base = "https://evil.example";
  ws::BindingEntry no_proof = entry("np", "r-np");
  no_proof.device_token_hash.reset();
  seed({entry("p", "r-p", ws::BindingState::kPending), entry("v", "r-v", ws::BindingState::kRevoking), evil, no_proof,
        entry("a1", "r1"), entry("b", "r2"), entry("a2", "r1")});
  const auto targets = runtime_.block_on(collect_upgrade_targets(hub_));
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].hub_row_id, "r1");
  EXPECT_EQ(targets[0].device_token_hash, "proof-a1");
  EXPECT_EQ(targets[0].anon_key, kUpgradeAnonKey);
  EXPECT_EQ(targets[1].hub_row_id, "r2");
}

TEST_F(UpgradeTest, ReceiptsGoToTheirRowOrToTheFirstTargetThatTakesThem) {
  seed({entry("a", "r1"), entry("b", "r2")});
  for (const bool r1_fails : {false, true}) {
    SCOPED_TRACE(r1_fails ? "r1 refuses" : "both accept");
    cloud_.clear_log();
    std::filesystem::remove(queue_path());
    ASSERT_TRUE(records::enqueue_upgrade_receipt(queue_path(), "A", "failed", json{{"n", 1}}, "r1"));
    ASSERT_TRUE(records::enqueue_upgrade_receipt(queue_path(), "B", "failed", json{{"n", 2}}, "r2"));
    ASSERT_TRUE(records::enqueue_upgrade_receipt(queue_path(), "C", "succeeded", json{{"n", 3}}, std::nullopt));
    receipts("r1", json::array({{{"status", r1_fails ? 500 : 200}, {"text", "busy"}}}));
    receipts("r2", json::array({{{"status", 201}}}));

    runtime_.block_on(flush_upgrade_receipts(hub_));
    if (!r1_fails) {
      EXPECT_THAT(posted_receipts(), ElementsAre("r1: " + receipt("A", "failed", {{"n", 1}}),
                                                 "r1: " + receipt("C", "succeeded", {{"n", 3}}),
                                                 "r2: " + receipt("B", "failed", {{"n", 2}})));
      EXPECT_THAT(queued(), IsEmpty());
    } else {
      // C is not offered to r1 after the failure.
      EXPECT_THAT(posted_receipts(),
                  ElementsAre("r1: " + receipt("A", "failed", {{"n", 1}}), "r2: " + receipt("B", "failed", {{"n", 2}}),
                              "r2: " + receipt("C", "succeeded", {{"n", 3}})));
      EXPECT_THAT(queued(), ElementsAre("A/failed"));
      EXPECT_THAT(warnings(),
                  Contains("远程升级回执发送失败（保留待发）: upgrade-receipt 被拒 500 Internal Server Error: busy"));
    }
  }
}

TEST_F(UpgradeTest, OnlyA2xxDeliversAndRefusalsShowTwoHundredCharacters) {
  seed({entry("a", "r1")});
  const std::string long_text = std::string(200, 'x') + std::string(100, 'y');
  const struct {
    int status;
    bool delivered;
    std::string text;
  } cases[] = {
      {201, true, ""}, {204, true, ""}, {409, false, long_text}, {404, false, "gone"}, {401, false, "echo proof-a"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::filesystem::remove(queue_path());
    ASSERT_TRUE(records::enqueue_upgrade_receipt(queue_path(), "A", "acked", json::object(), "r1"));
    receipts("r1", json::array({{{"status", c.status}, {"text", c.text}}}));
    runtime_.block_on(flush_upgrade_receipts(hub_));
    EXPECT_EQ(queued().empty(), c.delivered);
  }
  EXPECT_THAT(warnings(), Contains("远程升级回执发送失败（保留待发）: upgrade-receipt 被拒 409 Conflict: " +
                                   std::string(200, 'x')));
  EXPECT_THAT(warnings(), Contains("远程升级回执发送失败（保留待发）: upgrade-receipt 被拒 404 Not Found: gone"));
  EXPECT_THAT(lines_with("远程升级回执已补发：command=A stage=acked"), ::testing::SizeIs(2));
  // An echoed device proof is masked.
  EXPECT_THAT(warnings(),
              Contains("远程升级回执发送失败（保留待发）: upgrade-receipt 被拒 401 Unauthorized: echo ***"));
  EXPECT_THAT(log_.text(), Not(HasSubstr("proof-a")));
}

TEST_F(UpgradeTest, AFailedEnqueueIsLoggedAndChangesNothing) {
  seed({entry("a", "r1")});
  receipts("r1", json::array({{{"status", 200}}}));
  std::filesystem::create_directories(queue_path());  // a folder where the queue file goes
  const auto runner = state().attach_runner();
  ASSERT_TRUE(state().try_start_remote_upgrade(handoff("c1")));

  runtime_.block_on(upgrade_receipt_task(hub_, "r1", "c1", "downloading", json::object()));
  const auto errors = log_.messages("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("远程升级回执入队失败（回执可能丢失）: "));
  EXPECT_EQ(state().snapshot_remote_upgrade()->stage, "acked");
  EXPECT_THAT(http_log(), IsEmpty());

  // The hand-over of a claim stands even when its "acked" cannot be queued.
  ASSERT_TRUE(state().take_queued_remote_command());
  EXPECT_TRUE(claim_remote_upgrade(state(), queue_path(), handoff("c2"), "r1"));
  EXPECT_EQ(state().take_queued_remote_command(), handoff("c2"));
  EXPECT_THAT(log_.messages("ERROR"), Contains(HasSubstr("远程升级 acked 回执入队失败（执行已提交）: ")));
}

TEST_F(UpgradeTest, TheAckedReceiptIsQueuedBeforeARunnerCanTakeTheCommand) {
  // A runner thread takes the command the moment it can and then queues its next stage; the
  // queue must hold "acked" first, or the cloud sees "downloading" before the command's "acked".
  const auto runner = state().attach_runner();
  std::thread taker([&] {
    for (;;) {
      if (const auto taken = state().take_queued_remote_command()) {
        (void)records::enqueue_upgrade_receipt(queue_path(), taken->id, "downloading", json::object(), "r1",
                                               hub_->clock());
        return;
      }
      std::this_thread::yield();
    }
  });
  EXPECT_TRUE(claim_remote_upgrade(state(), queue_path(), handoff("c1"), "r1"));
  taker.join();
  EXPECT_THAT(queued(), ElementsAre("c1/acked", "c1/downloading"));
}

TEST_F(UpgradeTest, StageTaskQueuesShowsAndFlushes) {
  seed({entry("a", "r1")});
  receipts("r1", json::array({{{"status", 200}}}));
  const auto runner = state().attach_runner();
  ASSERT_TRUE(state().try_start_remote_upgrade(handoff("c1")));
  runtime_.block_on(upgrade_receipt_task(hub_, std::nullopt, "c1", "downloading", json{{"p", 1}}));
  EXPECT_EQ(state().snapshot_remote_upgrade()->stage, "downloading");
  EXPECT_THAT(posted_receipts(), ElementsAre("r1: " + receipt("c1", "downloading", {{"p", 1}})));
  EXPECT_THAT(queued(), IsEmpty());
}

// ---- The command loop ----

TEST_F(UpgradeTest, NoTargetNoRequest) {
  seed({entry("p", "r1", ws::BindingState::kPending)});
  start_loop();
  run_round();
  EXPECT_THAT(http_log(), IsEmpty());
}

TEST_F(UpgradeTest, OneFetchPerRowWithTheHubHeaders) {
  seed({entry("a1", "r1"), entry("a2", "r1")});
  commands("r1", json::array({{{"json", json::array()}}}));
  start_loop();
  run_round();
  const json seen = fetches("r1");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(header_of(seen[0], "x-hub-id"), "r1");
  EXPECT_EQ(header_of(seen[0], "x-hub-row-id"), "r1");
  EXPECT_EQ(header_of(seen[0], "x-hub-device-proof"), "proof-a1");
  EXPECT_EQ(header_of(seen[0], "Authorization"), std::string("Bearer ") + kUpgradeAnonKey);
  EXPECT_EQ(cloud_.log({{"kind", "http"}, {"path", "/downloads/hub/latest.json"}}).size(), 1u);
}

TEST_F(UpgradeTest, AnAcceptedCommandGoesToTheSlotWithItsAckedReceipt) {
  seed({entry("a", "r1")});
  commands("r1", json::array({{{"json", json::parse(R"([{"id":"c1","target_version":"2.0.0","force":true}])")}}}));
  receipts("r1", json::array({{{"status", 201}}}));
  const auto runner = state().attach_runner();
  start_loop();
  run_round();

  cloud::RemoteUpgradeHandoff expected = handoff("c1");
  expected.force = true;
  EXPECT_EQ(state().take_queued_remote_command(), expected);
  ASSERT_TRUE(state().snapshot_remote_upgrade());
  EXPECT_EQ(state().snapshot_remote_upgrade()->stage, "acked");
  EXPECT_THAT(posted_receipts(),
              ElementsAre("r1: " + receipt("c1", "acked", {{"kind", "upgrade"}, {"target_version", "2.0.0"}})));
  EXPECT_THAT(queued(), IsEmpty());
}

TEST_F(UpgradeTest, AnOccupiedSlotSkipsTheCommandUntilTheRunnerTakesIt) {
  seed({entry("a", "r1")});
  commands("r1", json::array({{{"json", json::parse(R"([{"id":"c1","target_version":"2.0.0"}])")}}}));
  receipts("r1", json::array({{{"status", 200}}}));
  const auto runner = state().attach_runner();
  ASSERT_TRUE(state().try_start_remote_upgrade(handoff("c0")));
  start_loop();
  run_round();
  EXPECT_THAT(warnings(), Contains(std::string("远程升级指令 c1 ") + kSlotTaken));
  EXPECT_THAT(posted_receipts(), IsEmpty());
  EXPECT_THAT(queued(), IsEmpty());

  EXPECT_EQ(state().take_queued_remote_command(), handoff("c0"));
  run_round();
  EXPECT_EQ(state().take_queued_remote_command(), handoff("c1"));
  EXPECT_THAT(posted_receipts(),
              ElementsAre("r1: " + receipt("c1", "acked", {{"kind", "upgrade"}, {"target_version", "2.0.0"}})));
}

TEST_F(UpgradeTest, WithoutARunnerNothingIsStoredOrAcknowledged) {
  seed({entry("a", "r1")});
  commands("r1", json::array({{{"json", json::parse(R"([{"id":"c1","target_version":"2.0.0"}])")}}}));
  receipts("r1", json::array({{{"status", 200}}}));
  start_loop();
  run_round();
  EXPECT_THAT(warnings(), Contains(std::string("远程升级指令 c1 ") + kSlotTaken));
  EXPECT_EQ(state().snapshot_remote_upgrade(), std::nullopt);
  EXPECT_THAT(posted_receipts(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(queue_path()));
}

TEST_F(UpgradeTest, RefusedCommandsGetReceiptsAndBlockedVersionsStayWithTheirTarget) {
  seed({entry("a", "r1"), entry("b", "r2")});
  commands("r1", json::array({{{"json", json::parse(R"({"commands":[
      {"id":"e1","target_version":"2.0.0","expires_at":"2000-01-01T00:00:00Z"},
      {"id":"b1","target_version":"2.0.0"}], "blocked_versions":["2.0.0"]})")}}}));
  commands("r2", json::array({{{"json", json::parse(R"([{"id":"b2","target_version":"2.0.0"}])")}}}));
  receipts("r1", json::array({{{"status", 200}}}));
  receipts("r2", json::array({{{"status", 200}}}));
  const auto runner = state().attach_runner();
  start_loop();
  run_round();

  EXPECT_THAT(warnings(), Contains("远程升级指令 e1 校验不过（expired），回执 expired"));
  EXPECT_THAT(warnings(), Contains("远程升级指令 b1 校验不过（version_blocked），回执 failed"));
  EXPECT_THAT(
      posted_receipts(),
      ElementsAre("r1: " + receipt("e1", "expired", {{"reason_code", "expired"}, {"target_version", "2.0.0"}}),
                  "r1: " + receipt("b1", "failed", {{"reason_code", "version_blocked"}, {"target_version", "2.0.0"}}),
                  "r2: " + receipt("b2", "acked", {{"kind", "upgrade"}, {"target_version", "2.0.0"}})));
  EXPECT_EQ(state().take_queued_remote_command(), handoff("b2", "r2"));
}

TEST_F(UpgradeTest, WithoutAManifestUpgradesAreRefusedAsMoved) {
  seed({entry("a", "r1")});
  cloud_.add_route(
      {{"method", "GET"}, {"path", "/downloads/hub/latest.json"}, {"responses", {{{"status", 404}, {"text", "no"}}}}});
  commands("r1", json::array({{{"json", json::parse(R"([{"id":"c1","target_version":"2.0.0"}])")}}}));
  receipts("r1", json::array({{{"status", 200}}}));
  const auto runner = state().attach_runner();
  start_loop();
  run_round();
  EXPECT_THAT(
      posted_receipts(),
      ElementsAre("r1: " + receipt("c1", "failed", {{"reason_code", "manifest_moved"}, {"target_version", "2.0.0"}})));
  EXPECT_EQ(state().take_queued_remote_command(), std::nullopt);
}

TEST_F(UpgradeTest, AFetchFailureIsLoggedAndTheNextTargetVisited) {
  seed({entry("a", "r1"), entry("b", "r2"), entry("c", "r3")});
  const std::string body = std::string(200, 'a') + std::string(800, 'b');
  commands("r1", json::array({{{"status", 403}, {"text", body}}}));
  commands("r2", json::array({{{"text", "not json"}}}));
  commands("r3", json::array({{{"status", 401}, {"text", "echo proof-c"}}}));
  start_loop();
  run_round();
  EXPECT_THAT(warnings(), Contains("远程升级指令拉取失败（下轮再试）: upgrade-commands 被拒 403 Forbidden: " +
                                   std::string(200, 'a')));
  EXPECT_THAT(warnings(),
              Contains(::testing::StartsWith("远程升级指令拉取失败（下轮再试）: upgrade-commands JSON 解析失败: ")));
  // An echoed device proof is masked.
  EXPECT_THAT(warnings(),
              Contains("远程升级指令拉取失败（下轮再试）: upgrade-commands 被拒 401 Unauthorized: echo ***"));
  EXPECT_THAT(log_.text(), Not(HasSubstr("proof-c")));
  EXPECT_EQ(fetches("r2").size(), 1u);
}

TEST_F(UpgradeTest, AWakeDuringARoundStartsTheNextAtOnce) {
  seed({entry("a", "r1")});
  commands("r1", json::array({{{"hold", true}, {"json", json::array()}}, {{"json", json::array()}}}));
  start_loop();
  state().upgrade_wake.notify_one();
  ASSERT_EQ(cloud_.wait_log({{"kind", "http"}, {"path", "/api/corvanes/r1/upgrade-commands"}}).size(), 1u);
  state().upgrade_wake.notify_one();  // while the round waits on the held fetch
  cloud_.release_stalls();
  // The loop waits an hour between rounds; the second round comes from the kept wake-up alone.
  wait_rounds(2);
  EXPECT_EQ(fetches("r1").size(), 2u);
  EXPECT_EQ(lines_with(kWoken).size(), 2u);
}

}  // namespace
}  // namespace corvane::station
