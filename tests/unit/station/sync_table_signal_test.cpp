// The sync-signal subscriber against the fake cloud over TLS: a real hub state over a private
// APPDATA with bindings.toml on disk, scaled timings, a recording diagnostic hook and the hub log.
// Covers the join, heartbeats, signal dispatch and wake-ups, the live-request registry, the
// failure texts, the back-off, set changes and the idle checks.
#include "core/station/sync_table_signal.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/cloud/cloud_part.hpp"
#include "core/hub/live_report_state.hpp"
#include "core/hub/lumetra_state.hpp"
#include "core/hub/sync_signal_state.hpp"
#include "core/hub/upgrade_commands.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::station {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Hub rows are uuid columns in the backend.
constexpr const char* kRowA = "8c0e6f8e-3b7a-4f51-9d0a-2f1b7a6c5d4e";
constexpr const char* kRowB = "1d2c3b4a-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr const char* kRowC = "f0e1d2c3-b4a5-4968-8776-655443322110";
constexpr const char* kOtherRow = "99999999-9999-4999-8999-999999999999";
constexpr const char* kJoined = "信号表订阅成功：";
constexpr const char* kBroken = "信号表通道中断: ";
constexpr const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

using testing::eventually;

std::string backoff_tail(int seconds) { return "；" + std::to_string(seconds) + "s 后重连（30s 轮询兜底不受影响）"; }

// A trace id as the chain line writes it.
std::string trace_of(const std::string& line) {
  static const std::regex pattern(" trace=(\\S+) ");
  std::smatch match;
  return std::regex_search(line, match, pattern) ? match[1].str() : std::string{};
}

class SyncTableSignalTest : public ::testing::Test {
 protected:
  SyncTableSignalTest() {
    config::HubConfig c;
    c.hub.hub_id = "hub-local-1";
    c.cloud.enabled = true;
    c.cloud.supabase_url = cloud_.base_url();
    c.cloud.supabase_anon_key = cloud_.anon_key();
    c.cloud.organization_id = "org-a";
    c.cloud.hub_row_id = kRowA;
    hub_ = ws::create_hub_state(std::move(c), hub::HubStateOptions{.clock = clock_});
    hub_->lumetra.set(std::make_shared<lumetra::LumetraState>());
    hub_->cloud.set(std::make_shared<cloud::CloudPart>([this](
                                                           records::DiagEvent report) -> boost::asio::awaitable<void> {
      std::lock_guard lock(mutex_);
      events_.push_back(report.level + "|" + report.step + "|" + report.error_code.value_or("") + "|" + report.message);
      co_return;
    }));
    cloud_.script_realtime({{"joins", json::array({{{"reply", "ok"}}})}, {"heartbeats", "reply"}});
  }
  ~SyncTableSignalTest() override { task_.abort(); }

  // Waits of 5, 10, 20 s become 50, 100, 200 ms; heartbeats every 0.25 s, re-checks every 0.3 s;
  // connect and join get 15 s real, generous on a loaded machine.
  static SyncSignalTiming fast() {
    SyncSignalTiming t;
    t.scale = 0.01;
    t.connect_limit = 1500;
    t.join_limit = 1500;
    return t;
  }

  void start(SyncSignalTiming timing = fast(), std::function<void()> on_idle = {}) {
    task_ = runtime::TaskHandle::spawn(runtime_.executor(), run_sync_signal_loop(hub_, timing, std::move(on_idle)));
  }
  Status subscribe(SyncSignalTiming timing, std::string url = {}) {
    if (url.empty()) url = cloud_.base_url();
    return runtime_.block_on(
        sync_signal_subscriber(hub_, url, cloud_.anon_key(), SyncSubscriptionSet{{"org-a", kRowA}}, timing));
  }

  void seed(std::vector<ws::BindingEntry> entries) {
    auto file = hub_->roster().file().write_blocking();
    file->entries = std::move(entries);
    ASSERT_TRUE(ws::save_bindings_file(*file));
  }
  static ws::BindingEntry binding(std::string org, std::string row) {
    ws::BindingEntry e;
    e.local_key = "key-" + row;
    e.hub_row_id = row;
    e.org_id = std::move(org);
    e.origin = "https://wms.quillory.example";
    e.state = ws::BindingState::kActive;
    return e;
  }

