// The printer actions over a real loopback WebSocket connection: registration, list, status,
// default roles, discovery, and print jobs against a loopback raw-port printer, with their
// completion events, temporary files and diagnostics.
#include "core/ws/actions/printer_actions.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/config/config_store.hpp"
#include "core/devices/printer/printer_registry.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/ws/event_bus.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/tokens.hpp"
#include "core/ws/ws_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/printer_entries.hpp"
#include "tests/support/tcp_printer.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/ws/ws_server_peers.hpp"

namespace corvane::ws {
namespace {

using corvane::testing::eventually;
using corvane::testing::FakeTcpPrinter;
using corvane::testing::LogCapture;
using corvane::testing::ScopedEnv;
using corvane::testing::ServerRun;
using corvane::testing::TempDir;
using corvane::testing::TestClient;
using nlohmann::json;
using namespace std::chrono_literals;

// Salt that start() puts into the configuration next to the hash of the test's token. The
// configuration gets the hash, while request() sends the plain token, so both have to come from
// the same token_.
constexpr std::string_view kSalt = "0123456789abcdef0123456789abcdef";

using corvane::testing::printer_entry;

// Counts and diagnostics as the jobs hand them over. While counts are held, each count waits on a
// blocking-pool thread (where the real save runs) until they are let go.
class RecordingDiagnostics final : public PrintDiagnostics {
 public:
  // The wait runs inside run_blocking, so a held count blocks a pool thread and not the thread
  // that runs the job's coroutine. The entry is added after the wait: while counts are held,
  // waiting_ goes up and counts_ stays as it was.
  boost::asio::awaitable<void> record_daily_count(std::string device_id, bool ok) override {
    co_await runtime::run_blocking([this] {
      std::unique_lock lock(mutex_);
      ++waiting_;
      // With nothing held the predicate is true at once and the count goes straight through. The
      // predicate also sends a thread that wakes for no reason back to waiting.
      let_go_.wait(lock, [this] { return !held_; });
      --waiting_;
    });
    {
      // A second, separate lock: the first belongs to the pool thread and is gone by now. No lock
      // is kept across the co_await.
      std::lock_guard lock(mutex_);
      counts_.push_back(device_id + (ok ? ":ok" : ":failed"));
    }
  }
  boost::asio::awaitable<void> submit(PrintDiagEvent event) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    // Nothing is awaited here; this statement is what makes the function a coroutine, so the
    // caller still gets an awaitable to wait on.
    co_return;
  }
  // Returns a copy made under the lock, so a test can look through it while jobs on other threads
  // go on adding entries. events() does the same.
  std::vector<std::string> counts() {
    std::lock_guard lock(mutex_);
    return counts_;
  }
  std::vector<PrintDiagEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Call this before the job starts; a count that has already passed its wait is not held back.
  void hold_counts() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void let_counts_go() {
    {
      // The flag changes under the mutex. Otherwise a thread that has just found held_ true, but
      // is not yet asleep, could miss the wake-up and wait for good.
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    // Wakes all waiters, since several jobs can each have a count held at the same time.
    let_go_.notify_all();
  }
  int counts_waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable let_go_;
  bool held_ = false;
  int waiting_ = 0;
  std::vector<std::string> counts_;
  std::vector<PrintDiagEvent> events_;
};

// What the document printer's spooler was handed; jobs on queue "Slow" wait for `release`.
struct SpoolRecord {
  // Guards the three vectors, which get one entry each per spooled job, so the same index means
  // the same job in all of them. `release` is atomic and is read without this mutex.
  std::mutex mutex;
  std::vector<devices::DocPrintOptions> options;
  std::vector<std::string> paths;
  std::vector<std::string> first_bytes;
  std::atomic<bool> release{false};
};

// Lists the document files now in the private print directory, in whatever order the directory
// yields them. Names without the document prefix are passed over, and the list is empty if the
// directory cannot be had.
std::vector<std::filesystem::path> temp_files() {
  std::vector<std::filesystem::path> out;
  auto dir = devices::private_print_dir();
  if (!dir) return out;
  for (const auto& item : std::filesystem::directory_iterator(*dir)) {
    if (item.path().filename().string().starts_with("quillory-hub-doc-")) out.push_back(item.path());
  }
  return out;
}

// Fixture for one real server per test. A test fills a configuration, calls start() once, then
// connects clients to port_. Events and replies share a connection, so a test has to read the
// messages in the order the server sends them.
class PrinterActions : public ::testing::Test {
 protected:
  // Lets go of whatever may still hold a job before the server is ended: the spooler's loop on
  // queue "Slow" and counts held by a test. Without this, a test that stops early at a failed
  // assertion would leave those threads waiting for ever.
  ~PrinterActions() override {
    spool_->release = true;
    diagnostics_->let_counts_go();
    server_.reset();
  }

