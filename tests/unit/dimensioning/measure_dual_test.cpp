// The dual-camera measurement with the fake measuring helper and the TLS fake of the cloud: the
// synchronisation window and the retry pair, the frame plan's paths, the records and replies of
// fused and single-camera measurements, and the rejects that are counted and logged.
#include "core/dimensioning/jobs/measure_dual.hpp"

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/dimensioning/rules/measure_prep.hpp"
#include "tests/unit/dimensioning/measure_fixture.hpp"

namespace corvane::dimensioning::test {
namespace {

using ::testing::StartsWith;

const json kDualAccepted = {{"json", {{"ok", true}, {"data", {{"id", "row-1"}}}}}};
const json kDualMeasured = {{"ok", true},        {"length_mm", 300.4}, {"width_mm", 200},       {"height_mm", 100},
                            {"confidence", 0.9}, {"tilt_deg", 0.5},    {"flags", json::array()}};

class MeasureDualTest : public MeasureTest {
 protected:
  void SetUp() override {
    route("POST", kMeasurements, json::array({kDualAccepted}));
    helper_answers(kDualMeasured);
  }

  // Both cameras calibrated a day before kNow and aligned after that, so everything is valid.
  config::HubConfig dual_config() const {
    config::HubConfig config = measuring_config();
    auto& d = config.dimensioning;
    d.camera_mode = "dual_diag";
    d.device_id = "dev-a";
    d.device_id_b = "dev-b";
    d.calibration_b = d.calibration;
    d.calibration_b.scale = 1.5;
    d.dual_alignment.aligned_at = "2026-02-28T09:00:00Z";
    d.dual_alignment.rotation_ba = std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1};
    d.dual_alignment.translation_ba = std::array<double, 3>{0, 0, 0};
    d.dual_alignment.rotation_station = std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1};
    d.dual_alignment.translation_station = std::array<double, 3>{0, 0, 0};
    d.dual_alignment.residual_mm = 1.0;
    return config;
  }
  static void expire(config::CalibrationSection& calibration) { calibration.calibrated_at = "2025-01-01T00:00:00Z"; }

  ws::WsReply measure(json params, const config::HubConfig& config) {
    params["subject_type"] = "item";
    ws::WsRequest request{.id = "d-1", .action = "dimensioning.measure_dual", .token = std::nullopt, .params = params};
    return run(parse_measure_dual_params(hub_with(config), std::move(request)));
  }
  ws::WsReply measure(json params) { return measure(std::move(params), dual_config()); }

  std::string cloud(const std::string& name) const {
    const auto path = home_.path() / (name + ".npy");
    if (!std::filesystem::exists(path)) corvane::testing::write_file(path, "npy");
    return path.string();
  }
  json both_frames(std::int64_t at_a, std::int64_t at_b) const {
    return {{"cloud_path_a", cloud("a")},
            {"captured_at_ms_a", at_a},
            {"cloud_path_b", cloud("b")},
            {"captured_at_ms_b", at_b}};
  }
  static std::string option(const std::vector<std::string>& args, const std::string& name) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == name) return args[i + 1];
    }
    return {};
  }
  static std::string error_of(const ws::WsReply& reply) {
    if (reply.ok || !reply.error) return "(ok)";
    EXPECT_EQ(reply.error->code, ws::ErrorCode::kBadRequest);
    return reply.error->message;
  }
  static json sync_reject() {
    return {{"measured", false},
            {"camera_mode", "dual_diag"},
            {"reject_reason", "sync_failed"},
            {"reject_message", reject_reason_message("sync_failed")}};
  }
};

