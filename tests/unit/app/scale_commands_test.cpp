// The window's scale commands through the router: the configured scales in config.toml, discovery,
// reads of socat pseudo-terminal scales and a fake HID scale, and previews seen by a recording window.
#include "app/commands/scale_commands.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "app_test_support.hpp"
#include "core/config/config_store.hpp"
#include "core/config/hub_config.hpp"
#include "core/records/device_records.hpp"
#include "core/ws/device_registries.hpp"
#include "core/ws/event_bus.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/devices/scale_engine_support.hpp"

namespace corvane::app {
namespace {

using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using scale_test::FakeHidScale;
using scale_test::PtyPair;
using scale_test::threads_named;
using scale_test::wait_until;
using ::testing::HasSubstr;
using testing::ReplyBox;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Sends the scale commands through a CommandRouter and checks both the JSON reply and the state
// behind it: the hub's configured list, config.toml, the engine's readers and the preview threads.
// The fixture builds a hub over a temporary configuration folder, a fake HID backend and a
// replaceable serial port list, and call() blocks until a command has answered. For serial
// readings a test registers the near end of a pseudo-terminal pair as the port and writes text
// lines into the pair. Readers and previews end on threads of their own, so checks on their
// disappearance mostly poll with wait_until.
constexpr std::string_view kNotConfigured = "找不到这台电子秤，请先添加这台秤";
// Expected when a read's limit runs out without a reading. Both texts are compared whole, so a
// change of wording in the commands has to be repeated here.
constexpr std::string_view kNoData = "电子秤没有回应：请确认秤已开机、线已插好，再重试";

// Leaves out family, baud and the other line settings on purpose: a scale registered with this
// entry gets them from the decoder's defaults, which later checks rely on (9600 baud, family
// "serial").
json entry_json(std::string id, std::string port, bool is_default = false) {
  return {{"device_id", std::move(id)}, {"name", "Scale"}, {"port", std::move(port)}, {"is_default", is_default}};
}

class ScaleCommands : public scale_test::ScaleThreadsTest {
 protected:
  // Fills in the hub, previews and window of state_ before the router is built from it, then binds
  // the commands to that router. The hub starts from a default HubConfig, so no scale is
  // configured at the start of a test.
  ScaleCommands() {
    hub_ = ws::create_hub_state(config::HubConfig{});
    devices::ScaleEngineOptions engine;
    // The same fake backend goes to the engine here and to the commands below, so discovery and
    // HID reads see one and the same device.
    engine.hid_backend = &hid_.backend;
    engine.reading_poll = 5ms;
    hub_->devices().scale_readers = devices::ScaleRegistry::create(engine);
    state_.hub = hub_;
    state_.scale_previews = previews_;
    state_.app = app_;
    router_ = std::make_unique<CommandRouter>(state_);
    ScaleCommandOptions options;
    options.read_limit = 30s;  // a reading that comes ends the wait at once, however slow the machine
    options.preview.interval = 30ms;
    options.hid_backend = &hid_.backend;
    // Reads serial_ports_ at the time of each listing, so a test can swap the ports, or put a
    // failure there, after the commands are bound.
    options.serial_ports = [this] { return serial_ports_; };
    bind_scale_commands(*router_, options);
  }
  // The commands again with a short read limit, for reads that must wait it out.
  void bind_with_read_limit(std::chrono::milliseconds read_limit) {
    // Replaces the router while the hub, the previews and the window stay the same, so scales that
    // were already registered remain. The preview interval is not set here and keeps its default;
    // call this before the reads that should time out.
    router_ = std::make_unique<CommandRouter>(state_);
    ScaleCommandOptions options;
    options.read_limit = read_limit;
    options.hid_backend = &hid_.backend;
    options.serial_ports = [this] { return serial_ports_; };
    bind_scale_commands(*router_, options);
  }
  ~ScaleCommands() override {
    // Previews end with the router's state before the fakes they read go away.
    router_.reset();
  }

