#pragma once
// What a test of the cloud root task's wiring runs in: no proxy for the loopback fakes, and a
// private APPDATA and HOME (configuration, journals and logs of the hub under test).
#include <nlohmann/json.hpp>

#include "tests/support/fake_cloud.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::testing {

struct RootTaskEnv {
  ScopedEnv no_proxy{"no_proxy", "*"};
  ScopedEnv no_proxy_upper{"NO_PROXY", "*"};
  TempDir dir;
  ScopedEnv appdata{"APPDATA", dir.path().c_str()};
  ScopedEnv home{"HOME", dir.path().c_str()};
};

// The hub's own row "row-1" of organisation "org-1", so that the main loop's device sync keeps it.
inline void insert_own_hub_row(const FakeCloud& cloud) {
  cloud.insert_rows(
      "corvanes",
      nlohmann::json{
          {"id", "row-1"}, {"organization_id", "org-1"}, {"name", "PACK-01-0b6f1c2e"}, {"binding_state", "active"}});
}

}  // namespace corvane::testing
