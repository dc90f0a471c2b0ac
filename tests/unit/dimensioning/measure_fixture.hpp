#pragma once
// Shared set-up of the measuring tests: the fake cloud and a private configuration folder (from
// DimCloudTest), the fake measuring helper in a folder of its own, a calibrated enabled station
// that posts to the fake, a test clock, a hub state built from that station, and readers of the
// station files a measurement leaves behind.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/base/clock.hpp"
#include "core/base/instant.hpp"
#include "core/dimensioning/dispatch/dim_dispatch.hpp"
#include "core/dimensioning/jobs/finishing.hpp"
#include "core/hub/hub_state.hpp"
#include "core/records/dim_queue.hpp"
#include "core/ws/frames.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/sidecar/fake_sidecar.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/unit/dimensioning/dim_cloud_fixture.hpp"
#include "tests/unit/dimensioning/sidecar_test_support.hpp"

namespace corvane::dimensioning::test {

namespace dim = records::dim;

inline constexpr std::int64_t kNow = 1'772'352'000;  // 2026-03-01T08:00:00Z
inline constexpr const char* kNowText = "2026-03-01T08:00:00+00:00";
inline constexpr const char* kMeasurements = "/api/dim/measurements";

// A 2 × 1 picture of the helper's evidence: raw RGB, base64.
inline json evidence_picture() {
  return {{"width", 2}, {"height", 1}, {"rgb_b64", base64_encode(std::string("\x10\x20\x30\x40\x50\x60", 6))}};
}

class MeasureTest : public DimCloudTest {
 protected:
  // An enabled single-camera station calibrated a day before kNow, posting to the fake, with the
  // CSV channel writing into a folder of the test.
  config::HubConfig measuring_config() const {
    config::HubConfig config = station_config();
    config.dimensioning = dimensioning::testing::station(sidecar_.folder());
    config.dimensioning.api_base = cloud_.base_url();
    config.dimensioning.device_token = SecretText(kToken);
    config.dimensioning.calibration.scale = 1.0;
    config.dimensioning.calibration.calibrated_at = "2026-02-28T08:00:00Z";
    config.dimensioning.dispatch.csv_enabled = true;
    config.dimensioning.dispatch.csv_dir = csv_folder().string();
    return config;
  }

  // The hub state for a configuration; the helper answers `helper_reply` to every call.
  std::shared_ptr<hub::HubState> hub_with(const config::HubConfig& config) const {
    return ws::create_hub_state(config, hub::HubStateOptions{.clock = clock_});
  }
  void helper_answers(const json& reply) const { sidecar_.always({{"stdout", {reply}}}); }

  MeasureEnv env() const {
    MeasureEnv e;
    e.config_folder = folder();
    e.clock = clock_;
    e.dispatch.clock = clock_;
    return e;
  }

  // A point-cloud file the invocation accepts.
  std::string cloud_file() const {
    const auto path = home_.path() / "cloud.npy";
    if (!std::filesystem::exists(path)) corvane::testing::write_file(path, "npy");
    return path.string();
  }

  std::filesystem::path csv_folder() const { return home_.path() / "csv"; }
  // Lines of every CSV file written (header lines included).
  std::size_t csv_lines() const {
    std::size_t lines = 0;
    if (!std::filesystem::exists(csv_folder())) return 0;
    for (const auto& entry : std::filesystem::directory_iterator(csv_folder())) {
      for (const char c : corvane::testing::read_file(entry.path())) lines += c == '\n';
    }
    return lines;
  }

  json stats_month() const {
    const auto path = dim::stats_file_path(queue_file());
    if (!std::filesystem::exists(path)) return json::object();
    return json::parse(corvane::testing::read_file(path))["months"].value("2026-03", json::object());
  }
  std::vector<json> history_rows() const {
    std::vector<json> rows;
    const auto path = folder() / "dimensioning-history.jsonl";
    if (!std::filesystem::exists(path)) return rows;
    for (const auto line : dim::split_jsonl(corvane::testing::read_file(path))) rows.push_back(json::parse(line));
    return rows;
  }
  std::vector<dim::QueueEntry> queue() const {
    auto file = dim::parse_queue_file(queue_file());
    EXPECT_TRUE(file) << (file ? "" : file.error().text);
    return file ? file->entries : std::vector<dim::QueueEntry>{};
  }
  // Measurement bodies posted, confirmations left out.
  std::vector<json> measurement_posts() const {
    std::vector<json> out;
    for (json& body : bodies("POST", kMeasurements)) {
      if (!body.contains("evidence_confirm")) out.push_back(std::move(body));
    }
    return out;
  }
  std::vector<std::string> helper_args() const {
    const auto calls = sidecar_.calls();
    return calls.empty() ? std::vector<std::string>{} : calls.back()["args"].get<std::vector<std::string>>();
  }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(WallTime{std::chrono::seconds{kNow}});
  corvane::testing::TempDir helper_dir_;
  corvane::testing::FakeSidecar sidecar_{helper_dir_.path() / "sidecar"};
};

}  // namespace corvane::dimensioning::test
