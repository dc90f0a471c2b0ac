// The prober and the station's networks for real, in two network namespaces joined by a veth pair:
// the hub's side (10.79.0.1/24, 10.79.8.1/24, fd79::1/64) and a responder's side (10.79.0.2/24,
// 10.79.8.2/24) where tests/fakes/wsdiscovery/responder.py answers probes. The code under test runs
// in a copy of this binary started inside the hub's namespace (the WsDiscoveryInNamespace tests).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <net/if.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/race.hpp"
#include "core/runtime/timers.hpp"
#include "core/vision/discovery/station_networks.hpp"
#include "core/vision/discovery/ws_discovery.hpp"
#include "tests/support/netns_pair.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/ws_discovery_responder.hpp"

namespace corvane::vision::discovery {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using nlohmann::json;
using namespace std::chrono_literals;

// Where the copy inside the hub's namespace finds the responder's log.
constexpr const char* kResponderLogVariable = "CORVANE_WSD_RESPONDER_LOG";

// Splits on newlines, and the one that ends the last line adds no empty entry: "a\nb\n" gives two
// lines and an empty text gives none. So a probe that found no devices reads back as an empty
// list.
std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A detail the device lacks becomes JSON null rather than a missing key. The json type keeps
// object keys sorted, so a dump spells them hardware, host, name, port, xaddrs whatever the order
// here; the expected strings in the tests are written in that order.
json device_json(const WsDiscoveryDevice& d) {
  return {{"host", d.host},
          {"xaddrs", d.xaddrs},
          {"name", d.name ? json(*d.name) : json()},
          {"hardware", d.hardware ? json(*d.hardware) : json()},
          {"port", d.port ? json(*d.port) : json()}};
}

// One device per line. dump() without an indent escapes newlines inside strings, so a device can't
// spill over into a second line when text_lines splits the text again.
std::string devices_text(const std::vector<WsDiscoveryDevice>& devices) {
  std::string text;
  for (const auto& d : devices) text += device_json(d).dump() + "\n";
  return text;
}

class WsDiscoveryNamespacesTest : public ::testing::Test {
 protected:
  // A machine that can't provide the namespaces skips the tests, while a setup that was possible
  // and went wrong fails them. Either way the test body doesn't run, so the tests can rely on both
  // sides being there.
  void SetUp() override {
    const auto made = pair_.create({"10.79.0.1/24", "10.79.8.1/24", "fd79::1/64"}, {"10.79.0.2/24", "10.79.8.2/24"});
    if (made.unavailable()) GTEST_SKIP() << made.text;
    ASSERT_TRUE(made.ready()) << made.text;
  }

  // The responder runs on the far side of the veth pair and writes its log to the same path that
  // run_inside hands to the copy. Callers wrap this in ASSERT_NO_FATAL_FAILURE so that a responder
  // that failed to start ends the test before any probe is sent.
  void start_responder(std::vector<std::string> replies) {
    responder_.emplace(pair_.b().netns, "10.79.0.2", std::move(replies), temp_ / "responder.jsonl");
  }

  // Runs one WsDiscoveryInNamespace test inside the hub's namespace; its result file's lines.
  std::vector<std::string> run_inside(const std::string& test) {
    // The copy is another process, so what passes between the two sides goes through files and
    // this one environment variable.
    auto ran = testing::run_test_inside(pair_.a().netns, "WsDiscoveryInNamespace." + test,
                                        {{kResponderLogVariable, (temp_ / "responder.jsonl").string()}});
    // Not fatal, so the caller still gets the lines written so far and can show them in its own
    // comparisons.
    EXPECT_EQ(ran.failure, "");
    return text_lines(ran.result);
  }

  // Callers pass the count they need before they look at the log: 8 for four probes from two
  // addresses, 1 for the marker alone.
  std::vector<json> responder_log(std::size_t at_least) {
    return testing::wait_for_responder_log(temp_ / "responder.jsonl", at_least);
  }

