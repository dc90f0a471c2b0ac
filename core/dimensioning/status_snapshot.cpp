#include "core/dimensioning/status_snapshot.hpp"

#include <cmath>

#include "core/base/text.hpp"
#include "core/config/config_store.hpp"
#include "core/dimensioning/dispatch/dim_dispatch.hpp"
#include "core/dimensioning/rules/calibration_state.hpp"
#include "core/dimensioning/rules/config_check.hpp"
#include "core/dimensioning/rules/measure_gates.hpp"
#include "core/dimensioning/rules/measure_prep.hpp"
#include "core/dimensioning/rules/result_fields.hpp"
#include "core/records/dim_evidence_queue.hpp"
#include "core/records/dim_queue.hpp"

namespace corvane::dimensioning {

namespace fs = std::filesystem;
namespace dim = records::dim;
using nlohmann::json;

bool text_set(const std::optional<std::string>& text) { return text && !text::trim_white(*text).empty(); }

json finite_or_null(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

namespace {

bool token_set(const config::DimensioningSection& section) {
  if (!section.device_token) return false;
  // A sealed token that could not be opened counts as missing.
  const auto plain = section.device_token->plain();
  return plain && !text::trim_white(*plain).empty();
}

bool sidecar_found(const config::DimensioningSection& section) {
  const auto folder = sidecar_script_dir(section);
  return folder && sidecar_script_path({*folder}).has_value();
}

json support_view(const config::DimensioningSection& section) {
  const auto& support = section.support;
  const auto baseline = support_baseline_id(section);
  return json{
      {"mode", support.mode},
      {"pad_height_mm", finite_or_null(support.pad_height_mm)},
      {"pad_tilt_deg", finite_or_null(support.pad_tilt_deg)},
      {"pad_calibrated_at", value_or_null(support.pad_calibrated_at)},
      {"pad_label", value_or_null(support.pad_label)},
      {"pad_deviation_tolerance_mm", finite_or_null(support.pad_deviation_tolerance_mm)},
      {"baseline_id", value_or_null(baseline)},
      {"measure_gate_blocked", support.mode == "pad" && !pad_height_valid(support)},
  };
}

json hiprec_view(const config::DimensioningSection& section) {
  const auto& hiprec = section.hiprec;
  return json{
      {"adapter", hiprec.adapter},
      {"acceptance_status", hiprec.acceptance.status},
      {"acceptance_checked_at", value_or_null(hiprec.acceptance.checked_at)},
      {"measure_gate_blocked", hiprec_acceptance_gate(section).has_value()},
      {"verified_on_device", false},
  };
}

}  // namespace

json dimensioning_status_snapshot(const config::HubConfig& config, const fs::path& config_folder, const Clock& clock) {
  const WallTime now = clock.wall_now();
  const auto& section = config.dimensioning;
  const Validity state_a = calibration_validity(section, now);
  // An empty folder means no station files: every path stays empty and reads as missing.
  const fs::path queue = config_folder.empty() ? fs::path() : dim::dimensioning_queue_path(config_folder);
  const bool files = !queue.empty();

  const Validity state_b = calibration_validity_b(section, now);
  const Validity alignment = dual_alignment_state(section, now);
  const DualFramePlan plan = dual_frame_reject_codes(section, now, true, true);

  json out = json::object();
  out["enabled"] = section.enabled;
  out["station_code"] = value_or_null(section.station_code);
  out["device_id"] = value_or_null(section.device_id);
  out["method"] = section.method;
  out["camera_mode"] = section.camera_mode;
  out["device_id_b"] = value_or_null(section.device_id_b);
  out["calibration_state"] = validity_word(state_a);
  out["calibration_state_b"] = validity_word(state_b);
  out["dual_alignment_state"] = validity_word(alignment);
  out["dual_alignment_residual_mm"] = finite_or_null(section.dual_alignment.residual_mm);
  out["dual_ready"] = plan.kind == DualFramePlan::Kind::kBoth;
  out["calibration_snapshot"] = stale_word(state_a);
  out["calibrated_at"] = value_or_null(section.calibration.calibrated_at);
  out["scale"] = finite_or_null(section.calibration.scale);
  out["last_check_err_mm"] = finite_or_null(section.calibration.last_check_err_mm);
  out["device_token_set"] = token_set(section);
  out["api_base_set"] = resolve_dim_api_base(config).has_value();
  out["queued_uploads"] = files ? dim::queued_upload_count(queue) : 0;
  out["evidence_pending_uploads"] = files ? dim::evidence_pending_count(dim::evidence_queue_path(queue)) : 0;
  out["queued_bad_lines"] = files ? dim::queue_bad_line_count(queue) : 0;
  out["dead_letter_uploads"] = files ? dim::dead_letter_count(queue) : 0;
  out["dead_letter_first_reason"] = files ? value_or_null(dim::first_dead_letter_reason(queue)) : json(nullptr);
  out["calibration_due_warn"] = calibration_due_warn(section, now);
  out["sidecar_found"] = sidecar_found(section);
  out["config_warning"] = value_or_null(config_check_messages(section));
  out["capture"] = json{{"live_supported", true}, {"serial_set", text_set(section.capture_serial)}};
  out["hiprec"] = hiprec_view(section);
  out["support"] = support_view(section);
  out["monthly_counts"] = monthly_usage_summary(files ? dim::stats_file_path(queue) : fs::path(), clock);
  out["dispatch_enabled"] = json{{"csv", section.dispatch.csv_enabled},
                                 {"serial", section.dispatch.serial_enabled},
                                 {"wedge", section.dispatch.wedge_enabled}};
  return out;
}

json dimensioning_status_snapshot(const config::HubConfig& config, const Clock& clock) {
  const auto folder = config::config_dir();
  return dimensioning_status_snapshot(config, folder ? *folder : fs::path(), clock);
}

}  // namespace corvane::dimensioning