  json join_frames(int count) {
    return cloud_.wait_log({{"kind", "ws"}, {"direction", "in"}, {"event", "phx_join"}}, count);
  }
  std::vector<std::string> messages(const std::string& level) const { return log_.messages(level); }
  std::vector<std::string> broken_lines() const {
    std::vector<std::string> out;
    for (const auto& m : messages("WARN")) {
      if (m.starts_with(kBroken)) out.push_back(m);
    }
    return out;
  }
  bool wait_broken(std::size_t count) {
    return eventually([&] { return broken_lines().size() >= count; });
  }
  std::vector<std::string> chain_lines() const {
    std::vector<std::string> out;
    for (const auto& m : messages("INFO")) {
      if (m.starts_with("[chain] step=sync_table_signal ")) out.push_back(m);
    }
    return out;
  }
  bool wait_chain(std::size_t count) {
    return eventually([&] { return chain_lines().size() >= count; });
  }
  bool wait_joined(std::size_t count = 1) {
    return eventually([&] {
      std::size_t n = 0;
      for (const auto& m : messages("INFO")) n += m.starts_with(kJoined) ? 1 : 0;
      return n >= count;
    });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool live() const { return hub_->sync_signals.get()->signals_live.load(); }

  // The handles the signals wake, in the order of the domain table.
  struct Handles {
    runtime::Notify* upgrade;
    runtime::Notify* log_pull;
    runtime::Notify* vision_live;
    runtime::Notify* lumetra_live;
    runtime::Notify* lumetra_registry;
    runtime::Notify* edge_manifest;
  };
  Handles handles() {
    auto signals = hub_->sync_signals.get();
    auto lumetra = hub_->lumetra.get();
    return {&hub_->upgrade_commands.get()->upgrade_wake,
            signals->log_pull_wake.get(),
            &signals->vision_session_wake,
            &lumetra->lumetra_live_wake,
            &lumetra->lumetra_registry_wake,
            &signals->edge_manifest_wake};
  }
  bool permit(runtime::Notify* wake) { return runtime_.block_on(wake->wait_for(0s)); }
  // Which handles held a permit (and takes them), in table order.
  std::vector<bool> take_permits() {
    const Handles h = handles();
    return {permit(h.upgrade),      permit(h.log_pull),         permit(h.vision_live),
            permit(h.lumetra_live), permit(h.lumetra_registry), permit(h.edge_manifest)};
  }

  json signal_row(const std::string& row, const std::string& domain, json extra = json::object()) {
    json r = {{"hub_id", row}, {"domain", domain}};
    r.update(extra);
    return r;
  }
  void rest_insert(const json& row) {
    auto headers = cloud_.rest_headers();
    headers.emplace_back("Content-Type", "application/json");
    const auto response = cloud_.request("POST", "/rest/v1/corvane_sync_signals", row.dump(), headers);
    ASSERT_EQ(response.status, 201) << response.body;
  }
  static json change_frame(json record, const std::string& type = "INSERT") {
    return {{"topic", "realtime:corvane_sync_signals"},
            {"event", "postgres_changes"},
            {"payload", {{"ids", json::array({1})}, {"data", {{"type", type}, {"record", std::move(record)}}}}},
            {"ref", nullptr}};
  }

  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  testing::LogCapture log_;
  testing::FakeCloud cloud_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<hub::HubState> hub_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  runtime::TaskRuntime runtime_{2};  // ends before what its tasks use
  runtime::TaskHandle task_;
};

// ---- Join ----

TEST_F(SyncTableSignalTest, JoinsTheSetThenWakesTheFiveLoopsAndHeartbeatsAtOnce) {
  seed({binding("org-b", kRowB), binding("org-a", kRowC), binding("org-a", kRowA)});
  auto timing = fast();
  timing.heartbeat = 6000;  // 60 s real: only the first heartbeat can arrive within the test
  start(timing);

  const json joins = join_frames(1);
  ASSERT_EQ(joins.size(), 1u);
  auto entry = [](const char* row) {
    return json{{"event", "INSERT"},
                {"schema", "public"},
                {"table", "corvane_sync_signals"},
                {"filter", std::string("hub_id=eq.") + row}};
  };
  EXPECT_EQ(joins[0]["frame"],
            (json{{"topic", "realtime:corvane_sync_signals"},
                  {"event", "phx_join"},
                  {"ref", "1"},
                  {"join_ref", "1"},
                  {"payload",
                   {{"config",
                     {{"broadcast", {{"ack", false}, {"self", false}}},
                      {"presence", {{"key", ""}}},
                      {"postgres_changes", json::array({entry(kRowA), entry(kRowC), entry(kRowB)})}}}}}}));

  const json beats = cloud_.wait_log({{"kind", "ws"}, {"direction", "in"}, {"event", "heartbeat"}});
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0]["frame"],
            (json{{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", json::object()}, {"ref", "2"}}));
  EXPECT_EQ(beats[0]["conn"], joins[0]["conn"]);

  ASSERT_TRUE(wait_joined());
  EXPECT_THAT(messages("INFO"), ::testing::Contains("信号表订阅成功：3 条 Hub 行（云端注册/启停变更将立即唤醒）"));
  EXPECT_TRUE(live());
  EXPECT_THAT(
      events(),
      ElementsAre(
          "warning|live_wake_health|LIVE_WAKE_HEALTHY|领取面信号通道变迁：healthy=false→true（订阅 join 成功，双领取轮切兜底档）"));
  // Every loop but the log pull runs a round after the join.
  EXPECT_THAT(take_permits(), ElementsAre(true, false, true, true, true, true));
  EXPECT_THAT(broken_lines(), IsEmpty());
}

TEST_F(SyncTableSignalTest, HeartbeatsCountOnFromTwo) {
  start();
  const json beats = cloud_.wait_log({{"kind", "ws"}, {"direction", "in"}, {"event", "heartbeat"}}, 3);
  ASSERT_EQ(beats.size(), 3u);
  for (std::size_t i = 0; i < beats.size(); ++i) {
    EXPECT_EQ(beats[i]["frame"]["ref"], std::to_string(2 + i));
    EXPECT_FALSE(beats[i]["frame"].contains("join_ref"));
  }
}

TEST_F(SyncTableSignalTest, AReplyOfAnotherTopicAnswersTheJoin) {
  const json other_reply = {
      {"topic", "realtime:other"}, {"event", "phx_reply"}, {"payload", {{"status", "ok"}}}, {"ref", "9"}};
  cloud_.script_realtime(
      {{"joins",
        json::array({{{"reply", "none"},
                      {"frames_before", json::array({"not json {", {{"event", "presence_state"}}, other_reply})}}})}});
  start();
  ASSERT_TRUE(wait_joined());
  EXPECT_TRUE(live());
}

// ---- Dispatch ----

TEST_F(SyncTableSignalTest, EachDomainWakesItsLoopAndWritesItsChainLine) {
  seed({binding("org-b", kRowB)});
  start();
  ASSERT_TRUE(wait_joined());
  take_permits();  // those of the join

  struct Case {
    json row;
    std::string line;
    std::vector<bool> woken;
  };
  const std::string a = kRowA, b = kRowB;
  const std::vector<Case> cases = {
      {signal_row(a, "hub.upgrade", {{"trace_id", "t-1"}, {"payload", {{"change", "x"}}}}),
       "[chain] step=sync_table_signal org=org-a hub=" + a +
           " dev=- trace=t-1 dur_ms=- result=ok reason=- 收到信号表事件 domain=hub.upgrade，已唤醒远程升级领取轮（全量拉未决指令）",
       {true, false, false, false, false, false}},
      {signal_row(b, "hub.log_pull", {{"trace_id", "t-2"}, {"payload", {{"change", "c1"}, {"camera_id", "cam 1"}}}}),
       "[chain] step=sync_table_signal org=org-b hub=" + b +
           " dev=cam_1 trace=t-2 dur_ms=- result=ok reason=- 收到信号表事件 domain=hub.log_pull，已唤醒 Hub 日志拉取领取轮（拉 pending 明细）",
       {false, true, false, false, false, false}},
      {signal_row(b, "vision.session",
                  {{"trace_id", "t-3"},
                   {"payload", {{"change", "live_requested"}, {"session_id", "s-1"}, {"camera_id", "cam-2"}}}}),
       "[chain] step=sync_table_signal org=org-b hub=" + b +
           " dev=cam-2 trace=t-3 dur_ms=- result=ok reason=- 收到信号表事件 domain=vision.session change=live_requested，已唤醒 Vision 直播领取轮（即刻 claim）",
       {false, false, true, false, false, false}},
      {signal_row(a, "lumetra.session", {{"trace_id", "t-4"}}),
       "[chain] step=sync_table_signal org=org-a hub=" + a +
           " dev=- trace=t-4 dur_ms=- result=ok reason=- 收到信号表事件 domain=lumetra.session change=，已唤醒实况领取轮（live manager 即刻 claim）",
       {false, false, false, true, false, false}},
      {signal_row(a, "lumetra.registry", {{"trace_id", "t-5"}, {"payload", {{"change", ""}}}}),
       "[chain] step=sync_table_signal org=org-a hub=" + a +
           " dev=- trace=t-5 dur_ms=- result=ok reason=- 收到信号表事件 domain=lumetra.registry change=，已唤醒 Lumetra 名册/发现轮（全量对账）",
       {false, false, false, false, true, false}},
      {signal_row(a, "vision.distribution", {{"trace_id", "t-6"}, {"payload", {{"change", "v2"}}}}),
       "[chain] step=sync_table_signal org=org-a hub=" + a +
           " dev=- trace=t-6 dur_ms=- result=ok reason=- 收到信号表事件 domain=vision.distribution change=v2，已唤醒 Edge 包清单对账轮（即刻拉取清单）",
       {false, false, false, false, false, true}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].row.dump());
    rest_insert(cases[i].row);
    ASSERT_TRUE(wait_chain(i + 1));
    EXPECT_EQ(chain_lines().back(), cases[i].line);
    EXPECT_EQ(take_permits(), cases[i].woken);
  }
  const auto noted = hub_->live_report.get()->signalled_session_for_tests("s-1");
  ASSERT_TRUE(noted);
  EXPECT_EQ(noted->hub_row_id, kRowB);
}

TEST_F(SyncTableSignalTest, FramesThatAreNoSignalOfASubscribedRowAreDroppedSilently) {
  start();
  ASSERT_TRUE(wait_joined());
  take_permits();
  const std::size_t lines_before = log_.lines().size();

  const json row = signal_row(kRowA, "hub.upgrade");
  cloud_.push_realtime(change_frame(row, "UPDATE"));
  cloud_.push_realtime(change_frame(row, "DELETE"));
  cloud_.push_realtime(change_frame({{"hub_id", 7}, {"domain", "hub.upgrade"}}));
  cloud_.push_realtime(change_frame({{"hub_id", kRowA}, {"domain", 3}}));
  cloud_.push_realtime(json("not json {"));
  cloud_.push_realtime(change_frame(signal_row(kOtherRow, "hub.upgrade")));
  cloud_.control("POST", "/control/realtime/push", json{{"binary", "e30="}});
  // Domains compare exactly.
  cloud_.push_realtime(change_frame(signal_row(kRowA, "Hub.upgrade", {{"trace_id", "u-1"}})));
  cloud_.push_realtime(change_frame(signal_row(kRowA, "hub.upgrade ", {{"trace_id", "u-2"}})));
  // A marker after everything else: once it is handled, nothing earlier can still come.
  cloud_.push_realtime(change_frame(signal_row(kRowA, "hub.log_pull", {{"trace_id", "m"}})));
  ASSERT_TRUE(wait_chain(3));

  const std::string a = kRowA;
  EXPECT_THAT(
      chain_lines(),
      ElementsAre(
          "[chain] step=sync_table_signal org=org-a hub=" + a +
              " dev=- trace=u-1 dur_ms=- result=info reason=unknown_domain 收到未登记 domain=Hub.upgrade 的信号行，不动作（新域须先登记消费）",
          "[chain] step=sync_table_signal org=org-a hub=" + a +
              " dev=- trace=u-2 dur_ms=- result=info reason=unknown_domain 收到未登记 domain=hub.upgrade  的信号行，不动作（新域须先登记消费）",
          StartsWith("[chain] step=sync_table_signal org=org-a hub=" + a + " dev=- trace=m ")));
  EXPECT_THAT(take_permits(), ElementsAre(false, true, false, false, false, false));
  // Nothing else was logged meanwhile (heartbeat replies and re-checks are silent too).
  const auto lines = log_.lines();
  for (std::size_t i = lines_before; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i].message, StartsWith("[chain] step=sync_table_signal ")) << lines[i].message;
  }
}

