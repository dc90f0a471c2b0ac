/*
 * Runs the whole self-check against a fake table of gatherers and check bodies, and looks at which
 * rows come out, in what order and with what overall grade. A typical test prepares a
 * configuration and the fake's holds or failures, drives run_selfcheck() on a task runtime, and
 * then reads the report and the fake's call counts. kPlanningOrder is the shared yardstick: the
 * fixed rows come in that order with device rows after them, except when gathering overruns its
 * limit. Further tests cover the registry's rules, saving the report, and the program's own table
 * on the machine at hand.
 */
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config/config_store.hpp"
#include "core/env/env_snapshot.hpp"
#include "core/records/selfcheck_report.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/selfcheck/selfcheck.hpp"
#include "core/selfcheck/selfcheck_env_checks.hpp"
#include "core/selfcheck/selfcheck_registry.hpp"
#include "tests/fakes/fake_selfcheck_table.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
namespace ts = corvane::testing;
using namespace std::chrono_literals;
using records::SelfCheckItem;
using records::SelfCheckReport;
using selfcheck::SelfCheckLimits;
using ts::FakeSelfCheck;
using ts::LogCapture;
using Gatherer = FakeSelfCheck::Gatherer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

// The order in which the fixed rows are reported, whatever order their checks finish in. It is
// compared as a whole list, so a row that is added or moved has to be entered here at the same
// place.
const std::vector<std::string> kPlanningOrder = {"os_baseline",
                                                 "ffmpeg",
                                                 "pdfium",
                                                 "python_sidecar",
                                                 "clock",
                                                 "storage",
                                                 "dimensioning_camera",
                                                 "cloud_link",
                                                 "cloud_relay",
                                                 "local_state",
                                                 "dimensioning_ready",
                                                 "calibration",
                                                 "process_privacy"};

// Keeps the report's order and its duplicates, so a comparison also catches a row that is out of
// place or there twice.
std::vector<std::string> keys_of(const SelfCheckReport& report) {
  std::vector<std::string> keys;
  for (const auto& item : report.items) keys.push_back(item.key);
  return keys;
}

// The reference points into the report, which must outlive it, so do not call this on a temporary.
// If a key is there twice, the first row is returned. A missing key throws, which ends the test as
// failed instead of handing back an empty row.
const SelfCheckItem& item_of(const SelfCheckReport& report, const std::string& key) {
  for (const auto& item : report.items) {
    if (item.key == key) return item;
  }
  throw std::out_of_range("no item " + key);
}

// The row a fake body gives when it is neither held nor made to throw. It has no detail.
SelfCheckItem pass(std::string key, bool applicable, std::string capability) {
  return records::selfcheck_result(std::move(key), "pass", applicable, std::move(capability));
}

// The row for a check whose result did not come in time. It still carries the right capability and
// applicable flag, although no body supplied them.
SelfCheckItem skipped(std::string key, bool applicable, std::string capability) {
  return records::selfcheck_result(std::move(key), "skipped_timeout", applicable, std::move(capability));
}

// The two parameters steer the planning: the id becomes part of the row key, so net:a:9100 gives
// printer:net:a:9100, and the connection decides whether a printer discovery is needed.
config::PrinterEntry printer(std::string device_id, std::string connection) {
  config::PrinterEntry entry;
  entry.device_id = std::move(device_id);
  entry.connection = std::move(connection);
  entry.address = "host";
  return entry;
}

config::ScaleEntry scale(std::string device_id) {
  config::ScaleEntry entry;
  entry.device_id = std::move(device_id);
  return entry;
}

// gtest builds a new fixture object for each test, so every test starts with its own fake and with
// call counts at zero.
class SelfCheckRunner : public ::testing::Test {
 protected:
  // Blocks until the run is over, so config only has to live through the call. Tests that change
  // more than the limits take the table from the fake and edit it themselves.
  SelfCheckReport run(const config::HubConfig& config, SelfCheckLimits limits = {}) {
    return runtime_.block_on(selfcheck::run_selfcheck(config, fake_.table(limits)));
  }

  // Declared before the fake: the fake releases its holds first, then the runtime stops.
  runtime::TaskRuntime runtime_{2, "selfcheck-test"};
  FakeSelfCheck fake_;
};

}  // namespace