  // Builds the state, registers the actions on it and then opens the server, so the actions exist
  // before the first client can connect. A failed ASSERT in here ends start() but not the test
  // that called it.
  void start(config::HubConfig config, PrinterActionDeps deps = {}) {
    config.hub.token_salt = std::string(kSalt);
    config.hub.token_hash = hash_token(kSalt, token_);
    state_ = create_hub_state(std::move(config));
    // Defaults go in where the test has left a dependency empty, so a test can change just the
    // limits and keep the recording parts.
    if (!deps.diagnostics) deps.diagnostics = diagnostics_;
    if (!deps.printer.spooler) {
      // The lambda holds its own shared_ptr to the record, so the record lives as long as the
      // spooler does. The last argument is ignored: a job on "Slow" ends through `release` and by
      // no other signal.
      deps.printer.spooler = [spool = spool_](const config::PrinterEntry& printer, const std::string& path,
                                              const devices::DocPrintOptions& options,
                                              std::shared_ptr<std::atomic<bool>>) -> devices::PrintResult {
        {
          // The file is read during the call because it is removed once the job is over. The lock
          // ends before the wait below, so a test can look at the record while a "Slow" job is
          // still sleeping.
          std::lock_guard lock(spool->mutex);
          spool->options.push_back(options);
          spool->paths.push_back(path);
          spool->first_bytes.push_back(corvane::testing::read_file(path).substr(0, 8));
        }
        if (printer.address == "Slow") {
          while (!spool->release.load()) std::this_thread::sleep_for(10ms);
        }
        // A default-made result counts as success; the document test gets "ok": true from it.
        return {};
      };
    }
    ASSERT_TRUE(register_printer_actions(*state_, std::move(deps)));
    // Port 0 lets the system choose a free port, so runs side by side do not collide. The chosen
    // port is read back for the clients.
    server_ = std::make_unique<ServerRun>(state_, WsServerOptions{.port = 0});
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }

  std::string request(std::string_view id, std::string_view action, json params = nullptr) const {
    // Null params leave the "params" member out altogether instead of sending null, which is how
    // the tests send a request without parameters.
    json r = {{"id", id}, {"action", action}, {"token", token_}};
    if (!params.is_null()) r["params"] = params;
    return r.dump();
  }
  json next(TestClient& client) {
    // Takes the next message of any sort, reply or event. With exceptions turned off, text that is
    // not JSON gives a discarded value, so the test fails at its comparisons and not through a
    // throw from the parser.
    const std::string text = client.read();
    EXPECT_FALSE(text.empty()) << "no message";
    return json::parse(text, nullptr, false);
  }
  // Sends one request and returns its reply.
  json ask(TestClient& client, std::string_view action, json params = nullptr) {
    // The next message is taken to be the reply. An unread event would be taken for it instead, so
    // read a job's event before asking again. Some tests use this the other way round: getting id
    // "r" back shows that no event was waiting.
    client.send(request("r", action, std::move(params)));
    return next(client);
  }
  // The whole refusal, with the id "r" that ask() sends. Tests compare it with the full reply, so
  // an extra or missing member fails too.
  json error_of(std::string code, std::string message) {
    return {{"id", "r"}, {"ok", false}, {"error", {{"code", code}, {"message", message}}}};
  }
  // A first request: a connection hears events only once one of its requests got through.
  void login(TestClient& client) { EXPECT_EQ(ask(client, "printer.status", {{"device_id", "-"}})["id"], "r"); }
  // The list the running server holds, as a copy. load_config() shows what was saved to disk;
  // tests that care about both check each.
  std::vector<config::PrinterEntry> printers() {
    auto config = state_->config.read_blocking();
    return config->printers;
  }

