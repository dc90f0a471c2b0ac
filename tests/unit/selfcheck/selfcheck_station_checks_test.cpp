// The cloud, dimensioning and device check bodies: probes against the fake cloud (TLS) and real
// loopback sockets, the dimensioning tables on the configuration, device lists as the runner
// gathers them, socat pseudo-terminals for serial scales, the fake HID layer for HID scales, and one
// full run of the program's table.
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/instant.hpp"
#include "core/config/config_store.hpp"
#include "core/devices/scale/scale_discovery.hpp"
#include "core/env/env_snapshot.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/selfcheck/selfcheck.hpp"
#include "core/selfcheck/selfcheck_cloud_checks.hpp"
#include "core/selfcheck/selfcheck_device_checks.hpp"
#include "tests/fakes/fake_hid_backend.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/tcp_printer.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/devices/scale_engine_support.hpp"

namespace corvane::selfcheck {
namespace {

namespace ts = corvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using records::selfcheck_result;
using records::SelfCheckItem;

using scale_test::PtyPair;

SelfCheckItem with(SelfCheckItem item, std::optional<std::string> detail) {
  item.detail = std::move(detail);
  return item;
}

class CloudChecks : public ::testing::Test {
 protected:
  SelfCheckItem link(const config::HubConfig& config) { return runtime_.block_on(check_cloud_link(config, 30s)); }
  SelfCheckItem relay(const config::HubConfig& config, std::optional<std::string> fallback) {
    return runtime_.block_on(check_cloud_relay(config, std::move(fallback), 30s));
  }
  json requests() const { return cloud_.log({{"kind", "http"}}); }

  ts::ScopedEnv no_proxy_{"no_proxy", "*"};
  ts::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  ts::FakeCloud cloud_;
  runtime::TaskRuntime runtime_{1, "cloud-checks"};
};

TEST_F(CloudChecks, BackendLink) {
  config::HubConfig config;
  config.cloud.supabase_url = "   ";
  // Not paired yet: nothing to reach, which does not count against the station.
  EXPECT_EQ(link(config), with(selfcheck_result("cloud_link", "na", false, "cloud"), "not_configured"));
  EXPECT_TRUE(requests().empty());

  // Slashes at the end are dropped; the probe has no key, and the backend's refusal still answers.
  config.cloud.supabase_url = " " + cloud_.base_url() + "// ";
  EXPECT_EQ(link(config), selfcheck_result("cloud_link", "pass", true, "cloud"));
  const json sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/rest/v1/");
  EXPECT_EQ(sent[0]["status"], 401);

  ts::RefusingPort closed;
  config.cloud.supabase_url = "https://127.0.0.1:" + std::to_string(closed.port());
  EXPECT_EQ(link(config), selfcheck_result("cloud_link", "fail", true, "cloud"));
}

TEST_F(CloudChecks, HubApiRelay) {
  config::HubConfig config;
  config.cloud.api_base = cloud_.base_url() + "/hub-api";
  EXPECT_EQ(relay(config, cloud_.base_url()), selfcheck_result("cloud_relay", "na", false, "lumetra"));
  EXPECT_TRUE(requests().empty());
  {
    ts::RefusingPort down;
    config::HubConfig unused = config::clone_hub_config(config);
    unused.cloud.api_base = "https://127.0.0.1:" + std::to_string(down.port());
    EXPECT_EQ(relay(unused, std::nullopt), selfcheck_result("cloud_relay", "na", false, "lumetra"));
  }

  // The configured base as stored, no path added: the fake has no route there (404) and that answers.
  config.lumetra.camera_id = "cam-1";
  EXPECT_EQ(relay(config, std::nullopt), selfcheck_result("cloud_relay", "pass", true, "lumetra"));
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0]["path"], "/hub-api");
  EXPECT_EQ(requests()[0]["status"], 404);

