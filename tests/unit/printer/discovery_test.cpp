// Printer discovery against a scripted mDNS browser on a test clock and a scripted USB layer.
#include "core/devices/printer/discovery.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fakes/fake_usb_backend.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/unit/printer/printer_test_util.hpp"

namespace corvane::devices {
namespace {

using namespace std::chrono_literals;
using records::DiscoveredPrinter;
using testing::LogLines;
using testing::run_to_end;
using Family = MdnsAddress::Family;
using Kind = MdnsEvent::Kind;

MdnsAddress v4(std::string text) { return {Family::ipv4, std::move(text)}; }
MdnsAddress v6(std::string text) { return {Family::ipv6, std::move(text)}; }

// The event and the service inside it carry the same full name. The host name is left empty, which
// stands for a service that names no host; on_host() fills it in where a test needs one.
MdnsEvent resolved(std::string full_name, std::vector<MdnsAddress> addresses, std::uint16_t port,
                   std::vector<std::pair<std::string, std::string>> txt = {}) {
  MdnsEvent event;
  event.kind = Kind::service_resolved;
  // Copied, not moved, because the next statement still needs the string for the service.
  event.full_name = full_name;
  event.resolved = {std::move(full_name), std::move(addresses), port, std::move(txt), ""};
  return event;
}

// The same resolution, naming the host the service runs on.
MdnsEvent on_host(MdnsEvent event, std::string host) {
  event.resolved.host_name = std::move(host);
  return event;
}

// Builds an event with no resolved service in it. The tests pass the search kinds without a name
// and the service kinds with one.
MdnsEvent other(Kind kind, std::string full_name = {}) {
  MdnsEvent event;
  event.kind = kind;
  event.full_name = std::move(full_name);
  return event;
}

DiscoveredPrinter net(std::string address, std::string name) {
  return {"net:" + address, std::move(name), std::nullopt, "network", address, "unknown", "label"};
}

// One step of a type's script: at this time after browsing started, an event (none: the stream ends).
// A step due when a wait runs out does not arrive within that wait.
struct Step {
  // Counted from the creation of the stream, not from the previous step. Steps are taken in vector
  // order, so list them in ascending time.
  std::chrono::milliseconds at;
  std::optional<MdnsEvent> event;
};

// A default script is a type that starts, stays silent and stops without an error.
struct TypeScript {
  bool start_fails = false;
  bool stop_fails = false;
  std::vector<Step> steps;
};

// What the scripted browser was asked, shared with the test.
struct BrowserLog {
  // Taken for every write by the browser and its streams. Tests read the fields without it, after
  // discover() has returned.
  std::mutex mutex;
  std::vector<std::string> calls;  // "browse <type>", "stop <type>", "release"
  // The timeout of each next() call by service type, in call order, including the calls that gave
  // no event.
  std::map<std::string, std::vector<std::chrono::nanoseconds>> waits;

  void call(std::string text) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(text));
  }
};

// Plays the script of one type without waiting in real time: next() moves the test clock either to
// the due step or through the whole timeout. That is why tests can compare elapsed time exactly.
class ScriptedStream final : public MdnsStream {
 public:
  ScriptedStream(std::string type, TypeScript script, std::shared_ptr<TestClock> clock, std::shared_ptr<BrowserLog> log)
      : type_(std::move(type)),
        script_(std::move(script)),
        clock_(std::move(clock)),
        log_(std::move(log)),
        start_(clock_->mono_now()) {}

  boost::asio::awaitable<std::optional<MdnsEvent>> next(std::chrono::nanoseconds timeout) override {
    {
      // The wait is recorded before any return below, so one on an ended stream is logged too. The
      // block releases the lock before the clock moves.
      std::lock_guard lock(log_->mutex);
      log_->waits[type_].push_back(timeout);
    }
    // An ended stream answers at once and leaves the clock alone. A wait that times out also gives
    // nothing, but by then the clock stands at the end of the wait.
    if (ended_) co_return std::nullopt;
    const MonoTime now = clock_->mono_now();
    // A step exactly on the deadline is late: at 3999 ms with a 1 ms wait, a step at 4000 ms gives
    // 4000 >= 4000 and times out. next_ does not move, so a later wait could still get that step.
    if (next_ >= script_.steps.size() || start_ + script_.steps[next_].at >= now + timeout) {
      clock_->advance(timeout);  // nothing within the wait: it times out
      co_return std::nullopt;
    }
    const Step& step = script_.steps[next_++];
    // A step that is already due, such as one at 0 ms, is delivered without moving the clock; the
    // difference would be zero or negative.
    if (start_ + step.at > now) clock_->advance(start_ + step.at - now);
    // The ending step itself returns nothing, and steps listed after it are never delivered.
    if (!step.event) ended_ = true;
    co_return step.event;
  }

