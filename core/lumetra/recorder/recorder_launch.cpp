/*
 * Settles what a capture child is started with and when a running recorder counts as stalled. The
 * functions keep no state between calls: callers pass in settings, listings and instants and act
 * on the answer. The recorder task, for example, picks a camera or resolves its node first, lowers
 * the mode only at its second reopen stage, and builds the arguments last from the resulting
 * capture input.
 */
#include "core/lumetra/recorder/recorder_launch.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/capture/recorder_args.hpp"
#include "core/env/ffmpeg_locate.hpp"
#include "core/lumetra/recorder/recorder_failure.hpp"

namespace corvane::lumetra {

namespace fs = std::filesystem;

namespace {

// Widened before the multiplication: 65536 x 65536 would wrap to 0 in 32 bits and look smaller
// than any real mode.
std::uint64_t area(std::uint32_t width, std::uint32_t height) {
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
}

std::string join_paths(const std::vector<fs::path>& paths) {
  std::string out;
  for (const auto& path : paths) {
    if (!out.empty()) out += ',';
    out += path.string();
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> recorder_command_args(const config::LumetraSection& settings, const fs::path& folder,
                                                       const capture::CaptureInputConfig& capture,
                                                       const std::optional<std::string>& live_target) {
  auto args = capture::build_recorder_ffmpeg_args(settings, folder, capture);
  // A failed build leaves here too, so the dereference below is reached only with a value.
  if (!args || !live_target) return args;
  return capture::transcode_args(std::move(*args), *live_target);
}

// Configured 1920x1080 at 30 with 1280x720 (fps_max 25) and 640x480 listed gives 1280x720 at 25.
// The order of the list matters only between modes of equal area.
std::optional<DowngradedMode> pick_downgraded_mode(const std::vector<capture::CaptureMode>& modes, std::uint32_t width,
                                                   std::uint32_t height, std::uint32_t fps) {
  const std::uint64_t configured = area(width, height);
  const capture::CaptureMode* best = nullptr;
  for (const auto& mode : modes) {
    const std::uint64_t a = area(mode.width, mode.height);
    // Equal areas are skipped as well, so the configured size, which the camera has already failed
    // with, is not offered again.
    if (a >= configured) continue;
    if (best == nullptr || a >= area(best->width, best->height)) best = &mode;
  }
  if (best != nullptr) {
    // An fps_max of 0 means the rate is not known, and the configured rate is kept.
    const std::uint32_t rate = best->fps_max != 0 && best->fps_max < fps ? best->fps_max : fps;
    return DowngradedMode{best->width, best->height, rate};
  }
  // The comparisons are strict, so each call lands below the configured area: 1280x720 falls to
  // 960x540, and 640x480 has nothing left.
  if (configured > area(1280, 720)) return DowngradedMode{1280, 720, fps};
  if (configured > area(960, 540)) return DowngradedMode{960, 540, fps};
  if (configured > area(640, 480)) return DowngradedMode{640, 480, fps};
  return std::nullopt;
}

bool is_screen_capture_device(std::string_view name) {
  const std::string lower = text::ascii_lower(text::trim_white(name));
  return lower.starts_with("capture screen") || lower.find("screen-capture") != std::string::npos || lower == "screen";
}

std::optional<capture::CaptureDevice> first_camera_device(const std::vector<capture::CaptureDevice>& devices) {
  const auto it = std::ranges::find_if(devices, [](const auto& d) { return !is_screen_capture_device(d.label); });
  if (it == devices.end()) return std::nullopt;
  return *it;
}

std::string capture_device_node(const std::string& device, const std::vector<capture::CaptureDevice>& devices) {
  if (device.starts_with("/dev/")) return device;
  const std::string_view wanted = text::trim_white(device);
  // Two separate passes, so a stable_id match anywhere in the list wins over a label match that
  // comes earlier.
  for (const auto& d : devices) {
    if (d.stable_id && *d.stable_id == wanted) return d.id;
  }
  for (const auto& d : devices) {
    if (text::trim_white(d.label) == wanted) return d.id;
  }
  return device;
}

std::string candidate_hit_list(const std::vector<fs::path>& paths) {
  std::string out;
  for (const auto& path : paths) {
    if (!out.empty()) out += ',';
    // The error_code overload does not throw on a path that cannot be examined; such a path is
    // listed as a miss.
    std::error_code ec;
    out += fmt::format("{}:{}", path.string(), fs::exists(path, ec) ? "hit" : "miss");
  }
  return out;
}

std::string ffmpeg_candidates_summary(const std::vector<fs::path>& shipped, const std::vector<fs::path>& candidates) {
  return fmt::format("shipped[{}] candidates[{}]", candidate_hit_list(shipped),
                     candidates.empty() ? std::string("none") : join_paths(candidates));
}

std::string ffmpeg_candidates_summary() {
  return ffmpeg_candidates_summary(env::shipped_ffmpeg_candidates(), env::resolve_ffmpeg_path());
}

std::optional<WallTime> later_instant(std::optional<WallTime> a, std::optional<WallTime> b) {
  if (!a) return b;
  if (!b) return a;
  return *a > *b ? a : b;
}

bool stall_due(const StallInputs& in) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  if (in.generation == 0) return false;
  // The mark counts only for its own generation, so a restarted recorder can be found stalled
  // again.
  if (in.marked && in.marked_generation == in.generation) return false;
  // A new child gets the full threshold before anything is held against it: a latest segment from
  // an hour before the start would otherwise report a stall at once. A wall clock set back makes
  // the difference negative, which also ends here.
  if (duration_cast<seconds>(in.now - in.started).count() <= in.threshold_secs) return false;
  if (in.not_recording) return false;
  const WallTime reference = in.latest_segment.value_or(in.started);
  // The cast drops fractions: with a threshold of 30, a gap of 30.9 s counts as 30 and is not due,
  // while 31 s is.
  return duration_cast<seconds>(in.now - reference).count() > in.threshold_secs;
}

logging::ChainContext lumetra_chain_context(const config::HubConfig& config) {
  logging::ChainContext context = logging::new_chain_context();
  if (!config.cloud.organization_id.empty()) context.org = config.cloud.organization_id;
  // An empty id leaves the field as new_chain_context made it, rather than storing an empty
  // string.
  if (config.cloud.hub_row_id && !config.cloud.hub_row_id->empty()) context.hub = config.cloud.hub_row_id;
  return context;
}

}  // namespace corvane::lumetra