  // Enabled with a blank base: the default is probed; without one the check fails at once.
  config.lumetra.camera_id.reset();
  config.lumetra.enabled = true;
  config.cloud.api_base = "  ";
  cloud_.clear_log();
  EXPECT_EQ(relay(config, cloud_.base_url() + "/default"), selfcheck_result("cloud_relay", "pass", true, "lumetra"));
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0]["path"], "/default");
  EXPECT_EQ(relay(config, std::nullopt), selfcheck_result("cloud_relay", "fail", true, "lumetra"));
  ts::RefusingPort closed;
  EXPECT_EQ(relay(config, "https://127.0.0.1:" + std::to_string(closed.port())),
            selfcheck_result("cloud_relay", "fail", true, "lumetra"));
}

TEST(DimensioningChecks, ReadinessTable) {
  const struct {
    const char* name;
    std::function<void(config::HubConfig&)> set;
    const char* result;
    std::optional<std::string> detail;
    bool applicable;
  } cases[] = {
      {"nothing and disabled", [](config::HubConfig&) {}, "warn",
       "not_enabled,no_device_token,no_api_base,no_station_or_device", false},
      {"enabled, token and station, no base anywhere",
       [](config::HubConfig& c) {
         c.dimensioning.enabled = true;
         c.dimensioning.device_token = SecretText("tok");
         c.dimensioning.station_code = "S1";
       },
       "fail", "no_api_base", true},
      {"the cloud section's base suffices",
       [](config::HubConfig& c) {
         c.dimensioning.enabled = true;
         c.dimensioning.device_token = SecretText("tok");
         c.dimensioning.device_id = "dev-1";
         c.dimensioning.api_base = " ";
         c.cloud.api_base = "https://api.example";
       },
       "pass", std::nullopt, true},
      {"an empty station code applies",
       [](config::HubConfig& c) {
         c.dimensioning.station_code = "";
         c.dimensioning.api_base = "https://api.example";
         c.dimensioning.device_token = SecretText("tok");
       },
       "warn", "not_enabled,no_station_or_device", true},
      {"a token that cannot be unsealed",
       [](config::HubConfig& c) {
         c.dimensioning.enabled = true;
         c.dimensioning.device_token = SecretText::unopened("sealed-elsewhere");
         c.dimensioning.station_code = "S1";
         c.dimensioning.api_base = "https://api.example";
       },
       "fail", "no_device_token", true},
  };
  for (const auto& c : cases) {
    config::HubConfig config;
    c.set(config);
    EXPECT_EQ(check_dimensioning_ready(config),
              with(selfcheck_result("dimensioning_ready", c.result, c.applicable, "dimensioning"), c.detail))
        << c.name;
  }
}

TEST(DimensioningChecks, CameraFromTheSidecarFact) {
  config::HubConfig config;
  config.dimensioning.enabled = true;
  config.dimensioning.capture_serial = "  ";
  const auto snapshot = [](json report) { return env::make_env_snapshot("Debian 12", "x86_64", std::move(report)); };
  EXPECT_EQ(check_dimensioning_camera(config, snapshot(json::object())),
            selfcheck_result("dimensioning_camera", "fail", true, "dimensioning"));
  EXPECT_EQ(check_dimensioning_camera(config, snapshot({{"python_sidecar", {{"present", "true"}}}})).result, "fail");
  config.dimensioning.capture_serial = "SN-1";
  EXPECT_EQ(check_dimensioning_camera(config, snapshot({{"python_sidecar", {{"present", true}}}})),
            with(selfcheck_result("dimensioning_camera", "pass", true, "dimensioning"), "serial_set"));
}

