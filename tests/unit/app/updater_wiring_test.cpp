// The updater as the program wires it: the start hook's job attaches the remote upgrade runner, so
// the real upgrade command loop stores the cloud's command and acknowledges it, and the runner
// carries it out against the fake cloud's channel.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/feature_wiring.hpp"
#include "app/startup.hpp"
#include "core/hub/upgrade_commands.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/station/upgrade.hpp"
#include "tests/support/eventually.hpp"
#include "tests/unit/app/install_flow_fixture.hpp"

namespace corvane::app::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

class UpdaterWiringTest : public InstallFlowFixture {
 protected:
  // "id stage detail" of each receipt the cloud received, in order.
  static std::vector<std::string> posted_receipts() {
    std::vector<std::string> out;
    for (const json& request :
         cloud_->log({{"kind", "http"}, {"method", "POST"}, {"path", "/api/corvanes/{row}/upgrade-receipt"}})) {
      const json body = json::parse(request["body"].get<std::string>());
      // Delivery is at least once: two flushes may both send a receipt still queued.
      const std::string receipt =
          body["command_id"].get<std::string>() + " " + body["stage"].get<std::string>() + " " + body["detail"].dump();
      if (std::find(out.begin(), out.end(), receipt) == out.end()) out.push_back(receipt);
    }
    return out;
  }
};

TEST_F(UpdaterWiringTest, TheStartJobsRunnerCarriesOutTheCloudsCommand) {
  // The brand's channel manifest: first read by the command's check (it names 1.2.4), then it has
  // moved on: nothing newer than 1.2.3.
  route_channel({{"json", {{"version", "1.2.4"}}}}, {{"status", 204}});
  cloud_->add_route({{"method", "GET"},
                     {"path", "/api/corvanes/row-a/upgrade-commands"},
                     {"responses", json::array({{{"json", json::parse(R"([{"id":"c1","target_version":"1.2.4"}])")}},
                                                {{"json", json::array()}}})}});
  cloud_->add_route({{"method", "POST"},
                     {"path", "/api/corvanes/row-a/upgrade-receipt"},
                     {"responses", json(10, json{{"status", 201}})}});
  runtime::TaskRuntime runtime(2);

  const StartupHooks hooks = startup_hooks();
  ASSERT_TRUE(hooks.init_updater);
  hooks.init_updater(shared_, runtime, false);
  ASSERT_TRUE(corvane::testing::eventually([&] { return hub_->upgrade_commands.get()->runner_attached_for_tests(); }));
  runtime.spawn([this] { return station::upgrade_command_loop(hub_, station::UpgradeLoopOptions{.round_wait = 1h}); });
  hub_->upgrade_commands.get()->upgrade_wake.notify_one();

  ASSERT_TRUE(corvane::testing::eventually([&] { return posted_receipts().size() == 3; }))
      << ::testing::PrintToString(posted_receipts()) << log_.text();
  EXPECT_THAT(posted_receipts(), ElementsAre(R"(c1 acked {"kind":"upgrade","target_version":"1.2.4"})",
                                             R"(c1 downloading {"target_version":"1.2.4"})",
                                             R"(c1 failed {"reason_code":"manifest_moved","target_version":"1.2.4"})"));
  EXPECT_TRUE(corvane::testing::eventually([&] { return !hub_->upgrade_commands.get()->snapshot_remote_upgrade(); }));
  runtime.stop();
  runtime.join();
}

}  // namespace
}  // namespace corvane::app::testing
