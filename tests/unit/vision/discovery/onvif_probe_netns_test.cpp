// The ONVIF endpoint search against the fake device on the fixed ONVIF ports, in a network
// namespace of its own with only loopback (127.0.0.0/8) to reach: a copy of this binary runs each
// OnvifProbeInNamespace test there.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <net/if.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/vision/discovery/onvif_probe.hpp"
#include "tests/support/netns_pair.hpp"
#include "tests/support/onvif_device.hpp"
#include "tests/support/run_coro.hpp"

namespace corvane::vision::discovery {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each test here is the outer half of a pair: SetUp builds the namespaces and run_inside starts
// the inner test of the same name. An inner test without an outer partner does no work, because
// SKIP_UNLESS_INSIDE skips it in an ordinary run, so a new case needs both halves.
class OnvifProbeNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto made = pair_.create({}, {});
    // An unavailable pair is asked about first so that it skips the test with its text; any other
    // outcome that is not ready fails it.
    if (made.unavailable()) GTEST_SKIP() << made.text;
    ASSERT_TRUE(made.ready()) << made.text;
  }
  void run_inside(const std::string& test) {
    // The name must match the inner test exactly: "NoAddresses" becomes
    // "OnvifProbeInNamespace.NoAddresses". An empty failure text counts as a pass.
    const auto ran = testing::run_test_inside(pair_.a().netns, "OnvifProbeInNamespace." + test);
    EXPECT_EQ(ran.failure, "") << test;
  }
  testing::NetnsPair pair_;
};

TEST_F(OnvifProbeNamespaceTest, NothingListening) { run_inside("NothingListening"); }
TEST_F(OnvifProbeNamespaceTest, NoAddresses) { run_inside("NoAddresses"); }
TEST_F(OnvifProbeNamespaceTest, NonOnvifAnswerOnPort80) { run_inside("NonOnvifAnswerOnPort80"); }
TEST_F(OnvifProbeNamespaceTest, CredentialsRejectedAtTheFirstAnswer) {
  run_inside("CredentialsRejectedAtTheFirstAnswer");
}
TEST_F(OnvifProbeNamespaceTest, EveryAddressBeforeTheNextPort) { run_inside("EveryAddressBeforeTheNextPort"); }
TEST_F(OnvifProbeNamespaceTest, ChannelsOnTheGivenPort) { run_inside("ChannelsOnTheGivenPort"); }
TEST_F(OnvifProbeNamespaceTest, ProfilesRefused) { run_inside("ProfilesRefused"); }
TEST_F(OnvifProbeNamespaceTest, ProfilesWithoutStreamAddress) { run_inside("ProfilesWithoutStreamAddress"); }
TEST_F(OnvifProbeNamespaceTest, ProfilesStalledPastTheDeadline) { run_inside("ProfilesStalledPastTheDeadline"); }

// The station's own link-local address on its veth end: reachable only with the interface as
// scope id, for the connection test and for the ONVIF request alike.
TEST(OnvifProbeLinkLocal, TheRequestUsesTheInterfaceOfTheNetwork) {
  testing::NetnsPair pair;
  // The inner LinkLocal test repeats this address and its prefix length of 64 in its LocalNet, so
  // the two have to change together.
  const auto made = pair.create({"fe80::1/64"}, {});
  if (made.unavailable()) GTEST_SKIP() << made.text;
  ASSERT_TRUE(made.ready()) << made.text;
  const auto ran = testing::run_test_inside(pair.a().netns, "OnvifProbeInNamespace.LinkLocal");
  EXPECT_EQ(ran.failure, "");
}

// ---- The side that runs inside the namespace ----

#define SKIP_UNLESS_INSIDE() \
  if (!testing::netns_result_path()) GTEST_SKIP() << "runs only inside the namespace test"

// Matches the single account in kAccounts; the test for rejected credentials keeps the user and
// changes only the password.
const CameraCredentials kGood{"admin", "right"};
const json kAccounts = json::array({{{"user", "admin"}, {"password", "right"}}});
// Both profiles carry the source token vs1, so the probe is expected to fold them into one
// channel: the 1920x1080 profile gives main_uri and the 640x360 one sub_uri.
const json kProfiles = json::array({{{"token", "p1"},
                                     {"name", "main"},
                                     {"encoding", "H264"},
                                     {"width", 1920},
                                     {"height", 1080},
                                     {"source_token", "vs1"},
                                     {"uri", "rtsp://127.0.0.2:554/main"}},
                                    {{"token", "p2"},
                                     {"name", "sub"},
                                     {"encoding", "H264"},
                                     {"width", 640},
                                     {"height", 360},
                                     {"source_token", "vs1"},
                                     {"uri", "rtsp://127.0.0.2:554/sub"}}});

// The text must be a valid address, since the parse result is dereferenced without a test.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

// Sets only the timings and leaves the networks at their default. That is why LinkLocal builds its
// own tools for the probe that has to succeed and uses this helper for the one that has to fail.
OnvifProbeResult probe(std::vector<IpAddress> addresses, std::optional<std::uint16_t> port,
                       CameraCredentials credentials = kGood, ProbeTimings timings = {}) {
  OnvifProbeTools tools;
  tools.timings = timings;
  return testing::run_coro(probe_onvif_device(std::move(addresses), port, std::move(credentials), tools));
}