  // The order of these members matters. appdata_ takes its path from dir_, so dir_ comes first.
  // Destruction runs backwards: the server goes before the state and the environment, and the
  // variable is restored before the folder object ends.
  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  // A test's own configuration folder, restored once the server has ended.
  std::optional<ScopedEnv> appdata_override_;
  std::uint16_t port_ = 0;
  std::string token_ = generate_local_token();
  std::shared_ptr<RecordingDiagnostics> diagnostics_ = std::make_shared<RecordingDiagnostics>();
  std::shared_ptr<SpoolRecord> spool_ = std::make_shared<SpoolRecord>();
  std::shared_ptr<hub::HubState> state_;
  std::unique_ptr<ServerRun> server_;
};

// Sends refused and accepted registrations over one connection, then reads the saved file back.
// The rows run in order, and the accepted ones fix the positions that the checks at the end rely
// on.
TEST_F(PrinterActions, DeviceRegisterEdges) {
  config::HubConfig config;
  // An entry with every kind of detail set, so that registering usb:K again shows which details
  // last (paper, document default) and which are replaced (name, model).
  auto kept = printer_entry("usb:K", "Old", "document", config::PaperSize{2.3f, 4.1f, "manual"});
  kept.model = "M1";
  kept.is_default_document = true;
  config.printers = {kept, printer_entry("usb:D", "Zebra D", "label")};
  config.printers[1].is_default = true;
  start(std::move(config));
  TestClient client(port_);
  // Reply for an id without a known prefix. The prefix is matched by case, so "USB:1" is refused,
  // and "spool:" does not pass for "spooler:".
  constexpr std::string_view kFormat = "device_id 格式须为 usb:…、net:ip:port 或 spooler:打印机名";
  struct Case {
    json params;
    json error;  // null: accepted
  };
  // A number as device_id is treated like a missing one and gets the same message as an empty
  // name. A bare "usb:" is accepted and gives an empty address. Leaving "kind" out and sending it
  // empty are different cases: the first has a kind chosen for it, the second stays empty.
  const std::vector<Case> cases = {
      {{{"device_id", "spool:HP"}, {"name", "HP"}}, error_of("BAD_REQUEST", std::string(kFormat))},
      {{{"device_id", "USB:1"}, {"name", "HP"}}, error_of("BAD_REQUEST", std::string(kFormat))},
      {{{"device_id", "abc"}, {"name", "HP"}}, error_of("BAD_REQUEST", std::string(kFormat))},
      {{{"device_id", "cups:HP"}, {"name", "HP"}}, error_of("BAD_REQUEST", std::string(kFormat))},
      {{{"device_id", "usb:1"}, {"name", ""}}, error_of("BAD_REQUEST", "device_id 和 name 必填")},
      {{{"device_id", 5}, {"name", "HP"}}, error_of("BAD_REQUEST", "device_id 和 name 必填")},
      {{{"device_id", "usb:"}, {"name", "zEbRa 1"}}, nullptr},
      {{{"device_id", "spooler:HP"}, {"name", "HP LaserJet"}, {"is_default", true}}, nullptr},
      {{{"device_id", "net:10.0.0.1:9100"}, {"name", "Zebra"}, {"kind", ""}}, nullptr},
      {{{"device_id", "usb:K"}, {"name", "Renamed"}, {"kind", "document"}}, nullptr},
  };
  for (const Case& c : cases) {
    const json reply = ask(client, "device.register", c.params);
    if (c.error.is_null()) {
      EXPECT_EQ(reply, (json{{"id", "r"}, {"ok", true}, {"data", {{"ok", true}}}})) << c.params;
    } else {
      EXPECT_EQ(reply, c.error) << c.params;
    }
  }
  auto saved = config::load_config(nullptr);
  ASSERT_TRUE(saved.has_value()) << saved.error().text;
  const auto& list = saved->printers;
  // Two entries at the start and four accepted requests, one of which replaces usb:K in its place:
  // 2 + 4 - 1 = 5. The refused rows have added nothing.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].device_id, "usb:K");  // re-registered in its place
  EXPECT_EQ(list[0].name, "Renamed");
  // The second registration named no model, so the old "M1" is gone, while the paper size below
  // survives although the request did not name it either.
  EXPECT_EQ(list[0].model, std::nullopt);
  EXPECT_EQ(list[0].paper, (config::PaperSize{2.3f, 4.1f, "manual"}));
  EXPECT_TRUE(list[0].is_default_document);
  EXPECT_TRUE(list[1].is_default);  // the earlier default keeps the flag
  EXPECT_EQ(list[2].device_id, "usb:");
  EXPECT_EQ(list[2].address, "");
  EXPECT_EQ(list[2].kind, "label");
  EXPECT_EQ(list[2].paper, std::nullopt);
  EXPECT_EQ(list[3].connection, "spooler");
  EXPECT_EQ(list[3].kind, "document");
  // This request did ask for is_default, but usb:D already had the flag.
  EXPECT_FALSE(list[3].is_default);
  EXPECT_EQ(list[4].kind, "");
}

TEST_F(PrinterActions, ASaveFailureIsInternalAndChangesNothing) {
  // A folder cannot be created beneath a plain file, whatever rights the user has, so saving the
  // configuration fails wherever the test runs.
  corvane::testing::write_file(dir_.path() / "plain", "x");
  appdata_override_.emplace("APPDATA", (dir_.path() / "plain" / "sub").c_str());
  config::HubConfig config;
  config.printers = {printer_entry("usb:A", "Zebra", "label")};
  start(std::move(config));
  TestClient client(port_);
  json reply = ask(client, "device.register", {{"device_id", "usb:B"}, {"name", "Zebra B"}});
  EXPECT_EQ(reply["error"]["code"], "INTERNAL");
  EXPECT_TRUE(reply["error"]["message"].get<std::string>().starts_with("保存失败: 创建配置目录失败")) << reply;
  // The failed registration must not show in memory either: both the live list and the
  // printer.list reply still hold the one old printer.
  ASSERT_EQ(printers().size(), 1u);
  reply = ask(client, "printer.list");
  ASSERT_EQ(reply["data"]["printers"].size(), 1u) << reply;
  EXPECT_EQ(reply["data"]["printers"][0]["device_id"], "usb:A");
  reply = ask(client, "printer.set_default", {{"device_id", "usb:A"}});
  EXPECT_EQ(reply["error"]["code"], "INTERNAL");
  // The same rule for a change to an existing entry: the flag stays off when it could not be
  // saved.
  EXPECT_FALSE(printers()[0].is_default);
}

// One printer accepts the connection and gives no status. The list still has to answer, with state
// "unknown" for that printer and not an error for the whole request.
TEST_F(PrinterActions, ListProbesEachPrinterWithinTheCap) {
  FakeTcpPrinter silent;
  config::HubConfig config;
  auto net = printer_entry("net:" + silent.address(), "Dock", "label", config::PaperSize{4.1f, 6.0f, "manual"});
  net.model = "ZT";
  config.printers = {net, printer_entry("spooler:Office", "Office", "document")};
  PrinterActionDeps deps;
  deps.limits.probe = 300ms;
  // The printer's own read would outlast the client's wait: only the cap can bring the reply.
  deps.printer.limits.status_read = 10min;
  start(std::move(config), std::move(deps));
  TestClient client(port_);
  const json reply = ask(client, "printer.list");
  // The width is stored as a float and written as a double, so 4.1f appears as 4.099999904632568,
  // while 6.0 is exact. Office has no model and no paper, and those members are left out instead
  // of being null.
  EXPECT_EQ(reply["data"], json::parse(R"({"printers":[
      {"device_id":"net:)" + silent.address() +
                                       R"(","name":"Dock","model":"ZT","connection":"network",
       "address":")" + silent.address() +
                                       R"(","state":"unknown","is_default":false,"kind":"label",
       "is_default_document":false,"paper":{"w_in":4.099999904632568,"h_in":6.0,"source":"manual"}},
      {"device_id":"spooler:Office","name":"Office","connection":"spooler","address":"Office","state":"unknown",
       "is_default":false,"kind":"document","is_default_document":false}]})"));
  // The probe did ask.
  EXPECT_FALSE(silent.wait_event("open").is_null());
}

TEST_F(PrinterActions, StatusAndSetDefaultRefusals) {
  start(config::HubConfig{});
  TestClient client(port_);
  // Without params the id counts as empty and the lookup simply fails, hence the message that ends
  // after the colon. printer.set_default checks for an empty id first and answers BAD_REQUEST.
  EXPECT_EQ(ask(client, "printer.status"), error_of("DEVICE_NOT_FOUND", "未找到打印机: "));
  EXPECT_EQ(ask(client, "printer.status", {{"device_id", "usb:9"}}),
            error_of("DEVICE_NOT_FOUND", "未找到打印机: usb:9"));
  EXPECT_EQ(ask(client, "printer.set_default", {{"device_id", ""}}), error_of("BAD_REQUEST", "device_id 必填"));
  EXPECT_EQ(ask(client, "printer.set_default", {{"device_id", "usb:9"}}),
            error_of("DEVICE_NOT_FOUND", "未找到打印机: usb:9"));
}

// There are two roles with a flag each: is_default for label printers and is_default_document for
// document printers. Choosing a printer sets the flag of its own role and clears that flag on
// others of the same kind.
TEST_F(PrinterActions, SetDefaultTouchesOnlyPrintersOfTheSameKind) {
  config::HubConfig config;
  config.printers = {printer_entry("usb:L1", "L1", "label"), printer_entry("usb:L2", "L2", "label"),
                     printer_entry("cups:D1", "D1", "document"), printer_entry("cups:D2", "D2", "document"),
                     printer_entry("usb:X", "X", "tag")};
  // L1 is the label default to be replaced. The same flag on D1 and X is there to show that a
  // change among label printers does not reach entries of another kind.
  config.printers[0].is_default = true;
  config.printers[2].is_default = true;  // flags of the other role stay as they are
  config.printers[3].is_default_document = true;
  config.printers[4].is_default = true;
  start(std::move(config));
  TestClient client(port_);
  // Opened after start(), so lines logged during start-up are not among those compared at the end.
  auto log = LogCapture::of_target("corvane_core::ws::printer_actions");

  EXPECT_EQ(ask(client, "printer.set_default", {{"device_id", "cups:D1"}})["data"],
            (json{{"ok", true}, {"kind", "document"}}));
  auto list = printers();
  // D1 has taken the document role from D2. The is_default flags of L1 and D1, checked next, are
  // untouched by it.
  EXPECT_EQ((std::vector<bool>{list[2].is_default_document, list[3].is_default_document}),
            (std::vector<bool>{true, false}));
  EXPECT_TRUE(list[0].is_default);
  EXPECT_TRUE(list[2].is_default);

  EXPECT_EQ(ask(client, "printer.set_default", {{"device_id", "usb:L2"}})["data"],
            (json{{"ok", true}, {"kind", "label"}}));
  list = printers();
  // Just L1 has lost the flag, to L2. D1 and X, being of other kinds, keep theirs.
  EXPECT_EQ((std::vector<bool>{list[0].is_default, list[1].is_default, list[2].is_default, list[4].is_default}),
            (std::vector<bool>{false, true, true, true}));
  EXPECT_TRUE(config::load_config(nullptr)->printers[1].is_default);
  EXPECT_EQ(log.messages("INFO"), (std::vector<std::string>{"已设本 Hub 默认打印机（document）：cups:D1",
                                                            "已设本 Hub 默认打印机（label）：usb:L2"}));
}

TEST_F(PrinterActions, DiscoverAnswersAtOnceAndEveryAuthenticatedPageGetsTheResult) {
  // Shared with the lambda, so the test can change what the second search finds after the
  // dependencies have been moved into the server.
  auto found = std::make_shared<std::vector<records::DiscoveredPrinter>>();
  PrinterActionDeps deps;
  deps.discover = [found]() -> boost::asio::awaitable<std::vector<records::DiscoveredPrinter>> { co_return *found; };
  start(config::HubConfig{}, std::move(deps));
  TestClient client(port_);
  TestClient other(port_);
  login(client);
  login(other);

  EXPECT_EQ(ask(client, "printer.discover"), (json{{"id", "r"}, {"ok", true}, {"data", {{"started", true}}}}));
  // A search that finds nothing still sends its event, with an empty array, so a page can tell
  // that the search is over.
  const json expected_empty = {{"event", "printer.discovered"}, {"data", {{"printers", json::array()}}}};
  EXPECT_EQ(next(client), expected_empty);
  EXPECT_EQ(next(other), expected_empty);

  *found = {{"net:10.0.0.2:9100", "Dock", std::nullopt, "network", "10.0.0.2:9100", "unknown", "label"}};
  EXPECT_EQ(ask(client, "printer.discover")["data"], (json{{"started", true}}));
  // The model was nullopt and is left out of the event; the comparison covers the whole object, so
  // a null member would fail it.
  EXPECT_EQ(next(client)["data"]["printers"][0], (json{{"device_id", "net:10.0.0.2:9100"},
                                                       {"name", "Dock"},
                                                       {"connection", "network"},
                                                       {"address", "10.0.0.2:9100"},
                                                       {"state", "unknown"},
                                                       {"kind", "label"}}));
}

TEST_F(PrinterActions, LabelJobsPrintCopiesAndReportToTheStartingConnectionOnly) {
  FakeTcpPrinter printer;
  const std::string id = "net:" + printer.address();
  config::HubConfig config;
  config.printers = {printer_entry(id, "Dock", "label", config::PaperSize{4, 6, "manual"}),
                     printer_entry("net:127.0.0.1:1", "Bare", "label")};
  start(std::move(config));
  TestClient client(port_);
  TestClient other(port_);
  login(client);
  login(other);

  struct Case {
    json copies;
    int times;
  };
  // A whole number above zero is used as it is. A fraction, a negative number, zero, a number sent
  // as text or no value at all each give one copy instead of a refusal.
  const std::vector<Case> cases = {{3, 3}, {1.5, 1}, {-1, 1}, {"2", 1}, {nullptr, 1}, {0, 1}};
  int conn = 0;
  for (const Case& c : cases) {
    json params = {{"device_id", id}, {"data", "^XA^FDhi^XZ"}};
    // The null row sends no "copies" member at all.
    if (!c.copies.is_null()) params["copies"] = c.copies;
    const json reply = ask(client, "printer.print", params);
    ASSERT_EQ(reply["ok"], true) << reply;
    const std::string job_id = reply["data"]["job_id"].get<std::string>();
    EXPECT_EQ(job_id.size(), 36u);
    const json event = next(client);
    EXPECT_EQ(event, (json{{"event", "print.job_completed"},
                           {"data", {{"job_id", job_id}, {"ok", true}, {"outcome", "printed"}, {"paper", "4x6"}}}}))
        << c.copies;
    std::string expected;
    for (int i = 0; i < c.times; ++i) expected += "^XA^FDhi^XZ";
    // Each job opens a connection of its own, numbered from 1, and sends all its copies over it.
    // For copies = 3 that is the 11-byte label three times in a row, 33 bytes.
    EXPECT_EQ(printer.received_when_closed(++conn), expected) << c.copies;
  }
  // The other page saw none of those events: its next message is its own reply.
  EXPECT_EQ(ask(other, "printer.status", {{"device_id", "nope"}})["id"], "r");

  EXPECT_EQ(ask(client, "printer.print", {{"device_id", id}}), error_of("BAD_REQUEST", "device_id 和 data 必填"));
  EXPECT_EQ(ask(client, "printer.print", {{"device_id", "usb:none"}, {"data", "x"}}),
            error_of("DEVICE_NOT_FOUND", "未找到打印机: usb:none"));
  // The count may come after the event, so it is waited for. The two requests refused just above
  // started no job and add nothing to the expected number.
  EXPECT_TRUE(eventually([&] { return diagnostics_->counts().size() == cases.size(); }));
  EXPECT_TRUE(diagnostics_->events().empty());
}

TEST_F(PrinterActions, RequiredPaperIsPassedOnlyWhenBothSidesAreInRange) {
  FakeTcpPrinter printer;
  const std::string id = "net:" + printer.address();
  config::HubConfig config;
  config.printers = {printer_entry(id, "Dock", "label", config::PaperSize{4, 6, "manual"})};
  start(std::move(config));
  TestClient client(port_);
  login(client);
  struct Case {
    json w, h;
    bool passed;  // a passed 5-inch-wide need does not fit 4x6 paper
  };
  // The need counts as a pair: 5 x 7 is passed and is too wide for 4 x 6 paper, but 5 x 0 is
  // dropped whole, so the 5 is not checked and the job prints. 48 is still in range and 49 is not.
  // A number sent as text counts as missing.
  const std::vector<Case> cases = {{5, 7, true},        {5, 0, false},   {5, -2, false}, {5, 49, false},
                                   {5, nullptr, false}, {"5", 7, false}, {48, 7, true}};
  for (const Case& c : cases) {
    json params = {{"device_id", id}, {"data", "^XA^XZ"}};
    if (!c.w.is_null()) params["required_w_in"] = c.w;
    if (!c.h.is_null()) params["required_h_in"] = c.h;
    ASSERT_EQ(ask(client, "printer.print", params)["ok"], true);
    const json event = next(client);
    if (c.passed) {
      EXPECT_EQ(event["data"]["ok"], false) << c.w << " " << c.h;
      EXPECT_TRUE(event["data"]["error"].get<std::string>().starts_with("[PAPER_TOO_SMALL] ")) << event;
    } else {
      EXPECT_EQ(event["data"]["ok"], true) << c.w << " " << c.h << event;
    }
  }
  // 4 x 6 fits.
  ASSERT_EQ(ask(client, "printer.print",
                {{"device_id", id}, {"data", "^XA^XZ"}, {"required_w_in", 4}, {"required_h_in", 6}})["ok"],
            true);
  // A need equal to the paper is accepted; the check refuses just what is larger.
  EXPECT_EQ(next(client)["data"]["ok"], true);
}

TEST_F(PrinterActions, AFailedLabelJobReportsItsErrorAndADiagnostic) {
  corvane::testing::RefusingPort refusing;
  // Nothing accepts connections on this port, so the job fails at connecting and gets the code
  // PRINTER_OFFLINE.
  const std::string id = "net:127.0.0.1:" + std::to_string(refusing.port());
  config::HubConfig config;
  config.printers = {printer_entry(id, "Dock", "label"), printer_entry("cups:Office", "Office", "document")};
  config.printers[0].model = "ZT410";
  start(std::move(config));
  TestClient client(port_);
  login(client);

  json reply = ask(client, "printer.print", {{"device_id", id}, {"data", "^XA^XZ"}});
  const std::string job_id = reply["data"]["job_id"].get<std::string>();
  json event = next(client)["data"];
  EXPECT_EQ(event["ok"], false);
  EXPECT_TRUE(event["error"].get<std::string>().starts_with("[PRINTER_OFFLINE] ")) << event;
  // "outcome" belongs to a printed label job; a failed one carries "error" in its place, with the
  // code in brackets before the text.
  EXPECT_FALSE(event.contains("outcome"));
  ASSERT_TRUE(eventually([&] { return !diagnostics_->events().empty(); }));
  const auto diags = diagnostics_->events();
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].step, "print_local");
  EXPECT_EQ(diags[0].code, "PRINTER_OFFLINE");
  EXPECT_TRUE(diags[0].message.starts_with("本地打印失败: ")) << diags[0].message;
  EXPECT_EQ(diags[0].device_id, id);
  EXPECT_EQ(diags[0].printer_name, "Dock");
  EXPECT_EQ(diags[0].model, "ZT410");
  EXPECT_EQ(diags[0].connection, "network");
  EXPECT_EQ(diags[0].job_id, job_id);
  // No waiting is needed here: a job's diagnostic is handed over after its count, and the
  // diagnostic has already been seen.
  EXPECT_EQ(diagnostics_->counts(), (std::vector<std::string>{id + ":failed"}));

  // A document printer refuses raw label data.
  reply = ask(client, "printer.print", {{"device_id", "cups:Office"}, {"data", "^XA^XZ"}});
  // The request itself is accepted. The mismatch is found in the job, so it arrives in the
  // completion event and not in the reply.
  ASSERT_EQ(reply["ok"], true);
  event = next(client)["data"];
  EXPECT_EQ(event["ok"], false);
  EXPECT_TRUE(event["error"].get<std::string>().starts_with("[PRINT_FAILED] ")) << event;
}