TEST_F(SelfCheckRunner, MinimalConfigurationGivesTheThirteenFixedRowsInPlanningOrder) {
  const SelfCheckReport report = run(config::default_hub_config());
  EXPECT_EQ(keys_of(report), kPlanningOrder);
  // With the defaults these five rows do not apply, yet they are still listed, and the overall
  // grade is pass.
  for (const char* key :
       {"python_sidecar", "dimensioning_camera", "cloud_relay", "dimensioning_ready", "calibration"}) {
    EXPECT_FALSE(item_of(report, key).applicable) << key;
  }
  EXPECT_TRUE(item_of(report, "storage").applicable);
  EXPECT_EQ(report.overall, "pass");
  EXPECT_EQ(report.hub_version, CORVANE_VERSION);
  // Only the snapshot is gathered, without backend credentials.
  EXPECT_EQ(fake_.calls(Gatherer::env_snapshot), 1u);
  // A gatherer that ran without need would show in no row, only in these counts.
  for (auto which : {Gatherer::printers, Gatherer::capture_devices, Gatherer::hid_scales, Gatherer::serial_scales}) {
    EXPECT_EQ(fake_.calls(which), 0u);
  }
  // ASSERT and not EXPECT, because the next line reads element 0.
  ASSERT_EQ(fake_.env_inputs().size(), 1u);
  EXPECT_EQ(fake_.env_inputs()[0].cloud, std::nullopt);
}

TEST_F(SelfCheckRunner, GatheringPastItsLimitLeavesNoSnapshotAndNoDeviceLists) {
  config::HubConfig config;
  config.lumetra.enabled = true;
  config.lumetra.camera_id = "cam-7";
  config.printers = {printer("usb:04f9:2042:A1", "usb")};
  config.scales = {scale("scale-ser:/dev/ttyUSB0")};
  // The camera, the usb printer and the scale together call for all the gatherers. Holding a
  // single one is enough to use up the limit for the whole step.
  fake_.hold_gatherer(Gatherer::hid_scales);

  SelfCheckLimits limits;
  // The hold makes the run wait this limit out in full, so a small value keeps the test quick.
  limits.gathering = 300ms;
  const SelfCheckReport report = run(config, limits);

  // The order differs from the usual one. Rows that do without the snapshot come first with their
  // results, the device rows among them, and the seven that need it follow as timed out. Within
  // each of the two groups the planning order still holds. Rows that do not apply, such as
  // python_sidecar, are reported as timed out too, with their flag false.
  EXPECT_THAT(
      report.items,
      ElementsAre(pass("cloud_link", true, "cloud"), pass("cloud_relay", true, "lumetra"),
                  pass("local_state", true, "global"), pass("dimensioning_ready", false, "dimensioning"),
                  pass("calibration", false, "dimensioning"), pass("process_privacy", true, "global"),
                  pass("camera:cam-7", true, "lumetra"), pass("printer:usb:04f9:2042:A1", true, "printing"),
                  pass("scale:scale-ser:/dev/ttyUSB0", true, "weighing"), skipped("os_baseline", true, "global"),
                  skipped("ffmpeg", true, "lumetra"), skipped("pdfium", true, "printing"),
                  skipped("python_sidecar", false, "dimensioning"), skipped("clock", true, "global"),
                  skipped("storage", true, "lumetra"), skipped("dimensioning_camera", false, "dimensioning")));
  // Timeouts alone bring the grade down to warn, not to fail.
  EXPECT_EQ(report.overall, "warn");
  // Every gatherer ran, and the ones that finished are dropped too.
  for (auto which : {Gatherer::env_snapshot, Gatherer::printers, Gatherer::capture_devices, Gatherer::hid_scales,
                     Gatherer::serial_scales}) {
    EXPECT_EQ(fake_.calls(which), 1u);
  }
  const auto seen = fake_.devices_seen();
  // One entry for each device row: camera, printer and scale. Their bodies did run, but with all
  // four lists unset, even those whose gatherer had finished.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& devices : seen) {
    EXPECT_FALSE(devices.printers);
    EXPECT_FALSE(devices.capture_devices);
    EXPECT_FALSE(devices.hid_scales);
    EXPECT_FALSE(devices.serial_scales);
  }
  // Rows that need the snapshot are written as timed out without calling their bodies.
  for (const auto& key : {"os_baseline", "storage", "dimensioning_camera"}) EXPECT_EQ(fake_.body_calls(key), 0u) << key;
}

