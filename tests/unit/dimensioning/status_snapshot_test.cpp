// The station status snapshot and the status report over real station files in a temp folder.
#include "core/dimensioning/status_snapshot.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/instant.hpp"
#include "core/config/hub_config.hpp"
#include "core/dimensioning/cloud_api/status_report.hpp"
#include "core/records/dim_evidence_queue.hpp"
#include "core/records/dim_queue.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::dimensioning {
namespace {

namespace fs = std::filesystem;
namespace dim = records::dim;
using corvane::testing::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kDay = std::chrono::hours(24);

class StatusSnapshot : public ::testing::Test {
 protected:
  StatusSnapshot() {
    config_.dimensioning.calibration = calibrated(clock_.wall_now() - kDay);
    fs::create_directories(folder());
  }

  static config::CalibrationSection calibrated(WallTime at) {
    config::CalibrationSection calibration;
    calibration.calibrated_at = format_rfc3339(at);
    calibration.scale = 1.0;
    return calibration;
  }
  fs::path folder() const { return dir_.path() / "QuilloryHub"; }
  fs::path queue() const { return dim::dimensioning_queue_path(folder()); }
  json snapshot() const { return dimensioning_status_snapshot(config_, folder(), clock_); }
  StatusReport report() const { return dim_status_report(config_, clock_.wall_now(), folder()); }

  void enqueue(const std::string& ref) {
    dim::QueueEntry entry;
    entry.client_ref = ref;
    entry.payload = json{{"client_ref", ref}};
    entry.queued_at = "2023-11-14T00:00:00Z";
    ASSERT_TRUE(dim::enqueue_measurement(queue(), entry));
  }

