// Discovery through the real Avahi client: two network namespaces joined by a veth pair, each with
// its own dbus-daemon and avahi-daemon; services are published with avahi-publish in one and
// discovered through the other's daemon.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/base/record_codec.hpp"
#include "core/devices/printer/discovery.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/fakes/fake_usb_backend.hpp"
#include "tests/support/netns_pair.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/printer/printer_test_util.hpp"

namespace corvane::devices {
namespace {

using namespace std::chrono_literals;
using records::DiscoveredPrinter;
using testing::LogLines;
using testing::run_to_end;

// A USB layer with nothing attached.
std::shared_ptr<testing::FakeUsbBackend> no_usb() {
  auto usb = std::make_shared<testing::FakeUsbBackend>();
  usb->open_error = "no USB";
  return usb;
}

DiscoveredPrinter avahi_net(std::string address, std::string name) {
  return {"net:" + address, std::move(name), std::nullopt, "network", address, "unknown", "label"};
}

std::string bus_config(const std::filesystem::path& socket) {
  return fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)",
                     socket.string());
}

std::string avahi_config(const std::string& host_name, const std::string& interface) {
  return fmt::format(R"([server]
host-name={}
use-ipv4=yes
use-ipv6=yes
allow-interfaces={}
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
)",
                     host_name, interface);
}

// One namespace's side: its folder, bus and daemons.
struct Side {
  std::string netns;
  std::string interface;
  std::filesystem::path dir;
  std::string bus_address() const { return "unix:path=" + (dir / "bus").string(); }
};

class AvahiNamespacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto made = pair_.create({"10.77.0.1/24", "fd77::1/64"}, {"10.77.0.2/24", "fd77::2/64"});
    if (made.unavailable()) GTEST_SKIP() << made.text;
    ASSERT_TRUE(made.ready()) << made.text;
    a_ = {pair_.a().netns, pair_.a().interface, temp_ / "a"};
    b_ = {pair_.b().netns, pair_.b().interface, temp_ / "b"};
    for (const Side* side : {&a_, &b_}) {
      std::filesystem::create_directories(side->dir);
      ASSERT_NO_FATAL_FAILURE(start_daemons(*side));
    }
  }

  ~AvahiNamespacesTest() override {
    // Publishers first, then the daemons, then the namespaces (which take the veth pair along).
    publishers_.clear();
    daemons_.clear();
  }

  void start_daemons(const Side& side) {
    testing::write_file(side.dir / "bus.conf", bus_config(side.dir / "bus"));
    testing::write_file(side.dir / "avahi.conf", avahi_config("cvd-" + side.interface, side.interface));
    platform::Command bus;
    bus.program = "ip";
    bus.args = {
        "netns",    "exec",       side.netns, "dbus-daemon", "--config-file=" + (side.dir / "bus.conf").string(),
        "--nofork", "--nopidfile"};
    bus.std_out = platform::Output::discard();
    bus.std_err = platform::Output::discard();
    auto bus_child = platform::spawn(bus);
    ASSERT_TRUE(bus_child) << bus_child.error().text;
    daemons_.push_back(std::move(*bus_child));
    const auto bus_deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(side.dir / "bus") && std::chrono::steady_clock::now() < bus_deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(std::filesystem::exists(side.dir / "bus")) << "dbus-daemon did not start in " << side.netns;

    // avahi-daemon keeps its pid file and socket in a fixed folder: give it a private /run.
    const std::string script =
        "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && "
        "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f \"$1\"";
    platform::Command avahi;
    avahi.program = "ip";
    avahi.args = {"netns", "exec", side.netns, "sh", "-c", script, "sh", (side.dir / "avahi.conf").string()};
    avahi.env.set("DBUS_SYSTEM_BUS_ADDRESS", side.bus_address());
    avahi.std_out = platform::Output::discard();
    avahi.std_err = platform::Output::discard();
    auto avahi_child = platform::spawn(avahi);
    ASSERT_TRUE(avahi_child) << avahi_child.error().text;
    daemons_.push_back(std::move(*avahi_child));
    // Readiness is seen by the clients themselves: publishers retry, the discovering child waits.
  }

  // Runs avahi-publish in B for each record, all at once (each probes its names for about a second),
  // until every record is established. A publisher that finds the daemon not serving yet ends at
  // once; it is started again.
  void publish(const std::vector<std::vector<std::string>>& records) {
    struct Publisher {
      const std::vector<std::string>* args;
      UniqueFd err;
      std::string said;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const auto start = [&](Publisher& publisher) {
      platform::Command command;
      command.program = "ip";
      command.args = {"netns", "exec", b_.netns, "avahi-publish"};
      command.args.insert(command.args.end(), publisher.args->begin(), publisher.args->end());
      command.env.set("DBUS_SYSTEM_BUS_ADDRESS", b_.bus_address());
      command.std_out = platform::Output::discard();
      command.std_err = platform::Output::pipe();
      auto child = platform::spawn(command);
      ASSERT_TRUE(child) << child.error().text;
      publisher.err = child->take_stderr_pipe();
      publisher.said.clear();
      publishers_.push_back(std::move(*child));
    };
    std::vector<Publisher> waiting;
    for (const auto& args : records) waiting.push_back({&args, UniqueFd(), std::string()});
    for (Publisher& publisher : waiting) ASSERT_NO_FATAL_FAILURE(start(publisher));
    while (!waiting.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      ASSERT_GT(left.count(), 0) << "avahi-publish " << fmt::format("{}", fmt::join(*waiting.front().args, " ")) << ": "
                                 << waiting.front().said;
      std::vector<pollfd> ready;
      for (const Publisher& publisher : waiting) ready.push_back({publisher.err.get(), POLLIN, 0});
      if (::poll(ready.data(), ready.size(), static_cast<int>(left.count())) <= 0) continue;
      // From the back, so that removing one leaves the indices of those before it.
      for (std::size_t i = waiting.size(); i-- > 0;) {
        if (ready[i].revents == 0) continue;
        Publisher& publisher = waiting[i];
        char buffer[512];
        const ssize_t got = ::read(publisher.err.get(), buffer, sizeof buffer);
        if (got > 0) {
          publisher.said.append(buffer, static_cast<std::size_t>(got));
          if (publisher.said.find("Established under name") != std::string::npos) {
            waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
          }
          continue;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "avahi-publish keeps failing: " << publisher.said;
        std::this_thread::sleep_for(200ms);
        ASSERT_NO_FATAL_FAILURE(start(publisher));
      }
    }
  }

  // Asks A's daemon (avahi-browse, resolving) until every named service of `type` is resolved there.
  // Discovery browses for a fixed window; with the records already in the daemon's cache it finds
  // them within it however slowly the daemons run on a loaded machine.
  void wait_resolved_in_a(const std::string& type, const std::vector<std::string>& names) {
    platform::Command command;
    command.program = "ip";
    command.args = {"netns", "exec", a_.netns, "avahi-browse", "-r", "-t", "-p", "-k", type};  // -k: types as they are
    command.env.set("DBUS_SYSTEM_BUS_ADDRESS", a_.bus_address());
    command.std_err = platform::Output::discard();
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    for (;;) {
      auto ran = platform::run(command, 60s);
      ASSERT_TRUE(ran) << ran.error().text;
      bool all = true;
      for (std::string name : names) {
        // The parsable form escapes a space as \032.
        for (std::size_t at = name.find(' '); at != std::string::npos; at = name.find(' ', at)) {
          name.replace(at, 1, "\\032");
        }
        std::istringstream lines(ran->std_out);
        bool resolved = false;
        for (std::string line; std::getline(lines, line);) {
          resolved =
              resolved || (line.starts_with("=;") && line.find(";" + name + ";" + type + ";") != std::string::npos);
        }
        all = all && resolved;
      }
      if (all) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "avahi in " << a_.netns << " resolved only:\n"
                                                            << ran->std_out;
    }
  }

  testing::TempDir temp_;
  testing::NetnsPair pair_;  // members go in reverse order: deleted after the daemons inside it
  Side a_;
  Side b_;
  std::vector<platform::Child> daemons_;
  std::vector<platform::Child> publishers_;
};

TEST_F(AvahiNamespacesTest, PrintersAnnouncedInTheOtherNamespace) {
  // A dual-stack host on B's addresses: both types on 9100 make one printer, on its IPv4 address,
  // whichever family each type's resolutions bring first.
  // The hosts' addresses first, then the services naming them.
  ASSERT_NO_FATAL_FAILURE(publish({
      // A dual-stack host on B's addresses: both types on 9100 make one printer, on its IPv4
      // address, whichever family each type's resolutions bring first.
      {"-a", "-R", "both.local", "10.77.0.2"},
      {"-a", "-R", "both.local", "fd77::2"},
      // A second host: the datastream on 9101 and the raw type make two printers.
      {"-a", "-R", "two.local", "10.77.0.3"},
      // The raw type on 515, without "ty".
      {"-a", "-R", "raw.local", "10.77.0.4"},
      // A host with an IPv6 address only.
      {"-a", "-R", "six.local", "fd77::6"},
  }));
  ASSERT_NO_FATAL_FAILURE(publish({
      {"-s", "-H", "both.local", "Both Types", "_pdl-datastream._tcp", "9100", "ty=Both ZT410"},
      {"-s", "-H", "both.local", "Both Types", "_printer._tcp", "515", "ty=Both via printer"},
      {"-s", "-H", "two.local", "Two Ports", "_pdl-datastream._tcp", "9101", "ty=Two ports ZD"},
      {"-s", "-H", "two.local", "Two Ports", "_printer._tcp", "515", "ty=Two ports raw"},
      {"-s", "-H", "raw.local", "Raw Only", "_printer._tcp", "515"},
      {"-s", "-H", "six.local", "Six", "_printer._tcp", "9100", "ty=Six"},
  }));

  ASSERT_NO_FATAL_FAILURE(wait_resolved_in_a("_pdl-datastream._tcp", {"Both Types", "Two Ports"}));
  ASSERT_NO_FATAL_FAILURE(wait_resolved_in_a("_printer._tcp", {"Both Types", "Two Ports", "Raw Only", "Six"}));

  // Discovery runs in a process of its own inside A: libdbus keeps the first system bus address a
  // process uses, so only a fresh process is sure to reach A's daemon.
  const auto ran = testing::run_test_inside(a_.netns, "AvahiDiscoveryInNamespace.*",
                                            {{"DBUS_SYSTEM_BUS_ADDRESS", a_.bus_address()}}, 120s);
  ASSERT_EQ(ran.failure, "");

  std::vector<std::string> lines;
  std::istringstream text(ran.result);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 9u) << ran.result;
  // Datastream records come first; within a type the order is that of arrival.
  std::sort(lines.begin(), lines.begin() + 2);
  std::sort(lines.begin() + 2, lines.begin() + 5);
  const std::vector<std::string> expected{
      codec::write_json(avahi_net("10.77.0.2:9100", "Both ZT410")),
      codec::write_json(avahi_net("10.77.0.3:9101", "Two ports ZD")),
      codec::write_json(avahi_net("10.77.0.3:9100", "Two ports raw")),
      codec::write_json(avahi_net("10.77.0.4:9100", "Raw Only._printer._tcp.local")),
      codec::write_json(avahi_net("fd77::6:9100", "Six")),
      "打印机发现：USB 找到 0 台",
      "打印机发现：系统打印队列找到 0 台",
      // Six network records were found; the raw announcement of the first printer was a duplicate.
      "打印机发现：mDNS 找到 6 台",
      "打印机发现完成：去重后共 5 台",
  };
  EXPECT_EQ(lines, expected);
}

