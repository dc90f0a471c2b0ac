// The paper-change check through the router: queued cloud jobs that need more paper than the new
// size, found through the fallback mapping of the fake cloud's device rows, and the active jobs of
// a private cupsd's queue.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "app/commands/printer_commands.hpp"
#include "app_test_support.hpp"
#include "core/platform/process.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/config_files.hpp"
#include "tests/support/cupsd_fixture.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/printer_entries.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::app {
namespace {

using corvane::testing::printer_entry;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kOrg = "0b6f2c1e-4a1d-4c39-9a77-1f0d7c2b9e01";
constexpr const char* kLabelDevice = "6f1c9a3e-2b4d-4e8f-a1c2-3d4e5f6a7b8c";
// A second printer on the same hub, there to show that its jobs are not counted for the first.
constexpr const char* kOtherDevice = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// The environment overrides are declared before the cloud and the state, so they are in place when
// those are built. The "*" keeps a proxy configured on the machine from getting between the hub
// and the fake cloud.
class PaperChangeImpact : public ::testing::Test {
 protected:
  // A paired hub on the fake cloud (row "row-1") with a network label printer "Desk label".
  config::HubConfig bound() const {
    config::HubConfig c = corvane::testing::paired_cloud_config(cloud_.base_url(), cloud_.anon_key(), kOrg);
    // The name equals that of a device row in seed_jobs(). It is the only link between this local
    // id and the cloud's device id.
    c.printers = {printer_entry("net:127.0.0.1:9", "Desk label", "label")};
    return c;
  }
  // May be called again within a test to replace the hub and the router; the rows in the fake
  // cloud stay.
  void start(config::HubConfig config) {
    state_.hub = ws::create_hub_state(std::move(config));
    router_ = std::make_unique<CommandRouter>(state_);
    bind_printer_commands(*router_, PrinterCommandDeps{});
  }
  json impact(const std::string& device_id, double w, double h) {
    testing::ReplyBox box;
    EXPECT_TRUE(router_->route("cmd_get_paper_change_impact", json{{"deviceId", device_id}, {"wIn", w}, {"hIn", h}},
                               box.reply()));
    return box.wait_json();
  }
  void seed_jobs() const {
    cloud_.insert_rows("devices", json::array({{{"id", kLabelDevice}, {"hub_id", "row-1"}, {"name", "Desk label"}},
                                               {{"id", kOtherDevice}, {"hub_id", "row-1"}, {"name", "Other"}}}));
    const auto job = [](const char* device, double w, double h, const char* status) {
      return json{{"organization_id", kOrg}, {"device_id", device}, {"paper_w_in", w},
                  {"paper_h_in", h},         {"status", status},    {"zpl_content", "^XA^XZ"}};
    };
    // Three jobs are queued for the label printer: 4 x 6, 4 x 8 and 4.0005 x 6. The two 4 x 10
    // jobs would exceed every size tried, but one is done and the other belongs to the second
    // device.
    cloud_.insert_rows("print_jobs", json::array({job(kLabelDevice, 4, 6, "queued"), job(kLabelDevice, 4, 8, "queued"),
                                                  job(kLabelDevice, 4, 10, "done"), job(kOtherDevice, 4, 10, "queued"),
                                                  job(kLabelDevice, 4.0005, 6, "queued")}));
  }