  // The call is logged before the scripted failure, so a failed stop still shows up in the log.
  Status stop() override {
    log_->call("stop " + type_);
    if (script_.stop_fails) return fail("cannot stop");
    return ok();
  }

 private:
  std::string type_;
  TypeScript script_;
  std::shared_ptr<TestClock> clock_;
  std::shared_ptr<BrowserLog> log_;
  // Must stay declared after clock_: members are initialised in declaration order, and this one
  // reads the clock through clock_ because the constructor's parameter has been moved from by
  // then.
  MonoTime start_;
  std::size_t next_ = 0;
  bool ended_ = false;
};

class ScriptedBrowser final : public MdnsBrowser {
 public:
  ScriptedBrowser(std::map<std::string, TypeScript> scripts, std::shared_ptr<TestClock> clock,
                  std::shared_ptr<BrowserLog> log)
      : scripts_(std::move(scripts)), clock_(std::move(clock)), log_(std::move(log)) {}
  // Puts the browser's destruction into the call order, so a test can check that it follows the
  // last stop.
  ~ScriptedBrowser() override { log_->call("release"); }

  Result<std::unique_ptr<MdnsStream>> browse(const std::string& service_type) override {
    // Logged before the failure check, so a type that cannot start leaves a "browse" without a
    // matching "stop".
    log_->call("browse " + service_type);
    // For a type the test gave no script, operator[] inserts a default one, so that type browses
    // silently instead of failing.
    const TypeScript script = scripts_[service_type];
    if (script.start_fails) return fail("cannot browse");
    return std::unique_ptr<MdnsStream>(std::make_unique<ScriptedStream>(service_type, script, clock_, log_));
  }

 private:
  std::map<std::string, TypeScript> scripts_;
  std::shared_ptr<TestClock> clock_;
  std::shared_ptr<BrowserLog> log_;
};

// A USB layer that only lists.
std::shared_ptr<testing::FakeUsbBackend> list_only_usb() {
  auto usb = std::make_shared<testing::FakeUsbBackend>();
  usb->open_error = "not here";
  return usb;
}

// Without a serial the expected id is built from the vendor and product ids, as "usb:0A5F:0166";
// with one it is built from the serial, as "usb:SN-1".
UsbDeviceInfo usb_printer(std::string key, std::uint16_t vid, std::uint16_t pid, std::optional<std::string> product,
                          std::optional<std::string> serial = std::nullopt) {
  UsbDeviceInfo info;
  info.key = std::move(key);
  info.vendor_id = vid;
  info.product_id = pid;
  // 7 is the printer class among the USB class codes.
  info.device_class = 7;
  info.product = std::move(product);
  info.serial = std::move(serial);
  return info;
}

// The fixture keeps its own pointers to the clock, the call log and the USB layer that discovery
// uses, so a test can inspect them after the run. Scripts and USB devices have to be set before
// discover() is called.
class DiscoveryTest : public ::testing::Test {
 protected:
  DiscoveryOptions options() {
    DiscoveryOptions options;
    options.usb = usb;
    options.clock = clock;
    options.log = lines.sink();
    // The lambda holds a copy of the scripts as they are now, so later changes to the fixture's
    // map do not reach the browser. The clock and the log are shared pointers, so the test sees
    // what the browser does to them.
    options.browser = [scripts = scripts, clock = clock, log = log]() -> Result<std::unique_ptr<MdnsBrowser>> {
      return std::make_unique<ScriptedBrowser>(scripts, clock, log);
    };
    return options;
  }
  std::vector<DiscoveredPrinter> discover() { return run_to_end(discover_printers_with(options())); }

  std::shared_ptr<testing::FakeUsbBackend> usb = list_only_usb();
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::shared_ptr<BrowserLog> log = std::make_shared<BrowserLog>();
  std::map<std::string, TypeScript> scripts;
  LogLines lines;
};

