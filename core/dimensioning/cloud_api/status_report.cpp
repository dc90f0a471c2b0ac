#include "core/dimensioning/cloud_api/status_report.hpp"

#include <optional>
#include <string>

#include "core/base/hash.hpp"
#include "core/base/instant.hpp"
#include "core/config/config_store.hpp"
#include "core/dimensioning/rules/calibration_state.hpp"
#include "core/dimensioning/rules/result_fields.hpp"
#include "core/records/dim_evidence_queue.hpp"
#include "core/records/dim_queue.hpp"
#include "core/records/dim_station_state.hpp"

namespace corvane::dimensioning {

namespace fs = std::filesystem;
namespace dim = records::dim;
using nlohmann::json;

namespace {

json word_or_null(const std::string& value, std::initializer_list<std::string_view> words) {
  for (const auto word : words) {
    if (value == word) return value;
  }
  return nullptr;
}

}  // namespace

std::uint64_t status_report_fingerprint(const json& message) {
  json copy = message;
  if (copy.is_object()) copy.erase("sent_at");
  std::string bytes = copy.dump(-1, ' ', false, json::error_handler_t::replace);
  bytes.push_back(static_cast<char>(0xFF));
  return siphash13(bytes);
}

StatusReport dim_status_report(const config::HubConfig& config, WallTime now, const fs::path& config_folder) {
  const auto& section = config.dimensioning;
  const bool files = !config_folder.empty();
  const fs::path queue = files ? dim::dimensioning_queue_path(config_folder) : fs::path();
  std::optional<std::string> last_success;
  if (files) last_success = dim::read_dim_sync_state_file(dim::sync_state_path(queue)).last_upload_success_at;

  json message = json::object();
  message["v"] = 1;
  message["sent_at"] = format_rfc3339(now, TimeForm::kOffset);
  message["camera_mode"] = word_or_null(section.camera_mode, {"single", "dual_diag", "hiprec"});
  message["scene_type"] =
      section.scene_type ? word_or_null(*section.scene_type, {"packing_station", "dock", "wrapping"}) : json(nullptr);
  message["calibration_state"] = validity_word(calibration_validity(section, now));
  message["calibration_state_b"] = validity_word(calibration_validity_b(section, now));
  message["calibrated_at"] = value_or_null(section.calibration.calibrated_at);
  message["calibrated_at_b"] = value_or_null(section.calibration_b.calibrated_at);
  message["valid_days"] = section.valid_days;
  message["due_warn_days"] = section.due_warn_days;
  message["calibration_due_warn"] = calibration_due_warn(section, now);
  message["queued_uploads"] = files ? dim::queued_upload_count(queue) : 0;
  message["evidence_pending_uploads"] = files ? dim::evidence_pending_count(dim::evidence_queue_path(queue)) : 0;
  message["dead_letter_uploads"] = files ? dim::dead_letter_count(queue) : 0;
  message["last_upload_success_at"] = value_or_null(last_success);
  message["station_code"] = value_or_null(section.station_code);
  message["device_id"] = value_or_null(section.device_id);
  message["device_id_b"] = value_or_null(section.device_id_b);

  const std::uint64_t fingerprint = status_report_fingerprint(message);
  return StatusReport{std::move(message), fingerprint};
}

StatusReport dim_status_report(const config::HubConfig& config, WallTime now) {
  const auto folder = config::config_dir();
  return dim_status_report(config, now, folder ? *folder : fs::path());
}

json dim_status_report_json_for_tests(const json& message) { return json{{"dim_status_report", message}}; }

}  // namespace corvane::dimensioning