TEST_F(SelfCheckRunner, SlowBodyTimesOutInItsPlaceAndFailedBodiesReportCheckError) {
  config::HubConfig config;
  config.dimensioning.station_code = "";  // present, so the dimensioning rows apply
  fake_.hold_body("pdfium");
  fake_.throw_in_body("clock");
  fake_.throw_in_body("dimensioning_ready");
  auto table = fake_.table();
  // Only the limit for a single check is shortened. pdfium runs into it alone, and the run still
  // has the budget to report the rows after it.
  table.limits.per_check = 2s;
  table.fixed.erase("calibration");  // a row without a body
  // The capture is opened just before the run and stopped right after it, so the messages read
  // below belong to this run.
  LogCapture log = LogCapture::of_target("corvane_core::selfcheck");
  const SelfCheckReport report = runtime_.block_on(selfcheck::run_selfcheck(config, std::move(table)));
  log.stop();

  EXPECT_EQ(keys_of(report), kPlanningOrder);
  // The timed-out row keeps its third place and the rows after it keep their own results, unlike
  // when the budget of the whole run is spent.
  EXPECT_EQ(item_of(report, "pdfium"), skipped("pdfium", true, "printing"));
  // A body that throws and a row that has no body end the same way, as fail with check_error. The
  // row does not tell the two apart; the log messages checked at the end do.
  SelfCheckItem failed = records::selfcheck_result("clock", "fail", true, "global");
  failed.detail = "check_error";
  EXPECT_EQ(item_of(report, "clock"), failed);
  failed = records::selfcheck_result("dimensioning_ready", "fail", true, "dimensioning");
  failed.detail = "check_error";
  EXPECT_EQ(item_of(report, "dimensioning_ready"), failed);
  failed = records::selfcheck_result("calibration", "fail", true, "dimensioning");
  failed.detail = "check_error";
  EXPECT_EQ(item_of(report, "calibration"), failed);
  EXPECT_EQ(item_of(report, "python_sidecar"), pass("python_sidecar", true, "dimensioning"));
  // One fail outweighs the timeout of pdfium, which alone would give warn.
  EXPECT_EQ(report.overall, "fail");
  EXPECT_THAT(log.messages("ERROR"), ::testing::Contains(HasSubstr("body clock failed on purpose")));
  EXPECT_THAT(log.messages("ERROR"), ::testing::Contains(HasSubstr("no check body for calibration")));
}

TEST_F(SelfCheckRunner, SpentBudgetReportsTheRestAsTimedOutAtTheEnd) {
  config::HubConfig config;
  config.printers = {printer("net:10.0.0.5:9100", "network")};
  fake_.hold_body("pdfium");  // the third check started
  SelfCheckLimits limits;
  // Far above the budget of the run, so that the held body can be ended only by whole_run.
  limits.per_check = 120s;
  limits.whole_run = 3s;
  const SelfCheckReport report = run(config, limits);

  // pdfium is third in the planning order. The two rows before it keep their results; the other
  // eleven fixed rows and the printer are expected as timed out.
  std::vector<SelfCheckItem> expected = {pass("os_baseline", true, "global"), pass("ffmpeg", true, "lumetra")};
  for (const auto& key : std::vector<std::string>(kPlanningOrder.begin() + 2, kPlanningOrder.end())) {
    // The flag and the capability come from the specification, as the runner has no body result to
    // take them from. Each key in kPlanningOrder must be a registered row, because the pointer is
    // used without a test.
    const auto* spec = selfcheck::find_fixed_spec(selfcheck::FIXED_SPECS, key);
    expected.push_back(skipped(key, spec->applicable(config), std::string(spec->capability)));
  }
  expected.push_back(skipped("printer:net:10.0.0.5:9100", true, "printing"));
  EXPECT_THAT(report.items, ElementsAreArray(expected));
  // The later checks had finished and are reported as timed out all the same.
  EXPECT_EQ(fake_.body_calls("calibration"), 1u);
  // One call each shows that the later checks were started without waiting for pdfium. Results are
  // taken in planning order, so the held one keeps those behind it out of the report.
  EXPECT_EQ(fake_.body_calls("printer"), 1u);
}

