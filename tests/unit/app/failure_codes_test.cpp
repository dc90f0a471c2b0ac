// The codes beside the window commands' failure sentences: each failure of the cards the page words
// itself (printers, scales, camera settings and credentials, connections, rename, pairing code,
// diagnostics, the log window) reaches the bridge as {"code", "message"}, the sentence unchanged.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "app/commands/base_commands.hpp"
#include "app/commands/bindings_view.hpp"
#include "app/commands/diag_commands.hpp"
#include "app/commands/identity_commands.hpp"
#include "app/commands/lumetra_settings.hpp"
#include "app/commands/pairing_commands.hpp"
#include "app/commands/printer_commands.hpp"
#include "app/commands/scale_commands.hpp"
#include "app_test_support.hpp"
#include "core/config/hub_config.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/printer_entries.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::app {
namespace {

using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using nlohmann::json;
using testing::ReplyBox;

// Sends window commands through a real CommandRouter and checks that a failure carries a code as
// well as a sentence. start() builds a hub, then a router on top of it, and binds the command
// groups; call() routes one command and waits for its answer. Rows of a table supply the command,
// its arguments and the expected code. APPDATA and HOME point into a temporary folder, and a test
// that needs another APPDATA sets it before start(). The last test needs no hub and calls the
// functions that shape the failure text directly.
class FailureCodes : public ::testing::Test {
 protected:
  void start() {
    config::HubConfig config;
    // This printer exists but is no label printer, which the printer_wrong_kind case relies on;
    // usb:NONE in the same table stays unknown.
    config.printers = {corvane::testing::printer_entry("usb:DOC", "Office", "document")};
    state_.hub = ws::create_hub_state(std::move(config));
    // The router is made from state_, so the hub has to be in place first.
    router_ = std::make_unique<CommandRouter>(state_);
    bind_base_commands(*router_);
    bind_printer_commands(*router_, PrinterCommandDeps{});
    bind_scale_commands(*router_);
    bind_lumetra_settings_commands(*router_);
    bind_identity_commands(*router_);
    bind_bindings_view_commands(*router_);
    bind_pairing_commands(*router_);
    bind_diag_commands(*router_);
  }
  // The router must accept the command at all, which is checked here under its name. The command's
  // own failure is a separate matter and comes back through the box.
  Result<std::string> call(std::string_view name, json args) {
    ReplyBox box;
    EXPECT_TRUE(router_->route(name, std::move(args), box.reply())) << name;
    return box.wait();
  }

