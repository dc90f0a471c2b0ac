// The window's printer commands through the router: the configuration changes and what config.toml
// keeps, discovery, and test prints against a loopback raw-port printer and a private cupsd.
#include "app/commands/printer_commands.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <time.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "app_test_support.hpp"
#include "core/config/config_store.hpp"
#include "core/config/hub_config.hpp"
#include "core/devices/printer/printer_registry.hpp"
#include "core/devices/printer/spooler_transport.hpp"
#include "core/env/brand.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/server_status.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/cupsd_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/printer_entries.hpp"
#include "tests/support/tcp_printer.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::app {
namespace {

using corvane::testing::LogCapture;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using nlohmann::json;
using testing::ReplyBox;
using namespace std::chrono_literals;

// One text answers each refused id, whether the prefix is unknown, in the wrong case, without its
// colon or missing altogether.
constexpr std::string_view kBadId = "device_id 格式须为 usb:…、net:ip:port、cups:打印机名 或 spooler:打印机名";
constexpr std::string_view kNotConfigured = "找不到该打印机的本地配置";
// The label and page texts differ in the advice about the cable, so a comparison also shows which
// of the two print paths ran into its limit.
constexpr std::string_view kLabelTimeout =
    "打印机半天没反应，已停止等待。请检查打印机电源和 USB 连接线；还不行就完全退出 Corvane 再重新打开。";
constexpr std::string_view kPageTimeout =
    "打印机半天没反应，已停止等待。请检查打印机电源和连接；还不行就完全退出 Corvane 再重新打开。";

using corvane::testing::printer_entry;

// Commands go in by name and JSON through the router, and a test then compares three views: the
// answer, the hub's memory (printers) and the file on disk (saved_printers). APPDATA points into
// the temporary folder, so dir_ has to be declared before appdata_. router_ is built from state_
// and declared after it, so it is destroyed first.
class PrinterCommands : public ::testing::Test {
 protected:
  // Must run before call or reg, since router_ is null until then. The given configuration goes
  // into the hub's memory and not to disk, which is why saved() is false until a command writes. A
  // second call in one test builds a new hub and a new router.
  void start(config::HubConfig config = {}, PrinterCommandDeps deps = {}) {
    state_.hub = ws::create_hub_state(std::move(config), hub::HubStateOptions{clock_, nullptr});
    router_ = std::make_unique<CommandRouter>(state_);
    // Unless a test brings its own clock, the commands share the hub's, so moving clock_ moves
    // both.
    if (!deps.clock) deps.clock = clock_;
    bind_printer_commands(*router_, std::move(deps));
  }
  // Waits for the reply and parses it. A failed command shows up as an object with an "error" key,
  // and a command without a result as null.
  json call(std::string_view name, json args = json::object()) {
    ReplyBox box;
    EXPECT_TRUE(router_->route(name, std::move(args), box.reply())) << name;
    return box.wait_json();
  }
  // Returns the reply unparsed. Key order and number forms such as 4.0 can be checked only here,
  // because a parsed json object sorts its keys and compares 4 equal to 4.0.
  std::string call_text(std::string_view name, json args = json::object()) {
    ReplyBox box;
    EXPECT_TRUE(router_->route(name, std::move(args), box.reply())) << name;
    auto answer = box.wait();
    return answer ? *answer : "error: " + answer.error().text;
  }
  std::vector<config::PrinterEntry> printers() {
    auto config = state_.hub->config.read_blocking();
    return config->printers;
  }
  // The printers as config.toml holds them.
  std::vector<config::PrinterEntry> saved_printers() {
    // Reads the file afresh, so a change that stayed in memory does not appear. A failed load is
    // reported and gives an empty list.
    auto loaded = config::load_config(nullptr, *clock_);
    EXPECT_TRUE(loaded.has_value());
    return loaded ? loaded->printers : std::vector<config::PrinterEntry>{};
  }
  // Tells only whether a file was ever written. Once one command has saved it stays true, so it is
  // of use for showing that nothing was written up to that point.
  bool saved() { return std::filesystem::exists(dir_.path() / "appdata" / "QuilloryHub" / "config.toml"); }
  // The kind key is left out when no kind is given, which is not the same as sending an empty
  // string: a missing kind is worked out from the name, an empty one is stored as it is.
  json reg(std::string id, std::string name, bool is_default, std::optional<std::string> kind = std::nullopt) {
    json args{{"deviceId", id}, {"name", name}, {"isDefault", is_default}};
    if (kind) args["kind"] = *kind;
    return call("cmd_register_printer", args);
  }

  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").c_str()};
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  ManagedState state_;
  std::unique_ptr<CommandRouter> router_;
};

// The prefix is matched in its exact case and needs its colon, but what follows may be empty:
// "usb:" registers with an empty address. The prefix "net" is stored as the connection "network",
// and the others keep their own word.
TEST_F(PrinterCommands, RegistrationAcceptsTheFourPrefixesOnly) {
  start();
  struct Case {
    std::string id;
    std::string connection;  // empty: refused
    std::string address;
  };
  const std::vector<Case> cases = {
      {"usb:", "usb", ""},
      {"usb:ZB1", "usb", "ZB1"},
      {"net:10.0.0.5:9100", "network", "10.0.0.5:9100"},
      {"spooler:HP", "spooler", "HP"},
      {"cups:Office", "cups", "Office"},
      {"USB:1", "", ""},
      {"us", "", ""},
      {"spooler", "", ""},
      {"spool:HP", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const json answer = reg(c.id, "Zebra " + c.id, false);
    if (c.connection.empty()) {
      EXPECT_EQ(answer, (json{{"error", kBadId}})) << c.id;
      continue;
    }
    EXPECT_EQ(answer, json(nullptr)) << c.id;
    // The list is kept in a local because found is read after the call that returned it.
    auto list = printers();
    auto* found = devices::find_printer(list, c.id);
    ASSERT_NE(found, nullptr) << c.id;
    EXPECT_EQ(found->connection, c.connection);
    EXPECT_EQ(found->address, c.address);
  }
  // The five accepted ids reached the disk and the five refused ones left no entry.
  EXPECT_EQ(saved_printers().size(), 5u);
}

// The name is searched without regard to case, so "My ZeBrA GK420" becomes a label printer with 4
// x 6 paper, while "HP LaserJet" becomes a document printer with 8.5 x 11. A kind in the request
// wins over the name and the paper follows it: the same LaserJet sent as "label" gets 4 x 6.
TEST_F(PrinterCommands, KindAndPaperOfANewPrinterComeFromItsName) {
  start();
  ASSERT_EQ(reg("usb:1", "My ZeBrA GK420", false), json(nullptr));
  ASSERT_EQ(reg("usb:2", "HP LaserJet", false), json(nullptr));
  ASSERT_EQ(reg("usb:3", "HP LaserJet", false, "label"), json(nullptr));
  ASSERT_EQ(reg("usb:4", "Zebra", false, ""), json(nullptr));
  // The list answers paper in its short text form.
  EXPECT_EQ(
      call_text("cmd_list_configured_printers"),
      R"([{"device_id":"usb:1","name":"My ZeBrA GK420","model":null,"connection":"usb","address":"1",)"
      R"("is_default":false,"paper":{"w_in":4.0,"h_in":6.0,"source":"manual"},"is_default_document":false,"kind":"label"},)"
      R"({"device_id":"usb:2","name":"HP LaserJet","model":null,"connection":"usb","address":"2",)"
      R"("is_default":false,"paper":{"w_in":8.5,"h_in":11.0,"source":"manual"},"is_default_document":false,"kind":"document"},)"
      R"({"device_id":"usb:3","name":"HP LaserJet","model":null,"connection":"usb","address":"3",)"
      R"("is_default":false,"paper":{"w_in":4.0,"h_in":6.0,"source":"manual"},"is_default_document":false,"kind":"label"},)"
      R"({"device_id":"usb:4","name":"Zebra","model":null,"connection":"usb","address":"4",)"
      R"("is_default":false,"paper":{"w_in":4.0,"h_in":6.0,"source":"manual"},"is_default_document":false,"kind":""}])");
}

// The printer registered again first sits in the middle of three, so a version that removed and
// appended it would show up as a changed order.
TEST_F(PrinterCommands, ReRegisteringKeepsPlacePaperAndDocumentDefaultAndClearsModel) {
  config::HubConfig config;
  config.printers.push_back(printer_entry("usb:A", "First", "label"));
  auto second = printer_entry("cups:B", "Office", "document");
  second.model = "LaserJet";
  second.paper = std::nullopt;
  second.is_default_document = true;
  config.printers.push_back(second);
  auto third = printer_entry("usb:C", "Third", "label");
  // This size differs from the 4 x 6 a new label printer gets, so falling back to the default on
  // registration would be noticed.
  third.paper = config::PaperSize{2.3f, 4.1f, "manual"};
  config.printers.push_back(third);
  start(std::move(config));

  // The request carries neither a model nor the document flag. The model is cleared and the flag
  // is kept, so the two are not treated alike.
  ASSERT_EQ(reg("cups:B", "Office 2", false, "document"), json(nullptr));
  ASSERT_EQ(reg("usb:C", "Third", false), json(nullptr));
  const auto list = saved_printers();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].device_id, "cups:B");
  EXPECT_EQ(list[1].name, "Office 2");
  EXPECT_EQ(list[1].model, std::nullopt);
  EXPECT_EQ(list[1].paper, std::nullopt);  // absent stays absent
  EXPECT_TRUE(list[1].is_default_document);
  EXPECT_EQ(list[2].paper, (config::PaperSize{2.3f, 4.1f, "manual"}));
}