  TempDir dir_;
  TestClock clock_;
  config::HubConfig config_;
};

TEST_F(StatusSnapshot, CalibrationWordsAndDualReadiness) {
  // Camera B never calibrated: invalid, and no dual measuring, whatever the camera mode.
  json out = snapshot();
  EXPECT_EQ(out["camera_mode"], "single");
  EXPECT_EQ(out["calibration_state"], "valid");
  EXPECT_EQ(out["calibration_state_b"], "invalid");
  EXPECT_EQ(out["dual_ready"], false);
  EXPECT_EQ(out["calibration_snapshot"], "valid");

  // Camera A past its validity: due, shown as stale.
  config_.dimensioning.calibration = calibrated(clock_.wall_now() - 100 * kDay);
  out = snapshot();
  EXPECT_EQ(out["calibration_state"], "due");
  EXPECT_EQ(out["calibration_snapshot"], "stale");

  // Members come out in name order.
  std::string previous;
  for (const auto& [key, value] : out.items()) {
    EXPECT_LT(previous, key);
    previous = key;
  }
  EXPECT_EQ(out.size(), 30u);
}

TEST_F(StatusSnapshot, ApiBaseFromTheCloudWhenTheStationsIsBlank) {
  config_.dimensioning.api_base = " \u3000 ";
  EXPECT_EQ(snapshot()["api_base_set"], false);
  config_.cloud.api_base = "https://api.example.test";
  EXPECT_EQ(snapshot()["api_base_set"], true);
}

TEST_F(StatusSnapshot, PadHeightGate) {
  config_.dimensioning.support.mode = "pad";
  struct Case {
    double height;
    bool blocked;
  };
  for (const Case c : {Case{4.9, true}, Case{5, false}, Case{500, false}, Case{500.1, true},
                       Case{std::numeric_limits<double>::quiet_NaN(), true}}) {
    SCOPED_TRACE(c.height);
    config_.dimensioning.support.pad_height_mm = c.height;
    EXPECT_EQ(snapshot()["support"]["measure_gate_blocked"], c.blocked);
  }
  config_.dimensioning.support.pad_height_mm.reset();
  EXPECT_EQ(snapshot()["support"]["measure_gate_blocked"], true);
  config_.dimensioning.support.mode = "plane";
  EXPECT_EQ(snapshot()["support"]["measure_gate_blocked"], false);
}

TEST_F(StatusSnapshot, CountsComeFromTheStationFiles) {
  json out = snapshot();
  EXPECT_EQ(out["queued_uploads"], 0);
  EXPECT_EQ(out["dead_letter_first_reason"], nullptr);

  enqueue("r1");
  enqueue("r2");
  ASSERT_TRUE(dim::quarantine_bad_lines(queue(), {"not json"}));
  dim::QueueEntry dead;
  dead.client_ref = "r0";
  dead.payload = json::object();
  dead.queued_at = "2023-11-14T00:00:00Z";
  ASSERT_TRUE(dim::write_dead_letter(queue(), dead, "首个原因"));
  ASSERT_TRUE(dim::write_dead_letter(queue(), dead, "第二个原因"));
  dim::EvidenceQueueEntry evidence;
  evidence.client_ref = "r1";
  evidence.queued_at = "2023-11-14T00:00:00Z";
  evidence.items.push_back(
      dim::EvidenceQueueItem{.kind = "rgb", .upload_url = "", .key = "k", .jpeg_b64 = "", .uploaded = false});
  ASSERT_TRUE(dim::enqueue_evidence(dim::evidence_queue_path(queue()), evidence));

  out = snapshot();
  EXPECT_EQ(out["queued_uploads"], 2);
  EXPECT_EQ(out["queued_bad_lines"], 1);
  EXPECT_EQ(out["dead_letter_uploads"], 2);
  EXPECT_EQ(out["dead_letter_first_reason"], "首个原因");
  EXPECT_EQ(out["evidence_pending_uploads"], 1);
}

TEST_F(StatusSnapshot, CorruptStatsFileCountsZeroAndIsKept) {
  const fs::path stats = dim::stats_file_path(queue());
  corvane::testing::write_file(stats, "{not json");
  const json counts = snapshot()["monthly_counts"];
  EXPECT_EQ(counts["measured"], 0);
  EXPECT_EQ(counts["rejected"], 0);
  EXPECT_EQ(counts["month"], "2023-11");
  bool backed_up = false;
  for (const auto& entry : fs::directory_iterator(folder())) {
    backed_up |= entry.path().filename().string().starts_with("dimensioning-stats.json.bad-");
  }
  EXPECT_TRUE(backed_up);
}

TEST_F(StatusSnapshot, SidecarFoundOnlyWithTheScript) {
  config_.dimensioning.sidecar_dir = (dir_.path() / "helper").string();
  EXPECT_EQ(snapshot()["sidecar_found"], false);
  fs::create_directories(dir_.path() / "helper" / "sidecar_main.py");
  EXPECT_EQ(snapshot()["sidecar_found"], false);  // a folder of that name does not count
  fs::remove(dir_.path() / "helper" / "sidecar_main.py");
  corvane::testing::write_file(dir_.path() / "helper" / "sidecar_main.py", "print()\n");
  EXPECT_EQ(snapshot()["sidecar_found"], true);
}

TEST_F(StatusSnapshot, NonFiniteNumbersAreNull) {
  config_.dimensioning.dual_alignment.residual_mm = std::numeric_limits<double>::quiet_NaN();
  config_.dimensioning.calibration.last_check_err_mm = std::numeric_limits<double>::infinity();
  const json out = snapshot();
  EXPECT_EQ(out["dual_alignment_residual_mm"], nullptr);
  EXPECT_EQ(out["last_check_err_mm"], nullptr);
  config_.dimensioning.dual_alignment.residual_mm = 2.5;
  EXPECT_EQ(snapshot()["dual_alignment_residual_mm"], 2.5);
}

TEST_F(StatusSnapshot, TokenIsOnlyAFlag) {
  config_.dimensioning.device_token = SecretText("tok-secret-123");
  const json out = snapshot();
  EXPECT_EQ(out["device_token_set"], true);
  EXPECT_EQ(out.dump().find("tok-secret-123"), std::string::npos);
  config_.dimensioning.device_token = SecretText::unopened("sealed");
  EXPECT_EQ(snapshot()["device_token_set"], false);
}

// ---- report ----

TEST_F(StatusSnapshot, ReportMembers) {
  config_.dimensioning.camera_mode = "Dual_diag";
  config_.dimensioning.device_id = "dev-a";
  StatusReport built = report();
  const json& message = built.message;
  EXPECT_EQ(message.size(), 18u);
  std::string previous;
  for (const auto& [key, value] : message.items()) {
    EXPECT_LT(previous, key);
    previous = key;
  }
  EXPECT_EQ(message["camera_mode"], nullptr);
  EXPECT_EQ(message["calibration_state"], "valid");
  EXPECT_EQ(message["calibrated_at"], config_.dimensioning.calibration.calibrated_at.value());
  EXPECT_EQ(message["calibration_state_b"], "invalid");
  EXPECT_EQ(message["device_id_b"], nullptr);
  EXPECT_EQ(message["v"], 1);
  EXPECT_EQ(message["sent_at"], "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(message["scene_type"], nullptr);

  config_.dimensioning.camera_mode = "dual_diag";
  for (const char* scene : {"Dock", "dock "}) {
    config_.dimensioning.scene_type = scene;
    EXPECT_EQ(report().message["scene_type"], nullptr) << scene;
  }
  config_.dimensioning.scene_type = "dock";
  EXPECT_EQ(report().message["scene_type"], "dock");
  EXPECT_EQ(report().message["camera_mode"], "dual_diag");
  EXPECT_EQ(dim_status_report_json_for_tests(message), json({{"dim_status_report", message}}));
}

TEST_F(StatusSnapshot, FingerprintIgnoresTheSendingTimeOnly) {
  const StatusReport first = report();
  clock_.advance(1s);
  const StatusReport second = report();
  EXPECT_NE(first.message["sent_at"], second.message["sent_at"]);
  EXPECT_EQ(first.fingerprint, second.fingerprint);

  enqueue("r1");
  const StatusReport queued = report();
  EXPECT_EQ(queued.message["queued_uploads"], 1);
  EXPECT_NE(queued.fingerprint, second.fingerprint);

  // The calibration runs out with time alone: valid 90 days after, due the day after.
  config_.dimensioning.calibration = calibrated(clock_.wall_now() - 90 * kDay);
  const StatusReport edge = report();
  EXPECT_EQ(edge.message["calibration_state"], "valid");
  clock_.advance(kDay);
  const StatusReport crossed = report();
  EXPECT_EQ(crossed.message["calibration_state"], "due");
  EXPECT_NE(edge.fingerprint, crossed.fingerprint);
}

TEST_F(StatusSnapshot, FingerprintMatchesPythonsBytesHash) {
  const json message = report().message;
  json without = message;
  without.erase("sent_at");
  const std::string text = without.dump();
  const fs::path script = dir_.path() / "hash.py";
  const fs::path input = dir_.path() / "message.json";
  const fs::path output = dir_.path() / "hash.txt";
  corvane::testing::write_file(input, text);
  corvane::testing::write_file(script,
                               "import sys\n"
                               "data = open(sys.argv[1], 'rb').read() + b'\\xff'\n"
                               "open(sys.argv[2], 'w').write(str(hash(data) & 0xFFFFFFFFFFFFFFFF))\n");
  const std::string command = "PYTHONHASHSEED=0 " + std::string(corvane::testing::kPython) + " " + script.string() +
                              " " + input.string() + " " + output.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string expected = corvane::testing::read_file(output);
  EXPECT_EQ(std::to_string(status_report_fingerprint(message)), expected);
  EXPECT_EQ(status_report_fingerprint(message), report().fingerprint);
}

}  // namespace
}  // namespace corvane::dimensioning
