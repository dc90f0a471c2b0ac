// Every local API action that changes config.toml, with its save failing: the live configuration
// stays what the file holds, and the same request with the save working does change both.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ws/actions/pair_actions.hpp"
#include "core/ws/actions/printer_actions.hpp"
#include "tests/support/config_files.hpp"
#include "tests/support/printer_entries.hpp"
#include "tests/unit/ws/hub_actions_fixture.hpp"

using namespace corvane;
using namespace corvane::ws;
using corvane::testing::HubActionsTest;
using corvane::testing::kPageOrigin;
using nlohmann::json;
using ::testing::StartsWith;

namespace {

constexpr const char* kToken = "page-token";

class ConfigRollbackTest : public HubActionsTest {
 protected:
  void SetUp() override {
    config::HubConfig config = base_config();
    config.hub.display_name = "Old hub name";
    config.cloud.hub_row_id = "row-1";
    config.cloud.supabase_anon_key = "anon-key";
    config.cloud.extra_backend_domains = {"supabase.co"};  // the tests' backend hosts
    config.printers = {corvane::testing::printer_entry("usb:A", "Zebra A", "label"),
                       corvane::testing::printer_entry("usb:B", "Zebra B", "label")};
    config.printers[0].is_default = true;
    config::RtspSecretEntry nvr;
    nvr.camera_id = "h.lan";
    nvr.username = "admin";
    nvr.password = SecretText("nvr-pw");
    config.vision_nvr_rtsp_secrets.push_back(nvr);
    start(config);
    ASSERT_TRUE(register_pairing_actions(*state_));
    ASSERT_TRUE(register_printer_actions(*state_, {}));
    seed_entry("row-1", kPageOrigin, kToken);
    cloud().add_route({{"method", "PATCH"},
                       {"path", "/api/wms/corvanes/{row}"},
                       {"responses", json::array({{{"status", 200}, {"json", {{"display_name", "Desk A"}}}}})}});
    cloud().add_route({{"method", "POST"},
                       {"path", "/api/corvanes/{row}/activate"},
                       {"responses", json::array({{{"status", 200}, {"json", json::object()}}})}});
    serve();
    page_ = client();
    ASSERT_TRUE(config::save_config(live(), sealer_.get()));
  }

  config::HubConfig live() { return *state_->config.read_blocking(); }

  config::HubConfig as_saved(const config::HubConfig& config) {
    return corvane::testing::config_as_saved(config, sealer_.get());
  }

  json with_blocked_save(const std::function<json()>& request) {
    json reply;
    corvane::testing::with_save_blocked(config_file(), [&] { reply = request(); });
    return reply;
  }

  std::string proof() { return state_->pairing().presence_credentials.issue_presence_credential(kPageOrigin); }

  std::unique_ptr<corvane::testing::TestClient> page_;
};

TEST_F(ConfigRollbackTest, AFailedSaveLeavesMemoryAsTheFileHasIt) {
  int pairings = 0;
  auto pair_complete = [&] {
    const std::string row = "row-p" + std::to_string(++pairings);
    return json{{"proof", proof()},
                {"org_id", "org-" + row},
                {"hub_row_id", row},
                {"device_token", "dt-" + row},
                {"brand", "quillory"},
                {"org_name", "Acme"},
                {"api_base", cloud_base()},
                {"kind", "web"},
                {"label", "Desk browser"},
                {"supabase_url", "https://pc.supabase.co"},
                {"supabase_anon_key", "pc-anon"}};
  };
  struct Case {
    std::string action;
    std::function<json()> params;
    std::string failure;  // the error message's start; empty: the reply is ok either way
  };
  const std::vector<Case> cases = {
      {"device.register", [] { return json{{"device_id", "usb:N"}, {"name", "Zebra N"}}; }, "保存失败: "},
      {"printer.set_default", [] { return json{{"device_id", "usb:B"}}; }, "保存失败: "},
      {"hub.pair", [] { return json{{"code", "234567"}}; }, "保存配对信息失败: "},
      {"hub.cloud_bind",
       [] {
         return json{{"supabase_url", "https://abc.supabase.co"},
                     {"supabase_anon_key", "bind-anon"},
                     {"organization_id", "org-9"},
                     {"warehouse_name", "Main"}};
       },
       "保存云配置失败: "},
      {"hub.pair_complete", pair_complete, "保存云配置失败: "},
      {"hub.binding_rename", [] { return json{{"hub_row_id", "row-1"}, {"display_name", "Desk A"}}; }, ""},
      {"vision.set_nvr_rtsp_secret", [] { return json{{"nvr_host", "new.lan"}, {"password", "pw"}}; },
       "保存 NVR 凭证失败："},
      {"vision.clear_nvr_rtsp_secret", [] { return json{{"nvr_host", "H.LAN"}}; }, "清除 NVR 凭证失败："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const config::HubConfig before = live();
    ASSERT_EQ(as_saved(before), saved_config());

    const json failed = with_blocked_save([&] { return call(*page_, c.action, c.params(), kToken); });
    if (c.failure.empty()) {
      EXPECT_EQ(failed["ok"], true) << failed.dump();
    } else {
      EXPECT_EQ(failed["error"]["code"], "INTERNAL") << failed.dump();
      EXPECT_THAT(failed["error"]["message"].get<std::string>(), StartsWith(c.failure));
    }
    EXPECT_EQ(live(), before);
    EXPECT_EQ(as_saved(live()), saved_config());

    // The same request with a working save changes memory and file alike.
    const json done = call(*page_, c.action, c.params(), kToken);
    EXPECT_EQ(done["ok"], true) << done.dump();
    EXPECT_NE(live(), before);
    EXPECT_EQ(as_saved(live()), saved_config());
  }
}

}  // namespace