// Joins reason and detail into one string so that a single comparison checks both. A success gives
// "channels", which equals none of the expected failures and so shows up plainly in the test
// output.
std::string failure_text(const OnvifProbeResult& result) {
  if (result) return "channels";
  return std::string(to_string(result.error().reason)) + " " + result.error().detail.to_json().dump();
}

// The same form from the reason and the detail, members in the order written.
std::string expected_failure(const char* reason, const char* detail) {
  // The ordered type matters: plain nlohmann::json sorts its keys and would put "code" before
  // "stage", while the expected texts write "stage" first. The comparison therefore also fixes the
  // order of the members.
  return std::string(reason) + " " + nlohmann::ordered_json::parse(detail).dump();
}

// The connections the device took on the probed ports (not its control requests).
std::vector<std::string> probed_connections(testing::FakeOnvifDevice& device) {
  std::vector<std::string> out;
  for (const auto& c : device.connections()) {
    if (c.at("address") != "127.0.0.1")
      out.push_back(c.at("address").get<std::string>() + ":" + std::to_string(c.at("port").get<int>()));
  }
  return out;
}

TEST(OnvifProbeInNamespace, NothingListening) {
  // This has to be a macro, because GTEST_SKIP returns from the function it stands in; inside a
  // helper function it would leave only the helper and the test body would run on.
  SKIP_UNLESS_INSIDE();
  const auto result = probe({ip("127.0.0.2")}, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().reason, NvrFailureReason::NvrUnreachable);
  // With no port given, the four fixed ports are tried in this order, and the detail lists them
  // although none of them accepted a connection.
  EXPECT_EQ(result.error().detail.to_json().dump(), R"({"stage":"tcp_connect","tried_ports":[80,2020,8000,8899]})");
}

TEST(OnvifProbeInNamespace, NoAddresses) {
  SKIP_UNLESS_INSIDE();
  // The device listens on a port the search would try, so a stray connection would be seen below.
  // An empty address list reports the same reason and ports as a host where nothing listens.
  testing::FakeOnvifDevice device({"127.0.0.2:80"});
  const auto result = probe({}, std::nullopt);
  EXPECT_EQ(failure_text(result),
            expected_failure("nvr_unreachable", R"({"stage":"tcp_connect","tried_ports":[80,2020,8000,8899]})"));
  EXPECT_EQ(probed_connections(device), std::vector<std::string>{});
}

TEST(OnvifProbeInNamespace, NonOnvifAnswerOnPort80) {
  SKIP_UNLESS_INSIDE();
  testing::FakeOnvifDevice device({"127.0.0.2:80"});
  // Port 80 accepts the connection but answers GetDeviceInformation with HTML. That does not end
  // the search, so all four ports are listed, and the stage is onvif_probe instead of tcp_connect
  // because something did answer.
  device.control({{"accounts", kAccounts}, {"modes", {{"GetDeviceInformation", {{"mode", "html"}}}}}});
  const auto result = probe({ip("127.0.0.2")}, std::nullopt);
  EXPECT_EQ(failure_text(result),
            expected_failure("enum_unsupported", R"({"stage":"onvif_probe","tried_ports":[80,2020,8000,8899]})"));
}

TEST(OnvifProbeInNamespace, CredentialsRejectedAtTheFirstAnswer) {
  SKIP_UNLESS_INSIDE();
  // Port 80 is closed, so the first answer comes from 2020. The rejection there ends the search,
  // which leaves 8000 out of tried_ports although the device listens on it.
  testing::FakeOnvifDevice device({"127.0.0.2:2020", "127.0.0.2:8000"});
  device.control({{"accounts", kAccounts}, {"profiles", kProfiles}});
  const auto result = probe({ip("127.0.0.2")}, std::nullopt, CameraCredentials{"admin", "wrong"});
  EXPECT_EQ(failure_text(result), expected_failure("auth_failed", R"({"stage":"onvif_auth","tried_ports":[80,2020]})"));
  // One log entry against two connections: the port test opens a connection without sending a
  // request.
  EXPECT_EQ(device.log().size(), 1u) << device.log().dump();
  EXPECT_EQ(probed_connections(device), (std::vector<std::string>{"127.0.0.2:2020", "127.0.0.2:2020"}))
      << "the port test, then the one request; port 8000 never";
}

TEST(OnvifProbeInNamespace, EveryAddressBeforeTheNextPort) {
  SKIP_UNLESS_INSIDE();
  testing::FakeOnvifDevice device({"127.0.0.3:80", "127.0.0.2:2020"});
  device.control({{"accounts", kAccounts}, {"modes", {{"GetDeviceInformation", {{"mode", "html"}}}}}});
  const auto result = probe({ip("127.0.0.2"), ip("127.0.0.3")}, std::nullopt);
  EXPECT_EQ(failure_text(result),
            expected_failure("enum_unsupported", R"({"stage":"onvif_probe","tried_ports":[80,2020,8000,8899]})"));
  const auto seen = probed_connections(device);
  // Has to stop the test here, since front() and back() on an empty vector are undefined.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "127.0.0.3:80");
  EXPECT_EQ(seen.back(), "127.0.0.2:2020");
  EXPECT_EQ(seen.size(), 4u) << "a port test and a request on each";
}

