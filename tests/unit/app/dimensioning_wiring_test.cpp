// The program's wiring fills the hub state's dimensioning methods with the handlers built so far,
// and the station window's entry reaches them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/feature_wiring.hpp"
#include "core/dimensioning/methods.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;

TEST(DimensioningWiring, TheMeasureAndFlushMethodsAreServed) {
  corvane::testing::TempDir dir;
  corvane::testing::ScopedEnv appdata("APPDATA", dir.path().c_str());
  auto hub = ws::create_hub_state(config::HubConfig{});
  app::set_hub_parts(*hub, ws::WsHooks{});
  const auto table = hub->dimensioning_methods.get();
  ASSERT_TRUE(table);
  for (const std::string_view name : dimensioning::kMethodNames) {
    SCOPED_TRACE(name);
    const bool built = name == "dimensioning.measure" || name == "dimensioning.measure_live" ||
                       name == "dimensioning.flush_queue";
    EXPECT_EQ(table->find(name) != nullptr, built);
  }

  runtime::TaskRuntime runtime;
  const auto flushed = runtime.block_on(dimensioning::flush_dimensioning_queue(hub, nlohmann::json::object()));
  ASSERT_TRUE(flushed) << flushed.error();
  EXPECT_EQ(*flushed, nlohmann::json({{"sent", 0}, {"dead_lettered", 0}, {"remaining", 0}, {"first_error", nullptr}}));

  // A disabled station answers the measure method with its refusal, through the same entry.
  const auto measured =
      runtime.block_on(dimensioning::handle_dimensioning_method(hub, "dimensioning.measure", {{"subject_type", "item"}, {"simulate_scene", "box"}}));
  ASSERT_FALSE(measured);
  EXPECT_EQ(measured.error(), "量方工位未启用（dimensioning.enabled=false），请先在工位设置里启用");
}
