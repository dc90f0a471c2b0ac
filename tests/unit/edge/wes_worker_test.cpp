// The WES worker against the fake cloud's hub API: which outbox events leave after an upload pass
// (taken, refused for good, kept), the request each sends and where, events without a binding of
// their organisation, and the claim line the worker logs once when it starts.
#include "core/edge/wes_worker.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/records/wes_outbox.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::edge {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Logged whole when claiming is unset or "0". With "1" the same text opens a longer line, so the
// last test compares full lines, not just this prefix.
constexpr const char* kClaimOff = "WES 任务领取未开启，仅上传回执队列";

// A hub with one active binding for org-1, whose API base is the fake cloud, and an outbox in a
// temporary folder. Members are built in declaration order and destroyed in reverse: dir_ has to
// come before appdata_, which takes its path, and runtime_ comes last so that it goes away before
// the hub and the cloud its tasks use.
class WesWorker : public ::testing::Test {
 protected:
  // The configured hub id (hub-local-1) and the binding's row id (r1) differ, so a test can tell
  // which of them a request carries.
  WesWorker() {
    config::HubConfig config;
    config.hub.hub_id = "hub-local-1";
    config.cloud.supabase_url = cloud_.base_url();
    config.cloud.supabase_anon_key = "anon-key-for-wes";
    hub_ = ws::create_hub_state(std::move(config));
    std::filesystem::create_directories(dir_.path() / "QuilloryHub");
    ws::BindingEntry entry;
    entry.local_key = "k1";
    entry.hub_row_id = "r1";
    entry.origin = "https://wms.quillory.example";
    entry.org_id = "org-1";
    entry.api_base = cloud_.base_url();
    entry.device_token_hash = "proof-k1";
    entry.state = ws::BindingState::kActive;
    entry.bound_at = system_clock().wall_now() - 24h;
    auto file = hub_->roster().file().write_blocking();
    file->entries = {entry};
    EXPECT_TRUE(ws::save_bindings_file(*file));
  }

  std::filesystem::path logs() const { return dir_.path() / "logs"; }
  // The events share one device id, and the tests count on sequence numbers that start at 1 in a
  // fresh folder and rise by one per call.
  void enqueue(std::string org, std::optional<std::string> job, json payload) {
    auto seq = wes::enqueue_wes_event_for_tests(logs(), wes::WesEventInput{.device_id = "dev-1",
                                                                           .job_id = std::move(job),
                                                                           .event_code = "failed",
                                                                           .payload = std::move(payload),
                                                                           .occurred_at = "2026-03-01T08:00:00.000Z",
                                                                           .organization_id = std::move(org)});
    ASSERT_TRUE(seq) << seq.error().text;
  }
  // Reads the outbox from disk again, so it shows what a pass really left behind. A load error
  // fails the test and yields an empty list.
  std::vector<std::uint64_t> left() const {
    auto events = wes::load_wes_outbox(logs());
    EXPECT_TRUE(events) << events.error().text;
    std::vector<std::uint64_t> out;
    if (events) {
      for (const auto& e : *events) out.push_back(e.device_seq);
    }
    return out;
  }
  // Answers are used up in order, one per request, and the last one goes on serving: a single 200
  // covers a hundred posts below. A later call takes over from the earlier one.
  void answers(json responses) const {
    cloud_.add_route({{"method", "POST"}, {"path", std::string(kWesEventsPath)}, {"responses", std::move(responses)}});
  }
  json posts() const {
    return cloud_.log({{"kind", "http"}, {"method", "POST"}, {"path", std::string(kWesEventsPath)}});
  }
  // Names are compared with exact case and the first match wins. A missing header gives nullopt,
  // so a comparison with a string fails instead of throwing.
  static std::optional<std::string> header_of(const json& request, const std::string& name) {
    for (const json& header : request["headers"]) {
      if (header[0] == name) return header[1].get<std::string>();
    }
    return std::nullopt;
  }
  void upload() { runtime_.block_on(upload_wes_outbox(hub_, logs(), CloudJobTiming{})); }

  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  testing::FakeCloud cloud_;
  std::shared_ptr<hub::HubState> hub_;
  runtime::TaskRuntime runtime_{2};
};