  // Declared before the two environment members because their paths are built from it, and members
  // are initialised in the order of their declaration.
  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").c_str()};
  // No log files here: the log window has nothing to read.
  ScopedEnv home_{"HOME", (dir_.path() / "home").c_str()};
  ManagedState state_;
  // Declared after state_, so it is destroyed before the state it was built from.
  std::unique_ptr<CommandRouter> router_;
};

// One row of a table: the command, its arguments as JSON text that is parsed just before the call,
// and the code its failure must carry.
struct CodedCase {
  const char* command;
  const char* args;
  const char* code;
};

// Each case fails on a fresh hub with nothing paired, bound or configured but one document printer.
const CodedCase kFreshCases[] = {
    {"cmd_register_printer", R"({"deviceId": "lpt:1", "name": "P", "isDefault": false})", "printer_bad_device_id"},
    {"cmd_set_printer_kind", R"({"deviceId": "usb:DOC", "kind": "photo"})", "printer_bad_kind"},
    {"cmd_set_printer_paper", R"({"deviceId": "usb:DOC", "wIn": 4})", "paper_size_pair"},
    {"cmd_set_printer_paper", R"({"deviceId": "usb:DOC", "wIn": 4, "hIn": 60})", "paper_size_range"},
    {"cmd_remove_printer", R"({"deviceId": "usb:NONE"})", "printer_not_configured"},
    {"cmd_set_default_label_printer", R"({"deviceId": "usb:DOC"})", "printer_wrong_kind"},
    {"cmd_register_scale", R"({"entry": {"device_id": "s", "name": " ", "port": "/dev/ttyS0"}})",
     "scale_blank_id_or_name"},
    {"cmd_register_scale", R"({"entry": {"device_id": "s", "name": "S", "port": ""}})", "scale_needs_port"},
    {"cmd_scale_test_read", R"({"deviceId": "scale-ser:/dev/none"})", "scale_not_configured"},
    {"cmd_save_lumetra_settings",
     R"({"enabled": true, "sourceType": "uvc", "device": "", "ringHours": 24, "diskCapGb": 10, "width": 1280, "height": 720, "fps": 500, "captureAuto": false})",
     "camera_bad_fps"},
    {"cmd_save_lumetra_settings",
     R"({"enabled": true, "sourceType": "rtsp", "device": "http://cam", "ringHours": 24, "diskCapGb": 10, "width": 1280, "height": 720, "fps": 15, "captureAuto": false})",
     "camera_bad_rtsp_address"},
    {"cmd_remove_pack_camera", "{}", "camera_none_configured"},
    {"cmd_set_lumetra_rtsp_secret", R"({"username": "u", "password": ""})", "camera_no_password"},
    {"cmd_set_lumetra_rtsp_secret", R"({"username": "u", "password": "p"})", "camera_not_registered"},
    {"cmd_clear_vision_rtsp_secret", R"({"sourceId": " "})", "camera_not_chosen"},
    {"cmd_unbind_binding", R"({"unbindKey": "nobody"})", "binding_not_found"},
    {"cmd_force_remove_binding", R"({"unbindKey": "nobody"})", "binding_not_found"},
    {"cmd_revoke_browser_slot", R"({"unbindKey": "nobody", "slotId": "s1"})", "binding_not_found"},
    {"cmd_rename_hub", R"({"displayName": "Desk 3"})", "binding_not_found"},
    {"cmd_regenerate_standalone_pairing_code", "{}", "standalone_off"},
    {"cmd_send_diag_bundle", "{}", "diag_not_connected"},
    {"cmd_get_full_log_text", "{}", "log_read_failed"},
};

// Rows for the same command tell its checks apart. A paper size with wIn 4 and no hIn gives
// paper_size_pair, while 4 by 60 has both sides and gets as far as paper_size_range.
TEST_F(FailureCodes, EachFailureOfAFreshHubCarriesItsCodeBesideItsSentence) {
  // All rows share this hub, which works because they all have to fail: a row that succeeded could
  // change the configuration for the rows after it.
  start();
  for (const CodedCase& c : kFreshCases) {
    // The arguments are part of the trace because some commands appear in several rows.
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto answer = call(c.command, json::parse(c.args));
    // A success has no error to read, so the test stops here instead of going on to the checks
    // below.
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, c.code);
    // The sentence stays the log's: a text of its own, not the code.
    EXPECT_FALSE(answer.error().text.empty());
    EXPECT_NE(answer.error().text, c.code);
    // The bridge text is parsed back and compared as an object, so key order and spacing do not
    // matter.
    const json sent = json::parse(bridge_failure_text(answer.error()));
    EXPECT_EQ(sent, (json{{"code", c.code}, {"message", answer.error().text}}));
  }
}

TEST_F(FailureCodes, AFailedSaveIsCodedWhereverItHappens) {
  // A configuration folder below a regular file cannot be made, not even by root.
  corvane::testing::write_file(dir_.path() / "plain", "x");
  // Takes the place of the fixture's APPDATA and has to be set before start() and the calls, so
  // that they all meet the folder that cannot be made.
  ScopedEnv appdata("APPDATA", (dir_.path() / "plain" / "appdata").c_str());
  start();
  // These requests are valid in themselves, so that the save is what fails: the scale has a port,
  // and the camera asks for 15 fps where the fresh-hub table has 500.
  const CodedCase cases[] = {
      {"cmd_register_printer", R"({"deviceId": "usb:N", "name": "N", "isDefault": false})", "config_save_failed"},
      {"cmd_remove_printer", R"({"deviceId": "usb:DOC"})", "config_save_failed"},
      {"cmd_register_scale", R"({"entry": {"device_id": "s", "name": "S", "port": "/dev/ttyS0"}})",
       "config_save_failed"},
      {"cmd_regenerate_pairing_code", "{}", "config_save_failed"},
      {"cmd_save_lumetra_settings",
       R"({"enabled": false, "sourceType": "uvc", "device": "", "ringHours": 24, "diskCapGb": 10, "width": 1280, "height": 720, "fps": 15, "captureAuto": false})",
       "config_save_failed"},
  };
  for (const CodedCase& c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = call(c.command, json::parse(c.args));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, c.code);
    EXPECT_NE(answer.error().text, c.code);
  }
}

TEST(BridgeFailureText, AnUncodedFailureCrossesAsItsTextAlone) {
  // Without a code there is no JSON object around the sentence, so whoever reads the bridge has to
  // accept both forms.
  EXPECT_EQ(bridge_failure_text(Error{"打印机不在线"}), "打印机不在线");
  // A sentence that looks like a code is still treated as a sentence: it is the first field of
  // Error, and the code is the second, which is empty here.
  EXPECT_EQ(bridge_failure_text(Error{"WS_PORT_IN_USE_OTHER"}), "WS_PORT_IN_USE_OTHER");
  // A code already given is not replaced by a wider one.
  auto coded = with_code("config_save_failed", Error{"x", "printer_wrong_kind"});
  EXPECT_EQ(coded.error().code, "printer_wrong_kind");
}

}  // namespace
}  // namespace corvane::app