TEST_F(PrinterCommands, TheFirstDefaultKeepsItsFlag) {
  start();
  ASSERT_EQ(reg("usb:A", "Zebra A", true), json(nullptr));
  // The request succeeds, but the flag is dropped without an error because another printer already
  // holds it.
  ASSERT_EQ(reg("usb:B", "Zebra B", true), json(nullptr));
  auto list = printers();
  EXPECT_TRUE(list[0].is_default);
  EXPECT_FALSE(list[1].is_default);
  // Re-registering the default without the flag leaves no default.
  ASSERT_EQ(reg("usb:A", "Zebra A", false), json(nullptr));
  // The wish of usb:B from its own registration was not remembered, so it does not move up when
  // usb:A gives up the flag.
  list = printers();
  EXPECT_FALSE(list[0].is_default);
  EXPECT_FALSE(list[1].is_default);
}

// The kind must be exactly "label" or "document", in lower case. The entry starts as the default
// label printer, so the test can also follow what a change of kind does to that flag.
TEST_F(PrinterCommands, SetKind) {
  config::HubConfig config;
  auto a = printer_entry("usb:A", "Zebra", "label");
  a.is_default = true;
  config.printers.push_back(a);
  start(std::move(config));
  // Only this log target is collected, so lines from other parts do not disturb the exact
  // comparison at the end.
  auto log = LogCapture::of_target("quillory_corvane::commands::printer");

  EXPECT_EQ(call("cmd_set_printer_kind", {{"deviceId", "usb:A"}, {"kind", "Label"}}),
            (json{{"error", "打印机类型只许是 label 或 document，收到：Label"}}));
  EXPECT_EQ(call("cmd_set_printer_kind", {{"deviceId", "usb:X"}, {"kind", "label"}}),
            (json{{"error", kNotConfigured}}));
  // Both refusals happen before a save, so no configuration file exists yet.
  EXPECT_FALSE(saved());

  // The same kind changes nothing but still saves and logs.
  json same = call("cmd_set_printer_kind", {{"deviceId", "usb:A"}, {"kind", "label"}});
  ASSERT_TRUE(same.is_array()) << same;
  // Setting the kind it already has leaves the default flag alone.
  EXPECT_TRUE(same[0]["is_default"].get<bool>());
  EXPECT_TRUE(saved());
  json changed = call("cmd_set_printer_kind", {{"deviceId", "usb:A"}, {"kind", "document"}});
  ASSERT_TRUE(changed.is_array()) << changed;
  EXPECT_EQ(changed[0]["kind"], "document");
  // A document printer cannot be the default label printer, so the change of kind takes the flag
  // away as well.
  EXPECT_FALSE(changed[0]["is_default"].get<bool>());
  EXPECT_EQ(saved_printers()[0].kind, "document");
  EXPECT_EQ(log.messages("INFO"), (std::vector<std::string>{"已改打印机类型：Zebra（usb:A）→ label",
                                                            "已改打印机类型：Zebra（usb:A）→ document"}));
}

