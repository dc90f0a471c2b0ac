// The realtime channel against the fake cloud over TLS, with scaled timings: the join, the
// heartbeat and liveness order, insert routing, the failure texts; plus the address rule, the ledger
// fingerprints and the probe back-off.
#include "core/cloud/realtime_channel.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cloud/channel_session.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/platform/sealer.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/printer_entries.hpp"
#include "tests/support/proc_tree.hpp"
#include "tests/unit/cloud/devices_fixture.hpp"

namespace corvane::cloud {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

using testing::eventually;

// Exercises the realtime link at two levels: pure helpers for the address, the ledger fingerprints
// and the back-off, and then complete channel runs against a scripted fake service. A run executes
// on its own thread and returns its end reason as text, while the test drives the service side by
// pushing frames, inserting rows or cutting the connection. Hooks in the hub state count polls and
// collect jobs instead of printing. The fake's log and the captured log lines are the evidence for
// order and timing. Tests that push frames first wait for the subscription line.
TEST(RealtimeAddressTest, BuildsTheServiceAddressFromTheBaseUrl) {
  struct Case {
    std::string base;
    std::string url, host, target;
    std::uint16_t port;
  };
  // The result is always `wss`, even for an `http` base. The port comes from the base, as in 8443,
  // or is 443 when none is given; a path such as "/base" stays in front of the service path, and
  // repeated schemes are stripped until the host is left.
  const std::vector<Case> cases = {
      {"https://h", "wss://h/realtime/v1/websocket?apikey=K&vsn=1.0.0", "h",
       "/realtime/v1/websocket?apikey=K&vsn=1.0.0", 443},
      {"http://127.0.0.1:8443", "wss://127.0.0.1:8443/realtime/v1/websocket?apikey=K&vsn=1.0.0", "127.0.0.1",
       "/realtime/v1/websocket?apikey=K&vsn=1.0.0", 8443},
      {"https://h/base", "wss://h/base/realtime/v1/websocket?apikey=K&vsn=1.0.0", "h",
       "/base/realtime/v1/websocket?apikey=K&vsn=1.0.0", 443},
      {"https://https://http://h", "wss://h/realtime/v1/websocket?apikey=K&vsn=1.0.0", "h",
       "/realtime/v1/websocket?apikey=K&vsn=1.0.0", 443},
  };
  for (const auto& c : cases) {
    auto address = realtime_address(c.base, "K");
    // Stops before the dereferences below if the address was refused.
    ASSERT_TRUE(address) << c.base << ": " << address.error().text;
    EXPECT_EQ(address->url, c.url) << c.base;
    EXPECT_EQ(address->host, c.host) << c.base;
    EXPECT_EQ(address->port, c.port) << c.base;
    EXPECT_EQ(address->target, c.target) << c.base;
  }
}

TEST(RealtimeAddressTest, RefusesUnsafeHostsAndKeysWithoutNamingTheKey) {
  // The first three have a blank, `#` or line break in the host, the rest a character in the key
  // that would change the request. "SECRET&x=1", for example, would add a parameter `x` to the
  // query.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h x", "K"},        {"https://h#x", "K"},     {"https://h\n", "K"},      {"https://h", "SECRET&x=1"},
      {"https://h", "SECRET key"}, {"https://h", "SECRET#"}, {"https://h", "SECRET\r"},
  };
  for (const auto& [base, key] : cases) {
    auto address = realtime_address(base, key);
    ASSERT_FALSE(address) << base << " " << key;
    EXPECT_THAT(address.error().text, ::testing::StartsWith("Realtime 连接失败: "));
    // The key is recognisable by "SECRET", so this fails if an error text quotes even the start of
    // it.
    EXPECT_THAT(address.error().text, ::testing::Not(HasSubstr("SECRET")));
  }
}