  corvane::testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  corvane::testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  corvane::testing::TempDir dir_;
  corvane::testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  corvane::testing::FakeCloud cloud_;
  ManagedState state_;
  std::unique_ptr<CommandRouter> router_;
};

TEST_F(PaperChangeImpact, CountsTheQueuedCloudJobsThatNeedLargerPaper) {
  seed_jobs();
  start(bound());
  const std::string id = "net:127.0.0.1:9";
  // Only the 4 x 8 job is too large. The 4.0005 wide one counts as fitting, so a tiny excess is
  // tolerated.
  EXPECT_EQ(impact(id, 4, 6), json({{"cloudUnfit", 1}, {"spoolPending", 0}}));
  // A job of exactly the new size fits.
  EXPECT_EQ(impact(id, 4, 8), json({{"cloudUnfit", 0}, {"spoolPending", 0}}));
  // Too little width is enough: all three queued jobs are wider than 3.5, although two of them fit
  // the height.
  EXPECT_EQ(impact(id, 3.5, 6), json({{"cloudUnfit", 3}, {"spoolPending", 0}}));
  // A printer absent from the local config gives an error and no counts.
  EXPECT_EQ(impact("net:10.0.0.1:9100", 4, 6), json({{"error", "找不到该打印机的本地配置"}}));

  // A failed read counts as unknown.
  cloud_.add_fault({{"method", "GET"},
                    {"path", "/rest/v1/print_jobs"},
                    {"times", 1},
                    {"status", 503},
                    {"json", {{"message", "down"}}}});
  // Null keeps "could not be read" apart from 0, which would say that no job is affected. The
  // local count is still reported.
  EXPECT_EQ(impact(id, 4, 6), json({{"cloudUnfit", nullptr}, {"spoolPending", 0}}));
}

TEST_F(PaperChangeImpact, UnknownWithoutCloudContextOrMapping) {
  seed_jobs();
  config::HubConfig unpaired = bound();
  // Clearing the token hash takes away the cloud context; the empty request log below shows that
  // the cloud is then not even asked.
  unpaired.hub.token_hash = std::nullopt;
  start(unpaired);
  EXPECT_EQ(impact("net:127.0.0.1:9", 4, 6), json({{"cloudUnfit", nullptr}, {"spoolPending", 0}}));
  EXPECT_TRUE(cloud_.log({{"kind", "http"}}).empty());

  // Paired, but no device row carries the printer's name.
  config::HubConfig renamed = bound();
  // The device rows still exist, but none matches the new name, so the result is unknown and not
  // zero.
  renamed.printers[0].name = "Back label";
  start(renamed);
  EXPECT_EQ(impact("net:127.0.0.1:9", 4, 6), json({{"cloudUnfit", nullptr}, {"spoolPending", 0}}));
}

TEST_F(PaperChangeImpact, CountsTheActiveJobsOfTheSystemQueue) {
  corvane::testing::PrivateCupsd cupsd;
  ASSERT_EQ(cupsd.error(), "");
  ASSERT_TRUE(cupsd.add_raw_queue("TestQ").has_value());
  const auto file = dir_.path() / "label.zpl";
  corvane::testing::write_file(file, "^XA^XZ");
  platform::Command lp;
  lp.program = "/usr/bin/lp";
  // Holding the job keeps it from printing, so it is still active when the count is taken.
  lp.args = {"-d", "TestQ", "-H", "hold", file.string()};
  // Set for the lp process only, so the job goes to the private server and not to the one on the
  // machine.
  lp.env.set("CUPS_SERVER", cupsd.socket_path().string());
  auto held = platform::run(lp, 30s);
  ASSERT_TRUE(held && held->success()) << (held ? held->std_err : held.error().text);

  config::HubConfig config;
  // This config has no cloud pairing, so the cloud count is null in both checks and only the
  // spooler's answer varies.
  config.printers = {printer_entry("cups:TestQ", "Office", "document"),
                     printer_entry("cups:Missing", "Gone", "document")};
  start(config);
  // The held job counts as pending, though the paper size asked about plays no part in this
  // number.
  EXPECT_EQ(impact("cups:TestQ", 8.5, 11), json({{"cloudUnfit", nullptr}, {"spoolPending", 1}}));
  // A queue the server does not know: the spooler cannot say.
  EXPECT_EQ(impact("cups:Missing", 8.5, 11), json({{"cloudUnfit", nullptr}, {"spoolPending", nullptr}}));
}

}  // namespace
}  // namespace corvane::app