TEST_F(WesWorker, TakenAndRefusedEventsLeaveTheOutboxOthersStay) {
  // The events get the numbers 1, 2 and 3 and meet 200, 422 and 503 in that order: 1 is taken, 2
  // is refused for good, 3 is kept.
  enqueue("org-1", "job-1", json{{"instruction", "lift"}});
  enqueue("org-1", std::nullopt, nullptr);
  enqueue("org-1", "job-3", json::array({1, 2}));
  answers(json::array({{{"status", 200}, {"json", {{"ok", true}}}},
                       {{"status", 422}, {"json", {{"error", "bad event"}}}},
                       {{"status", 503}, {"text", "busy"}}}));
  testing::LogCapture log;
  upload();

  const json sent = posts();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>()), json({{"organization_id", "org-1"},
                                                                   {"job_id", "job-1"},
                                                                   {"device_id", "dev-1"},
                                                                   {"event_code", "failed"},
                                                                   {"payload", {{"instruction", "lift"}}},
                                                                   {"device_seq", 1},
                                                                   {"occurred_at", "2026-03-01T08:00:00.000Z"}}));
  // The key has to be present with a null value. contains() comes first because indexing a const
  // json with a missing key is undefined.
  const json second = json::parse(sent[1]["body"].get<std::string>());
  EXPECT_TRUE(second.contains("job_id") && second["job_id"].is_null()) << second.dump();
  EXPECT_EQ(header_of(sent[0], "x-hub-id"), "r1");
  EXPECT_EQ(header_of(sent[0], "x-hub-device-proof"), "proof-k1");
  EXPECT_EQ(left(), std::vector<std::uint64_t>{3});
  EXPECT_TRUE(log.contains("WES 事件 dev-1#2 被云端拒收"));

  // A time-out answer and too many requests keep the event too; the next 2xx takes it.
  for (const int status : {408, 429}) {
    cloud_.clear_log();
    answers(json::array({{{"status", status}}}));
    upload();
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_EQ(left(), std::vector<std::uint64_t>{3}) << status;
  }
  answers(json::array({{{"status", 201}}}));
  upload();
  EXPECT_TRUE(left().empty());
}

TEST_F(WesWorker, AnEventWithoutABindingOfItsOrganisationIsNotSent) {
  enqueue("org-2", "job-1", nullptr);
  // A 200 is ready, so an event sent by mistake would vanish from the outbox and show up in
  // posts().
  answers(json::array({{{"status", 200}}}));
  upload();
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(left(), std::vector<std::uint64_t>{1});
}

TEST_F(WesWorker, OneHundredEventsAPassInFileOrder) {
  // Five more than a pass takes: numbers 1 to 100 are sent, 101 to 105 wait for a later pass.
  for (int i = 0; i < 105; ++i) enqueue("org-1", std::nullopt, i);
  answers(json::array({{{"status", 200}}}));
  upload();
  const json sent = posts();
  ASSERT_EQ(sent.size(), 100u);
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>())["device_seq"], 1);
  EXPECT_EQ(json::parse(sent[99]["body"].get<std::string>())["device_seq"], 100);
  EXPECT_EQ(left(), (std::vector<std::uint64_t>{101, 102, 103, 104, 105}));
}

TEST_F(WesWorker, TheClaimLineComesOncePerStart) {
  const struct {
    const char* value;
    std::string line;
  } cases[] = {
      {nullptr, kClaimOff},
      {"0", kClaimOff},
      {"1", std::string(kClaimOff) + "（本版本无设备执行器）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    testing::ScopedEnv claim(std::string(kWesClaimEnv).c_str(), c.value);
    testing::LogCapture log;
    // Counted on the runtime's threads and read on the test's, hence atomic.
    std::atomic<int> cycles{0};
    auto task = runtime::TaskHandle::spawn(
        runtime_.executor(), wes_worker_task(hub_, WesWorkerOptions{.timing = CloudJobTiming{.cycle = 10ms},
                                                                    .log_folder = logs(),
                                                                    .after_cycle = [&] { ++cycles; }}));
    // Three cycles must pass first: a line logged per cycle would then appear three times and
    // break the comparison below.
    EXPECT_TRUE(testing::eventually([&] { return cycles.load() >= 3; }));
    task.abort();
    // Asking for the abort does not mean the task has stopped. The callback holds a reference to
    // cycles, which dies at the end of this round, so the loop waits until the task has finished.
    EXPECT_TRUE(testing::eventually([&] { return task.finished(); }));
    std::vector<std::string> lines;
    for (const std::string& line : log.messages("INFO")) {
      if (line.find("WES 任务领取") != std::string::npos) lines.push_back(line);
    }
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace corvane::edge