TEST_F(MeasureDualTest, FusesOnlyFramesWithinTheSyncWindow) {
  struct Case {
    std::string name;
    json params;
    std::optional<std::string> fused_from;  // the cloud the fused run got for camera a; none: sync reject
    bool retried = false;
  };
  json retry = both_frames(1'000'000, 1'000'300);
  retry.update({{"retry_cloud_path_a", cloud("ra")},
                {"retry_captured_at_ms_a", 5'000},
                {"retry_cloud_path_b", cloud("rb")},
                {"retry_captured_at_ms_b", 5'050}});
  json missing_b_time = both_frames(1'000'000, 0);
  missing_b_time.erase("captured_at_ms_b");
  json times_only_retry = both_frames(1'000'000, 1'000'300);
  times_only_retry.update({{"retry_captured_at_ms_a", 5'000}, {"retry_captured_at_ms_b", 5'000}});
  json fraction = both_frames(0, 1'000);
  fraction["captured_at_ms_a"] = 1000.0;
  json far_apart_ends = both_frames(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());

  const std::vector<Case> cases = {
      {"200 ms apart", both_frames(1'000'000, 1'000'200), cloud("a")},
      {"200 ms apart, b first", both_frames(1'000'200, 1'000'000), cloud("a")},
      {"201 ms apart", both_frames(1'000'000, 1'000'201), std::nullopt},
      {"retry pair in time", retry, cloud("ra"), true},
      {"no time for b", missing_b_time, std::nullopt},
      {"a retry pair of times only does not exist", times_only_retry, std::nullopt},
      {"a time with a fraction counts as absent", fraction, std::nullopt},
      {"the 64-bit ends", far_apart_ends, std::nullopt},
  };
  int rejects = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t calls_before = sidecar_.calls().size();
    const ws::WsReply reply = measure(c.params);
    ASSERT_TRUE(reply.ok) << error_of(reply);
    const json& data = *reply.data;
    if (!c.fused_from) {
      EXPECT_EQ(data, sync_reject());
      EXPECT_EQ(sidecar_.calls().size(), calls_before) << "a sync reject runs no helper";
      EXPECT_EQ(stats_month()["rejected"], ++rejects);
      EXPECT_EQ(history_rows().back()["state"], "rejected");
      continue;
    }
    EXPECT_EQ(data["measured"], true);
    EXPECT_EQ(data["dual"], true);
    EXPECT_EQ(data["camera_mode"], "dual_diag");
    EXPECT_EQ(data.contains("sync_retried"), c.retried);
    if (c.retried) EXPECT_EQ(data["sync_retried"], true);
    const auto args = helper_args();
    EXPECT_EQ(args.at(0), "measure-dual");
    EXPECT_EQ(option(args, "--cloud-a"), *c.fused_from);
    EXPECT_EQ(option(args, "--scale-b"), "1.5");
    EXPECT_EQ(measurement_posts().back()["method"], "static_dual_diag");
    EXPECT_EQ(measurement_posts().back()["device_id"], "dev-a") << "the primary camera counts";
    EXPECT_EQ(history_rows().back()["state"], "measured");
  }
}

TEST_F(MeasureDualTest, FollowsTheFramePlan) {
  config::HubConfig b_due = dual_config();
  expire(b_due.dimensioning.calibration_b);
  config::HubConfig both_due = dual_config();
  expire(both_due.dimensioning.calibration);
  expire(both_due.dimensioning.calibration_b);
  both_due.dimensioning.dual_alignment.aligned_at = "2025-01-02T00:00:00Z";
  config::HubConfig unaligned = dual_config();
  unaligned.dimensioning.dual_alignment.residual_mm.reset();
  config::HubConfig unaligned_b = unaligned;
  unaligned_b.dimensioning.primary_camera = "b";
  config::HubConfig fused_b = dual_config();
  fused_b.dimensioning.primary_camera = "b";

  const json only_a = {{"cloud_path_a", cloud("a")}, {"captured_at_ms_a", 1}};
  const json only_b = {{"cloud_path_b", cloud("b")}, {"captured_at_ms_b", 1}};
  const json both = both_frames(1, 2);
  struct Case {
    std::string name;
    config::HubConfig config;
    json params;
    std::string reason;                 // degraded reason, or the reject code
    std::optional<std::string> camera;  // the single camera; none: fused, or a reject when `reason` is set
    std::string device_id;              // of an accepted record
  };
  const std::vector<Case> cases = {
      {"peer frame missing", dual_config(), only_a, "peer_camera_missing", "a", "dev-a"},
      {"only b's frame", dual_config(), only_b, "peer_camera_missing", "b", "dev-b"},
      {"b due", b_due, both, "peer_calibration_not_valid", "a", "dev-a"},
      {"both due", both_due, both, "calibration_not_valid", std::nullopt, ""},
      {"no frames", dual_config(), json::object(), "no_frames", std::nullopt, ""},
      {"no frames, not aligned", unaligned, json::object(), "no_usable_frame", std::nullopt, ""},
      {"primary b without its frame", unaligned_b, only_a, "primary_frame_missing", "a", "dev-a"},
      {"not aligned, primary a", unaligned, both, "alignment_not_valid", "a", "dev-a"},
      {"not aligned, primary b", unaligned_b, both, "alignment_not_valid", "b", "dev-b"},
      {"fused with primary b", fused_b, both, "", std::nullopt, "dev-b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t posts = measurement_posts().size();
    const ws::WsReply reply = measure(c.params, c.config);
    ASSERT_TRUE(reply.ok) << error_of(reply);
    const json& data = *reply.data;
    if (!c.reason.empty() && !c.camera) {
      EXPECT_EQ(data["measured"], false);
      EXPECT_EQ(data["reject_reason"], c.reason);
      EXPECT_EQ(data["reject_message"], reject_reason_message(c.reason));
      EXPECT_EQ(measurement_posts().size(), posts);
      if (c.reason == "calibration_not_valid") {
        EXPECT_EQ(data["calibration_state"], "due");
        EXPECT_EQ(data["calibration_state_b"], "due");
        EXPECT_EQ(data["dual_alignment_state"], "due");
      }
      continue;
    }
    EXPECT_EQ(data["measured"], true);
    const json record = measurement_posts().back();
    EXPECT_EQ(record["device_id"], c.device_id);
    if (!c.camera) {
      EXPECT_EQ(data["dual"], true);
      EXPECT_EQ(record["method"], "static_dual_diag");
      continue;
    }
    EXPECT_EQ(data["dual_degraded"], true);
    EXPECT_EQ(data["degraded_reason"], c.reason);
    EXPECT_EQ(data["degraded_camera"], *c.camera);
    EXPECT_FALSE(data.contains("dual"));
    EXPECT_EQ(record["method"], "static_top");
    EXPECT_THAT(record["flags"].get<std::vector<std::string>>(), ::testing::Contains("dual_degraded"));
    const auto args = helper_args();
    EXPECT_EQ(args.at(0), "measure");
    EXPECT_EQ(option(args, "--cloud"), cloud(*c.camera));
    EXPECT_EQ(option(args, "--scale"), *c.camera == "a" ? "1" : "1.5");
  }
}

TEST_F(MeasureDualTest, HelperRefusalsAreRejectsCountedAndLogged) {
  helper_answers({{"ok", false}, {"reject_reason", "low_points"}, {"confidence", 0.2}, {"flags", {"sparse"}}});
  const ws::WsReply degraded = measure({{"cloud_path_b", cloud("b")}});
  ASSERT_TRUE(degraded.ok) << error_of(degraded);
  EXPECT_EQ(*degraded.data, json({{"measured", false},
                                  {"camera_mode", "dual_diag"},
                                  {"dual_degraded", true},
                                  {"degraded_reason", "peer_camera_missing"},
                                  {"degraded_camera", "b"},
                                  {"reject_reason", "low_points"},
                                  {"reject_message", reject_reason_message("low_points")},
                                  {"confidence", 0.2},
                                  {"flags", {"sparse"}},
                                  {"diagnostics", nullptr}}));

  const ws::WsReply fused = measure(both_frames(1, 2));
  ASSERT_TRUE(fused.ok) << error_of(fused);
  EXPECT_FALSE(fused.data->contains("dual_degraded"));
  EXPECT_EQ((*fused.data)["reject_reason"], "low_points");

  EXPECT_EQ(stats_month()["rejected"], 2);
  ASSERT_EQ(history_rows().size(), 2u);
  EXPECT_EQ(history_rows()[1]["state"], "rejected");
  EXPECT_TRUE(measurement_posts().empty());
}

TEST_F(MeasureDualTest, RefusalsRunNothingAndWriteNoHistory) {
  config::HubConfig disabled = dual_config();
  disabled.dimensioning.enabled = false;
  config::HubConfig single = dual_config();
  single.dimensioning.camera_mode = "single";
  struct Case {
    std::string name;
    config::HubConfig config;
    json params;
    std::string error;
  };
  json relative_retry = both_frames(1, 2);
  relative_retry["retry_cloud_path_b"] = "rb.npy";
  const std::vector<Case> cases = {
      {"disabled", disabled, both_frames(1, 2), "量方工位未启用（dimensioning.enabled=false）"},
      {"single camera station", single, both_frames(1, 2), "量方工位不是双机模式"},
      {"relative path", dual_config(), {{"cloud_path_a", "a.npy"}}, "点云文件不可用（a.npy）"},
      {"relative retry path", dual_config(), relative_retry, "点云文件不可用（rb.npy）"},
      {"weight as text", dual_config(), {{"weight_g", "12"}}, "weight_g 须为正整数（克）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(error_of(measure(c.params, c.config)), StartsWith(c.error));
  }
  EXPECT_TRUE(sidecar_.calls().empty());
  EXPECT_TRUE(history_rows().empty());
  EXPECT_FALSE(std::filesystem::exists(dim::stats_file_path(queue_file())));
}

}  // namespace
}  // namespace corvane::dimensioning::test