// Width and height are given together or not at all, and a null counts as missing. Zero is outside
// the range and 48 is inside it: 49 is refused below, and 48 is accepted later.
TEST_F(PrinterCommands, SetPaper) {
  config::HubConfig config;
  config.printers.push_back(printer_entry("usb:A", "Zebra", "label"));
  start(std::move(config));
  auto log = LogCapture::of_target("quillory_corvane::commands::printer");
  constexpr std::string_view kRange = "纸张尺寸不对：宽和高都要在 0 到 48 英寸之间。";
  struct Refused {
    json args;
    std::string_view error;
  };
  for (const Refused& r :
       {Refused{{{"wIn", 0}, {"hIn", 6}}, kRange}, Refused{{{"wIn", 4}, {"hIn", 49}}, kRange},
        Refused{{{"wIn", -1}, {"hIn", 6}}, kRange}, Refused{{{"wIn", 4}}, "宽和高要一起填，或一起清空。"},
        Refused{{{"hIn", 4}, {"wIn", nullptr}}, "宽和高要一起填，或一起清空。"}}) {
    json args = r.args;
    args["deviceId"] = "usb:A";
    EXPECT_EQ(call("cmd_set_printer_paper", args), (json{{"error", r.error}})) << r.args;
  }
  EXPECT_EQ(call("cmd_set_printer_paper", {{"deviceId", "usb:X"}, {"wIn", 4}, {"hIn", 6}}),
            (json{{"error", kNotConfigured}}));

  // The sizes are stored as float but must be written in short form: 4.1f widened to double would
  // read 4.099999904632568 instead of 4.1.
  EXPECT_EQ(call_text("cmd_set_printer_paper", {{"deviceId", "usb:A"}, {"wIn", 48}, {"hIn", 4.1}}),
            R"([{"device_id":"usb:A","name":"Zebra","model":null,"connection":"usb","address":"A","is_default":false,)"
            R"("paper":{"w_in":48.0,"h_in":4.1,"source":"manual"},"is_default_document":false,"kind":"label"}])");
  EXPECT_EQ(saved_printers()[0].paper, (config::PaperSize{48.0f, 4.1f, "manual"}));
  // With both sizes missing the command clears the paper. That is a valid request, unlike one with
  // a single size.
  json cleared = call("cmd_set_printer_paper", {{"deviceId", "usb:A"}});
  ASSERT_TRUE(cleared.is_array()) << cleared;
  // A cleared paper is left out of the answer altogether, whereas a missing model is written as
  // null.
  EXPECT_FALSE(cleared[0].contains("paper"));
  EXPECT_EQ(saved_printers()[0].paper, std::nullopt);
  // The log writes whole inches without a decimal point, 48 and not 48.0, and has its own word for
  // cleared paper. The refused requests add no lines.
  EXPECT_EQ(log.messages("INFO"),
            (std::vector<std::string>{"已切换「Zebra」当前装纸：48x4.1", "已切换「Zebra」当前装纸：未声明"}));
}

