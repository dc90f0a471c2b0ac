// Every local API action family built so far is served by the program, and no family's
// registration collides with another's.
#include <gtest/gtest.h>

#include <string_view>

#include "app/feature_wiring.hpp"
#include "core/ws/dispatcher.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "core/ws/hub_parts.hpp"

using namespace corvane;

TEST(FeatureWiring, EveryBuiltActionFamilyHasItsHandlers) {
  corvane::testing::TempDir dir;
  corvane::testing::ScopedEnv appdata("APPDATA", dir.path().c_str());
  corvane::testing::LogCapture log;
  auto hub = ws::create_hub_state(config::HubConfig{});
  app::register_api_actions(*hub);
  EXPECT_FALSE(log.contains("本地 API 动作注册失败"));

  // Families of later work (camera, detection, dimensioning) are not served yet.
  const auto later = [](std::string_view name) {
    return name.starts_with("lumetra.") || name.starts_with("vision_detect.") || name.starts_with("dimensioning.");
  };
  for (const ws::ActionSpec& action : ws::action_table()) {
    SCOPED_TRACE(action.name);
    EXPECT_EQ(hub->actions().find(action.name) != nullptr, !later(action.name));
  }
}