TEST_F(PrinterActions, TheJobsEventDoesNotWaitForTheDaysCountOrItsDiagnostic) {
  FakeTcpPrinter printer;
  corvane::testing::RefusingPort refusing;
  const std::string id = "net:" + printer.address();
  const std::string offline = "net:127.0.0.1:" + std::to_string(refusing.port());
  config::HubConfig config;
  config.printers = {printer_entry(id, "Dock", "label"), printer_entry(offline, "Gone", "label")};
  start(std::move(config));
  TestClient client(port_);
  login(client);
  // Held before the first job starts, so that no count can slip through.
  diagnostics_->hold_counts();

  // Every event arrives while the counts of its job and of the jobs before it are still unsaved.
  const std::vector<std::string> devices = {id, offline, id};
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const json reply = ask(client, "printer.print", {{"device_id", devices[i]}, {"data", "^XA^XZ"}});
    ASSERT_EQ(reply["ok"], true) << reply;
    const json event = next(client);
    EXPECT_EQ(event["event"], "print.job_completed");
    EXPECT_EQ(event["data"]["job_id"], reply["data"]["job_id"]);
    EXPECT_EQ(event["data"]["ok"], devices[i] == id) << event;
    // Waits until this job's count is really being held before the next job starts. After the
    // third round three counts are waiting at once, so an event that waited for its own count or
    // an earlier one could not have arrived.
    EXPECT_TRUE(eventually([&] { return diagnostics_->counts_waiting() == static_cast<int>(i + 1); }));
  }
  EXPECT_TRUE(diagnostics_->counts().empty());
  // The failure's diagnostic follows its count.
  EXPECT_TRUE(diagnostics_->events().empty());

  diagnostics_->let_counts_go();
  ASSERT_TRUE(eventually([&] { return diagnostics_->counts().size() == 3 && diagnostics_->events().size() == 1; }));
  std::vector<std::string> counts = diagnostics_->counts();
  // The held threads wake in no fixed order, so both lists are sorted before they are compared.
  std::ranges::sort(counts);
  std::vector<std::string> expected = {id + ":ok", id + ":ok", offline + ":failed"};
  std::ranges::sort(expected);
  EXPECT_EQ(counts, expected);
  EXPECT_EQ(diagnostics_->events()[0].device_id, offline);
  // Nothing more comes: each job counted once.
  EXPECT_EQ(ask(client, "printer.status", {{"device_id", "-"}})["id"], "r");
  EXPECT_EQ(diagnostics_->counts().size(), 3u);
}

