// The diagnostics as the program wires them: a local API connection's diagnostic and a failed
// print job reach the journal.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/feature_wiring.hpp"
#include "core/logging/hub_log.hpp"
#include "core/records/diag_journal.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/tokens.hpp"
#include "core/ws/ws_server.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/printer_entries.hpp"
#include "tests/support/tcp_printer.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/ws/ws_server_peers.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// A queue that cannot be read counts as empty, so the test can poll this before the first
// diagnostic has been written.
std::vector<records::StoredDiagEvent> journal() {
  auto queue = records::read_diag_queue(logging::hub_home_dir());
  return queue ? *queue : std::vector<records::StoredDiagEvent>{};
}

TEST(DiagWiring, LocalApiDiagnosticsAndPrintFailuresReachTheJournal) {
  testing::TempDir dir;
  // journal() looks the home folder up again on each call, so both variables must stay set for the
  // whole test. Declared after the folder, they are restored before it is removed.
  testing::ScopedEnv appdata("APPDATA", dir.path().c_str());
  testing::ScopedEnv home("HOME", dir.path().c_str());
  testing::LogCapture log;
  // The printer's id carries this port, so the accepted job ends in a refused connection and is
  // journaled as PRINTER_OFFLINE.
  testing::RefusingPort refusing;
  const std::string printer_id = "net:127.0.0.1:" + std::to_string(refusing.port());
  const std::string token = ws::generate_local_token();

  config::HubConfig config;
  config.hub.hub_id = "hub-1";
  config.hub.token_salt = "00112233445566778899aabbccddeeff";
  // The config holds just the salted hash; the client below sends the plain token.
  config.hub.token_hash = ws::hash_token(config.hub.token_salt, token);
  config.printers = {testing::printer_entry(printer_id, "Dock", "label")};
  config.printers[0].model = "ZT410";
  auto hub = ws::create_hub_state(std::move(config));
  ws::WsHooks hooks = app::set_hub_parts(*hub, ws::WsHooks{});
  ASSERT_TRUE(hooks.submit_diagnostic);
  // The program's hook, with a mark once it returned: the server's runtime may only end when no
  // journal write is in flight.
  auto returned = std::make_shared<std::atomic<int>>(0);
  // The inner lambda takes the hook, the event and the counter as parameters because a coroutine
  // copies its parameters into its own frame. Captures would stay in the temporary lambda, which
  // is gone once this return statement ends, before the awaiting code resumes the coroutine.
  hooks.submit_diagnostic = [journal_hook = hooks.submit_diagnostic, returned](records::DiagEvent event) {
    return
        [](auto hook, records::DiagEvent e, std::shared_ptr<std::atomic<int>> count) -> boost::asio::awaitable<void> {
          co_await hook(std::move(e));
          // Reached once the awaited hook has completed, so a count of 1 means that write is done,
          // not merely begun.
          ++*count;
        }(journal_hook, std::move(event), returned);
  };
  app::register_api_actions(*hub);
  testing::ServerRun server(hub, ws::WsServerOptions{.port = 0, .hooks = hooks});
  const std::uint16_t port = server.port();
  ASSERT_NE(port, 0);

  testing::TestClient client(port);
  client.send(json{{"id", "p"},
                   {"action", "printer.print"},
                   {"token", token},
                   {"params", {{"device_id", printer_id}, {"data", "^XA^XZ"}}}}
                  .dump());
  const json reply = json::parse(client.read());
  // The reply acknowledges that the job was taken, with its job_id. The refused connection shows
  // up later, in the log and the journal.
  ASSERT_EQ(reply["ok"], true) << reply;
  const std::string job_id = reply["data"]["job_id"].get<std::string>();
  // The job's event and log line go out first; its diagnostic and the day's count are saved after.
  ASSERT_TRUE(testing::eventually([&] { return log.contains("打印任务失败：job_id=" + job_id); }));
  // The journal entry and the daily count are read from two places, so seeing one does not prove
  // the other. The state may not exist yet, hence the check before it is dereferenced.
  ASSERT_TRUE(testing::eventually([&] {
    const auto state = records::read_diag_state(logging::hub_home_dir());
    return journal().size() == 1u && state && state->daily.size() == 1u;
  }));
  auto events = journal();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].step, "print_local");
  EXPECT_EQ(events[0].error_code, "PRINTER_OFFLINE");
  EXPECT_EQ(events[0].device_id, printer_id);
  EXPECT_EQ(events[0].job_id, job_id);
  EXPECT_EQ(events[0].printer, (records::PrinterSnapshot{"Dock", "ZT410", "network"}));
  const auto daily = records::read_diag_state(logging::hub_home_dir())->daily;
  ASSERT_EQ(daily.size(), 1u);
  EXPECT_EQ(daily[0].device_key, printer_id);
  EXPECT_EQ(daily[0].ok, 0u);
  EXPECT_EQ(daily[0].failed, 1u);

  // A request that is no WebSocket upgrade.
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket get(io);
    get.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // With no Upgrade header the handshake cannot succeed, and the server submits its own
    // diagnostic through the wrapped hook.
    boost::asio::write(get, boost::asio::buffer(std::string("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    boost::system::error_code ec;
    char buffer[512];
    // Waits for the server's answer or for the close; with the error code overload neither outcome
    // throws.
    get.read_some(boost::asio::buffer(buffer), ec);
  }
  // The handshake entry is appended after the print failure's, so once the hook has returned it
  // stands at index 1.
  ASSERT_TRUE(testing::eventually([&] { return returned->load() == 1; }));
  events = journal();
  EXPECT_EQ(events[1].step, "ws");
  EXPECT_EQ(events[1].error_code, "WS_HANDSHAKE_FAILED");
  EXPECT_EQ(events[1].level, "warning");
}

}  // namespace
}  // namespace corvane