TEST(LedgerFingerprintTest, CoversWhatReachesTheCloudRowsOnly) {
  auto printer = [](std::string id) { return testing::printer_entry(id, "P " + id, "label"); };
  const std::vector<config::PrinterEntry> base = {printer("usb:A"), printer("usb:B")};
  const auto fp = printer_ledger_fingerprint(base);
  struct Case {
    const char* what;
    std::function<void(std::vector<config::PrinterEntry>&)> change;
    bool equal;
  };
  // Default flags and the order of entries do not count. The "paper source" case sets a whole
  // paper with its size, so it must differ; the source by itself is compared after the loop. An
  // empty model is not the same as no model.
  const std::vector<Case> cases = {
      {"is_default", [](auto& p) { p[0].is_default = !p[0].is_default; }, true},
      {"is_default_document", [](auto& p) { p[1].is_default_document = !p[1].is_default_document; }, true},
      {"paper source", [](auto& p) { p[0].paper = config::PaperSize{4, 6, "tray-1"}; }, false},
      {"reorder", [](auto& p) { std::swap(p[0], p[1]); }, true},
      {"model present", [](auto& p) { p[0].model = ""; }, false},
      {"name", [](auto& p) { p[1].name += "x"; }, false},
  };
  for (const auto& c : cases) {
    // Each change works on a fresh copy, so the cases do not add up.
    auto changed = base;
    c.change(changed);
    EXPECT_EQ(printer_ledger_fingerprint(changed) == fp, c.equal) << c.what;
  }
  // Only the source of a present paper differs: equal.
  auto a = base, b = base;
  a[0].paper = config::PaperSize{4, 6, "tray-1"};
  b[0].paper = config::PaperSize{4, 6, "tray-2"};
  EXPECT_EQ(printer_ledger_fingerprint(a), printer_ledger_fingerprint(b));

  config::ScaleEntry scale{.device_id = "scale:1", .name = "S", .port = "/dev/ttyS0"};
  auto other = scale;
  other.is_default = true;
  // Scales follow another rule than printers: their default flag does count, while the unit hint
  // does not.
  EXPECT_NE(scale_ledger_fingerprint({scale}), scale_ledger_fingerprint({other}));
  // Starts again from the plain scale; otherwise the default flag set above would still make the
  // two differ.
  other = scale;
  other.unit_hint = "kg";
  EXPECT_EQ(scale_ledger_fingerprint({scale}), scale_ledger_fingerprint({other}));
}

TEST(ProbeBackoffTest, DoublesUpToFiveMinutes) {
  // The wait doubles and is capped at 300 seconds: 149.5 gives 299, just below the cap, 160 would
  // give 320 and is cut to 300, and 300 stays where it is.
  const std::vector<std::pair<double, double>> cases = {{10, 20}, {160, 300}, {150, 300}, {149.5, 299}, {300, 300}};
  for (const auto& [from, to] : cases) {
    EXPECT_DOUBLE_EQ(next_probe_backoff(std::chrono::duration<double>(from)).count(), to) << from;
  }
}