TEST_F(PrinterActions, LabelJobTimeOut) {
  corvane::testing::StalledListener stalled;
  const std::string id = "net:127.0.0.1:" + std::to_string(stalled.port());
  config::HubConfig config;
  config.printers = {printer_entry(id, "Dock", "label")};
  PrinterActionDeps deps;
  // A short cap, so the test soon sees the job give up on a printer that does not respond. The
  // request has been answered with ok by then; the time-out is reported in the event, as
  // PRINT_FAILED and not PRINTER_OFFLINE.
  deps.limits.label_job = 300ms;
  start(std::move(config), std::move(deps));
  TestClient client(port_);
  login(client);
  ASSERT_EQ(ask(client, "printer.print", {{"device_id", id}, {"data", "^XA^XZ"}})["ok"], true);
  EXPECT_EQ(next(client)["data"]["error"],
            "[PRINT_FAILED] 打印机半天没反应（响应超时）。请检查打印机是不是开着、连接线插好没有。");
}

// A PDF header followed by filler up to exactly `size` bytes. It is enough for the request's check
// and the fake spooler, but it is not a printable document. Sizes under 9 would cut into the
// header.
std::string pdf_of_size(std::size_t size) {
  std::string pdf = "%PDF-1.4\n";
  pdf.resize(size, 'x');
  return pdf;
}

