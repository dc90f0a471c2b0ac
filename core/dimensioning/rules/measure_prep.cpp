#include "core/dimensioning/rules/measure_prep.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/text.hpp"
#include "core/base/unique_fd.hpp"
#include "core/dimensioning/rules/calibration_state.hpp"
#include "core/dimensioning/rules/measure_gates.hpp"
#include "core/records/dim_queue.hpp"

namespace corvane::dimensioning {
namespace {

namespace fs = std::filesystem;

bool set_and_not_blank(const std::optional<std::string>& text) { return text && !text::trim_white(*text).empty(); }

template <std::size_t N>
std::string joined_numbers(const std::array<double, N>& values) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ',';
    out += option_number_text(values[i]);
  }
  return out;
}

template <std::size_t N>
void add_numbers(std::vector<std::string>& args, const char* option,
                 const std::optional<std::array<double, N>>& values) {
  if (!values) return;
  args.emplace_back(option);
  args.push_back(joined_numbers(*values));
}

void add_text(std::vector<std::string>& args, const char* option, const std::optional<std::string>& text) {
  if (!set_and_not_blank(text)) return;
  args.emplace_back(option);
  args.push_back(*text);
}

// The JSON member as a double when it is a number (integers too).
std::optional<double> number_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

struct CaptureFile {
  std::string name;
  struct timespec modified{};
};

bool older(const CaptureFile& a, const CaptureFile& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
  return a.modified.tv_nsec < b.modified.tv_nsec;
}

}  // namespace