// Sets up a bound hub whose channel hooks record instead of acting, so a test sees what the
// channel would have polled or printed. The hooks run on the runtime's threads while the test
// reads the results, hence the atomic counter and the mutex. They capture `this`, so a run must be
// over before the fixture goes; `Run` takes care of that.
class RealtimeChannelTest : public DevicesTest {
 protected:
  RealtimeChannelTest() {
    config::HubConfig c = bound_hub_config();
    // The sealer is handed in so that the hub uses the key file in the test's own directory.
    hub_ = ws::create_hub_state(std::move(c), hub::HubStateOptions{.sealer = sealer_});
    ChannelHooks hooks;
    hooks.poll_print_jobs = [this](std::shared_ptr<hub::HubState>, RestClient,
                                   std::vector<PrinterCloudMapping>) -> boost::asio::awaitable<void> {
      ++polls_;
      co_return;
    };
    hooks.execute_print_job = [this](std::shared_ptr<hub::HubState>, RestClient, std::vector<PrinterCloudMapping>,
                                     json record) -> boost::asio::awaitable<void> {
      // Nothing is awaited while the lock is held, so the coroutine cannot be suspended with it.
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(record));
      co_return;
    };
    // Has to be in place before a run starts, since the channel reaches the hooks through the hub
    // state.
    hub_->cloud.set(std::make_shared<CloudPart>(nullptr, std::string{}, ReportHooks{}, std::move(hooks)));
    // Gives the liveness PATCH on "row-1" a row to find.
    cloud_.insert_rows(
        "corvanes",
        json{{"id", "row-1"}, {"organization_id", "org-1"}, {"name", "PACK-01"}, {"binding_state", "active"}});
  }

  // Heartbeats every 0.25 s; polls every 60 s (none after the first two unless a test wants them).
  static ChannelTiming fast(double heartbeat = 25, double poll = 6000) {
    // Hides the fixture header's `fast()` inside this class. Arguments are given before scaling: a
    // poll of 50 means 50 × 0.01 = 0.5 s.
    ChannelTiming t;
    t.scale = 0.01;
    t.heartbeat = heartbeat;
    t.poll = poll;
    t.connect_limit = 1500;  // 15 s real: generous on a loaded machine
    t.join_limit = 1500;
    return t;
  }

  // A run on a thread of the test; a run still going when the test ends (a failed assertion) is
  // ended by dropping its connection.
  struct Run {
    Run(std::future<std::string> f, const testing::FakeCloud& c) : future(std::move(f)), cloud(c) {}
    // A future from `std::async` blocks in its destructor until its thread ends, so a failed
    // assertion would otherwise hang the test. The drop is repeated every 100 ms because the run
    // may not have connected yet when the first one is sent. After `get()` the future is no longer
    // valid and the loop is skipped.
    ~Run() {
      while (future.valid() && future.wait_for(0s) != std::future_status::ready) {
        cloud.drop_realtime();
        future.wait_for(100ms);
      }
    }
    std::future_status wait_for(std::chrono::seconds limit) { return future.wait_for(limit); }
    std::string get() { return future.get(); }
    std::future<std::string> future;
    // A reference to the fixture's fake; a `Run` must therefore stay local to the test body.
    const testing::FakeCloud& cloud;
  };
  // The default mapping knows one printer, the id made of ones. Jobs for other device ids must not
  // run.
  Run start(ChannelTiming timing, RestClient rest,
            std::vector<PrinterCloudMapping> mappings = {{"11111111-1111-4111-8111-111111111111", "Label"}}) {
    // Returned directly as a temporary, which needs no copy or move; the future inside makes `Run`
    // impossible to copy. The lambda takes its arguments by value, since it runs on after `start`
    // has returned.
    return Run(
        std::async(std::launch::async,
                   [this, timing, rest, mappings] {
                     return runtime_.block_on(realtime_client(hub_, rest, "row-1", std::nullopt, mappings, timing));
                   }),
        cloud_);
  }
  // For runs that end by themselves: `get()` blocks until the channel gives its reason.
  std::string run(ChannelTiming timing) { return start(timing, client()).get(); }

  std::vector<json> jobs() {
    // Returns a copy made under the lock, as the hook may append at the same moment.
    std::lock_guard lock(mutex_);
    return jobs_;
  }

  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  // Needs `dir_`, so it must be declared after it, and before `hub_` as the order of use suggests.
  std::shared_ptr<const codec::Sealer> sealer_ = std::make_shared<platform::SecretSealer>(dir_ / "keys" / "secret.key");
  std::shared_ptr<hub::HubState> hub_;
  std::atomic<int> polls_{0};
  std::mutex mutex_;
  std::vector<json> jobs_;
};