  // Members are destroyed in reverse order: first the responder, then the namespaces it runs in,
  // then the directory that holds its log. Keep them declared in this order.
  testing::TempDir temp_;
  testing::NetnsPair pair_;
  std::optional<testing::WsDiscoveryResponder> responder_;
};

TEST_F(WsDiscoveryNamespacesTest, StationNetworksListEveryAddressOfTheHubSide) {
  const auto lines = run_inside("StationNetworks");
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    // The kernel gives the veth a link-local address of its own choosing.
    if (line.starts_with("fe80:")) {
      // The address can't be predicted, but its prefix length and interface can, so those are
      // still checked before the line is left out of the exact comparison.
      EXPECT_TRUE(line.ends_with("/64 va")) << line;
    } else {
      kept.push_back(line);
    }
  }
  // The order counts too: the IPv4 networks come before the IPv6 ones, and loopback is listed
  // along with the veth.
  const std::vector<std::string> expected{"127.0.0.1/8 lo", "10.79.0.1/24 va", "10.79.8.1/24 va", "::1/128 lo",
                                          "fd79::1/64 va"};
  EXPECT_EQ(kept, expected);
}

TEST_F(WsDiscoveryNamespacesTest, ProbesFromEveryAddressAndKeepsInScopeDevicesOnce) {
  ASSERT_NO_FATAL_FAILURE(start_responder({"camera.xml", "others.xml"}));
  const auto found = run_inside("Probe");
  const auto log = responder_log(8);
  // Fatal, because the loop below indexes the log in pairs and the types by i / 2; a ninth line
  // would read past the four types.
  ASSERT_EQ(log.size(), 8u) << json(log).dump(1);

  // Four probes, each from both hub addresses in socket order, each a Probe that parses as XML.
  const char* types[] = {"dn:NetworkVideoTransmitter", "tds:Device", "dn:NetworkVideoTransmitter", "tds:Device"};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const auto& line = log[i];
    const std::string source = line.at("source").get<std::string>();
    EXPECT_TRUE(source.starts_with(i % 2 == 0 ? "10.79.0.1:" : "10.79.8.1:")) << i << " " << source;
    // The source includes the port, so equal text across all four probes means that the same
    // socket sent them.
    EXPECT_EQ(source, log[i % 2].at("source").get<std::string>()) << "one socket per address";
    EXPECT_TRUE(line.at("parsed").get<bool>()) << i;
    EXPECT_EQ(line.at("probe_type"), types[i / 2]) << i;
    EXPECT_EQ(line.at("message_id"), log[i - i % 2].at("message_id")) << "one text per probe";
    if (i % 2 == 0) ids.push_back(line.at("message_id").get<std::string>());
  }
  // std::unique only finds neighbours that are equal, so the ids have to be sorted first.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "a fresh MessageID per probe";

  // The camera answered all eight datagrams; public, named, own and off-subnet devices are dropped.
  const std::vector<std::string> expected{
      R"({"hardware":"IPC-3000","host":"10.79.0.50","name":"Dock Camera","port":null,"xaddrs":["http://10.79.0.50/onvif/device_service","http://[fd79::50]/onvif/device_service"]})",
      R"({"hardware":"NVR-16","host":"10.79.8.20","name":"Back Office NVR","port":8443,"xaddrs":["https://10.79.8.20:8443/onvif/device_service"]})",
  };
  EXPECT_EQ(found, expected);
}

TEST_F(WsDiscoveryNamespacesTest, KeepsAtMost64Devices) {
  ASSERT_NO_FATAL_FAILURE(start_responder({"many.xml"}));
  const auto found = run_inside("Probe");
  ASSERT_EQ(found.size(), 64u);
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(json::parse(found[i]).at("host"), "10.79.0." + std::to_string(100 + i)) << i;
  }
}

TEST_F(WsDiscoveryNamespacesTest, WithoutIpv4NetworksNothingIsSent) {
  ASSERT_NO_FATAL_FAILURE(start_responder({"camera.xml"}));
  EXPECT_EQ(run_inside("NoIpv4"), (std::vector<std::string>{"0 devices", "0 devices"}));
  // The copy sent one marker datagram after both calls had returned: it is the first thing logged.
  const auto log = responder_log(1);
  ASSERT_FALSE(log.empty());
  // "marker" is six bytes and not XML. Had either call sent a probe, that probe would stand first
  // in the log instead.
  EXPECT_EQ(log[0].at("size"), 6) << log[0].dump();
  EXPECT_EQ(log[0].at("parsed"), false);
}

TEST_F(WsDiscoveryNamespacesTest, AbandoningTheProberClosesItsSockets) {
  ASSERT_NO_FATAL_FAILURE(start_responder({"camera.xml"}));
  const auto lines = run_inside("Abandon");
  // One line for the outcome and one for each distinct source address: the eight logged datagrams
  // came from two sockets.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "abandoned");
  EXPECT_TRUE(lines[1].starts_with("bound 10.79.0.1:")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("bound 10.79.8.1:")) << lines[2];
}