TEST(DimensioningChecks, CalibrationTable) {
  const WallTime now = parse_rfc3339("2026-03-01T12:00:00Z").value();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    std::optional<std::string> calibrated_at;
    double scale;
    std::optional<double> check_err;
    const char* result;
    const char* detail;
  } cases[] = {
      {"2025-12-01T12:00:00Z", 1.0, std::nullopt, "pass", "valid"},  // exactly 90 days
      {"2025-11-30T12:00:00Z", 1.0, std::nullopt, "warn", "due"},    // one day more
      {"2025-12-01 12:00:00Z", 1.0, std::nullopt, "pass", "valid"},  // a space for the T
      {"2026-04-01T12:00:00Z", 1.0, std::nullopt, "pass", "valid"},  // in the future
      {"yesterday", 1.0, std::nullopt, "fail", "invalid"},
      {std::nullopt, 1.0, std::nullopt, "fail", "invalid"},
      {"2026-02-01T12:00:00Z", 0.0, std::nullopt, "fail", "invalid"},
      {"2026-02-01T12:00:00Z", nan, std::nullopt, "pass", "valid"},
      {"2026-02-01T12:00:00Z", 1.0, 10.0, "pass", "valid"},  // equal to the tolerance
      {"2026-02-01T12:00:00Z", 1.0, 10.5, "fail", "invalid"},
      {"2026-02-01T12:00:00Z", 1.0, nan, "pass", "valid"},
  };
  for (const auto& c : cases) {
    config::HubConfig config;
    config.dimensioning.device_id = "dev-1";
    config.dimensioning.valid_days = 90;
    config.dimensioning.drift_tolerance_mm = 10.0;
    config.dimensioning.calibration.calibrated_at = c.calibrated_at;
    config.dimensioning.calibration.scale = c.scale;
    config.dimensioning.calibration.last_check_err_mm = c.check_err;
    EXPECT_EQ(check_calibration(config, now),
              with(selfcheck_result("calibration", c.result, true, "dimensioning"), c.detail))
        << c.calibrated_at.value_or("<none>") << " " << c.scale;
  }
}

class DeviceChecks : public ::testing::Test {
 protected:
  SelfCheckItem camera(const config::HubConfig& config, const SelfCheckDevices& devices = {}) {
    return runtime_.block_on(check_camera(config, devices, 30s));
  }
  SelfCheckItem printer(const config::PrinterEntry& entry, const SelfCheckDevices& devices = {}) {
    return runtime_.block_on(check_printer(entry, devices, 30s));
  }
  static config::PrinterEntry printer_entry(std::string connection, std::string address) {
    config::PrinterEntry entry;
    entry.device_id = connection + ":" + address;
    entry.connection = std::move(connection);
    entry.address = std::move(address);
    return entry;
  }
  static config::ScaleEntry scale_entry(std::string device_id, std::string port, std::string family = "serial") {
    config::ScaleEntry entry;
    entry.device_id = std::move(device_id);
    entry.port = std::move(port);
    entry.family = std::move(family);
    return entry;
  }
  static records::DiscoveredScale found_scale(std::string device_id, std::string address) {
    records::DiscoveredScale scale;
    scale.device_id = std::move(device_id);
    scale.address = std::move(address);
    return scale;
  }

  runtime::TaskRuntime runtime_{1, "device-checks"};
};

TEST_F(DeviceChecks, RtspTargets) {
  const struct {
    const char* device;
    const char* target;
  } cases[] = {
      {"rtsp://user:pw@10.0.0.5/stream1", "10.0.0.5:554"},
      {"rtsp://user:pw@127.0.0.1/stream", "127.0.0.1:554"},
      {" rtsp://10.0.0.5:8554/live?x=1 ", "10.0.0.5:8554"},
      {"rtsp://rtsp://a:b@c@10.0.0.6", "10.0.0.6:554"},
      {"", ":554"},
      {"rtsp://[fe80::1]:8554/s", "[fe80::1]:8554"},
      {"rtsp://u:p@[fd00::5]/s", "[fd00::5]:554"},
      {"rtsp://fd00::5/s", "fd00::5"},  // ambiguous without brackets: left to fail
  };
  for (const auto& c : cases) EXPECT_EQ(rtsp_reach_target(c.device), c.target) << c.device;
  EXPECT_EQ(printer_reach_target("192.168.1.50"), "192.168.1.50:9100");
  EXPECT_EQ(printer_reach_target("192.168.1.60:6101"), "192.168.1.60:6101");
  EXPECT_EQ(printer_reach_target("[fd00::9]"), "[fd00::9]:9100");
  EXPECT_EQ(printer_reach_target("[fd00::9]:6101"), "[fd00::9]:6101");
}