TEST_F(RealtimeChannelTest, JoinsThenHeartbeatsWithLivenessWritesInOrder) {
  cloud_.script_realtime({{"joins", json::array({{{"reply", "ok"}}})}, {"heartbeats", "reply"}});
  auto result = start(fast(), client());
  auto joins = cloud_.wait_log({{"kind", "ws"}, {"direction", "in"}, {"event", "phx_join"}});
  ASSERT_EQ(joins.size(), 1u);
  // Compares the complete frame, so an extra or changed field fails. The filter carries the
  // organisation id of the client, which limits the inserts the service sends.
  EXPECT_EQ(joins[0]["frame"],
            (json{{"topic", "realtime:print_jobs"},
                  {"event", "phx_join"},
                  {"payload",
                   {{"config",
                     {{"broadcast", {{"ack", false}, {"self", false}}},
                      {"presence", {{"key", ""}}},
                      {"postgres_changes", json::array({{{"event", "INSERT"},
                                                         {"schema", "public"},
                                                         {"table", "print_jobs"},
                                                         {"filter", "organization_id=eq.org-1"}}})}}}}},
                  {"ref", "1"},
                  {"join_ref", "1"}}));
  auto beats = cloud_.wait_log({{"kind", "ws"}, {"direction", "in"}, {"event", "heartbeat"}}, 4);
  ASSERT_EQ(beats.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    // The join has ref 1 and the first heartbeat ref 3, so the four beats carry 3, 4, 5 and 6.
    EXPECT_EQ(beats[i]["frame"]["ref"], std::to_string(3 + i));
    EXPECT_EQ(beats[i]["frame"]["topic"], "phoenix");
    EXPECT_FALSE(beats[i]["frame"].contains("join_ref"));
  }
  ASSERT_TRUE(eventually([&] { return log_->contains("Realtime 订阅成功"); }));
  // Catch-up poll plus the poll tick that fires at once.
  EXPECT_TRUE(eventually([&] { return polls_.load() >= 2; }));
  // Liveness writes between heartbeats: hub row after 3 and 6, devices after 4 and 6 (hub row first).
  cloud_.wait_log({{"kind", "ws"}, {"direction", "in"}, {"event", "heartbeat"}}, 5);
  // The fifth heartbeat is ref 7. The writes of 6 are awaited before it is sent, so all four
  // writes are in the log by now.
  std::vector<std::string> order;
  for (const auto& entry : cloud_.log()) {
    // A logged frame need not be a JSON object, and indexing another kind by key would throw, so
    // the type is tested first.
    if (entry["kind"] == "ws" && entry["direction"] == "in" && entry["frame"].is_object() &&
        entry["frame"]["event"] == "heartbeat") {
      order.push_back("hb" + entry["frame"]["ref"].get<std::string>());
    } else if (entry["kind"] == "http" && entry["method"] == "PATCH") {
      // Drops the nine characters of "/rest/v1/", leaving the table name.
      order.push_back(entry["path"].get<std::string>().substr(9));
    }
  }
  // Frames and requests reach the fake on separate connections, so only the writes' own order is
  // compared: hub row (3), devices (4), hub row then devices (6).
  std::vector<std::string> writes;
  for (const auto& item : order) {
    if (!item.starts_with("hb")) writes.push_back(item);
  }
  // Later heartbeats may already have added writes, so at least four are required and just the
  // first four compared.
  ASSERT_GE(writes.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(writes.begin(), writes.begin() + 4),
            (std::vector<std::string>{"corvanes", "devices", "corvanes", "devices"}));
  // A heartbeat's writes are awaited before the next heartbeat goes out, so the fake has seen each
  // of them before that next frame: the hub row of 3 before 4, the devices of 4 before 5, both
  // writes of 6 before 7.
  auto position = [&](const std::string& item, int nth) {
    for (std::size_t i = 0; i < order.size(); ++i) {
      // `nth` is counted down only on a match, because `&&` stops before it otherwise. An item
      // that is not found gives `order.size()`.
      if (order[i] == item && --nth == 0) return i;
    }
    return order.size();
  };
  EXPECT_LT(position("corvanes", 1), position("hb4", 1));
  EXPECT_LT(position("devices", 1), position("hb5", 1));
  EXPECT_LT(position("corvanes", 2), position("hb7", 1));
  EXPECT_LT(position("devices", 2), position("hb7", 1));
  // Needed for the lines above: if hb7 were absent its position would be the list size, and the
  // comparisons against it would pass for the wrong reason.
  EXPECT_LT(position("hb7", 1), order.size());
  cloud_.close_realtime(4000, "bye");
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  // A close after the subscription has its own text, unlike a close during the join, which counts
  // as a refusal.
  EXPECT_EQ(result.get(), "Realtime 连接关闭");
  // The key is part of the websocket address, so a log line that printed the address would show
  // it.
  EXPECT_FALSE(log_->contains(cloud_.anon_key()));
}

