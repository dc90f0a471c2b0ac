#include "core/dimensioning/rules/measure_gates.hpp"

#include <cmath>

#include <sys/stat.h>

#include "core/base/instant.hpp"
#include "core/base/text.hpp"
#include "core/env/ffmpeg_locate.hpp"

namespace corvane::dimensioning {
namespace {

namespace fs = std::filesystem;

bool blank(const std::optional<std::string>& text) { return !text || text::trim_white(*text).empty(); }

// A calibration time that reads and lies after the alignment.
bool calibrated_after(const std::optional<std::string>& calibrated_at, WallTime aligned) {
  if (!calibrated_at) return false;
  const auto calibrated = parse_rfc3339(*calibrated_at);
  return calibrated && *calibrated > aligned;
}

nlohmann::json rows_of_three(const std::array<double, 9>& flat) {
  nlohmann::json rows = nlohmann::json::array();
  for (std::size_t row = 0; row < 3; ++row) {
    rows.push_back({flat[row * 3], flat[row * 3 + 1], flat[row * 3 + 2]});
  }
  return rows;
}

nlohmann::json list_of(const std::array<double, 3>& values) { return {values[0], values[1], values[2]}; }

}  // namespace

Validity dual_alignment_state(const config::DimensioningSection& section, WallTime now) {
  const auto& d = section.dual_alignment;
  if (!d.rotation_ba || !d.translation_ba || !d.rotation_station || !d.translation_station || !d.residual_mm) {
    return Validity::kInvalid;
  }
  if (!std::isfinite(*d.residual_mm) || *d.residual_mm > section.dual_residual_tolerance_mm) return Validity::kInvalid;
  if (!d.aligned_at) return Validity::kInvalid;
  const auto aligned = parse_rfc3339(*d.aligned_at);
  if (!aligned) return Validity::kInvalid;
  if (calibrated_after(section.calibration.calibrated_at, *aligned)) return Validity::kDue;
  if (calibrated_after(section.calibration_b.calibrated_at, *aligned)) return Validity::kDue;
  if (whole_days_between(*aligned, now) > section.valid_days) return Validity::kDue;
  return Validity::kValid;
}

Result<nlohmann::json> dual_alignment_extrinsics(const config::DimensioningSection& section) {
  const auto& d = section.dual_alignment;
  if (!d.rotation_ba || !d.translation_ba || !d.rotation_station || !d.translation_station) {
    return fail("双机对位未完成：请先完成标定向导的「双机对位」步再测");
  }
  nlohmann::json extrinsics = nlohmann::json::object();
  extrinsics["rotation_ba"] = rows_of_three(*d.rotation_ba);
  extrinsics["rotation_station"] = rows_of_three(*d.rotation_station);
  extrinsics["translation_ba"] = list_of(*d.translation_ba);
  extrinsics["translation_station"] = list_of(*d.translation_station);
  return extrinsics;
}

std::optional<std::string> hiprec_acceptance_gate(const config::DimensioningSection& section) {
  if (section.camera_mode != "hiprec") return std::nullopt;
  const auto& acceptance = section.hiprec.acceptance;
  if (acceptance.status == "passed") {
    std::string missing;
    const auto add = [&](const char* item) {
      if (!missing.empty()) missing += "、";
      missing += item;
    };
    if (blank(acceptance.checked_at)) add("验收时间 checked_at");
    if (blank(acceptance.checked_by)) add("验收执行人 checked_by");
    if (!acceptance.max_err_mm || !std::isfinite(*acceptance.max_err_mm)) add("标准件比对最大误差 max_err_mm");
    if (missing.empty()) return std::nullopt;
    return "高精度量方台的验收记录不完整（缺" + missing +
           "），计量未启用：请把首客现场验收结果如实留档到工位配置 hiprec.acceptance 后再测量";
  }
  if (acceptance.status == "failed") {
    return "高精度量方台的首客现场验收未通过，计量已锁定：请按验收记录排查安装与标定，重新验收通过后再启用测量";
  }
  return "高精度量方台尚未完成首客现场验收（标准件比对通过后才启用计量）：请先完成现场验收，并把结果记入工位配置 hiprec.acceptance";
}

bool pad_height_valid(const config::SupportSection& support) {
  if (support.mode != "pad" || !support.pad_height_mm) return false;
  const double height = *support.pad_height_mm;
  return std::isfinite(height) && height >= 5 && height <= 500;
}

std::optional<std::string> pad_not_calibrated_message(const config::DimensioningSection& section) {
  if (section.support.mode != "pad" || pad_height_valid(section.support)) return std::nullopt;
  return "本工位已设为「有垫置物」模式，但垫置物高度还没校准——请先到标定向导完成「垫置物高度校准」，或在工位设置里切回纯平面模式";
}

std::optional<fs::path> sidecar_script_path(const std::vector<fs::path>& candidates) {
  for (const auto& folder : candidates) {
    struct stat st{};
    const fs::path script = folder / kSidecarScriptName;
    if (::stat(script.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return folder;
  }
  return std::nullopt;
}

std::optional<fs::path> sidecar_script_dir(const config::DimensioningSection& section,
                                           const std::optional<fs::path>& program_folder) {
  if (!blank(section.sidecar_dir)) return fs::path(std::string(text::trim_white(*section.sidecar_dir)));
  if (!program_folder) return std::nullopt;
  std::vector<fs::path> candidates = {*program_folder / "sidecar", *program_folder / "resources" / "sidecar"};
  const fs::path parent = program_folder->parent_path();
  if (!parent.empty() && parent != *program_folder) candidates.push_back(parent / "Resources" / "sidecar");
  return sidecar_script_path(candidates);
}

std::optional<fs::path> sidecar_script_dir(const config::DimensioningSection& section) {
  return sidecar_script_dir(section, env::running_program_folder());
}

}  // namespace corvane::dimensioning