TEST_F(SyncTableSignalTest, ThreeSignalsBeforeAWaitLeaveOnePermitAndFreshTraceIds) {
  start();
  ASSERT_TRUE(wait_joined());
  take_permits();
  cloud_.insert_rows("corvane_sync_signals", json::array({signal_row(kRowA, "hub.upgrade"),
                                                          signal_row(kRowA, "hub.upgrade", {{"trace_id", "  "}}),
                                                          signal_row(kRowA, "hub.upgrade", {{"trace_id", ""}})}));
  ASSERT_TRUE(wait_chain(3));
  const auto lines = chain_lines();
  std::vector<std::string> traces;
  for (const auto& line : lines) {
    traces.push_back(trace_of(line));
    EXPECT_THAT(traces.back(), MatchesRegex(kUuid)) << line;
  }
  EXPECT_NE(traces[0], traces[1]);
  EXPECT_NE(traces[1], traces[2]);
  EXPECT_NE(traces[0], traces[2]);
  auto* upgrade = handles().upgrade;
  EXPECT_TRUE(permit(upgrade));
  EXPECT_FALSE(permit(upgrade));
}

TEST_F(SyncTableSignalTest, TheFirstLiveRequestOfASessionIsKept) {
  seed({binding("org-b", kRowB)});
  start();
  ASSERT_TRUE(wait_joined());
  take_permits();
  const MonoTime first_time = clock_->mono_now();
  const json live = {{"change", "live_requested"}, {"session_id", "s-7"}};
  cloud_.insert_rows("corvane_sync_signals", signal_row(kRowA, "vision.session", {{"payload", live}}));
  ASSERT_TRUE(wait_chain(1));
  clock_->advance(5s);
  cloud_.insert_rows("corvane_sync_signals", signal_row(kRowB, "vision.session", {{"payload", live}}));
  // Blank and missing session ids, and another change, note nothing but still wake.
  cloud_.insert_rows(
      "corvane_sync_signals",
      json::array(
          {signal_row(kRowA, "vision.session", {{"payload", {{"change", "live_requested"}, {"session_id", " "}}}}),
           signal_row(kRowA, "vision.session", {{"payload", {{"change", "live_requested"}}}}),
           signal_row(kRowA, "vision.session", {{"payload", {{"change", "ended"}, {"session_id", "s-8"}}}})}));
  ASSERT_TRUE(wait_chain(5));

  const auto& registry = *hub_->live_report.get();
  const auto kept = registry.signalled_session_for_tests("s-7");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->hub_row_id, kRowA);
  EXPECT_EQ(kept->since, first_time);
  EXPECT_FALSE(registry.signalled_session_for_tests(" "));
  EXPECT_FALSE(registry.signalled_session_for_tests(""));
  EXPECT_FALSE(registry.signalled_session_for_tests("s-8"));
  EXPECT_THAT(take_permits(), ElementsAre(false, false, true, false, false, false));
}