TEST_F(RealtimeChannelTest, RunsInsertsForMappedPrintersOnly) {
  cloud_.script_realtime({{"joins", json::array({{{"reply", "ok"}}})}, {"heartbeats", "reply"}});
  auto rest = client();
  rest.org_id = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
  // A heartbeat of 6000 means 60 s, which keeps liveness traffic out of this test.
  auto result = start(fast(6000), rest);
  ASSERT_TRUE(eventually([&] { return log_->contains("Realtime 订阅成功"); }));
  // Builds the frame the service sends for an inserted row; the event can be swapped to show that
  // the event name matters as well as the content.
  auto change = [](json record, std::string event = "postgres_changes") {
    return json{{"topic", "realtime:print_jobs"},
                {"event", event},
                {"payload", {{"data", {{"type", "INSERT"}, {"record", std::move(record)}}}}},
                {"ref", nullptr}};
  };
  // This and the next frames must be skipped without ending the run: an unmapped device, a numeric
  // device id, another event, text that is not JSON, a binary frame and a ping. The rows inserted
  // later have to arrive over the same connection.
  cloud_.push_realtime(change({{"id", "j-unmapped"}, {"device_id", "99999999-9999-4999-8999-999999999999"}}));
  cloud_.push_realtime(change({{"id", "j-numeric"}, {"device_id", 1}}));
  cloud_.push_realtime(
      change({{"id", "j-other-event"}, {"device_id", "11111111-1111-4111-8111-111111111111"}}, "broadcast"));
  cloud_.push_realtime(json("not json {"));
  cloud_.control("POST", "/control/realtime/push", json{{"binary", "e30="}});
  cloud_.control("POST", "/control/realtime/push", json{{"ping", ""}});
  // Through the real subscription: one row of another organisation, then the mapped one.
  cloud_.insert_rows("print_jobs", json{{"organization_id", "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb"},
                                        {"device_id", "11111111-1111-4111-8111-111111111111"},
                                        {"status", "queued"}});
  cloud_.insert_rows("print_jobs", json{{"organization_id", "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"},
                                        {"device_id", "11111111-1111-4111-8111-111111111111"},
                                        {"status", "queued"}});
  ASSERT_TRUE(eventually([&] { return !jobs().empty(); }));
  // A marker pushed after everything else: once it has run, nothing earlier can still come.
  cloud_.push_realtime(change({{"id", "marker"}, {"device_id", "11111111-1111-4111-8111-111111111111"}}));
  // Frames arrive in order on one connection. Exactly two jobs, the inserted row and the marker,
  // therefore prove that all the others were skipped.
  ASSERT_TRUE(eventually([&] { return jobs().size() >= 2; }));
  const auto seen = jobs();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["organization_id"], "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  EXPECT_EQ(seen[0]["device_id"], "11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(seen[1]["id"], "marker");
  cloud_.drop_realtime();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  // A dropped connection can show up as an end of stream or as a read error, so both texts are
  // accepted.
  EXPECT_THAT(result.get(), ::testing::AnyOf("Realtime 连接关闭", ::testing::StartsWith("Realtime 读取失败: ")));
}

TEST_F(RealtimeChannelTest, APrinterAddedToTheConfigurationResyncsAtTheNextPollTick) {
  cloud_.script_realtime({{"joins", json::array({{{"reply", "ok"}}})}, {"heartbeats", "reply"}});
  // Poll ticks every 0.5 s.
  auto result = start(fast(25, 50), client());
  // Waits for the first two polls, so that the ledger change below falls into the regular ticks.
  ASSERT_TRUE(eventually([&] { return log_->contains("Realtime 订阅成功") && polls_.load() >= 2; }));
  const std::string skipped = "台账变更重同步跳过：本通道同步上下文未就绪";
  const std::string resynced = "检测到打印机台账变更，已重新同步云端";
  auto count = [&](std::string_view level, const std::string& text) {
    int n = 0;
    // Whole messages are compared, so the count is of this exact line and not of lines containing
    // it.
    for (const auto& line : log_->messages(level)) n += line == text ? 1 : 0;
    return n;
  };
  // Without a context (unpaired) the changed ledger is skipped, and tried again at every tick.
  {
    // The block ends the write access before the wait below. Held any longer, it would keep the
    // channel from reading the configuration it is meant to check.
    auto live = hub_->config.write_blocking();
    live->hub.token_hash.reset();
    live->printers.push_back(testing::printer_entry("usb:P9", "New", "label"));
  }
  // Three warnings show that a skipped change is not marked as done: the ledger is compared with
  // the old state again at the next tick.
  ASSERT_TRUE(eventually([&] { return count("WARN", skipped) >= 3; }));
  EXPECT_EQ(count("INFO", resynced), 0);
  // Skipping happens before any device row is written.
  EXPECT_TRUE(cloud_.rows("devices").empty());
  // With the context back, the next tick syncs the devices once; later ticks find nothing new.
  hub_->config.write_blocking()->hub.token_hash = "salted-hash";
  ASSERT_TRUE(eventually([&] { return count("INFO", resynced) == 1; }));
  const auto rows = cloud_.rows("devices");
  // The configuration started without printers, so the added one is the only row.
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["name"], "New");
  const int polls = polls_.load();
  // Two more polls leave time for further ticks. A count that is still 1 shows that the synced
  // ledger has become the new state to compare with.
  ASSERT_TRUE(eventually([&] { return polls_.load() >= polls + 2; }));
  EXPECT_EQ(count("INFO", resynced), 1);
  cloud_.drop_realtime();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
}