TEST_F(SelfCheckRunner, GatherersRunOnlyForRowsThatNeedThem) {
  struct Case {
    const char* name;
    config::HubConfig config;
    // The three numbers are expected call counts, 0 or 1: a gatherer runs once for the whole run,
    // however many rows need it.
    std::size_t printer_discoveries;
    std::size_t capture_probes;
    // One number for two gatherers: configured scales call for the HID and the serial pass alike.
    // Two scales still mean one pass of each.
    std::size_t scale_passes;
    // The keys expected after the fixed rows, in the order of the configuration.
    std::vector<std::string> device_rows;
    std::optional<env::CloudCoordinates> cloud;
  };
  std::vector<Case> cases;
  {
    Case c{"network printers only", {}, 0, 0, 0, {"printer:net:a:9100", "printer:net:b:9100"}, std::nullopt};
    c.config.printers = {printer("net:a:9100", "network"), printer("net:b:9100", "network")};
    cases.push_back(std::move(c));
  }
  {
    // A single usb printer is enough for a discovery. The rows stay in configured order and are
    // not grouped by connection, so the usb printer remains in the middle.
    Case c{"one usb printer among network ones", {}, 1, 0, 0, {}, std::nullopt};
    c.config.printers = {printer("net:a:9100", "network"), printer("usb:1:2:S", "usb"),
                         printer("net:b:9100", "network")};
    c.device_rows = {"printer:net:a:9100", "printer:usb:1:2:S", "printer:net:b:9100"};
    cases.push_back(std::move(c));
  }
  {
    // Only the exact text "network" spares the discovery. "Network" is treated like a printer that
    // has to be looked for.
    Case c{"printer connection in another case", {}, 1, 0, 0, {"printer:net:a:9100"}, std::nullopt};
    c.config.printers = {printer("net:a:9100", "Network")};
    cases.push_back(std::move(c));
  }
  {
    // Without a camera id the row key falls back to camera:local.
    Case c{"lumetra enabled without camera id", {}, 0, 1, 0, {"camera:local"}, std::nullopt};
    c.config.lumetra.enabled = true;
    cases.push_back(std::move(c));
  }
  {
    // An id that is set but empty is used as it stands, so the key is "camera:" and not
    // "camera:local". Setting it also brings in the row, although enabled is left alone.
    Case c{"empty camera id", {}, 0, 1, 0, {"camera:"}, std::nullopt};
    c.config.lumetra.camera_id = "";
    cases.push_back(std::move(c));
  }
  {
    // An rtsp source is not a local capture device: the row is there, but nothing is probed for
    // it.
    Case c{"rtsp source", {}, 0, 0, 0, {"camera:cam-1"}, std::nullopt};
    c.config.lumetra.camera_id = "cam-1";
    c.config.lumetra.source_type = "rtsp";
    cases.push_back(std::move(c));
  }
  {
    // A device name alone brings in the row and the probe, with neither enabled nor a camera id
    // set.
    Case c{"device named only", {}, 0, 1, 0, {"camera:local"}, std::nullopt};
    c.config.lumetra.device = " Desk camera ";
    cases.push_back(std::move(c));
  }
  {
    Case c{"device of spaces", {}, 0, 0, 0, {}, std::nullopt};
    c.config.lumetra.device = " \t\u3000 ";
    cases.push_back(std::move(c));
  }
  {
    Case c{"scales", {}, 0, 0, 1, {"scale:s1", "scale:s2"}, std::nullopt};
    c.config.scales = {scale("s1"), scale("s2")};
    cases.push_back(std::move(c));
  }
  {
    // A blank url counts as not set, so the key beside it must not reach the gatherer as
    // credentials.
    Case c{"backend url of spaces", {}, 0, 0, 0, {}, std::nullopt};
    c.config.cloud.supabase_url = "  \t ";
    c.config.cloud.supabase_anon_key = "anon";
    cases.push_back(std::move(c));
  }
  {
    Case c{"backend set", {}, 0, 0, 0, {}, env::CloudCoordinates{"https://db.example.test", "anon"}};
    c.config.cloud.supabase_url = "https://db.example.test";
    c.config.cloud.supabase_anon_key = "anon";
    cases.push_back(std::move(c));
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fake, because the fixture's would add up the counts over the loop.
    // The runtime holds no such counts and is shared.
    FakeSelfCheck fake;
    const SelfCheckReport report = runtime_.block_on(selfcheck::run_selfcheck(c.config, fake.table()));
    EXPECT_EQ(fake.calls(Gatherer::printers), c.printer_discoveries);
    EXPECT_EQ(fake.calls(Gatherer::capture_devices), c.capture_probes);
    EXPECT_EQ(fake.calls(Gatherer::hid_scales), c.scale_passes);
    EXPECT_EQ(fake.calls(Gatherer::serial_scales), c.scale_passes);
    std::vector<std::string> expected_keys = kPlanningOrder;
    expected_keys.insert(expected_keys.end(), c.device_rows.begin(), c.device_rows.end());
    EXPECT_EQ(keys_of(report), expected_keys);
    // A list is present exactly when its gatherer was wanted, so a body can tell "not looked for"
    // from "looked for and found nothing".
    for (const auto& devices : fake.devices_seen()) {
      EXPECT_EQ(devices.printers.has_value(), c.printer_discoveries == 1);
      EXPECT_EQ(devices.capture_devices.has_value(), c.capture_probes == 1);
      EXPECT_EQ(devices.hid_scales.has_value(), c.scale_passes == 1);
      EXPECT_EQ(devices.serial_scales.has_value(), c.scale_passes == 1);
    }
    ASSERT_EQ(fake.env_inputs().size(), 1u);
    const auto cloud = fake.env_inputs()[0].cloud;
    EXPECT_EQ(cloud.has_value(), c.cloud.has_value());
    // The EXPECT above goes on after a mismatch, so both optionals are tested again before they
    // are read.
    if (cloud && c.cloud) {
      EXPECT_EQ(cloud->base_url, c.cloud->base_url);
      EXPECT_EQ(cloud->anon_key, c.cloud->anon_key);
    }
    EXPECT_EQ(report.overall, "pass");
  }
}

