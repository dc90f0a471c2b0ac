#pragma once
// Small pure helpers the recorder task and the supervisor lean on when they start a capture child
// or judge one: the recorder's full argument list with its optional live output, a lower capture
// mode for a camera that refused the configured one, the choice of a camera among the listed
// devices, the text shown when no ffmpeg works, the watchdog's stall test and the chain context.
// Only ffmpeg_candidates_summary and candidate_hit_list look at the disk (whether paths exist).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/capture/capture_device.hpp"
#include "core/config/hub_config.hpp"
#include "core/config/lumetra_section.hpp"
#include "core/logging/logging.hpp"

namespace corvane::lumetra {

// The recorder child's arguments (build_recorder_ffmpeg_args, whose error passes unchanged) with,
// when `live_target` is given, the live push output to it appended after the segment output.
Result<std::vector<std::string>> recorder_command_args(const config::LumetraSection& settings,
                                                       const std::filesystem::path& folder,
                                                       const capture::CaptureInputConfig& capture,
                                                       const std::optional<std::string>& live_target);

struct DowngradedMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;

  bool operator==(const DowngradedMode&) const = default;
};

// The largest listed mode strictly smaller in area than the configured size (the later one on a
// tie), at its `fps_max` when that is known and below `fps`; without one a fixed ladder (1280x720,
// 960x540, 640x480) below the configured area at `fps`; none at or below 640x480.
std::optional<DowngradedMode> pick_downgraded_mode(const std::vector<capture::CaptureMode>& modes, std::uint32_t width,
                                                   std::uint32_t height, std::uint32_t fps);

// A screen-capture pseudo device: its name trimmed and lower-cased starts with "capture screen",
// contains "screen-capture" or is "screen".
bool is_screen_capture_device(std::string_view name);

// The first listed device that is not a screen-capture pseudo device.
std::optional<capture::CaptureDevice> first_camera_device(const std::vector<capture::CaptureDevice>& devices);

// What ffmpeg is told to open for a configured `device`: a "/dev/" path as it is; otherwise the node
// (`id`) of the first listed device whose `stable_id`, else whose `label`, equals it trimmed; with
// no match the configured text unchanged (ffmpeg then fails and the end is classified).
std::string capture_device_node(const std::string& device, const std::vector<capture::CaptureDevice>& devices);

// "<path>:hit" or "<path>:miss" per path, joined with ",".
std::string candidate_hit_list(const std::vector<std::filesystem::path>& paths);

// "shipped[<candidate_hit_list of the shipped copies>] candidates[<search order joined with ",">]",
// "none" for an empty search order. The no-argument form uses this program's shipped copies and
// the ffmpeg path search.
std::string ffmpeg_candidates_summary(const std::vector<std::filesystem::path>& shipped,
                                      const std::vector<std::filesystem::path>& candidates);
std::string ffmpeg_candidates_summary();

// The later of two instants, an absent one counting as earliest; the second on a tie.
std::optional<WallTime> later_instant(std::optional<WallTime> a, std::optional<WallTime> b);

// The watchdog's stall test over a recorder: false for generation 0, for a stall already marked
// for this generation, until more than `threshold_secs` whole seconds have passed since the start,
// while the recorder is not recording; otherwise true when more than `threshold_secs` whole seconds
// have passed since the latest segment (the start when none is known).
struct StallInputs {
  std::uint64_t generation = 0;
  bool marked = false;
  std::uint64_t marked_generation = 0;
  WallTime started{};
  std::optional<WallTime> latest_segment;
  bool not_recording = false;
  WallTime now{};
  std::int64_t threshold_secs = 0;
};
bool stall_due(const StallInputs& in);

// A fresh chain context for the supervisor: a new trace, the configured organisation and hub row
// when they are not empty, no device.
logging::ChainContext lumetra_chain_context(const config::HubConfig& config);

}  // namespace corvane::lumetra
