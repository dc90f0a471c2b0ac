// The cloud job loops as the program wires them: the cloud root task starts the WES worker and the
// dimension-request loop, which after their first wait work against the fake cloud.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/feature_wiring.hpp"
#include "app/startup.hpp"
#include "core/cloud/cloud_root.hpp"
#include "core/hub/background_starts.hpp"
#include "core/hub/sync_signal_state.hpp"
#include "core/logging/hub_log.hpp"
#include "core/logging/redaction.hpp"
#include "core/records/diag_journal.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/background_rows.hpp"
#include "tests/support/config_files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/root_task_env.hpp"
#include "tests/support/test_support.hpp"

namespace corvane {
namespace {

using nlohmann::json;

TEST(CloudJobsWiring, TheRootTaskStartsTheWesWorkerAndTheDimensionRequestLoop) {
  testing::RootTaskEnv env;
  testing::ScopedEnv claim("CORVANE_WES_CLAIM_ENABLED", nullptr);
  testing::FakeCloud cloud;
  testing::insert_own_hub_row(cloud);
  cloud.insert_rows(
      "dim_measure_requests",
      json::array({{{"id", "req-1"}, {"hub_id", "row-1"}, {"iot_device_id", "dev-1"}, {"status", "pending"}}}));
  testing::LogCapture log;

  auto hub = ws::create_hub_state(testing::paired_cloud_config(cloud.base_url(), cloud.anon_key(), "org-1"));
  app::set_hub_parts(*hub, ws::WsHooks{});
  // Only the two cloud job rows are left for the root task to start.
  testing::start_only(*hub, {cloud::BackgroundTask::wes_jobs, cloud::BackgroundTask::dimension_requests});

  runtime::TaskRuntime runtime(2);
  auto task = runtime::TaskHandle::spawn(runtime.executor(), app::startup_hooks().cloud_root_task(hub));
  EXPECT_TRUE(testing::eventually([&] { return log.contains("WES 任务领取未开启，仅上传回执队列"); }));
  // The first cycle comes after the loop's 15 s wait: the station has no point-cloud source, so the
  // claimed request is completed as failed with that reason. Waited for on the fake's log: asking for
  // the rows over and over through those seconds would keep the fake busy.
  const json completion{{"kind", "http"},
                        {"method", "PATCH"},
                        {"path", "/rest/v1/dim_measure_requests"},
                        {"param", {{"status", "eq.claimed"}}}};
  EXPECT_FALSE(cloud.wait_log(completion, 1, std::chrono::seconds(90)).empty());
  const auto status = [&]() -> std::string {
    for (const json& row : cloud.rows("dim_measure_requests")) {
      if (row["id"] == "req-1") return row["status"].get<std::string>();
    }
    return std::string();
  };
  EXPECT_TRUE(testing::eventually([&] { return status() == "failed"; }, std::chrono::seconds(90)));
  task.abort();
  ASSERT_TRUE(testing::eventually([&] { return task.finished(); }));
  EXPECT_TRUE(log.contains("量方请求 req-1 领取成功"));
}

// The diagnostics upload as the program wires it: after its first minute's wait the queued events
// go to the hub API and leave the journal once acknowledged.
TEST(CloudJobsWiring, TheRootTaskStartsTheDiagnosticsUpload) {
  testing::RootTaskEnv env;
  testing::FakeCloud cloud;
  testing::insert_own_hub_row(cloud);
  constexpr const char* kEvents = "/api/devices/diag-events";
  cloud.add_route(json{{"method", "POST"},
                       {"path", kEvents},
                       {"responses", json::array({{{"json", {{"acked_seqs", json::array({1, 2})}}}}})}});
  for (const char* message : {"first", "second"}) {
    ASSERT_TRUE(records::enqueue_diag_event(logging::hub_home_dir(), records::diag_event_error("print", "E", message),
                                            "quillory", logging::redact_outgoing_text, system_clock()));
  }

  config::HubConfig config = testing::paired_cloud_config(cloud.base_url(), cloud.anon_key(), "org-1", "row-1");
  config.cloud.api_base = cloud.base_url();
  auto hub = ws::create_hub_state(std::move(config));
  app::set_hub_parts(*hub, ws::WsHooks{});
  testing::start_only(*hub, {cloud::BackgroundTask::diag});

  runtime::TaskRuntime runtime(2);
  auto task = runtime::TaskHandle::spawn(runtime.executor(), app::startup_hooks().cloud_root_task(hub));
  const auto queued = [&] { return records::read_diag_queue(logging::hub_home_dir())->size(); };
  EXPECT_TRUE(testing::eventually([&] { return queued() == 0; }, std::chrono::seconds(120)));
  const json posts = cloud.log(json{{"method", "POST"}, {"path", kEvents}});
  ASSERT_FALSE(posts.empty());
  EXPECT_NE(posts.front()["body"].get<std::string>().find("second"), std::string::npos);
  task.abort();
  ASSERT_TRUE(testing::eventually([&] { return task.finished(); }));
}

// The log pull as the program wires it: woken as the hub.log_pull signal wakes it, the loop polls
// the binding's hub API, uploads the window's lines to the granted URL and confirms the upload.
TEST(CloudJobsWiring, TheRootTaskStartsTheLogPull) {
  testing::RootTaskEnv env;
  testing::ScopedEnv tz("TZ", "UTC");
  testing::FakeCloud cloud;
  const json pull{{"id", "pull-9"},
                  {"window_start", "2026-03-01T10:00:00Z"},
                  {"window_end", "2026-03-01T11:00:00Z"},
                  {"max_segment_bytes", 1 << 20}};
  cloud.add_route(json{{"method", "GET"},
                       {"path", "/api/corvanes/row-1/log-pulls/pending"},
                       {"responses", json::array({{{"json", {{"pulls", {pull}}}}}, {{"json", json::object()}}})}});
  cloud.add_route(json{
      {"method", "POST"},
      {"path", "/api/corvanes/row-1/log-pulls/upload-grant"},
      {"responses",
       json::array({{{"json", {{"upload_url", cloud.base_url() + "/storage/seg.gz"}, {"object_key", "seg.gz"}}}}})}});
  cloud.add_route(
      json{{"method", "PUT"}, {"path", "/storage/seg.gz"}, {"responses", json::array({{{"status", 200}}})}});
  cloud.add_route(json{{"method", "POST"},
                       {"path", "/api/corvanes/row-1/log-pulls/complete"},
                       {"responses", json::array({{{"status", 200}}})}});
  std::filesystem::create_directories(logging::hub_home_dir());
  testing::write_file(logging::hub_home_dir() / "hub.log", "2026-03-01 10:30:00  INFO packed order 42\n");

  auto hub = ws::create_hub_state(testing::paired_cloud_config(cloud.base_url(), cloud.anon_key(), "org-1", "row-1"));
  app::set_hub_parts(*hub, ws::WsHooks{});
  {
    ws::BindingEntry entry;
    entry.local_key = "web-1";
    entry.hub_row_id = "row-1";
    entry.origin = "https://wms.quillory.example";
    entry.org_id = "org-1";
    entry.api_base = cloud.base_url();
    entry.device_token_hash = "proof-1";
    entry.state = ws::BindingState::kActive;
    entry.bound_at = system_clock().wall_now();
    auto file = hub->roster().file().write_blocking();
    file->entries = {entry};
    ASSERT_TRUE(ws::save_bindings_file(*file));
  }
  testing::start_only(*hub, {cloud::BackgroundTask::log_pull});

  runtime::TaskRuntime runtime(2);
  auto task = runtime::TaskHandle::spawn(runtime.executor(), app::startup_hooks().cloud_root_task(hub));
  hub->sync_signals.get()->log_pull_wake->notify_one();
  const json completed = cloud.wait_log({{"method", "POST"}, {"path", "/api/corvanes/row-1/log-pulls/complete"}}, 1,
                                        std::chrono::seconds(60));
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(json::parse(completed[0]["body"].get<std::string>())["object_key"], "seg.gz");
  EXPECT_EQ(cloud.log({{"method", "PUT"}, {"path", "/storage/seg.gz"}}).size(), 1u);
  task.abort();
  ASSERT_TRUE(testing::eventually([&] { return task.finished(); }));
}

}  // namespace
}  // namespace corvane