// ---- The side that runs inside the hub's namespace ----

std::filesystem::path result_file() {
  const auto path = testing::netns_result_path();
  if (!path) throw std::runtime_error("not inside");
  return *path;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave only the helper and the test would go on.
#define SKIP_UNLESS_INSIDE() \
  if (!testing::netns_result_path()) GTEST_SKIP() << "runs only inside the namespace test"

TEST(WsDiscoveryInNamespace, StationNetworks) {
  SKIP_UNLESS_INSIDE();
  std::string text;
  for (const auto& net : station_networks()) {
    char name[IF_NAMESIZE] = {};
    // if_indextoname returns null for an index without an interface; the line then shows "?" and
    // fails the comparison outside, where a null pointer would break the string.
    const char* interface = ::if_indextoname(net.interface_index, name);
    text += net.address.text() + "/" + std::to_string(net.prefix_length) + " " + (interface ? interface : "?") + "\n";
  }
  testing::write_file(result_file(), text);
}

TEST(WsDiscoveryInNamespace, Probe) {
  SKIP_UNLESS_INSIDE();
  const auto devices = testing::run_coro(ws_discovery_probe(station_networks()));
  testing::write_file(result_file(), devices_text(devices));
}

TEST(WsDiscoveryInNamespace, NoIpv4) {
  SKIP_UNLESS_INSIDE();
  const WsDiscoveryTimings hour{1h, 1h};
  const LocalNet v6{*IpAddress::parse("fd79::1"), 64, 0};
  std::string text;
  // One list with only an IPv6 network and one that is empty, which gives the two "0 devices"
  // lines expected outside.
  for (const auto& nets : {std::vector<LocalNet>{v6}, std::vector<LocalNet>{}}) {
    text += std::to_string(testing::run_coro(ws_discovery_probe(nets, hour)).size()) + " devices\n";
  }
  asio::io_context io;
  udp::socket marker(io, udp::endpoint(asio::ip::make_address_v4("10.79.0.1"), 0));
  // Names the veth address as the way out, so the multicast doesn't depend on the namespace's
  // routes.
  marker.set_option(asio::ip::multicast::outbound_interface(asio::ip::make_address_v4("10.79.0.1")));
  marker.send_to(asio::buffer(std::string("marker")),
                 udp::endpoint(asio::ip::make_address_v4("239.255.255.250"), 3702));
  testing::write_file(result_file(), text);
}

TEST(WsDiscoveryInNamespace, Abandon) {
  SKIP_UNLESS_INSIDE();
  // run_inside sets this variable, so it may be read only after the skip check above.
  const std::filesystem::path log = std::getenv(kResponderLogVariable);
  // The window never ends by itself; the race drops the prober once all eight probes were logged.
  auto logged = [&]() -> asio::awaitable<void> {
    while (testing::read_responder_log(log).size() < 8) co_await runtime::pause_for(5ms);
  };
  const std::string text = testing::run_coro([&]() -> asio::awaitable<std::string> {
    // Index 1 is the second argument, the log watcher. With an hour to wait the prober can't win,
    // so any other index shows up as a wrong first line.
    auto result = co_await runtime::race(ws_discovery_probe(station_networks(), {0ms, 1h}), logged());
    std::string out = result.index() == 1 ? "abandoned\n" : "the prober ended first\n";
    // Its sockets are closed by the time the race returned, before this runtime ran anything else:
    // their addresses bind again at once.
    auto executor = co_await asio::this_coro::executor;
    for (const auto& line : testing::read_responder_log(log)) {
      const std::string source = line.at("source").get<std::string>();
      // The log names each socket four times. A source already written to the output was tried
      // before, so each address is bound once.
      if (out.find(source) != std::string::npos) continue;
      const auto colon = source.rfind(':');
      const udp::endpoint endpoint(asio::ip::make_address_v4(source.substr(0, colon)),
                                   static_cast<std::uint16_t>(std::stoi(source.substr(colon + 1))));
      udp::socket socket(executor);
      boost::system::error_code error;
      socket.open(udp::v4(), error);
      // Failures are collected as text instead of thrown, so a port that is still taken appears in
      // the result file with its reason. The socket closes at the end of each round.
      if (!error) socket.bind(endpoint, error);
      out += (error ? "cannot bind " + source + ": " + error.message() : "bound " + source) + "\n";
    }
    co_return out;
  }());
  testing::write_file(result_file(), text);
}

}  // namespace
}  // namespace corvane::vision::discovery