  // Routes one command and waits for its reply. JSON null stands for success without a value, and
  // a refused command answers {"error": text}, so tests compare the whole reply to tell the two
  // apart.
  json call(std::string_view name, json args = json::object()) {
    ReplyBox box;
    EXPECT_TRUE(router_->route(name, std::move(args), box.reply())) << name;
    return box.wait_json();
  }
  std::vector<std::string> configured_ids() {
    std::vector<std::string> ids;
    for (const auto& scale : hub_->config.read_blocking()->scales) ids.push_back(scale.device_id);
    return ids;
  }
  // Lies below the folder that appdata_ points APPDATA at. Deleting this file and seeing it return
  // is how a test proves that a command saved.
  std::filesystem::path config_file() const { return dir_.path() / "appdata" / "QuilloryHub" / "config.toml"; }

  TempDir dir_;
  // Must stay declared after dir_, because its initializer reads dir_.path(). Being destroyed in
  // reverse order, it also goes before the folder it names.
  ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").c_str()};
  FakeHidScale hid_;
  // Holds either a port list or a failure; the empty list means discovery finds no serial port
  // unless a test sets one.
  Result<std::vector<devices::SerialPortInfo>> serial_ports_ = std::vector<devices::SerialPortInfo>{};
  std::shared_ptr<hub::HubState> hub_;
  std::shared_ptr<ScalePreviews> previews_ = std::make_shared<ScalePreviews>();
  std::shared_ptr<testing::FakeApp> app_ = std::make_shared<testing::FakeApp>();
  ManagedState state_;
  std::unique_ptr<CommandRouter> router_;
};

TEST_F(ScaleCommands, RegisterRefusesBlankNamesAndSerialScalesWithoutPort) {
  struct Case {
    json entry;
    std::string_view error;  // empty: accepted
  };
  // Blank means empty after trimming: three spaces or " \t" count as missing. The last two entries
  // differ in the case of the family: "HID" is not taken for a HID scale and still needs a port,
  // while "hid" is accepted with an empty one.
  const std::vector<Case> cases = {
      {{{"device_id", "s1"}, {"name", "   "}, {"port", "/dev/ttyS0"}}, kScaleBlankIdOrName},
      {{{"device_id", " \t"}, {"name", "Scale"}, {"port", "/dev/ttyS0"}}, kScaleBlankIdOrName},
      {{{"device_id", "s2"}, {"name", "Scale"}, {"port", "  "}}, kScaleNeedsPort},
      {{{"device_id", "s3"}, {"name", "Scale"}, {"port", ""}, {"family", "HID"}}, kScaleNeedsPort},
      {{{"device_id", "scale:SN1"}, {"name", "Scale"}, {"port", ""}, {"family", "hid"}}, ""},
  };
  for (const Case& c : cases) {
    const json answer = call("cmd_register_scale", {{"entry", c.entry}});
    if (c.error.empty()) {
      EXPECT_EQ(answer, json(nullptr)) << c.entry;
    } else {
      EXPECT_EQ(answer, (json{{"error", c.error}})) << c.entry;
    }
  }
  // The accepted entry is alone in the list, so none of the four refusals left a partial entry
  // behind.
  EXPECT_EQ(configured_ids(), std::vector<std::string>{"scale:SN1"});
}

TEST_F(ScaleCommands, OneDefaultAtMostAndReplacementKeepsItsPlace) {
  ASSERT_EQ(call("cmd_register_scale", {{"entry", entry_json("a", "/dev/ttyS0", true)}}), json(nullptr));
  ASSERT_EQ(call("cmd_register_scale", {{"entry", entry_json("b", "/dev/ttyS1", true)}}), json(nullptr));
  ASSERT_EQ(call("cmd_register_scale", {{"entry", entry_json("c", "/dev/ttyS2", false)}}), json(nullptr));
  // The same id replaces the first entry, and entry_json gives it is_default false. So "a" keeps
  // index 0 with a new name and port, while "b", which took the default over from "a" when it was
  // registered, keeps it.
  json renamed = entry_json("a", "/dev/ttyUSB0");
  renamed["name"] = "Packing desk";
  ASSERT_EQ(call("cmd_register_scale", {{"entry", renamed}}), json(nullptr));

  const json list = call("cmd_list_configured_scales");
  ASSERT_EQ(list.size(), 3u) << list;
  EXPECT_EQ(list[0]["device_id"], "a");
  EXPECT_EQ(list[0]["name"], "Packing desk");
  EXPECT_EQ(list[0]["port"], "/dev/ttyUSB0");
  EXPECT_EQ(list[1]["device_id"], "b");
  EXPECT_EQ(list[2]["device_id"], "c");
  EXPECT_EQ(list[0]["is_default"], false);
  EXPECT_EQ(list[1]["is_default"], true);
  EXPECT_EQ(list[2]["is_default"], false);
  // Fields the window left out are stored at their defaults.
  EXPECT_EQ(list[2]["baud"], 9600);
  EXPECT_EQ(list[2]["family"], "serial");

  // Loads the file afresh, which shows that the order, the new name and the default flag were
  // saved and not just changed in memory.
  auto saved = config::load_config(nullptr);
  ASSERT_TRUE(saved) << saved.error().text;
  ASSERT_EQ(saved->scales.size(), 3u);
  EXPECT_EQ(saved->scales[0].name, "Packing desk");
  EXPECT_TRUE(saved->scales[1].is_default);
}

TEST_F(ScaleCommands, DefaultAndRemoveOfUnknownIdsChangeNothingButStillSave) {
  ASSERT_EQ(call("cmd_register_scale", {{"entry", entry_json("a", "/dev/ttyS0", true)}}), json(nullptr));
  ASSERT_EQ(call("cmd_register_scale", {{"entry", entry_json("b", "/dev/ttyS1")}}), json(nullptr));
  for (const char* command : {"cmd_set_default_scale", "cmd_remove_scale"}) {
    // The file is removed before each command, so its existence afterwards can come from that
    // command's save alone. Ids are compared with their case: "A" does not match the configured
    // "a".
    std::filesystem::remove(config_file());
    EXPECT_EQ(call(command, {{"deviceId", "A"}}), json(nullptr)) << command;
    EXPECT_TRUE(std::filesystem::exists(config_file())) << command;
    EXPECT_EQ(configured_ids(), (std::vector<std::string>{"a", "b"})) << command;
    // An unknown id must not clear the present default: a command that dropped the old flag before
    // looking for the new scale would fail here.
    EXPECT_TRUE(hub_->config.read_blocking()->scales[0].is_default) << command;
  }

  // With a known id the flag moves: "a" loses it in the same command that gives it to "b".
  EXPECT_EQ(call("cmd_set_default_scale", {{"deviceId", "b"}}), json(nullptr));
  EXPECT_FALSE(hub_->config.read_blocking()->scales[0].is_default);
  EXPECT_TRUE(hub_->config.read_blocking()->scales[1].is_default);
  EXPECT_EQ(call("cmd_remove_scale", {{"deviceId", "b"}}), json(nullptr));
  EXPECT_EQ(configured_ids(), std::vector<std::string>{"a"});
  auto saved = config::load_config(nullptr);
  ASSERT_TRUE(saved) << saved.error().text;
  ASSERT_EQ(saved->scales.size(), 1u);
}

TEST_F(ScaleCommands, FailedSaveChangesNothingInMemory) {
  // A folder below a regular file cannot be made, not even by root.
  corvane::testing::write_file(dir_.path() / "plain", "x");
  // Overrides the fixture's APPDATA until the test ends. "plain" is a file, so creating
  // "plain/appdata" fails and the configuration cannot be saved.
  ScopedEnv appdata("APPDATA", (dir_.path() / "plain" / "appdata").c_str());
  const json answer = call("cmd_register_scale", {{"entry", entry_json("a", "/dev/ttyS0")}});
  ASSERT_TRUE(answer.is_object() && answer.contains("error")) << answer;
  EXPECT_FALSE(answer["error"].get<std::string>().empty());
  // The new entry may become visible in memory only once its save has succeeded; otherwise the
  // window would list a scale that is gone after a restart.
  EXPECT_TRUE(configured_ids().empty());
  EXPECT_EQ(call("cmd_list_configured_scales"), json::array());
}

TEST_F(ScaleCommands, PresetsAreListed) {
  const json presets = call("cmd_list_scale_presets");
  ASSERT_TRUE(presets.is_array()) << presets;
  ASSERT_FALSE(presets.empty());
  // Pins just the last place, so other presets can be added ahead of it without touching this
  // test.
  EXPECT_EQ(presets.back()["code"], "custom_ascii");
}

TEST_F(ScaleCommands, DiscoveryListsHidScalesBeforeSerialPorts) {
  devices::SerialPortInfo port;
  port.port_name = "/dev/ttyUSB7";
  serial_ports_ = std::vector<devices::SerialPortInfo>{port};
  const json found = call("cmd_discover_scales");
  // One fake HID scale plus one serial port give two entries, although neither is configured:
  // discovery reports what is attached.
  ASSERT_EQ(found.size(), 2u) << found;
  EXPECT_EQ(found[0]["device_id"], "scale:SN1");
  EXPECT_EQ(found[0]["family"], "hid");
  EXPECT_EQ(found[0]["connection"], "usb");
  EXPECT_EQ(found[1]["family"], "serial");
  EXPECT_EQ(found[1]["address"], "/dev/ttyUSB7");

  // A failing port listing only empties its own part.
  serial_ports_ = fail("udev unavailable");
  // The HID scale is still found, so the failed listing does not turn the whole reply into an
  // error.
  EXPECT_EQ(call("cmd_discover_scales").size(), 1u);
}

TEST_F(ScaleCommands, RealDiscoveryOnThisMachineAnswers) {
  CommandRouter router(state_);
  // Bound with default options, without the fake backend or port list, so the result depends on
  // the machine. That is why nothing beyond the array form is checked.
  bind_scale_commands(router);
  ReplyBox box;
  ASSERT_TRUE(router.route("cmd_discover_scales", json::object(), box.reply()));
  const json found = box.wait_json();
  EXPECT_TRUE(found.is_array()) << found;
}

TEST_F(ScaleCommands, DirectHidReadKnowsOnlyAttachedHidScales) {
  ASSERT_EQ(call("cmd_register_scale", {{"entry", entry_json("scale-ser:0403:6001:A1", "/dev/ttyUSB0")}}),
            json(nullptr));
  // Being configured does not help here: this command looks for the id among attached HID scales,
  // and a serial scale's id is not one of them.
  EXPECT_EQ(call("cmd_read_scale_weight", {{"deviceId", "scale-ser:0403:6001:A1"}}),
            (json{{"error", devices::ScaleError::not_found().display_text()}}));

  hid_.push(scale_test::pos_report_g(1250));
  // The opposite case: "scale:SN1" was not registered, yet it can be read because the device is
  // attached. The report of 1250 g comes back as weight_g 1250.0.
  const json reading = call("cmd_read_scale_weight", {{"deviceId", "scale:SN1"}});
  EXPECT_EQ(reading, (json{{"weight_g", 1250.0}, {"unit", "g"}, {"stable", true}}));
}

TEST_F(ScaleCommands, TestReadFindsOnlyTheExactIdAndReadsThroughTheEngine) {
  PtyPair pty;
  ASSERT_EQ(call("cmd_register_scale", {{"entry", entry_json("Desk-1", pty.near)}}), json(nullptr));
  // Differs from the registered id in one letter's case, which is enough to be refused as not
  // configured.
  EXPECT_EQ(call("cmd_scale_test_read", {{"deviceId", "desk-1"}}), (json{{"error", kNotConfigured}}));

  pty.write("1000.04 g\n");
  const json reading = call("cmd_scale_test_read", {{"deviceId", "Desk-1"}});
  // The value arrives unrounded, and a line with a bare number and unit is reported as not stable.
  EXPECT_EQ(reading, (json{{"weight_g", 1000.04}, {"unit", "g"}, {"stable", false}})) << reading;
  // The read's subscription was the only one: its reader has ended.
  EXPECT_TRUE(wait_until([&] { return hub_->devices().scale_readers->reader_count_for_tests() == 0; }));
}

TEST_F(ScaleCommands, SilentScaleGivesTheNoResponseText) {
  PtyPair pty;
  bind_with_read_limit(400ms);  // nothing ever comes: each read waits its whole limit
  ASSERT_EQ(call("cmd_register_scale", {{"entry", entry_json("desk", pty.near)}}), json(nullptr));
  EXPECT_EQ(call("cmd_scale_test_read", {{"deviceId", "desk"}}), (json{{"error", kNoData}}));
  // The ended reader lets go of the port when its thread has finished.
  ASSERT_TRUE(wait_until([] { return threads_named("scale-") == 0; }));
  // Reads the same port as the test read before it, hence the wait for the first reader's thread.
  // A probe that times out gives the same text as a configured scale does.
  EXPECT_EQ(call("cmd_scale_probe_read", {{"entry", entry_json("desk", pty.near)}}), (json{{"error", kNoData}}));
  EXPECT_EQ(hub_->devices().scale_readers->reader_count_for_tests(), 0u);
}

TEST_F(ScaleCommands, ProbeReadUsesTheDefaultsOfMissingFieldsAndNeedsAPort) {
  PtyPair pty;
  // Holds just id, name and port. Decoding it directly shows which defaults the probe below will
  // open the port with.
  const json minimal = {{"device_id", "probe"}, {"name", "New scale"}, {"port", pty.near}};
  auto decoded = records::read_scale_entry_argument(minimal);
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(decoded->baud, 9600u);
  EXPECT_EQ(decoded->data_bits, 8);
  EXPECT_EQ(decoded->stop_bits, 1);
  EXPECT_EQ(decoded->parity, "none");
  EXPECT_EQ(decoded->family, "serial");

  pty.write("12.5 g\n");
  EXPECT_EQ(call("cmd_scale_probe_read", {{"entry", minimal}}),
            (json{{"weight_g", 12.5}, {"unit", "g"}, {"stable", false}}));
  // A probe tries out an entry without storing it.
  EXPECT_TRUE(configured_ids().empty());
  // Lets the probe's threads finish first, so the thread count at the end speaks for the refused
  // probe alone.
  ASSERT_TRUE(wait_until([] { return threads_named("scale-") == 0; }));

  // Unlike baud or family, port has no default, so the entry fails at decoding and no reader
  // thread is started.
  const json without_port = {{"device_id", "probe"}, {"name", "New scale"}};
  const json answer = call("cmd_scale_probe_read", {{"entry", without_port}});
  ASSERT_TRUE(answer.contains("error")) << answer;
  EXPECT_THAT(answer["error"].get<std::string>(), HasSubstr("invalid args `entry` for command `cmd_scale_probe_read`"));
  EXPECT_THAT(answer["error"].get<std::string>(), HasSubstr("missing field `port`"));
  EXPECT_EQ(threads_named("scale-"), 0);
}

TEST_F(ScaleCommands, PreviewEmitsToTheWindowUntilStopped) {
  PtyPair pty;
  ASSERT_EQ(call("cmd_register_scale", {{"entry", entry_json("desk", pty.near)}}), json(nullptr));
  // Fetches the events anew on each call, so the polling below sees those that arrived in the
  // meantime.
  const auto events = [&] { return app_->events(); };

  ASSERT_EQ(call("cmd_start_scale_preview", {{"deviceId", "desk"}}), json(nullptr));
  ASSERT_TRUE(wait_until([&] { return !events().empty(); }));
  const auto first = events().front();
  EXPECT_EQ(first.name, "scale-preview");
  // Before the scale has sent anything, the preview already reports its device_id, with null for
  // each value it does not know yet.
  EXPECT_EQ(
      first.payload,
      (json{{"device_id", "desk"}, {"weight_g", nullptr}, {"unit", nullptr}, {"stable", nullptr}, {"state", nullptr}}));

  pty.write("250.5 g\n");
  ASSERT_TRUE(wait_until([&] { return events().back().payload["weight_g"] == 250.5; })) << events().back().payload;

  // A second start replaces the first: one thread, and the reader stays open across it.
  ASSERT_EQ(call("cmd_start_scale_preview", {{"deviceId", "desk"}}), json(nullptr));
  // The replaced preview leaves the table before the reply, but its thread may take a moment
  // longer, so the thread count is polled.
  EXPECT_EQ(previews_->size(), 1u);
  EXPECT_TRUE(wait_until([] { return threads_named("scale-preview-") == 1; }));
  EXPECT_TRUE(devices::scale_reader_running(*hub_->devices().scale_readers, "desk"));

  EXPECT_EQ(call("cmd_stop_scale_preview", {{"deviceId", "desk"}}), json(nullptr));
  // Taken after the stop has answered, so an event with a later time was sent by a round that was
  // already running. The weight written next must not set off a series of events.
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(previews_->size(), 0u);
  pty.write("300 g\n");
  EXPECT_TRUE(wait_until([&] { return hub_->devices().scale_readers->reader_count_for_tests() == 0; }));
  // Once the preview thread is gone nothing more can come; a round already under way may still
  // have reported once, however late the machine let it.
  EXPECT_TRUE(wait_until([] { return threads_named("scale-preview-") == 0; }));
  EXPECT_LE(std::ranges::count_if(events(), [&](const auto& event) { return event.at > stopped; }), 1);
  EXPECT_EQ(call("cmd_stop_scale_preview", {{"deviceId", "desk"}}), json(nullptr));
}

TEST_F(ScaleCommands, AFailedEmissionEndsThePreviewThreadButKeepsItsEntry) {
  PtyPair pty;
  ASSERT_EQ(call("cmd_register_scale", {{"entry", entry_json("desk", pty.near)}}), json(nullptr));
  // Set before the start, so the very first emission already fails.
  app_->refuse = true;
  ASSERT_EQ(call("cmd_start_scale_preview", {{"deviceId", "desk"}}), json(nullptr));
  EXPECT_TRUE(wait_until([] { return threads_named("scale-preview-") == 0; }));
  // The entry outlives its thread and keeps the reader open. The scale is therefore released by
  // the explicit stop, not by the failed emission.
  EXPECT_TRUE(previews_->contains("desk"));
  EXPECT_TRUE(devices::scale_reader_running(*hub_->devices().scale_readers, "desk"));
  EXPECT_EQ(call("cmd_stop_scale_preview", {{"deviceId", "desk"}}), json(nullptr));
  EXPECT_FALSE(devices::scale_reader_running(*hub_->devices().scale_readers, "desk"));
}

TEST_F(ScaleCommands, PreviewOfAnUnconfiguredScaleStartsNothing) {
  EXPECT_EQ(call("cmd_start_scale_preview", {{"deviceId", "nope"}}), (json{{"error", kNotConfigured}}));
  EXPECT_EQ(previews_->size(), 0u);
  // The prefix "scale-" also covers the "scale-preview-" threads, so this rules out readers and
  // previews alike.
  EXPECT_EQ(threads_named("scale-"), 0);
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(ScaleCommands, PreviewOfAScaleThatCannotOpenGivesTheEngineText) {
  // Registration does not try the port, so a path that does not exist is accepted here and fails
  // when the preview opens it.
  ASSERT_EQ(call("cmd_register_scale", {{"entry", entry_json("gone", (dir_.path() / "no-such-port").string())}}),
            json(nullptr));
  const json answer = call("cmd_start_scale_preview", {{"deviceId", "gone"}});
  ASSERT_TRUE(answer.contains("error")) << answer;
  EXPECT_THAT(answer["error"].get<std::string>(), HasSubstr("No such file or directory"));
  // The failed start must leave neither an entry nor a reader, or a later start would meet the
  // remains.
  EXPECT_EQ(previews_->size(), 0u);
  EXPECT_EQ(hub_->devices().scale_readers->reader_count_for_tests(), 0u);
}

}  // namespace
}  // namespace corvane::app