TEST_F(PrinterActions, DocumentRequestChecks) {
  config::HubConfig config;
  config.printers = {printer_entry("cups:Office", "Office", "document"), printer_entry("usb:L", "Zebra", "label"),
                     printer_entry("usb:E", "Empty", "")};
  start(std::move(config));
  TestClient client(port_);
  // Compared with the directory after the refusals: none of them may leave a document file behind.
  const auto files_before = temp_files();
  const std::string pdf = base64_encode("%PDF-1.7 tiny");
  // The decoder's own wording is taken from the decoder, so the expected reply stays in step with
  // it.
  auto decoder_text = base64_decode("@@@@").error().text;
  struct Case {
    json params;
    json error;
  };
  // Each row has one fault, so its code shows which check answered: no data, text that is not
  // base64, bytes without a PDF header, one byte over the limit, an unknown printer, and the wrong
  // kind. A printer with an empty kind is treated as a label printer.
  const std::vector<Case> cases = {
      {{{"device_id", "cups:Office"}}, error_of("BAD_REQUEST", "device_id 和 data_base64 必填")},
      {{{"device_id", "cups:Office"}, {"data_base64", "@@@@"}},
       error_of("DOC_INVALID_PDF", "单据文件生成失败，请重试；还不行改用浏览器打印（编码损坏: " + decoder_text + "）")},
      {{{"device_id", "cups:Office"}, {"data_base64", base64_encode("hello world")}},
       error_of("DOC_INVALID_PDF", "单据文件生成失败，请重试；还不行改用浏览器打印")},
      {{{"device_id", "cups:Office"}, {"data_base64", base64_encode(pdf_of_size(kMaxDocumentBytes + 1))}},
       error_of("DOC_TOO_LARGE", "单据文件太大，请拆分后分批打印")},
      {{{"device_id", "cups:Nope"}, {"data_base64", pdf}}, error_of("DEVICE_NOT_FOUND", "未找到打印机: cups:Nope")},
      {{{"device_id", "usb:L"}, {"data_base64", pdf}},
       error_of("DOC_PRINTER_KIND_MISMATCH", "「Zebra」是标签打印机，打单据请选普通打印机")},
      {{{"device_id", "usb:E"}, {"data_base64", pdf}},
       error_of("DOC_PRINTER_KIND_MISMATCH", "「Empty」是标签打印机，打单据请选普通打印机")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask(client, "printer.print_document", c.params), c.error) << c.error;
  }
  EXPECT_EQ(temp_files(), files_before);
}