TEST_F(SelfCheckRunner, PrintersSharingADeviceIdAreBothChecked) {
  config::HubConfig config;
  config.printers = {printer("net:a:9100", "network"), printer("net:a:9100", "network")};
  const SelfCheckReport report = run(config);
  std::vector<std::string> expected = kPlanningOrder;
  expected.insert(expected.end(), {"printer:net:a:9100", "printer:net:a:9100"});
  EXPECT_EQ(keys_of(report), expected);
  // Two calls show that each entry is checked by itself, and that one result is not copied to both
  // rows.
  EXPECT_EQ(fake_.body_calls("printer"), 2u);
  for (const auto& item : report.items) EXPECT_EQ(item.result, "pass") << item.key;
}

TEST_F(SelfCheckRunner, ThirtyPrinterChecksRunAtOnce) {
  config::HubConfig config;
  for (int i = 0; i < 30; ++i)
    config.printers.push_back(printer("net:10.0.0." + std::to_string(i) + ":9100", "network"));
  // This number has to stay equal to the printers added above, as all 30 bodies take part.
  fake_.printers_meet(30);
  SelfCheckLimits limits;
  limits.per_check = 60s;
  limits.whole_run = 120s;
  const SelfCheckReport report = run(config, limits);
  // 13 fixed rows and 30 printers. ASSERT stops here if rows are missing, since the loop below
  // would pass over a short list unnoticed.
  ASSERT_EQ(report.items.size(), 43u);
  for (const auto& item : report.items) EXPECT_EQ(item.result, "pass") << item.key;
  EXPECT_EQ(fake_.body_calls("printer"), 30u);
}