// A frame is parsed whole: a hostile service's frame of 24 MiB of `[{},{},…]` in a mapped job's
// record (some 800 MiB once parsed) ends the run as a read failure, costing at most 256 MiB at its
// peak and keeping at most 64 MiB; the next run subscribes again and runs a sound job whose record
// carries a document of over 3 MiB.
TEST_F(RealtimeChannelTest, AHugeFrameEndsTheRunWithinItsBoundAndTheNextRunServesALargeSoundJob) {
  cloud_.script_realtime({{"joins", json::array({{{"reply", "ok"}}})}, {"heartbeats", "reply"}});
  const std::string device = "11111111-1111-4111-8111-111111111111";
  // The frame is put together as text, since building it as a JSON value would itself take the
  // memory the test wants to measure. The device id is mapped, so the job would run if the frame
  // got through.
  const std::string head = R"({"topic":"realtime:print_jobs","event":"postgres_changes","payload":{"data":{)"
                           R"("type":"INSERT","record":{"device_id":")" +
                           device + R"(","id":"j-huge","pad":[)";
  std::string huge = head;
  // At three bytes for each `{},` this makes about 8.4 million small objects.
  constexpr std::size_t kHugeFrameBytes = 24 * 1024 * 1024;
  huge.reserve(kHugeFrameBytes + 16);
  while (huge.size() < kHugeFrameBytes) huge += "{},";
  // The last `{}` follows the loop's trailing comma and keeps the JSON valid. The brackets then
  // close `pad`, the record, `data` and `payload`.
  huge += "{}]}}},\"ref\":null}";

  // The push's body is made before the meter starts: the cost measured is the client's alone.
  std::string push = testing::FakeCloud::realtime_push_body(json(std::move(huge)));

  auto hostile = start(fast(6000), client());
  ASSERT_TRUE(eventually([&] { return log_->contains("Realtime 订阅成功"); }));
  // Starts after the subscription, so that connecting and the TLS handshake are not charged to the
  // frame.
  const testing::RssMeter meter("self");
  ASSERT_EQ(cloud_.push_realtime_body(std::move(push)), 1);
  // The run ends, or (read whole) the frame's job is run.
  ASSERT_TRUE(eventually([&] { return hostile.wait_for(0s) == std::future_status::ready || !jobs().empty(); }));
  // Read before the next run starts, as that would add its own memory.
  const testing::RssCost cost = meter.cost();
  EXPECT_LE(cost.peak_over_kib, 256u * 1024) << "peak over the level before";
  EXPECT_LE(cost.kept_kib, 64u * 1024) << "kept after the frame";
  EXPECT_TRUE(jobs().empty());
  // The wait above also ends when a job has run. Without this check `get()` could then block on a
  // run that is still going.
  ASSERT_EQ(hostile.wait_for(0s), std::future_status::ready);
  EXPECT_THAT(hostile.get(), ::testing::StartsWith("Realtime 读取失败: "));

  // The first run's subscription line must go, or the wait below would be satisfied before the
  // second run has joined.
  restart_log();
  auto next = start(fast(6000), client());
  ASSERT_TRUE(eventually([&] { return log_->contains("Realtime 订阅成功"); }));
  // 3.5 MiB in a single string. Parsed, it takes about its own size, unlike millions of small
  // objects.
  const std::string document(3 * 1024 * 1024 + 512 * 1024, 'D');
  const json record = {{"id", "j-large"}, {"device_id", device}, {"document_base64", document}};
  cloud_.push_realtime(json{{"topic", "realtime:print_jobs"},
                            {"event", "postgres_changes"},
                            {"payload", {{"data", {{"type", "INSERT"}, {"record", record}}}}},
                            {"ref", nullptr}});
  ASSERT_TRUE(eventually([&] { return !jobs().empty(); }));
  // Comparing the whole record shows that the document arrives uncut.
  EXPECT_EQ(jobs().front(), record);
  cloud_.drop_realtime();
  ASSERT_EQ(next.wait_for(30s), std::future_status::ready);
}