// ---- Failures and back-off ----

TEST_F(SyncTableSignalTest, BackOffDoublesAcrossFailuresAndAJoinDoesNotResetIt) {
  // Two attempts dropped during the join, then one joined and dropped; later joins stay unanswered.
  cloud_.script_realtime(
      {{"joins", json::array({{{"reply", "none"}}, {{"reply", "none"}}, {{"reply", "ok"}}, {{"reply", "none"}}})},
       {"heartbeats", "reply"}});
  start();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_EQ(join_frames(attempt).size(), static_cast<std::size_t>(attempt));
    cloud_.drop_realtime();
    ASSERT_TRUE(wait_broken(attempt));
    EXPECT_FALSE(live());
  }
  EXPECT_THAT(events(), IsEmpty());
  ASSERT_TRUE(wait_joined());
  cloud_.drop_realtime();
  ASSERT_TRUE(wait_broken(3));
  EXPECT_FALSE(live());

  const auto broken = broken_lines();
  const std::vector<int> waits = {5, 10, 20};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_THAT(broken[i], ::testing::EndsWith(backoff_tail(waits[i]))) << i;
  }
  EXPECT_THAT(broken[0], ::testing::AnyOf(HasSubstr("信号表连接在 join 阶段关闭"), HasSubstr("信号表读取失败: ")));
  // A heartbeat falling due as the connection drops fails first.
  EXPECT_THAT(broken[2], ::testing::AnyOf(HasSubstr("信号表连接关闭"), HasSubstr("信号表读取失败: "),
                                          HasSubstr("信号表心跳发送失败")));
  EXPECT_THAT(
      events(),
      ElementsAre(
          HasSubstr("|LIVE_WAKE_HEALTHY|"),
          "warning|live_wake_health|LIVE_WAKE_UNHEALTHY|领取面信号通道变迁：healthy=true→false（信号通道降级，双领取轮回落 claim_poll 原节奏）"));
  EXPECT_FALSE(log_.contains(cloud_.anon_key()));
}