TEST_F(PrinterActions, DocumentsAreWrittenPrivatelyPrintedAndRemoved) {
  config::HubConfig config;
  config.printers = {printer_entry("cups:Office", "Office", "document"), printer_entry("usb:U", "Laser", "document")};
  start(std::move(config));
  TestClient client(port_);
  login(client);
  auto log = LogCapture::of_target("corvane_core::ws::printer_actions");

  // Exactly the largest document, with options normalised on the way.
  json reply = ask(client, "printer.print_document",
                   {{"device_id", "cups:Office"},
                    {"data_base64", base64_encode(pdf_of_size(kMaxDocumentBytes))},
                    {"paper", "A4"},
                    {"duplex", "short"},
                    {"copies", 150},
                    {"file_name", "bill\n1.pdf"}});
  // The limit is for the decoded bytes. The largest document, 20971520 bytes, travels as about 28
  // million base64 characters, so the server's message limit must leave room for that.
  ASSERT_EQ(reply["ok"], true) << reply;
  std::string job_id = reply["data"]["job_id"].get<std::string>();
  // Unlike a label job's event, a document's has neither "outcome" nor "paper".
  EXPECT_EQ(next(client), (json{{"event", "print.job_completed"}, {"data", {{"job_id", job_id}, {"ok", true}}}}));
  {
    std::lock_guard lock(spool_->mutex);
    ASSERT_EQ(spool_->options.size(), 1u);
    // "A4" is not kept as a paper choice and becomes "auto", 150 copies are cut to 99, and "short"
    // goes through unchanged.
    EXPECT_EQ(spool_->options[0].paper, "auto");
    EXPECT_EQ(spool_->options[0].duplex, "short");
    EXPECT_EQ(spool_->options[0].copies, 99u);
    EXPECT_EQ(spool_->first_bytes[0], "%PDF-1.4");
    const std::filesystem::path path = spool_->paths[0];
    EXPECT_TRUE(path.filename().string().starts_with("quillory-hub-doc-"));
    // After the prefix come a 19-character part, a hyphen and a 32-character part, then the
    // extension: 22 + 19 + 32 = 73 characters.
    EXPECT_EQ(path.filename().string().size(), std::string("quillory-hub-doc--.pdf").size() + 19 + 32);
    // The event has been read by now, so the file must be removed before the event is sent, not
    // some time after it.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  EXPECT_TRUE(temp_files().empty());
  // The line break in the file name is logged as \x0a, so a name sent by a page cannot begin a new
  // line in the log.
  EXPECT_TRUE(log.contains("file_name=bill\\x0a1.pdf bytes=20971520 copies=99 paper=auto duplex=short"));

  // A USB document printer fails in the job; the file goes at once.
  reply = ask(client, "printer.print_document", {{"device_id", "usb:U"}, {"data_base64", base64_encode("%PDF-1.7 x")}});
  ASSERT_EQ(reply["ok"], true) << reply;
  job_id = reply["data"]["job_id"].get<std::string>();
  json event = next(client)["data"];
  EXPECT_EQ(event["ok"], false);
  EXPECT_TRUE(event["error"].get<std::string>().starts_with("[DOC_PRINT_FAILED] ")) << event;
  EXPECT_TRUE(temp_files().empty());
  ASSERT_TRUE(eventually([&] { return !diagnostics_->events().empty(); }));
  const auto diags = diagnostics_->events();
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].step, "print_local");
  EXPECT_EQ(diags[0].code, "DOC_PRINT_FAILED");
  EXPECT_TRUE(diags[0].message.starts_with("本地文档打印失败: ")) << diags[0].message;
  EXPECT_EQ(diags[0].device_id, "usb:U");
  EXPECT_EQ(diags[0].job_id, job_id);
}