TEST_F(RealtimeChannelTest, FailureTexts) {
  struct Case {
    const char* what;
    json script;
    std::string expected;
  };
  // An error reply is a refusal, silence a timeout. The third case sends an error notice first: it
  // is not an answer to the join, so the run still waits out the limit and reports the timeout.
  const std::vector<Case> cases = {
      {"rejected", {{"joins", json::array({{{"reply", "error"}}})}}, "Realtime 订阅被拒绝"},
      {"no reply", {{"joins", json::array({{{"reply", "none"}}})}}, "Realtime 订阅超时"},
      {"an error notice, no reply",
       {{"joins", json::array({{{"reply", "none"},
                                {"frames_before", json::array({{{"topic", "realtime:print_jobs"},
                                                                {"event", "phx_error"},
                                                                {"payload", json::object()},
                                                                {"ref", nullptr}}})}}})}},
       "Realtime 订阅超时"},
  };
  for (const auto& c : cases) {
    cloud_.script_realtime(c.script);
    // Two of the cases wait the limit out, so it is cut to 100 × 0.01 = 1 s.
    auto timing = fast();
    timing.join_limit = 100;  // 1 s
    EXPECT_EQ(run(timing), c.expected) << c.what;
  }
  // The service closes before any reply.
  cloud_.script_realtime({{"joins", json::array({{{"reply", "none"}}})}});
  // Remembers the last log entry so far. The earlier runs left joins in the log, and without
  // `since` the wait below would find one of them at once.
  const long since = cloud_.log().empty() ? 0 : cloud_.log().back()["seq"].get<long>();
  auto closed = start(fast(), client());
  // Closing only after this join has arrived puts the close between request and reply. The normal
  // 15 s join limit applies here, so the timeout does not come first.
  ASSERT_EQ(cloud_.wait_log({{"kind", "ws"}, {"direction", "in"}, {"event", "phx_join"}}, 1, 30s, since).size(), 1u);
  cloud_.close_realtime(4000, "bye");
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(closed.get(), "Realtime 订阅被拒绝");
  auto untrusted = client();
  // This run ends while connecting, before any join, hence the connection text and not one of the
  // subscription texts.
  untrusted.base_url = cloud_.untrusted_url();
  EXPECT_THAT(start(fast(), untrusted).get(), ::testing::StartsWith("Realtime 连接失败: "));
  // Covers all runs of this test, including the failed connection, whose address contains the key.
  EXPECT_FALSE(log_->contains(cloud_.anon_key()));
}

TEST_F(RealtimeChannelTest, StalledHandshakeTimesOut) {
  // Holds the answer to the upgrade request back, so the connect limit has to cover the websocket
  // handshake as well as opening the connection.
  cloud_.add_fault({{"method", "GET"}, {"path", "/realtime/v1/websocket"}, {"stall", true}});
  auto timing = fast();
  timing.connect_limit = 100;  // 1 s
  EXPECT_EQ(run(timing), "Realtime 连接超时");
  // Lets the held request go before the fixture is torn down.
  cloud_.release_stalls();
}

}  // namespace
}  // namespace corvane::cloud
