#pragma once
// Where the point cloud of a measurement comes from (a file, the configured capture path, a live
// capture by the measuring helper, or a simulated scene) and the measuring helper runs that every
// measuring job shares: single-camera and dual-camera measurement.
//
// Cloud paths and scene names come from pages and cloud requests; none reaches the helper's
// argument vector without check_cloud_path / check_scene_name, and the helper gets the resolved
// path. Callers pass a copy of the configuration; nothing here takes a lock.
//
// Threading: coroutines on any task runtime (the helper waits on the blocking pool).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/config/dimensioning_section.hpp"
#include "core/dimensioning/point_clouds/sidecar_runner.hpp"
#include "core/dimensioning/rules/measure_prep.hpp"
#include "core/records/sidecar_reply.hpp"

namespace corvane::dimensioning {

inline constexpr std::size_t kCapturesKept = 16;

// The resolved path of an absolute path without NUL that leads (links followed) to an existing
// regular file whose name ends in ".npy"; otherwise
// "点云文件不可用（<path as given>）：须为本机已有 .npy 点云文件的绝对路径". Blocking (a few stats).
Result<std::string> check_cloud_path(std::string_view path);

// A scene name of A-Z, a-z, 0-9, "_", "." and "-", not empty and not starting with "-"; otherwise
// "模拟场景名不合法（<scene>）：只能用字母、数字和 _ . -，且不能以 - 开头".
Status check_scene_name(std::string_view scene);

// The explicit path when not blank, else the `capture_cloud_path` setting when not blank (each as
// given, untrimmed), else "点云来源未配置：…".
Result<std::string> configured_cloud_path(const std::optional<std::string>& explicit_path,
                                          const std::optional<std::string>& setting);

struct CaptureResult {
  std::string path;  // the new capture file, <captures folder>/cap-<uuid>.npy
  bool simulated = false;

  bool operator==(const CaptureResult&) const = default;
};

// A live capture into a new file of the captures folder (created 0700 under `config_folder`), then
// the folder pruned to its newest 16 ".npy" files. Refuses a disabled station, a configuration that
// fails its check, "dual_diag" and unknown camera modes, and a bad scene, all without running the
// helper. A reply "ok": true without a regular file at the path fails "采集未产出点云文件：…".
boost::asio::awaitable<Result<CaptureResult>> capture_point_cloud(config::DimensioningSection section,
                                                                  std::filesystem::path config_folder,
                                                                  std::optional<CaptureSimulation> simulation,
                                                                  SidecarOptions options = {});

// "measure" on a cloud file or "simulate" on a scene (exactly one of the two, else
// "测量来源须二选一：…" without a run), with the scale and the station's threshold; on a valid pad
// the offset pad height / scale, and the pad readings of `diagnostics` scaled back to millimetres
// (one decimal) when the scale is not 1.
boost::asio::awaitable<Result<records::dim::SidecarMeasurement>> run_single_measure(
    config::DimensioningSection section, std::optional<std::string> cloud_path,
    std::optional<CaptureSimulation> simulation, double scale, SidecarOptions options = {});

// "measure-dual" on two cloud files with the alignment object (compact JSON), both cameras' scales,
// the region when set and the pad height itself as offset.
boost::asio::awaitable<Result<records::dim::SidecarMeasurement>> run_dual_measure(config::DimensioningSection section,
                                                                                  std::string cloud_a,
                                                                                  std::string cloud_b,
                                                                                  nlohmann::json alignment,
                                                                                  SidecarOptions options = {});

// run_dual_measure with the stored alignment; "双机对位未完成：…" without a run when a part is missing.
boost::asio::awaitable<Result<records::dim::SidecarMeasurement>> run_dual_measure_with_alignment(
    config::DimensioningSection section, std::string cloud_a, std::string cloud_b, SidecarOptions options = {});

}  // namespace corvane::dimensioning