TEST_F(PrinterCommands, DefaultRolesTouchOnlyTheirFlag) {
  config::HubConfig config;
  auto label_a = printer_entry("usb:A", "Zebra A", "label");
  label_a.is_default = true;
  auto doc = printer_entry("cups:D", "Office", "document");
  doc.is_default = true;  // an odd stored flag that the document role leaves alone
  config.printers = {label_a, printer_entry("usb:B", "Zebra B", "label"), doc};
  start(std::move(config));
  auto log = LogCapture::of_target("quillory_corvane::commands::printer");

  // Each role checks the kind of the printer first, so a document printer cannot take the label
  // role, nor a label printer the document role. An unknown id gets the usual error.
  EXPECT_EQ(call("cmd_set_default_label_printer", {{"deviceId", "cups:D"}}),
            (json{{"error", "「Office」是普通打印机，不能设为默认标签打印机"}}));
  EXPECT_EQ(call("cmd_set_default_document_printer", {{"deviceId", "usb:A"}}),
            (json{{"error", "「Zebra A」是标签打印机，不能设为默认普通打印机"}}));
  EXPECT_EQ(call("cmd_set_default_label_printer", {{"deviceId", "usb:Z"}}), (json{{"error", kNotConfigured}}));

  // The label role has a single holder. Giving it to usb:B clears the flag on usb:A and also the
  // odd one on cups:D, though that entry is a document printer.
  json after = call("cmd_set_default_label_printer", {{"deviceId", "usb:B"}});
  ASSERT_TRUE(after.is_array()) << after;
  EXPECT_FALSE(after[0]["is_default"].get<bool>());
  EXPECT_TRUE(after[1]["is_default"].get<bool>());
  EXPECT_FALSE(after[2]["is_default"].get<bool>());
  EXPECT_FALSE(after[2]["is_default_document"].get<bool>());
  // The document role changes only its own flag, so usb:B stays the default label printer.
  after = call("cmd_set_default_document_printer", {{"deviceId", "cups:D"}});
  ASSERT_TRUE(after.is_array()) << after;
  EXPECT_TRUE(after[1]["is_default"].get<bool>());
  EXPECT_TRUE(after[2]["is_default_document"].get<bool>());
  EXPECT_FALSE(after[0]["is_default_document"].get<bool>());
  EXPECT_TRUE(saved_printers()[2].is_default_document);
  EXPECT_EQ(log.messages("INFO"),
            (std::vector<std::string>{"已设默认标签打印机：usb:B", "已设默认普通打印机：cups:D"}));
}