// The discovering side of the namespace test, started by it inside namespace A.
TEST(AvahiDiscoveryInNamespace, Discover) {
  const auto out = testing::netns_result_path();
  if (!out) GTEST_SKIP() << "runs only when started by the namespace test";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!make_avahi_browser() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  // Two calls at once on a runtime of several threads, each with its own browser.
  LogLines lines;
  std::promise<std::vector<DiscoveredPrinter>> first;
  std::promise<std::vector<DiscoveredPrinter>> second;
  auto first_found = first.get_future();
  auto second_found = second.get_future();
  {
    runtime::TaskRuntime runtime(4, "discovery-test");
    for (auto* done : {&first, &second}) {
      DiscoveryOptions options;
      options.usb = no_usb();
      if (done == &first) options.log = lines.sink();
      auto task = [done, options]() -> boost::asio::awaitable<void> {
        std::vector<DiscoveredPrinter> found = co_await discover_printers_with(options);
        done->set_value(std::move(found));
      };
      runtime.spawn(std::move(task));
    }
    first_found.wait();
    second_found.wait();
  }
  const auto printers = first_found.get();
  auto ids = [](std::vector<DiscoveredPrinter> list) {
    std::vector<std::string> out;
    for (auto& printer : list) out.push_back(printer.device_id);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(printers), ids(second_found.get()));
  std::string text;
  for (const auto& printer : printers) text += codec::write_json(printer) + "\n";
  for (const auto& line : lines.all()) text += line + "\n";
  testing::write_file(*out, text);
}

TEST(AvahiBrowser, NoReachableDaemonMeansNoNetworkPrinters) {
  testing::TempDir temp;
  const std::string nowhere = "unix:path=" + (temp / "no-bus").string();
  testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", nowhere.c_str());
  EXPECT_FALSE(make_avahi_browser().has_value());
  LogLines lines;
  DiscoveryOptions options;
  options.usb = no_usb();
  options.log = lines.sink();
  EXPECT_TRUE(run_to_end(discover_printers_with(std::move(options))).empty());
  const std::vector<std::string> expected{"打印机发现：USB 找到 0 台", "打印机发现：系统打印队列找到 0 台",
                                          "打印机发现：mDNS 找到 0 台", "打印机发现完成：去重后共 0 台"};
  EXPECT_EQ(lines.all(), expected);
}

}  // namespace
}  // namespace corvane::devices