TEST_F(DeviceChecks, Camera) {
  ts::FakeTcpPrinter listener;
  config::HubConfig config;
  config.lumetra.camera_id = "cam-1";
  config.lumetra.source_type = "rtsp";
  config.lumetra.device = "rtsp://user:pw@127.0.0.1:" + std::to_string(listener.port()) + "/stream";
  EXPECT_EQ(camera(config), selfcheck_result("camera:cam-1", "pass", true, "lumetra"));
  config.lumetra.device = "";
  EXPECT_EQ(camera(config), selfcheck_result("camera:cam-1", "fail", true, "lumetra"));

  config.lumetra.source_type = "uvc";
  config.lumetra.camera_id.reset();
  config.lumetra.device = "  ";
  capture::CaptureDevice webcam;
  webcam.id = "/dev/video0";
  webcam.label = "HD Pro Webcam C920";
  EXPECT_EQ(camera(config, {.capture_devices = std::vector{webcam}}),
            selfcheck_result("camera:local", "pass", true, "lumetra"));
  EXPECT_EQ(camera(config, {.capture_devices = std::vector<capture::CaptureDevice>{}}),
            with(selfcheck_result("camera:local", "fail", true, "lumetra"), "not_found"));
  EXPECT_EQ(camera(config), with(selfcheck_result("camera:local", "warn", true, "lumetra"), "enum_unavailable"));
  for (const char* name : {"/dev/video0", " HD Pro Webcam C920 "}) {
    config.lumetra.device = name;
    EXPECT_EQ(camera(config, {.capture_devices = std::vector{webcam}}).result, "pass") << name;
  }
  config.lumetra.device = "/dev/video4";
  EXPECT_EQ(camera(config, {.capture_devices = std::vector{webcam}}).detail, "not_found");
}

TEST_F(DeviceChecks, Printers) {
  ts::FakeTcpPrinter listener;
  EXPECT_EQ(printer(printer_entry("network", listener.address())),
            selfcheck_result("printer:network:" + listener.address(), "pass", true, "printing"));
  ts::RefusingPort closed;
  EXPECT_EQ(printer(printer_entry("network", "127.0.0.1:" + std::to_string(closed.port()))).result, "fail");
  EXPECT_EQ(printer(printer_entry("network", "   ")).result, "fail");
  EXPECT_EQ(printer(printer_entry("network", "127.0.0.1:print")).result, "fail");
  EXPECT_EQ(printer(printer_entry("network", "")).result, "fail");

  records::DiscoveredPrinter usb;
  usb.device_id = "usb:0a5f:0181:ZB1";
  const SelfCheckDevices listed{.printers = std::vector{usb}};
  auto entry = printer_entry("usb", "0a5f:0181:ZB1");
  EXPECT_EQ(printer(entry, listed).result, "pass");
  entry.device_id = "usb:other";
  EXPECT_EQ(printer(entry, listed).detail, "not_found");
  EXPECT_EQ(printer(entry).detail, "enum_unavailable");
  for (const char* connection : {"spooler", "cups"}) {
    const auto queue = printer_entry(connection, "Office");
    EXPECT_EQ(printer(queue, listed), with(selfcheck_result("printer:" + queue.device_id, "warn", true, "printing"),
                                           "enum_unavailable:spooler_windows"))
        << connection;
  }
}