TEST_F(PrinterCommands, RemoveAndPrune) {
  config::HubConfig config;
  config.printers = {printer_entry("usb:A", "A", "label"), printer_entry("usb:B", "B", "label"),
                     printer_entry("usb:C", "C", "document")};
  start(std::move(config));
  auto log = LogCapture::of_target("quillory_corvane::commands::printer");

  // Every id kept: nothing removed and nothing written.
  EXPECT_EQ(call("cmd_prune_unselected_printers", {{"keepIds", {"usb:C", "usb:A", "usb:B", "usb:X"}}}), json::array());
  EXPECT_FALSE(saved());
  // Removing an unknown id is an error, while an unknown id in keepIds, as in the call above, is
  // passed over.
  EXPECT_EQ(call("cmd_remove_printer", {{"deviceId", "usb:X"}}), (json{{"error", kNotConfigured}}));

  // Removing answers the list that remains. Pruning answers the names of the printers it took out,
  // in list order.
  json after = call("cmd_remove_printer", {{"deviceId", "usb:B"}});
  ASSERT_TRUE(after.is_array()) << after;
  EXPECT_EQ(after.size(), 2u);
  // The one id to keep matches no entry, so the whole list goes, and the save leaves a file with
  // no printers.
  EXPECT_EQ(call("cmd_prune_unselected_printers", {{"keepIds", {"usb:X"}}}), (json{"A", "C"}));
  EXPECT_TRUE(saved_printers().empty());
  EXPECT_EQ(log.messages("INFO"),
            (std::vector<std::string>{"已移除打印机：B（usb:B）", "向导替换收口：已移除未勾选打印机「A」（usb:A）",
                                      "向导替换收口：已移除未勾选打印机「C」（usb:C）"}));
}

// Registering, removing and pruning must each write the file before the hub's list changes.
// Otherwise the window would show a state that is lost at the next start.
TEST_F(PrinterCommands, AFailedSaveChangesNothingInMemory) {
  // A configuration folder below a regular file cannot be made, not even by root.
  corvane::testing::write_file(dir_.path() / "plain", "x");
  // Overrides the fixture's variable for this test. It is destroyed before the fixture's own, so
  // the two restore the environment in reverse order.
  ScopedEnv appdata("APPDATA", (dir_.path() / "plain" / "appdata").c_str());
  config::HubConfig config;
  config.printers = {printer_entry("usb:A", "A", "label"), printer_entry("usb:B", "B", "label")};
  start(std::move(config));
  auto log = LogCapture::of_target("quillory_corvane::commands::printer");

  const json registered = reg("usb:N", "New", false);
  ASSERT_TRUE(registered.contains("error"));
  EXPECT_TRUE(registered["error"].get<std::string>().starts_with("创建配置目录失败")) << registered;
  // The list is a temporary, so the result may be compared with null here but must not be kept.
  EXPECT_EQ(devices::find_printer(printers(), "usb:N"), nullptr);

  const json removed = call("cmd_remove_printer", {{"deviceId", "usb:A"}});
  EXPECT_TRUE(removed.contains("error")) << removed;
  EXPECT_NE(devices::find_printer(printers(), "usb:A"), nullptr);
  // An empty keep list asks for both printers to go, so the unchanged count of two shows that the
  // failed save was felt.
  const json pruned = call("cmd_prune_unselected_printers", {{"keepIds", json::array()}});
  EXPECT_TRUE(pruned.contains("error")) << pruned;
  EXPECT_EQ(printers().size(), 2u);
  // Log lines come only after a good save.
  EXPECT_TRUE(log.messages("INFO").empty());
}