TEST_F(PrinterActions, AJobThatFailsAtOnceAsTheFirstRequestStillReportsToItsPage) {
  config::HubConfig config;
  config.printers = {printer_entry("usb:U", "Laser", "document")};
  start(std::move(config));
  TestClient client(port_);
  // No earlier request: the connection must be listening before this one runs.
  json reply =
      ask(client, "printer.print_document", {{"device_id", "usb:U"}, {"data_base64", base64_encode("%PDF-1.7 x")}});
  // ask() returns the first message that arrives, so this also checks the order: the reply comes
  // before the event even when the job fails straight away.
  ASSERT_EQ(reply["ok"], true) << reply;
  const json event = next(client);
  EXPECT_EQ(event["event"], "print.job_completed") << event;
  EXPECT_EQ(event["data"]["job_id"], reply["data"]["job_id"]);
  EXPECT_EQ(event["data"]["ok"], false);
}

TEST_F(PrinterActions, ATimedOutDocumentKeepsItsFileForAWhile) {
  config::HubConfig config;
  config.printers = {printer_entry("cups:Slow", "Slow", "document")};
  PrinterActionDeps deps;
  // The "Slow" spooler call goes on sleeping well past this cap. The job is reported as failed
  // while that call still has the path, which is why the file is not removed at once.
  deps.limits.document_job = 300ms;
  // Long enough that the file is surely still there when the test looks, however late it gets the event.
  deps.limits.remove_after_timeout = 10s;
  start(std::move(config), std::move(deps));
  TestClient client(port_);
  TestClient other(port_);
  login(client);
  login(other);

  const json reply =
      ask(client, "printer.print_document", {{"device_id", "cups:Slow"}, {"data_base64", base64_encode("%PDF-1.7 x")}});
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(next(client), (json{{"event", "print.job_completed"},
                                {"data",
                                 {{"job_id", reply["data"]["job_id"]},
                                  {"ok", false},
                                  {"error", "[DOC_PRINT_FAILED] 打印机半天没响应，请检查打印机电源和连接后重试"}}}}));
  // The event has come and the file is still there, unlike after a job that ended by itself.
  ASSERT_EQ(temp_files().size(), 1u);
  // The spooler is still in its loop here, as `release` is first set when the fixture ends. So the
  // removal follows the delay and does not wait for the spooler to return.
  EXPECT_TRUE(eventually([] { return temp_files().empty(); }));
  ASSERT_TRUE(eventually([&] { return !diagnostics_->events().empty(); }));
  EXPECT_EQ(diagnostics_->events().at(0).code, "DOC_PRINT_FAILED");
  // Only the starting page heard of it.
  EXPECT_EQ(ask(other, "printer.status", {{"device_id", "x"}})["id"], "r");
}

}  // namespace
}  // namespace corvane::ws
