// The station status report as the program wires it: a device sync pass against the fake cloud
// carries it in the hub row write, leaves an unchanged one out, and sends it again after a change.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/feature_wiring.hpp"
#include "core//cloud/cloud_context.hpp"
#include "core/cloud/device_sync.hpp"
#include "core/env/env_snapshot.hpp"
#include "core/hub/report_memory.hpp"
#include "core/records/dim_queue.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/ws_hooks.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/unit/cloud/devices_fixture.hpp"

namespace corvane::app {
namespace {

using nlohmann::json;

class StationReportHook : public cloud::DevicesTest {
 protected:
  StationReportHook() {
    config::HubConfig c = bound_hub_config(kRow);
    c.dimensioning.station_code = "ST-1";
    hub_ = ws::create_hub_state(std::move(c), hub::HubStateOptions{.clock = clock_, .sealer = nullptr});
    hub_->report_memory.set(memory_);
    set_hub_parts(*hub_, ws::WsHooks{});
    cloud_.insert_rows(
        "corvanes",
        json{{"id", kRow}, {"organization_id", "org-1"}, {"name", "PACK-01-0b6f1c2e"}, {"binding_state", "active"}});
  }

  // The dimensioning report of the pass's row write; null when the write left it out.
  json pass() {
    cloud_.clear_log();
    auto ctx = runtime_.block_on(cloud::cloud_context_from_config(hub_));
    EXPECT_TRUE(ctx);
    if (!ctx) return nullptr;
    auto outcome = runtime_.block_on(cloud::device_sync(hub_, *ctx, false));
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().text);
    for (const auto& entry : rest_log()) {
      if (entry["method"] == "PATCH" && entry["path"] == "/rest/v1/corvanes") {
        const json body = body_of(entry);
        return body.contains("dim_status_report") ? body["dim_status_report"] : json(nullptr);
      }
    }
    ADD_FAILURE() << "no row write";
    return nullptr;
  }

  static constexpr const char* kRow = "row-station-report";
  corvane::testing::TempDir dir_;
  corvane::testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  corvane::testing::ScopedEnv computer_{"COMPUTERNAME", "PACK-01"};
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<cloud::ReportMemory> memory_ = std::make_shared<cloud::ReportMemory>(
      clock_, [](const env::EnvInputs&) { return env::make_env_snapshot("Test OS 12", "x86_64", json{{"v", 1}}); });
  std::shared_ptr<hub::HubState> hub_;
};

TEST_F(StationReportHook, SentOnceThenAgainAfterAChange) {
  const json first = pass();
  ASSERT_TRUE(first.is_object()) << first;
  EXPECT_EQ(first["station_code"], "ST-1");
  EXPECT_EQ(first["queued_uploads"], 0);
  EXPECT_EQ(first["sent_at"], "2023-11-14T22:13:20+00:00");

  clock_->advance(std::chrono::seconds(1));
  EXPECT_EQ(pass(), nullptr);

  records::dim::QueueEntry entry;
  entry.client_ref = "r1";
  entry.payload = json{{"client_ref", "r1"}};
  entry.queued_at = "2023-11-14T22:13:21Z";
  ASSERT_TRUE(
      records::dim::enqueue_measurement(records::dim::dimensioning_queue_path(dir_.path() / "QuilloryHub"), entry));
  const json third = pass();
  ASSERT_TRUE(third.is_object()) << third;
  EXPECT_EQ(third["queued_uploads"], 1);
}

}  // namespace
}  // namespace corvane::app