TEST_F(PrinterCommands, DiscoveryAnswersTheFoundPrintersInOrder) {
  PrinterCommandDeps deps;
  // Replaces the real search, so the result does not depend on attached devices or the network.
  // The lambda captures nothing, so the coroutine does not depend on the closure staying alive.
  deps.discover = []() -> boost::asio::awaitable<std::vector<records::DiscoveredPrinter>> {
    co_return std::vector<records::DiscoveredPrinter>{
        {"usb:S1", "Zebra ZD", "ZD420", "usb", "S1", "unknown", "label"},
        {"net:10.0.0.9:9100", "Dock", std::nullopt, "network", "10.0.0.9:9100", "unknown", "label"}};
  };
  start({}, std::move(deps));
  // A discovered printer without a model has no model key, unlike the configured list, which
  // writes null. The raw text is compared to hold the order of both keys and printers.
  EXPECT_EQ(
      call_text("cmd_discover_printers"),
      R"([{"device_id":"usb:S1","name":"Zebra ZD","model":"ZD420","connection":"usb","address":"S1","state":"unknown","kind":"label"},)"
      R"({"device_id":"net:10.0.0.9:9100","name":"Dock","connection":"network","address":"10.0.0.9:9100","state":"unknown","kind":"label"}])");
}

TEST_F(PrinterCommands, DiscoveryThatFindsNothingAnswersAnEmptyArray) {
  PrinterCommandDeps deps;
  deps.discover = []() -> boost::asio::awaitable<std::vector<records::DiscoveredPrinter>> {
    co_return std::vector<records::DiscoveredPrinter>{};
  };
  start({}, std::move(deps));
  // The window gets an array it can loop over, not null.
  EXPECT_EQ(call_text("cmd_discover_printers"), "[]");
}

// ---- test print ----

TEST(TestLabel, NamesAreCleanedAndCutToFortyCharacters) {
  // In ZPL the characters ^ and ~ start commands, so a name that kept them could change the label.
  // The literal is split before D because D is a hex digit and would otherwise become part of the
  // \x7f escape.
  EXPECT_EQ(label_safe_name("A^B~C\x01\x1f\x7f"
                            "D"),
            "ABCD");
  EXPECT_EQ(label_safe_name(std::string(60, 'x')), std::string(40, 'x'));
  // Characters, not bytes.
  std::string wide;
  // This character takes three bytes in UTF-8, so the name is 45 characters but 135 bytes. A cut
  // at 40 bytes would keep 13 characters and one stray byte of the next.
  for (int i = 0; i < 45; ++i) wide += "标";
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "标";
  EXPECT_EQ(label_safe_name(wide), forty);
  EXPECT_EQ(env::brand_record("quillory")->test_label, "Quillory Hub Test");
}

// Test labels carry a local time, so the zone is fixed to UTC for these tests.
class TestPrint : public PrinterCommands {
 protected:
  // tz_ is initialised before this body runs, so tzset already reads the new zone.
  TestPrint() { ::tzset(); }
  ScopedEnv tz_{"TZ", "UTC"};
};

TEST_F(TestPrint, ALabelCarriesTheExactZpl) {
  corvane::testing::FakeTcpPrinter printer;
  ::tzset();
  // Holds both ZPL prefixes and a control character, and is longer than the limit. Cleaning leaves
  // "Dock1", 5 characters, so 35 of the 60 n's fit into the 40.
  const std::string name =
      "Dock^1~"
      "\x07" +
      std::string(60, 'n');
  config::HubConfig config;
  config.printers = {printer_entry("net:" + printer.address(), name, "label")};
  start(std::move(config));
  auto log = LogCapture::of_target("quillory_corvane::commands::printer");
  EXPECT_EQ(call("cmd_test_print", {{"deviceId", "net:" + printer.address()}}), json(nullptr));
  // The time is the clock's, 1,700,000,000 s after the epoch, shown to the minute in UTC. The name
  // appears cleaned and cut, and the connection is the stored word "network", not the "net" of the
  // id.
  const std::string expected =
      "^XA^CI28^FO40,40^A0N,48,48^FD" + test_label_title() + "^FS^FO40,110^A0N,32,32^FDDock1" + std::string(35, 'n') +
      "^FS^FO40,160^A0N,28,28^FD2023-11-14 22:13^FS^FO40,210^A0N,28,28^FDConnection: network^FS^XZ";
  // The whole stream is compared, so an extra byte before or after the label fails the test as
  // well.
  EXPECT_EQ(printer.received_when_closed(), expected);
  // The log writes the name's control character as an escape.
  EXPECT_TRUE(log.contains("测试打印 → 「Dock^1~\\u{7}" + std::string(60, 'n')));
  EXPECT_TRUE(log.contains("已发送"));
}