TEST_F(SyncTableSignalTest, ASetChangeResubscribesAtOnceAndResetsTheBackOff) {
  // The first join is refused with a long reason: a failure, so the back-off grows to 10 s.
  const std::string reason(598, 'r');
  cloud_.script_realtime({{"joins", json::array({{{"reply", "error"}, {"response", reason}}, {{"reply", "ok"}}})},
                          {"heartbeats", "reply"}});
  seed({binding("org-b", kRowB)});
  start();
  ASSERT_TRUE(wait_broken(1));
  EXPECT_EQ(broken_lines()[0], std::string(kBroken) + "信号表订阅被拒绝（topic realtime:corvane_sync_signals）: \"" +
                                   reason.substr(0, 499) + "…（已截断）" + backoff_tail(5));
  ASSERT_TRUE(wait_joined());
  EXPECT_THAT(messages("INFO"), ::testing::Contains(HasSubstr("信号表订阅成功：2 条 Hub 行")));

  hub_->roster().file().write_blocking()->entries[0].state = ws::BindingState::kRevoking;
  ASSERT_TRUE(eventually([&] {
    const auto info = messages("INFO");
    return std::find(info.begin(), info.end(), "信号表订阅集变化（2 → 1 条），重建订阅") != info.end();
  }));
  const json joins = join_frames(3);
  ASSERT_EQ(joins.size(), 3u);
  EXPECT_EQ(joins[2]["frame"]["payload"]["config"]["postgres_changes"].size(), 1u);
  EXPECT_EQ(broken_lines().size(), 1u);  // no failure between the change and the new join
  ASSERT_TRUE(wait_joined(2));
  EXPECT_THAT(events(), ElementsAre(HasSubstr("|LIVE_WAKE_HEALTHY|"), HasSubstr("|LIVE_WAKE_UNHEALTHY|"),
                                    HasSubstr("|LIVE_WAKE_HEALTHY|")));

  cloud_.drop_realtime();
  ASSERT_TRUE(wait_broken(2));
  EXPECT_THAT(broken_lines()[1], ::testing::EndsWith(backoff_tail(5)));
}