TEST(OnvifProbeInNamespace, ChannelsOnTheGivenPort) {
  SKIP_UNLESS_INSIDE();
  testing::FakeOnvifDevice device({"127.0.0.2:9000"});
  device.control({{"accounts", kAccounts}, {"profiles", kProfiles}});
  const auto result = probe({ip("127.0.0.2")}, 9000);
  ASSERT_TRUE(result) << failure_text(result);
  // A count of one confirms that the two profiles were grouped by their source token.
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ((*result)[0].main_uri, "rtsp://127.0.0.2:554/main");
  EXPECT_EQ((*result)[0].sub_uri, "rtsp://127.0.0.2:554/sub");
  EXPECT_EQ(probed_connections(device).front(), "127.0.0.2:9000");
}

TEST(OnvifProbeInNamespace, ProfilesRefused) {
  SKIP_UNLESS_INSIDE();
  testing::FakeOnvifDevice device({"127.0.0.2:9000"});
  device.control({{"accounts", kAccounts}, {"profiles", kProfiles}});
  // Both failures come after the endpoint was found, so the search does not go on to the fixed
  // ports and tried_ports stays [9000]. A 401 is reported as a credentials failure, while a 404
  // keeps its status in the detail.
  const std::vector<std::pair<int, std::string>> cases{
      {401, expected_failure("auth_failed", R"({"stage":"onvif_auth","tried_ports":[9000]})")},
      {404, expected_failure("enum_unsupported", R"({"stage":"enumerate","tried_ports":[9000],"http_status":404})")},
  };
  for (const auto& [status, expected] : cases) {
    device.control({{"modes", {{"GetProfiles", {{"mode", "status"}, {"status", status}}}}}});
    EXPECT_EQ(failure_text(probe({ip("127.0.0.2")}, 9000)), expected) << status;
  }
}

TEST(OnvifProbeInNamespace, ProfilesWithoutStreamAddress) {
  SKIP_UNLESS_INSIDE();
  testing::FakeOnvifDevice device({"127.0.0.2:9000"});
  json profiles = kProfiles;
  // Works on a copy, as kProfiles is shared by the other tests. The profiles are still listed but
  // offer nothing to play; the code no_stream_uri tells this case from the 404 above, which has
  // the same reason and stage.
  for (auto& p : profiles) p.erase("uri");
  device.control({{"accounts", kAccounts}, {"profiles", profiles}});
  EXPECT_EQ(
      failure_text(probe({ip("127.0.0.2")}, 9000)),
      expected_failure("enum_unsupported", R"({"stage":"enumerate","tried_ports":[9000],"code":"no_stream_uri"})"));
}

TEST(OnvifProbeInNamespace, ProfilesStalledPastTheDeadline) {
  SKIP_UNLESS_INSIDE();
  testing::FakeOnvifDevice device({"127.0.0.2:9000"});
  // Only GetProfiles is silent, so the probe gets past the device information request and the time
  // runs out in the enumerate stage.
  device.control(
      {{"accounts", kAccounts}, {"profiles", kProfiles}, {"modes", {{"GetProfiles", {{"mode", "silence"}}}}}});
  EXPECT_EQ(failure_text(probe({ip("127.0.0.2")}, 9000, kGood, ProbeTimings{.probe_deadline = 4s})),
            expected_failure("nvr_unreachable", R"({"stage":"enumerate","tried_ports":[9000],"code":"enum_timeout"})"));
}

// The last probe also shows how a given port joins the fixed ones: 8000 goes first, then 80, 2020
// and 8899 follow without a second 8000.
TEST(OnvifProbeInNamespace, LinkLocal) {
  SKIP_UNLESS_INSIDE();
  testing::FakeOnvifDevice device({"[fe80::1%va]:8000"});
  device.control({{"accounts", kAccounts}, {"profiles", kProfiles}});
  // The name is the scope in the device's listen address, and the probe needs the same interface
  // as a number. if_nametoindex returns 0 when there is no such interface.
  const std::uint32_t va = ::if_nametoindex("va");
  ASSERT_NE(va, 0u);
  OnvifProbeTools tools;
  tools.nets = {LocalNet{ip("fe80::1"), 64, va}};
  const auto found = testing::run_coro(probe_onvif_device({ip("fe80::1")}, 8000, kGood, tools));
  ASSERT_TRUE(found) << failure_text(found);
  EXPECT_EQ(found->size(), 1u);
  // Without the network the address has no interface and nothing can be reached.
  EXPECT_EQ(failure_text(probe({ip("fe80::1")}, 8000)),
            expected_failure("nvr_unreachable", R"({"stage":"tcp_connect","tried_ports":[8000,80,2020,8899]})"));
}

}  // namespace
}  // namespace corvane::vision::discovery