TEST_F(DeviceChecks, Scales) {
  const PtyPair terminal;
  ASSERT_FALSE(terminal.near.empty());
  const std::string pty = terminal.near;

  const SelfCheckDevices serial{.serial_scales = std::vector{found_scale("scale-ser:" + pty, pty)}};
  EXPECT_EQ(check_scale(scale_entry("my-scale", pty), serial),
            selfcheck_result("scale:my-scale", "pass", true, "weighing"));
  EXPECT_EQ(check_scale(scale_entry("my-scale", "/dev/ttyNOPE"), {}),
            with(selfcheck_result("scale:my-scale", "fail", true, "weighing"), "port_missing"));
  EXPECT_EQ(check_scale(scale_entry("my-scale", pty), {}).detail, "enum_unavailable");
  // A port that is no device path matches by the candidate's address.
  const SelfCheckDevices com{.serial_scales = std::vector{found_scale("scale-usb:1234", "COM7")}};
  EXPECT_EQ(check_scale(scale_entry("unknown-id", "COM7"), com).result, "pass");
  EXPECT_EQ(check_scale(scale_entry("unknown-id", "COM8"), com).detail, "not_found");
  // A pass that found no port still gives a list.
  EXPECT_EQ(
      check_scale(scale_entry("my-scale", pty), {.serial_scales = std::vector<records::DiscoveredScale>{}}).detail,
      "not_found");
  // An empty port never matches a candidate without an address.
  const SelfCheckDevices blank{.serial_scales = std::vector{found_scale("scale-x", "")}};
  EXPECT_EQ(check_scale(scale_entry("unknown-id", ""), blank).detail, "not_found");

  // HID: an empty list (the library failed) is present, so "not_found".
  EXPECT_EQ(
      check_scale(scale_entry("hid-1", "", "hid"), {.hid_scales = std::vector<records::DiscoveredScale>{}}).detail,
      "not_found");
  EXPECT_EQ(check_scale(scale_entry("hid-1", "", "hid"), {.hid_scales = std::vector{found_scale("hid-1", "")}}).result,
            "pass");
  EXPECT_EQ(check_scale(scale_entry("hid-1", "", "hid"), {}).detail, "enum_unavailable");
}

TEST_F(DeviceChecks, HidScalesFromTheHidLayer) {
  // One scale with two interfaces on the scale page: two candidates, either one matches.
  ts::FakeHidBackend backend;
  devices::HidDeviceInfo interface;
  interface.vendor_id = 0x0922;
  interface.product_id = 0x8003;
  interface.serial_number = "SN7";
  interface.manufacturer = "DYMO";
  interface.product = "M10";
  interface.usage_page = devices::kScaleUsagePage;
  interface.path = "/dev/hidraw3";
  backend.devices.push_back(interface);
  interface.path = "/dev/hidraw4";
  backend.devices.push_back(interface);
  const std::vector<records::DiscoveredScale> found = devices::discover_hid_scales(backend);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], found[1]);
  EXPECT_EQ(check_scale(scale_entry("scale:SN7", "", "hid"), {.hid_scales = found}),
            selfcheck_result("scale:scale:SN7", "pass", true, "weighing"));

  // The HID layer failing gives an empty list: every HID scale is "not_found".
  backend.enumerate_error = "hidraw unavailable";
  EXPECT_EQ(check_scale(scale_entry("scale:SN7", "", "hid"), {.hid_scales = devices::discover_hid_scales(backend)}),
            with(selfcheck_result("scale:scale:SN7", "fail", true, "weighing"), "not_found"));
}