TEST_F(SyncTableSignalTest, FailureTexts) {
  auto quick_join = fast();
  quick_join.join_limit = 100;  // 1 s
  cloud_.script_realtime({{"joins", json::array({{{"reply", "none"}}})}});
  EXPECT_EQ(subscribe(quick_join).error().text, "信号表订阅超时");

  // Closed by the service while the join waits.
  auto closed = std::async(std::launch::async, [&] { return subscribe(fast()); });
  ASSERT_EQ(join_frames(2).size(), 2u);
  cloud_.close_realtime(4000, "bye");
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(closed.get().error().text, "信号表连接在 join 阶段关闭");

  // A frame over 1 MiB after the join is a read error. No heartbeat falls due meanwhile: one sent
  // on the dying connection would fail first on a loaded machine.
  cloud_.script_realtime({{"joins", json::array({{{"reply", "ok"}}})}, {"heartbeats", "reply"}});
  auto no_heartbeat = fast();
  no_heartbeat.heartbeat = 1e6;
  auto big = std::async(std::launch::async, [&] { return subscribe(no_heartbeat); });
  ASSERT_TRUE(wait_joined());
  cloud_.push_realtime(change_frame(signal_row(kRowA, "hub.upgrade", {{"pad", std::string(1024 * 1024, 'p')}})));
  ASSERT_EQ(big.wait_for(30s), std::future_status::ready);
  EXPECT_THAT(big.get().error().text, StartsWith("信号表读取失败: "));
  EXPECT_THAT(chain_lines(), IsEmpty());

  // The handshake never answers.
  auto quick_connect = fast();
  quick_connect.connect_limit = 100;  // 1 s
  cloud_.add_fault({{"method", "GET"}, {"path", "/realtime/v1/websocket"}, {"stall", true}});
  EXPECT_EQ(subscribe(quick_connect).error().text, "信号表连接超时");
  cloud_.release_stalls();
  cloud_.clear_faults();
  EXPECT_FALSE(log_.contains(cloud_.anon_key()));
}