TEST(SelfCheckRegistry, RowsRulesAndMissingRows) {
  ASSERT_EQ(selfcheck::FIXED_SPECS.size(), 13u);
  // The lookup is case-sensitive and gives null for a key it does not know.
  EXPECT_EQ(selfcheck::find_fixed_spec(selfcheck::FIXED_SPECS, "Storage"), nullptr);
  EXPECT_EQ(selfcheck::find_fixed_spec(selfcheck::FIXED_SPECS, "storage")->capability, "lumetra");

  // Any list without clock would do: the lookup below must fail, so clock must not be among the
  // first three rows.
  const std::vector<selfcheck::FixedSpec> partial(selfcheck::FIXED_SPECS.begin(), selfcheck::FIXED_SPECS.begin() + 3);
  // The caller chooses the text, and the error has to carry it unchanged.
  for (auto text : {selfcheck::kMissingStartedSpec, selfcheck::kMissingDependentSpec}) {
    try {
      selfcheck::require_fixed_spec(partial, "clock", text);
      // Reached only if nothing was thrown. An exception of a type other than logic_error passes
      // the catch below and fails the test as well.
      ADD_FAILURE() << "no error";
    } catch (const std::logic_error& error) {
      EXPECT_EQ(std::string(error.what()), text);
    }
  }
  // The wording is pinned too: the loop above compares the error with the constant itself and
  // would not notice if the constant changed.
  EXPECT_EQ(selfcheck::kMissingStartedSpec, "固定项必须先登记 FIXED_SPECS");
  EXPECT_EQ(selfcheck::kMissingDependentSpec, "依赖项必须先登记 FIXED_SPECS");

  struct Case {
    const char* name;
    void (*change)(config::HubConfig&);
    bool dimensioning, relay, lumetra;
  };
  // For the device id, station code and camera id it counts that they are set, so an empty string
  // switches the rule on. The device name is judged by its content: white space alone does
  // nothing. A real name puts lumetra in use but does not make the relay apply, so the last two
  // columns can differ.
  const Case cases[] = {
      {"defaults", [](config::HubConfig&) {}, false, false, false},
      {"dimensioning enabled", [](config::HubConfig& c) { c.dimensioning.enabled = true; }, true, false, false},
      {"empty device id", [](config::HubConfig& c) { c.dimensioning.device_id = ""; }, true, false, false},
      {"empty station code", [](config::HubConfig& c) { c.dimensioning.station_code = ""; }, true, false, false},
      {"lumetra enabled", [](config::HubConfig& c) { c.lumetra.enabled = true; }, false, true, true},
      {"empty camera id", [](config::HubConfig& c) { c.lumetra.camera_id = ""; }, false, true, true},
      {"device named", [](config::HubConfig& c) { c.lumetra.device = "cam"; }, false, false, true},
      {"device of spaces", [](config::HubConfig& c) { c.lumetra.device = "  \n"; }, false, false, false},
  };
  for (const auto& c : cases) {
    config::HubConfig config;
    c.change(config);
    EXPECT_EQ(selfcheck::dimensioning_applies(config), c.dimensioning) << c.name;
    EXPECT_EQ(selfcheck::cloud_relay_applies(config), c.relay) << c.name;
    EXPECT_EQ(selfcheck::lumetra_in_use(config), c.lumetra) << c.name;
  }
}

TEST_F(SelfCheckRunner, SaveStoresTheReportAndMarksTheSnapshotStale) {
  ts::TempDir dir;
  ts::ScopedEnv appdata("APPDATA", dir.path().c_str());
  // Asked for after the override, so that the report lands in the temporary folder and not in the
  // user's own.
  const auto folder = config::config_dir();
  ASSERT_TRUE(folder);
  const SelfCheckReport report =
      runtime_.block_on(selfcheck::save_selfcheck_report(config::default_hub_config(), *folder, fake_.table()));
  EXPECT_EQ(keys_of(report), kPlanningOrder);
  // Read back from disk and compared with the returned report, so a field lost in writing or
  // reading would show.
  EXPECT_EQ(records::read_selfcheck_file(*folder), report);
  EXPECT_EQ(fake_.invalidations(), 1u);
}