// A kind of "Document" with a capital is not the document kind, so the printer gets a ZPL label
// instead of a page. Stored kinds are compared exactly and not corrected.
TEST_F(TestPrint, OnlyTheExactKindDocumentPrintsAPage) {
  corvane::testing::FakeTcpPrinter printer;
  config::HubConfig config;
  config.printers = {printer_entry("net:" + printer.address(), "Big", "Document")};
  start(std::move(config));
  EXPECT_EQ(call("cmd_test_print", {{"deviceId", "net:" + printer.address()}}), json(nullptr));
  EXPECT_TRUE(printer.received_when_closed().starts_with("^XA^CI28"));
  EXPECT_EQ(call("cmd_test_print", {{"deviceId", "net:nowhere"}}), (json{{"error", kNotConfigured}}));
}

// A test print goes ahead while the service is starting or running. The other three states each
// answer their own error.
TEST_F(TestPrint, TheServiceStateDecidesWhetherToGoOn) {
  corvane::testing::FakeTcpPrinter printer;
  config::HubConfig config;
  config.printers = {printer_entry("net:" + printer.address(), "Dock", "label")};
  start(std::move(config));
  struct Case {
    ws::WsServerState state;
    std::string error;  // empty: prints
  };
  const std::vector<Case> cases = {
      {ws::WsServerState::kStarting, ""},
      {ws::WsServerState::kRunning, ""},
      {ws::WsServerState::kPortInUseOwn,
       "Corvane 已经有一个正在运行了（可能是开机自动启动的）。请关掉这个窗口、用正在运行的那个；或者从托盘菜单退出它之后再试。"},
      {ws::WsServerState::kPortInUseOther, "WS_PORT_IN_USE_OTHER"},
      {ws::WsServerState::kFailed, "打印服务没有启动成功。请从托盘菜单退出 Corvane 后重新打开再试。"},
  };
  int connections = 0;
  for (const Case& c : cases) {
    // Sets the state directly, so no server has to be started or a port occupied.
    state_.hub->server().set_ws_state(c.state);
    const json answer = call("cmd_test_print", {{"deviceId", "net:" + printer.address()}});
    if (c.error.empty()) {
      EXPECT_EQ(answer, json(nullptr)) << ws::ws_server_state_text(c.state);
      // Counts the prints that went through, so the next line looks at the stream of this very
      // connection and not at an earlier one.
      ++connections;
      EXPECT_TRUE(printer.received_when_closed(connections).starts_with("^XA"));
    } else {
      EXPECT_EQ(answer, (json{{"error", c.error}})) << ws::ws_server_state_text(c.state);
    }
  }
  // The three refused cases did not even connect to the printer, so the refusal comes before any
  // traffic.
  EXPECT_EQ(printer.connections(), 2);
}

// Two limits guard a label print: the command's own and the printer's connect limit. Whichever
// runs out first decides the error text, so each half of the test shortens one of them.
TEST_F(TestPrint, TheCommandsOwnLimitAgainstThePrintersTimeout) {
  corvane::testing::StalledListener stalled;
  const std::string id = "net:127.0.0.1:" + std::to_string(stalled.port());
  config::HubConfig config;
  config.printers = {printer_entry(id, "Dock", "label")};

  PrinterCommandDeps deps;
  deps.limits.test_label = 300ms;  // the printer's own 8 s connect limit never comes
  start(config, deps);
  auto log = LogCapture::of_target("quillory_corvane::commands::printer");
  EXPECT_EQ(call("cmd_test_print", {{"deviceId", id}}), (json{{"error", kLabelTimeout}}));
  // The log names the fixed 25 s although the limit was set to 300 ms, so the number in the text
  // does not follow the limit in use.
  EXPECT_TRUE(log.contains("测试打印「Dock」超时（25s 无响应）"));

  PrinterCommandDeps quick;
  // The command's limit is back at its default here, so the failure comes from the printer code
  // and carries its [PRINT_FAILED] code.
  quick.printer.limits.network_connect = 200ms;  // the printer gives up first
  // The old router goes first, because start replaces the hub in the state it was built from.
  router_.reset();
  start(config, quick);
  EXPECT_EQ(call("cmd_test_print", {{"deviceId", id}}),
            (json{{"error", "[PRINT_FAILED] 打印机半天没反应（响应超时）。请检查打印机是不是开着、连接线插好没有。"}}));
}

// A spooler transport that records the file it was handed, then runs `then`.
struct SeenFile {
  std::string path;
  bool existed = false;
};
// Written by the print callback and read by the test. The mutex is needed because a timed-out
// print goes on running while the test continues.
struct SeenBox {
  std::mutex mutex;
  SeenFile file;
};