TEST_F(SyncTableSignalTest, AnAddressRefusedBeforeConnectingGivesItsReasonUnderTheChannelsWording) {
  EXPECT_EQ(subscribe(fast(), "https://bad host").error().text, "信号表连接失败: 地址含非法字符");
  EXPECT_EQ(subscribe(fast(), "https://127.0.0.1:0").error().text, "信号表连接失败: 端口无效");
  EXPECT_THAT(cloud_.log({{"kind", "ws_open"}}), IsEmpty());
}

TEST_F(SyncTableSignalTest, AnUntrustedServiceFailsToConnectWithoutAHealthEvent) {
  hub_->config.write_blocking()->cloud.supabase_url = cloud_.untrusted_url();
  start();
  ASSERT_TRUE(wait_broken(1));
  EXPECT_THAT(broken_lines()[0], StartsWith(std::string(kBroken) + "信号表连接失败: "));
  EXPECT_THAT(broken_lines()[0], ::testing::EndsWith(backoff_tail(5)));
  EXPECT_FALSE(live());
  EXPECT_THAT(events(), IsEmpty());
  EXPECT_FALSE(log_.contains(cloud_.anon_key()));
}

// ---- Idle and changes ----

TEST_F(SyncTableSignalTest, NothingToSubscribeToIsCheckedAgainEachIdlePeriod) {
  hub_->config.write_blocking()->cloud.hub_row_id = std::nullopt;
  std::atomic<int> idle_checks{0};
  start(fast(), [&] { ++idle_checks; });
  ASSERT_TRUE(eventually([&] { return idle_checks.load() >= 3; }));
  EXPECT_THAT(cloud_.log({{"kind", "ws_open"}}), IsEmpty());
  EXPECT_THAT(cloud_.log({{"kind", "http"}}), IsEmpty());
  EXPECT_THAT(log_.lines(),
              ::testing::Each(::testing::Field(&testing::LogLine::message, ::testing::Not(HasSubstr("信号表")))));

  hub_->config.write_blocking()->cloud.hub_row_id = kRowA;
  ASSERT_EQ(join_frames(1).size(), 1u);
  ASSERT_TRUE(wait_joined());
}

TEST_F(SyncTableSignalTest, ANewKeyTakesEffectAtTheNextConnection) {
  start();
  const json joins = join_frames(1);
  ASSERT_TRUE(wait_joined());
  const std::string new_key = "replacement-key-0123456789";
  hub_->config.write_blocking()->cloud.supabase_anon_key = new_key;
  // Heartbeats and re-checks go on over the same connection.
  const long since = cloud_.log().back()["seq"].get<long>();
  const json beats = cloud_.wait_log({{"kind", "ws"}, {"direction", "in"}, {"event", "heartbeat"}}, 3, 30s, since);
  ASSERT_EQ(beats.size(), 3u);
  for (const auto& beat : beats) EXPECT_EQ(beat["conn"], joins[0]["conn"]);
  EXPECT_THAT(broken_lines(), IsEmpty());

  // The next connection carries the new key, which the service refuses at the upgrade.
  cloud_.drop_realtime();
  const json refused =
      cloud_.wait_log({{"kind", "http"}, {"path", "/realtime/v1/websocket"}, {"param", {{"apikey", new_key}}}});
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_TRUE(wait_broken(2));
  EXPECT_THAT(broken_lines()[1], StartsWith(std::string(kBroken) + "信号表连接失败: "));
  EXPECT_FALSE(log_.contains(new_key));
  EXPECT_FALSE(log_.contains(cloud_.anon_key()));
}

}  // namespace
}  // namespace corvane::station