TEST_F(SelfCheckRunner, FailedSaveWarnsAndStillReturnsTheReport) {
  ts::TempDir dir;
  ts::write_file(dir / "plain-file", "x");
  // With a regular file as APPDATA the folder still gets a path, which is why the ASSERT below
  // holds, but it cannot be created, so the save fails at that step.
  ts::ScopedEnv appdata("APPDATA", (dir / "plain-file").c_str());
  const auto folder = config::config_dir();
  ASSERT_TRUE(folder);

  // The environment cache as the program has it, with a counting probe.
  std::size_t probes = 0;
  // The probe refers to the local counter. probes is declared first and so outlives the cache.
  env::EnvSnapshotCache cache(system_clock_ptr(), [&](const env::EnvInputs&) {
    ++probes;
    return env::make_env_snapshot("Linux", "x86_64", nlohmann::json::object());
  });
  // Two collections and one probe show that the cache really holds a snapshot. Without this, the
  // count of 2 at the end would prove nothing.
  runtime_.block_on(cache.collect({}));
  runtime_.block_on(cache.collect({}));
  ASSERT_EQ(probes, 1u);

  auto table = fake_.table();
  // Takes the place of the fake's own hook, so the run invalidates the cache above. The reference
  // stays valid because block_on() returns before the cache goes out of scope.
  table.invalidate_env_snapshot = [&cache] { cache.invalidate(); };
  LogCapture log = LogCapture::of_target("corvane_core::selfcheck");
  const SelfCheckReport report =
      runtime_.block_on(selfcheck::save_selfcheck_report(config::default_hub_config(), *folder, std::move(table)));
  log.stop();
  EXPECT_EQ(keys_of(report), kPlanningOrder);
  const auto warnings = log.messages("WARN");
  // Exactly one warning, and an ASSERT because the next line reads the first. Only the start of
  // the text is compared; what follows the last colon is left open.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("自检结果落盘失败（本轮结果仍回 UI）: 创建自检状态目录失败: "));
  runtime_.block_on(cache.collect({}));
  // The third collection had to probe again, so the snapshot is marked stale even when the report
  // could not be saved.
  EXPECT_EQ(probes, 2u);
}

TEST(SelfCheckProgramTable, RunsOnThisComputer) {
  ts::TempDir dir;
  ts::ScopedEnv appdata("APPDATA", dir.path().c_str());
  runtime::TaskRuntime runtime(2, "selfcheck-real");
  // The program's table with room for a loaded machine: the probes run ffmpeg and Python.
  auto table = selfcheck::default_selfcheck_table();
  // The limits are upper bounds: a quick machine does not wait for them. The budget of the run
  // exceeds gathering and one check taken together (300 + 120 s).
  table.limits.gathering = 300s;
  table.limits.per_check = 120s;
  table.limits.whole_run = 600s;
  const SelfCheckReport report = runtime.block_on(selfcheck::run_selfcheck(config::default_hub_config(), table));
  EXPECT_EQ(keys_of(report), kPlanningOrder);
  EXPECT_EQ(item_of(report, "local_state").result, "pass");
  // The recordings folder in the configuration folder was made writable; its size is the detail.
  const auto& storage = item_of(report, "storage");
  ASSERT_TRUE(storage.detail);
  // Free space differs from machine to machine, so any number will do. The regex has to match the
  // whole text, so a word such as not_writable fails.
  EXPECT_THAT(*storage.detail, ::testing::MatchesRegex("[0-9]+"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "QuilloryHub" / "lumetra"));
  // This build's PDF engine is linked in.
  EXPECT_EQ(item_of(report, "pdfium").result, "pass");
  // Not paired: the clock offset is unknown, and says why, without counting against the station.
  auto clock = records::selfcheck_result("clock", "na", false, "global");
  clock.detail = "unmeasured:not_paired";
  EXPECT_EQ(item_of(report, "clock"), clock);
  // The default configuration has no backend, so the row is na and does not apply, rather than
  // failing.
  auto cloud = records::selfcheck_result("cloud_link", "na", false, "cloud");
  cloud.detail = "not_configured";
  EXPECT_EQ(item_of(report, "cloud_link"), cloud);
  const auto& os = item_of(report, "os_baseline");
  // The label depends on the machine, so the test only asks that there is one; the result is not
  // judged.
  ASSERT_TRUE(os.detail);
  EXPECT_FALSE(os.detail->empty());
  const auto& ffmpeg = item_of(report, "ffmpeg");
  ASSERT_TRUE(ffmpeg.detail);
  // The grade depends on the ffmpeg installed here, so the test only requires one of the four
  // known sources, and "none" is allowed.
  EXPECT_THAT(*ffmpeg.detail, ::testing::MatchesRegex("bundled|homebrew|system|none"));
  // This machine's ffmpeg is Debian's, with every encoder, muxer and filter the hub runs.
  if (selfcheck::kSystemFfmpegIsTheHubs && *ffmpeg.detail == "system") EXPECT_EQ(ffmpeg.result, "pass");
}