TEST_F(TestPrint, ADocumentPrinterGetsATestPageAndTheFileIsAlwaysRemoved) {
  corvane::testing::PrivateCupsd cupsd;
  ASSERT_EQ(cupsd.error(), "");
  ASSERT_TRUE(cupsd.add_raw_queue("TestQ").has_value());
  config::HubConfig config;
  config.printers = {printer_entry("cups:TestQ", "Office", "document"),
                     printer_entry("cups:Missing", "Gone", "document"), printer_entry("cups:Slow", "Slow", "document")};

  // Both are shared with the callback by shared_ptr. The slow print may still be running when this
  // test body returns, and references to locals would then dangle.
  auto seen = std::make_shared<SeenBox>();
  auto release = std::make_shared<std::atomic<bool>>(false);
  PrinterCommandDeps deps;
  deps.limits.test_page = 60s;  // far beyond a private cupsd on a loaded machine
  // Notes what it was handed and then passes the job to the real transport, except for the printer
  // "Slow". Whether the file exists must be asked here, since it is gone once the command has
  // answered.
  deps.printer.spooler = [seen, release](const config::PrinterEntry& printer, const std::string& path,
                                         const devices::DocPrintOptions& options,
                                         std::shared_ptr<std::atomic<bool>> cancel) -> devices::PrintResult {
    {
      // The lock covers only this note. Held through the print, it would block last_seen while
      // "Slow" is waiting.
      std::lock_guard lock(seen->mutex);
      seen->file = SeenFile{path, std::filesystem::exists(path)};
    }
    EXPECT_EQ(options.paper, "auto");
    EXPECT_EQ(options.duplex, "none");
    EXPECT_EQ(options.copies, 1u);
    // Ignores the cancel flag and holds on until the test releases it, like a driver that does not
    // return. The error it gives afterwards comes too late to change the command's answer.
    if (printer.address == "Slow") {
      while (!release->load()) std::this_thread::sleep_for(10ms);
      return std::unexpected(devices::PrintError::doc_failed("late"));
    }
    return devices::print_document_windows(printer, path, options, std::move(cancel));
  };
  start(config, deps);
  // The file name carries the wall time in nanoseconds, so an exact time makes the whole name
  // predictable.
  clock_->set_wall(WallTime{std::chrono::nanoseconds{1'700'000'000'123'456'789}});

  auto last_seen = [&] {
    std::lock_guard lock(seen->mutex);
    return seen->file;
  };
  EXPECT_EQ(call("cmd_test_print", {{"deviceId", "cups:TestQ"}}), json(nullptr));
  {
    auto s = last_seen();
    EXPECT_TRUE(s.existed);
    EXPECT_EQ(std::filesystem::path(s.path).filename(), "quillory-hub-test-doc-1700000000123456789.pdf");
    EXPECT_FALSE(std::filesystem::exists(s.path));
    // The private folder is the user's alone.
    const auto perms = std::filesystem::status(std::filesystem::path(s.path).parent_path()).permissions();
    // Reading, writing and entering are granted to the owner alone. The mask drops special bits
    // that do not matter here.
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  }
  // The job must still reach the queue although the file has already been removed.
  ASSERT_TRUE(cupsd.catcher().wait_for(1));

  // Gives the next file a name of its own, ending in 124456789 instead of 123456789, so the check
  // for removal cannot look at the first file.
  clock_->advance(1ms);
  // No such queue exists, so the real transport fails, and the file must be removed on this path
  // too.
  const json failed = call("cmd_test_print", {{"deviceId", "cups:Missing"}});
  ASSERT_TRUE(failed.contains("error")) << failed;
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("[DOC_PRINT_FAILED] ")) << failed;
  EXPECT_FALSE(std::filesystem::exists(last_seen().path));

  router_.reset();
  // The first two prints needed a generous limit. For the stuck one it is cut short, and the
  // router and hub are built again because the limits are handed over in start.
  deps.limits.test_page = 300ms;
  start(config, deps);
  clock_->advance(1ms);
  EXPECT_EQ(call("cmd_test_print", {{"deviceId", "cups:Slow"}}), (json{{"error", kPageTimeout}}));
  // Checked before the release, so the file is removed at the timeout while the print callback is
  // still waiting.
  EXPECT_FALSE(std::filesystem::exists(last_seen().path));
  // Lets the waiting thread leave its loop. Without this it would go on polling after the test.
  release->store(true);
}

}  // namespace
}  // namespace corvane::app