TEST(StationSelfCheck, AFullRunGradesTheStation) {
  ts::TempDir dir;
  ts::ScopedEnv appdata("APPDATA", dir.path().c_str());
  ts::ScopedEnv no_proxy("no_proxy", "*");
  ts::ScopedEnv no_proxy_upper("NO_PROXY", "*");
  ts::FakeCloud cloud;
  ts::FakeTcpPrinter network_printer;
  ts::FakeTcpPrinter rtsp_camera;
  const PtyPair terminal;
  ASSERT_FALSE(terminal.near.empty());

  config::HubConfig config = config::default_hub_config();
  config.cloud.supabase_url = cloud.base_url();
  config.cloud.api_base = " ";  // the program's default base is probed instead
  config.lumetra.camera_id = "cam-1";
  config.lumetra.source_type = "rtsp";
  config.lumetra.device = "rtsp://cam-user:cam-secret-pw@127.0.0.1:" + std::to_string(rtsp_camera.port()) + "/s";
  config::PrinterEntry label;
  label.device_id = "net:" + network_printer.address();
  label.connection = "network";
  label.address = network_printer.address();
  config.printers = {label};
  config::ScaleEntry serial;
  serial.device_id = "desk-scale";
  serial.port = terminal.near;
  config::ScaleEntry hid;
  hid.device_id = "scale:not-attached";
  hid.family = "hid";
  config.scales = {serial, hid};
  config.dimensioning.enabled = true;
  config.dimensioning.station_code = "S1";
  config.dimensioning.device_token = SecretText("dim-secret-token");
  config.dimensioning.api_base = cloud.base_url() + "/dim";
  config.dimensioning.valid_days = 90;
  config.dimensioning.calibration.scale = 1.0;
  config.dimensioning.calibration.calibrated_at = format_rfc3339(system_clock().wall_now() - std::chrono::hours(24));

  runtime::TaskRuntime runtime(2, "selfcheck-station");
  auto table = default_selfcheck_table(cloud.base_url() + "/hub-default");
  table.limits.gathering = 300s;
  table.limits.per_check = 120s;
  table.limits.whole_run = 600s;
  const ts::LogCapture log(std::string("trace"), ts::LogCapture::Streams::capture);
  const records::SelfCheckReport report = runtime.block_on(run_selfcheck(config, table));

  // Neither the camera's password nor the station's token reaches the log or the report.
  const std::string written = records::selfcheck_report_json_value_for_tests(report).dump();
  for (const char* secret : {"cam-secret-pw", "dim-secret-token"}) {
    EXPECT_FALSE(log.contains(secret)) << secret;
    EXPECT_EQ(log.output().find(secret), std::string::npos) << secret;
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  }

  // One row per fixed check and per device, each answered by its own body.
  ASSERT_EQ(report.items.size(), kFixedCheckCount + 4);
  for (const auto& i : report.items) {
    EXPECT_NE(i.result, "skipped_timeout") << i.key;
    EXPECT_NE(i.detail, "check_error") << i.key;
  }
  auto item = [&](const std::string& key) {
    for (const auto& i : report.items) {
      if (i.key == key) return i;
    }
    return selfcheck_result(key, "<missing>", false, "");
  };
  EXPECT_EQ(item("cloud_link"), selfcheck_result("cloud_link", "pass", true, "cloud"));
  EXPECT_EQ(item("cloud_relay"), selfcheck_result("cloud_relay", "pass", true, "lumetra"));
  EXPECT_EQ(item("camera:cam-1"), selfcheck_result("camera:cam-1", "pass", true, "lumetra"));
  EXPECT_EQ(item("printer:" + label.device_id),
            selfcheck_result("printer:" + label.device_id, "pass", true, "printing"));
  // The pseudo-terminal exists, but no discovery pass lists one; no HID scale of that id is attached.
  EXPECT_EQ(item("scale:desk-scale"),
            with(selfcheck_result("scale:desk-scale", "fail", true, "weighing"), "not_found"));
  EXPECT_EQ(item("scale:scale:not-attached"),
            with(selfcheck_result("scale:scale:not-attached", "fail", true, "weighing"), "not_found"));
  EXPECT_EQ(item("dimensioning_ready"), selfcheck_result("dimensioning_ready", "pass", true, "dimensioning"));
  EXPECT_EQ(item("calibration"), with(selfcheck_result("calibration", "pass", true, "dimensioning"), "valid"));
  EXPECT_THAT(item("dimensioning_camera").result, ::testing::AnyOf("pass", "fail"));
  EXPECT_EQ(report.overall, "fail");

  std::vector<std::string> paths;
  for (const auto& request : cloud.log({{"kind", "http"}})) paths.push_back(request.value("path", ""));
  EXPECT_THAT(paths, ::testing::IsSupersetOf({"/rest/v1/", "/hub-default"}));
}

}  // namespace
}  // namespace corvane::selfcheck