// Checks the conversion of a single service directly, with no browser or clock. An empty expected
// value means that the service gives no record.
TEST(NetworkPrinterRecord, Table) {
  struct Case {
    std::string type;
    MdnsResolvedService service;
    std::optional<DiscoveredPrinter> expected;
  };
  // The first row shows that the datastream type keeps its announced port, 9101, in contrast to
  // the raw type in the next row.
  const std::vector<Case> cases{
      {kPdlDatastreamType,
       {"Desk._pdl-datastream._tcp.local.", {v4("10.0.0.7")}, 9101, {{"ty", "Zebra ZT410"}}, ""},
       net("10.0.0.7:9101", "Zebra ZT410")},
      // The raw type always prints on 9100, whatever it announces.
      {kPrinterType,
       {"Desk._printer._tcp.local.", {v4("10.0.0.7")}, 515, {{"ty", "Zebra ZT410"}}, ""},
       net("10.0.0.7:9100", "Zebra ZT410")},
      // The first IPv4 address wins over earlier IPv6 ones; IPv6 alone is written without brackets.
      {kPdlDatastreamType,
       {"A._pdl-datastream._tcp.local.", {v6("fd00::2"), v4("10.0.0.8"), v4("10.0.0.9")}, 9100, {}, ""},
       net("10.0.0.8:9100", "A._pdl-datastream._tcp.local")},
      {kPdlDatastreamType,
       {"B._pdl-datastream._tcp.local.", {v6("fd00::2"), v6("fd00::3")}, 9100, {}, ""},
       net("fd00::2:9100", "B._pdl-datastream._tcp.local")},
      // Without "ty" the name is the full name without its trailing dots; an empty "ty" stays empty.
      {kPrinterType,
       {"Back Office.x._printer._tcp.local..", {v4("10.0.0.5")}, 515, {{"rp", "auto"}}, ""},
       net("10.0.0.5:9100", "Back Office.x._printer._tcp.local")},
      {kPrinterType, {"C._printer._tcp.local.", {v4("10.0.0.5")}, 515, {{"ty", ""}}, ""}, net("10.0.0.5:9100", "")},
      {kPrinterType, {"C._printer._tcp.local.", {}, 515, {{"ty", "No address"}}, ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(network_printer_record(c.type, c.service), c.expected) << c.service.full_name;
  }
}

// Also shows which events do not matter: the removal at 1500 ms does not take Desk off the list,
// and the search_stopped at 3999 ms does not end the window, since another wait of 1 ms follows
// it.
TEST_F(DiscoveryTest, EachTypeIsBrowsedForItsWindowOnly) {
  const std::string pdl = "Desk._pdl-datastream._tcp.local.";
  scripts[kPdlDatastreamType].steps = {
      {0ms, other(Kind::search_started)},
      {100ms, other(Kind::service_found, pdl)},
      {1000ms, resolved(pdl, {v4("10.0.0.7")}, 9101)},
      {1500ms, other(Kind::service_removed, pdl)},
      {3900ms, resolved("Late._pdl-datastream._tcp.local.", {v4("10.0.0.8")}, 9100)},
      {4001ms, resolved("Too late._pdl-datastream._tcp.local.", {v4("10.0.0.9")}, 9100)},
  };
  scripts[kPrinterType].steps = {
      {500ms, resolved("P._printer._tcp.local.", {v4("10.0.0.10")}, 515)},
      {3999ms, other(Kind::search_stopped)},
      {4000ms, resolved("Q._printer._tcp.local.", {v4("10.0.0.11")}, 515)},
  };
  const MonoTime start = clock->mono_now();

  const auto printers = discover();

  const std::vector<DiscoveredPrinter> expected{
      net("10.0.0.7:9101", "Desk._pdl-datastream._tcp.local"),
      net("10.0.0.8:9100", "Late._pdl-datastream._tcp.local"),
      net("10.0.0.10:9100", "P._printer._tcp.local"),
  };
  EXPECT_EQ(printers, expected);
  // Every wait is limited to what is left of the type's window.
  const std::vector<std::chrono::nanoseconds> pdl_waits{4000ms, 4000ms, 3900ms, 3000ms, 2500ms, 100ms};
  // P arrives at 500 ms and leaves 3500 ms; search_stopped at 3999 ms leaves 1 ms; Q at 4000 ms is
  // on the deadline and is not delivered.
  const std::vector<std::chrono::nanoseconds> printer_waits{4000ms, 3500ms, 1ms};
  EXPECT_EQ(log->waits[kPdlDatastreamType], pdl_waits);
  EXPECT_EQ(log->waits[kPrinterType], printer_waits);
  // Two windows of 4 s one after the other; types browsed side by side would take 4 s.
  EXPECT_EQ(clock->mono_now() - start, 8s);
  // The first stream is stopped before the second type is browsed, and one browser serves both
  // types until it is released.
  const std::vector<std::string> calls{"browse _pdl-datastream._tcp.local.", "stop _pdl-datastream._tcp.local.",
                                       "browse _printer._tcp.local.", "stop _printer._tcp.local.", "release"};
  EXPECT_EQ(log->calls, calls);
}

// The end at 1000 ms must be told apart from a wait that ran out, so B at 1500 ms is never seen.
TEST_F(DiscoveryTest, AnEndedStreamEndsItsWindowEarly) {
  scripts[kPdlDatastreamType].steps = {
      {200ms, resolved("A._pdl-datastream._tcp.local.", {v4("10.0.0.7")}, 9100)},
      {1000ms, std::nullopt},
      {1500ms, resolved("B._pdl-datastream._tcp.local.", {v4("10.0.0.8")}, 9100)},
  };
  const MonoTime start = clock->mono_now();
  const auto printers = discover();
  EXPECT_EQ(printers, (std::vector<DiscoveredPrinter>{net("10.0.0.7:9100", "A._pdl-datastream._tcp.local")}));
  // 1 s until the datastream stream ends, plus the full 4 s window of the silent raw type.
  EXPECT_EQ(clock->mono_now() - start, 5s);
  // The 3 s left over from the first window are not added to the second.
  EXPECT_EQ(log->waits[kPrinterType].front(), 4s);
}

TEST_F(DiscoveryTest, ResolutionsOfOneServiceMergeWithinTheWindow) {
  const std::string desk = "Desk._pdl-datastream._tcp.local.";
  const std::string v6_only = "Six._pdl-datastream._tcp.local.";
  scripts[kPdlDatastreamType].steps = {
      // One service resolved over IPv6 first, then over IPv4: one record, on its IPv4 address, with
      // the port and name of the first resolution.
      {100ms, resolved(desk, {v6("fd00::7")}, 9100, {{"ty", "Desk ZT410"}})},
      {200ms, resolved("Empty._pdl-datastream._tcp.local.", {}, 9100)},
      {300ms, resolved(v6_only, {v6("fd00::8")}, 9100)},
      {400ms, resolved(desk, {v6("fd00::7"), v4("10.0.0.7")}, 9200, {{"ty", "Other"}})},
      {500ms, resolved(v6_only, {v6("fd00::9")}, 9100)},
  };
  const auto printers = discover();
  // Desk keeps the place of its first resolution although its IPv4 address came after Six was
  // found. Six stays on fd00::8, as a second IPv6 address does not replace the first. The service
  // without an address gives no record.
  const std::vector<DiscoveredPrinter> expected{
      net("10.0.0.7:9100", "Desk ZT410"),
      net("fd00::8:9100", "Six._pdl-datastream._tcp.local"),
  };
  EXPECT_EQ(printers, expected);
}

TEST_F(DiscoveryTest, ADualStackPrinterIsOnePrinterOnItsIPv4Address) {
  // Each type of printer Z got a resolution of another family; printer W's host name differs only in
  // case; V names no host, so only its own resolutions count.
  scripts[kPdlDatastreamType].steps = {
      {100ms,
       on_host(resolved("Z._pdl-datastream._tcp.local.", {v6("fd00::7")}, 9100, {{"ty", "Z datastream"}}), "z.local")},
      {200ms,
       on_host(resolved("W._pdl-datastream._tcp.local.", {v6("fd00::8")}, 9100, {{"ty", "W datastream"}}), "W.local.")},
      {300ms, resolved("V._pdl-datastream._tcp.local.", {v6("fd00::9")}, 9100, {{"ty", "V datastream"}})},
  };
  // The raw type supplies the IPv4 addresses here. W's two host names also differ in the trailing
  // dot, "W.local." against "w.local", and must still match.
  scripts[kPrinterType].steps = {
      {100ms, on_host(resolved("Z._printer._tcp.local.", {v4("10.0.0.7")}, 515, {{"ty", "Z raw"}}), "z.local")},
      {200ms, on_host(resolved("W._printer._tcp.local.", {v4("10.0.0.8")}, 515, {{"ty", "W raw"}}), "w.local")},
      {300ms, resolved("V._printer._tcp.local.", {v4("10.0.0.9")}, 515, {{"ty", "V raw"}})},
  };
  const auto printers = discover();
  // A merged printer keeps the position and name from the datastream type and takes only the
  // address from the raw one. V stays as two printers because nothing links its two services.
  const std::vector<DiscoveredPrinter> expected{
      net("10.0.0.7:9100", "Z datastream"),
      net("10.0.0.8:9100", "W datastream"),
      net("fd00::9:9100", "V datastream"),
      net("10.0.0.9:9100", "V raw"),
  };
  EXPECT_EQ(printers, expected);
  // The mDNS count is taken before types are merged: three services for each of two types make 6.
  // Joining Z and W then leaves 4.
  const std::vector<std::string> logged{"打印机发现：USB 找到 0 台", "打印机发现：系统打印队列找到 0 台",
                                        "打印机发现：mDNS 找到 6 台", "打印机发现完成：去重后共 4 台"};
  EXPECT_EQ(lines.all(), logged);
}

// A failure of one type must not cost the results of the other, and a failed stop must not discard
// what its stream had already found.
TEST_F(DiscoveryTest, ATypeThatCannotStartOrStopLeavesTheOtherType) {
  scripts[kPdlDatastreamType].start_fails = true;
  scripts[kPrinterType].stop_fails = true;
  scripts[kPrinterType].steps = {{100ms, resolved("P._printer._tcp.local.", {v4("10.0.0.10")}, 631)}};
  const auto printers = discover();
  EXPECT_EQ(printers, (std::vector<DiscoveredPrinter>{net("10.0.0.10:9100", "P._printer._tcp.local")}));
  // No stop is logged for the datastream type, since it never got a stream, and the browser is
  // still released.
  const std::vector<std::string> calls{"browse _pdl-datastream._tcp.local.", "browse _printer._tcp.local.",
                                       "stop _printer._tcp.local.", "release"};
  EXPECT_EQ(log->calls, calls);
}

TEST_F(DiscoveryTest, UsbPrintersComeFirstAndEveryIdOnce) {
  usb->devices = {
      usb_printer("a", 0x0A5F, 0x0166, "ZTC GK420d"),
      usb_printer("b", 0x0A5F, 0x0166, "ZTC GK420d"),  // same model, no serial: same id
      usb_printer("c", 0x0922, 0x0020, "LabelWriter", "SN-1"),
  };
  // One printer announcing both types on 9100: the datastream announcement stays.
  scripts[kPdlDatastreamType].steps = {
      {100ms, resolved("Z._pdl-datastream._tcp.local.", {v4("10.0.0.7")}, 9100, {{"ty", "From datastream"}})}};
  scripts[kPrinterType].steps = {
      {100ms, resolved("Z._printer._tcp.local.", {v4("10.0.0.7")}, 515, {{"ty", "From printer"}})},
      {200ms, resolved("Y._printer._tcp.local.", {v4("10.0.0.8")}, 515)}};

  const auto printers = discover();

  const std::vector<DiscoveredPrinter> expected{
      {"usb:0A5F:0166", "ZTC GK420d", "ZTC GK420d", "usb", "0A5F:0166", "unknown", "label"},
      {"usb:SN-1", "LabelWriter", "LabelWriter", "usb", "SN-1", "unknown", "label"},
      net("10.0.0.7:9100", "From datastream"),
      net("10.0.0.8:9100", "Y._printer._tcp.local"),
  };
  EXPECT_EQ(printers, expected);
  // The counts per source include duplicates: 3 USB and 3 mDNS entries, less one repeated USB id
  // and one repeated network id, make 4.
  const std::vector<std::string> logged{"打印机发现：USB 找到 3 台", "打印机发现：系统打印队列找到 0 台",
                                        "打印机发现：mDNS 找到 3 台", "打印机发现完成：去重后共 4 台"};
  EXPECT_EQ(lines.all(), logged);
}

TEST(Discovery, NoBrowserGivesAnEmptyListAndFourZeroLinesInTheHubLog) {
  // Has to exist before discovery runs. No log sink is set in the options below, so the lines go
  // to the hub log under this target.
  auto capture = testing::LogCapture::of_target("corvane_core::devices::discovery");
  DiscoveryOptions options;
  options.usb = list_only_usb();
  // A browser that cannot be created counts as no network printers found; discovery still
  // completes and logs its totals.
  options.browser = []() -> Result<std::unique_ptr<MdnsBrowser>> { return fail("no daemon"); };
  const auto printers = run_to_end(discover_printers_with(std::move(options)));
  EXPECT_TRUE(printers.empty());
  const std::vector<std::string> expected{"打印机发现：USB 找到 0 台", "打印机发现：系统打印队列找到 0 台",
                                          "打印机发现：mDNS 找到 0 台", "打印机发现完成：去重后共 0 台"};
  EXPECT_EQ(capture.messages("INFO"), expected);
}

}  // namespace
}  // namespace corvane::devices