std::string option_number_text(double value) {
  // The largest double in plain notation has 309 digits before the point.
  std::array<char, 400> buffer{};
  const auto [end, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (error != std::errc{}) return {};
  return std::string(buffer.data(), end);
}

std::int64_t round_half_away(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  // 2^63 is the first double past the range; -2^63 is still inside it.
  if (rounded >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (rounded < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

Result<std::vector<std::string>> capture_measure_args(const config::DimensioningSection& section,
                                                      const std::optional<CaptureSimulation>& simulation) {
  std::vector<std::string> args;
  if (section.camera_mode == "single") {
    if (simulation) {
      args = {
          "capture", "--source", "synthetic", "--scene", simulation->scene, "--seed", std::to_string(simulation->seed)};
    } else {
      args = {"capture", "--source", "orbbec"};
      add_text(args, "--serial", section.capture_serial);
    }
    add_numbers(args, "--mount", section.capture_mount);
    return args;
  }
  if (section.camera_mode == "hiprec") {
    const auto& hiprec = section.hiprec;
    if (simulation) {
      args = {"capture-vendor",
              "--adapter",
              "simulated",
              "--simulate-scene",
              simulation->scene,
              "--seed",
              std::to_string(simulation->seed)};
    } else {
      args = {"capture-vendor", "--adapter", hiprec.adapter};
      add_text(args, "--address", hiprec.address);
      add_text(args, "--serial", hiprec.serial);
    }
    add_numbers(args, "--rotation", hiprec.rotation);
    add_numbers(args, "--translation", hiprec.translation);
    return args;
  }
  if (section.camera_mode == "dual_diag") {
    return fail(
        "双机工位暂不支持真机一键采集：请用 dimensioning.measure_dual 传入两路点云（双路真机同步采集待第二台摄像头到货另行排）");
  }
  return fail("未知 camera_mode " + section.camera_mode + "：请检查 [dimensioning] 配置");
}

fs::path captures_folder(const fs::path& config_folder) {
  return records::dim::path_beside(records::dim::dimensioning_queue_path(config_folder), "dimensioning-captures");
}

void prune_capture_files(const fs::path& folder, std::size_t keep) {
  const UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return;
  // fdopendir takes over its own duplicate, so the listing and the unlinks below share one folder
  // even when the path is renamed meanwhile.
  const int listing_fd = ::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return;
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<CaptureFile> files;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.ends_with(".npy")) continue;
    struct stat st{};
    if (::fstatat(dir_fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;  // not a capture file
    files.push_back({std::string(name), st.st_mtim});
  }
  ::closedir(dir);
  if (files.size() <= keep) return;
  std::stable_sort(files.begin(), files.end(), older);
  for (std::size_t i = 0; i < files.size() - keep; ++i) {
    ::unlinkat(dir_fd.get(), files[i].name.c_str(), 0);  // a failure is not retried
  }
}

DualFramePlan dual_frame_reject_codes(const config::DimensioningSection& section, WallTime now, bool frame_a,
                                      bool frame_b) {
  using Kind = DualFramePlan::Kind;
  const bool valid_a = calibration_validity(section, now) == Validity::kValid;
  const bool valid_b = calibration_validity_b(section, now) == Validity::kValid;
  const auto frame_of = [&](Camera camera) { return camera == Camera::kA ? frame_a : frame_b; };

  if (!valid_a && !valid_b) return {Kind::kReject, Camera::kA, "calibration_not_valid"};
  if (valid_a != valid_b) {
    const Camera usable = valid_a ? Camera::kA : Camera::kB;
    if (frame_of(usable)) return {Kind::kSingle, usable, "peer_calibration_not_valid"};
    return {Kind::kReject, Camera::kA, "no_usable_frame"};
  }
  if (dual_alignment_state(section, now) == Validity::kValid) {
    if (frame_a && frame_b) return {Kind::kBoth, Camera::kA, ""};
    if (frame_a) return {Kind::kSingle, Camera::kA, "peer_camera_missing"};
    if (frame_b) return {Kind::kSingle, Camera::kB, "peer_camera_missing"};
    return {Kind::kReject, Camera::kA, "no_frames"};
  }
  const Camera primary = section.primary_camera == "b" ? Camera::kB : Camera::kA;
  const Camera other = primary == Camera::kA ? Camera::kB : Camera::kA;
  if (frame_of(primary)) return {Kind::kSingle, primary, "alignment_not_valid"};
  if (frame_of(other)) return {Kind::kSingle, other, "primary_frame_missing"};
  return {Kind::kReject, Camera::kA, "no_usable_frame"};
}

SupportCheck pad_check_fields(const config::DimensioningSection& section, const nlohmann::json& diagnostics) {
  const auto& support = section.support;
  if (!pad_height_valid(support)) return SupportCheck::kNotChecked;
  const auto visible = diagnostics.is_object() ? diagnostics.find("pad_visible") : diagnostics.end();
  const bool pad_visible = visible != diagnostics.end() && visible->is_boolean() && visible->get<bool>();
  const auto deviation = number_member(diagnostics, "pad_deviation_mm");
  const auto tilt = number_member(diagnostics, "pad_tilt_deg");
  if (!tilt || !deviation || !std::isfinite(*deviation) || !std::isfinite(*tilt) || !pad_visible) {
    return SupportCheck::kUnverified;
  }
  const double d = std::fabs(*deviation);
  const double t = std::fabs(*tilt - support.pad_tilt_deg.value_or(0.0));
  const double tolerance = support.pad_deviation_tolerance_mm;
  if (d > tolerance || t > 2.0) return SupportCheck::kDrift;
  if (t > 1.0 || d > tolerance / 2) return SupportCheck::kDriftWarn;
  return SupportCheck::kConfirmed;
}

std::optional<std::int64_t> pallet_overhang_mm(const config::DimensioningSection& section,
                                               const records::dim::SidecarMeasurement& result) {
  if (!result.length_mm || !result.width_mm) return std::nullopt;
  const std::int64_t over_length = saturating_sub(round_half_away(*result.length_mm), section.pallet_length_mm);
  const std::int64_t over_width = saturating_sub(round_half_away(*result.width_mm), section.pallet_width_mm);
  return std::max({std::int64_t{0}, over_length, over_width});
}

std::string reject_reason_message(std::string_view code) {
  struct Message {
    std::string_view code;
    std::string_view text;
  };
  static constexpr Message kMessages[] = {
      {"no_frames", "两台摄像头都没有画面，未能测出——请检查摄像头连接后重测"},
      {"no_usable_frame", "能用的摄像头这一路没画面，未能测出——请检查摄像头连接后重测"},
      {"sync_failed", "两台摄像头没拍到同一时刻，物品或摄像头可能在动——请停稳后重测"},
      {"calibration_not_valid", "两台摄像头的标定都不合格，未能测出——请先完成标定向导再测"},
      {"alignment_not_valid", "双机对位已失效——请先重新对位再测"},
      {"too_few_points", "点云太少，未能测出——请确认物品已放进测量区，表面不要全透明或全黑"},
      {"low_confidence", "这次结果不可信，未记录——请调整摆放、擦净镜头后重测"},
      {"no_object_above_plane", "测量区里没测到物品——请把物品放进测量区再测"},
      {"insufficient_surface_returns", "表面回波不足，未能测出——深色吸光表面请换个角度，或垫浅色板再测"},
      {"hollow_footprint", "只测到边框、中间是空的，未能测出——请确认物品本体已放进测量区"},
      {"fragmented_returns", "回波太碎，未能测出——请调整摆放，避开强反光或透明面"},
      {"clustering_failed", "物品轮廓没分出来，未能测出——请让物品与周围杂物分开摆放再测"},
      {"board_not_found", "画面里没找到标定板——请把标定板放正、对准两台摄像头再试"},
      {"support_not_found",
       "没找到垫置物，或台面没在画面里——请确认垫置物在测量区内、台面也露在画面里，垫上不要放任何东西再试"},
      {"support_not_level", "垫置物顶面不平（相对台面倾斜超过 3°）——请把垫置物放平放稳再校准"},
      {"support_height_out_of_range", "测到的垫置物高度不在 5–500mm 范围内——请确认垫置物放对了再校准"},
      {"support_plane_drift",
       "垫置物的高度和校准时对不上了——垫置物可能被换过或挪动过，这次数没记录；请重新做「垫置物高度校准」再测"},
  };
  for (const auto& message : kMessages) {
    if (message.code == code) return std::string(message.text);
  }
  return "未能测出，请调整摆放后重测";
}

}  // namespace corvane::dimensioning
