// The program's wiring fills the hub state's dimensioning methods with all nine handlers, and the
// station window's entry reaches them.
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/feature_wiring.hpp"
#include "core/dimensioning/methods.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;

TEST(DimensioningWiring, EveryMethodIsServed) {
  corvane::testing::TempDir dir;
  corvane::testing::ScopedEnv appdata("APPDATA", dir.path().c_str());
  auto hub = ws::create_hub_state(config::HubConfig{});
  app::set_hub_parts(*hub, ws::WsHooks{});
  const auto table = hub->dimensioning_methods.get();
  ASSERT_TRUE(table);
  for (const std::string_view name : dimensioning::kMethodNames) {
    SCOPED_TRACE(name);
    EXPECT_NE(table->find(name), nullptr);
  }

  runtime::TaskRuntime runtime;
  const auto flushed = runtime.block_on(dimensioning::flush_dimensioning_queue(hub, nlohmann::json::object()));
  ASSERT_TRUE(flushed) << flushed.error();
  EXPECT_EQ(*flushed, nlohmann::json({{"sent", 0}, {"dead_lettered", 0}, {"remaining", 0}, {"first_error", nullptr}}));

  // A disabled station answers the measure method with its refusal, through the same entry.
  const auto measured = runtime.block_on(dimensioning::handle_dimensioning_method(
      hub, "dimensioning.measure", {{"subject_type", "item"}, {"simulate_scene", "box"}}));
  ASSERT_FALSE(measured);
  EXPECT_EQ(measured.error(), "量方工位未启用（dimensioning.enabled=false），请先在工位设置里启用");

  // Each calibration reaches its own handler: the refusals of their first parameter differ.
  const std::pair<std::string, std::string> first_refusals[] = {
      {"dimensioning.calibrate", "缺少 cloud_path（标定块点云文件）"},
      {"dimensioning.calibrate_live", "known_mm 须为标定块三边数组 [L, W, H]（毫米）"},
      {"dimensioning.pad_calibrate", "缺少 cloud_path（空垫点云文件）"},
      {"dimensioning.calibrate_dual", "clouds_a 须为标定板三处点云路径数组（中心＋两对角）"},
      {"dimensioning.measure_dual", "subject_type 须为 item / carton / pallet 之一"},
  };
  for (const auto& [method, refusal] : first_refusals) {
    const auto called =
        runtime.block_on(dimensioning::handle_dimensioning_method(hub, method, nlohmann::json::object()));
    ASSERT_FALSE(called) << method;
    EXPECT_EQ(called.error(), refusal);
  }
}
