/*
 * Checks where a measurement's point cloud comes from, builds the measuring helper's argument
 * vector and turns the reply into a measurement or a capture file. A single run takes either a
 * cloud file or a simulated scene, a dual run takes two files and an alignment object, and both go
 * through run_measure, which starts the helper and reads its reply. A capture starts the helper
 * directly, because it names the output file beforehand and has to confirm it afterwards. Refusals
 * and failures travel back as Result texts, and the input checks come before the helper starts.
 */
#include "core/dimensioning/point_clouds/cloud_sources.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "core/base/atomic_file.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/dimensioning/rules/config_check.hpp"
#include "core/dimensioning/rules/measure_gates.hpp"
#include "core/platform/process.hpp"

namespace corvane::dimensioning {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using records::dim::SidecarMeasurement;

constexpr const char* kBothOrNeither = "测量来源须二选一：cloud_path（点云文件）或 simulate（模拟场景）";

// Unset, empty and whitespace-only texts all count as blank, so a setting of two spaces falls
// through to the next source.
bool blank(const std::optional<std::string>& text) { return !text || text::trim_white(*text).empty(); }

// Each missing folder of the path is made 0700, and the last one is narrowed to 0700 when it exists
// wider: capture files show what stood on the station.
Status make_private_folder(const fs::path& folder) {
  // The path grows by one part at a time because mkdir creates a single level: for /a/b/c the loop
  // tries /, /a, /a/b and /a/b/c.
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    struct stat st{};
    if (::stat(partial.c_str(), &st) == 0) continue;
    // EEXIST is no failure here, as another process may create the folder between the stat and the
    // mkdir.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  }
  // The folder is looked at again after the loop, because the loop skips whatever exists, even a
  // plain file, and because the umask can take bits away from the mode of a new folder.
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(errno_text(ENOTDIR));
  // The 07777 mask takes in the setuid, setgid and sticky bits, so 0755 and 01700 are both reset
  // to 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return fail(errno_text(errno));
  return ok();
}

// lstat does not follow a final link, so a symbolic link in place of the capture file counts as no
// file.
bool regular_file_here(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The pad readings of a measurement made with an offset in the helper's raw scale, back in
// millimetres with one decimal. A reading that does not come out finite keeps the helper's value.
void rescale_pad_readings(nlohmann::json& diagnostics, double scale) {
  if (!diagnostics.is_object()) return;
  for (const char* key : {"pad_height_measured_mm", "pad_deviation_mm"}) {
    const auto it = diagnostics.find(key);
    if (it == diagnostics.end() || !it->is_number()) continue;
    // Multiplying and dividing by ten around the rounding keeps one decimal: a raw 12.34 at scale
    // 2 gives 24.68, then 246.8, then 247 and so 24.7.
    const double value = std::round(it->get<double>() * scale * 10.0) / 10.0;
    if (std::isfinite(value)) *it = value;
  }
}

// The configuration and the options are references, so the caller's coroutine frame has to hold
// them until this one ends; both callers await it directly on their own parameters.
asio::awaitable<Result<SidecarMeasurement>> run_measure(const config::DimensioningSection& section,
                                                        std::vector<std::string> args, const SidecarOptions& options) {
  auto reply = co_await run_dimensioning_sidecar(section, std::move(args), options);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return records::dim::read_measurement_reply(*reply);
}

}  // namespace

// Judges the file that realpath arrives at, not the name given, and returns the resolved name for
// use in the argument vector.
Result<std::string> check_cloud_path(std::string_view path) {
  const auto refuse = [path] {
    return fail("点云文件不可用（" + text::to_valid_utf8(path) + "）：须为本机已有 .npy 点云文件的绝对路径");
  };
  // An inner NUL has to be refused here, since the C calls below would stop at it and look at a
  // shorter path than the one given.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return refuse();
  const std::string given(path);
  // realpath allocates its answer with malloc when the buffer is null, so the owner releases it
  // with std::free on every return.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(given.c_str(), nullptr), &std::free);
  if (!resolved) return refuse();
  std::string real(resolved.get());
  struct stat st{};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse();
  // The ending is tested on the resolved name: a link latest.npy to data.txt is refused, while a
  // link latest to data.npy passes.
  if (!fs::path(real).filename().string().ends_with(".npy")) return refuse();
  return real;
}

Status check_scene_name(std::string_view scene) {
  const auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  };
  // A leading dash is refused because the scene becomes an argument of its own, where it could be
  // taken for an option. The empty test comes first, as front() on an empty view is undefined.
  bool fine = !scene.empty() && scene.front() != '-';
  for (const char c : scene) fine = fine && allowed(c);
  if (fine) return ok();
  return fail("模拟场景名不合法（" + text::to_valid_utf8(scene) + "）：只能用字母、数字和 _ . -，且不能以 - 开头");
}

Result<std::string> configured_cloud_path(const std::optional<std::string>& explicit_path,
                                          const std::optional<std::string>& setting) {
  // This only chooses between the two texts; whether the chosen one names a usable file is for
  // check_cloud_path to decide.
  if (!blank(explicit_path)) return *explicit_path;
  if (!blank(setting)) return *setting;
  return fail(
      "点云来源未配置：请先在 Hub 量方设置里配置摄像头采集点云路径（dimensioning.capture_cloud_path），再重新测量");
}

// Parameters are taken by value so that the coroutine frame owns them while it is suspended for
// the helper's run.
asio::awaitable<Result<CaptureResult>> capture_point_cloud(config::DimensioningSection section, fs::path config_folder,
                                                           std::optional<CaptureSimulation> simulation,
                                                           SidecarOptions options) {
  if (!section.enabled) co_return fail("量方工位未启用（dimensioning.enabled=false），请先在工位设置里启用");
  if (auto refusal = config_check_messages(section)) co_return fail(std::move(*refusal));

  const fs::path folder = captures_folder(config_folder);
  if (auto made = make_private_folder(folder); !made) {
    co_return fail("采集目录创建失败（" + folder.string() + "）：" + made.error().text);
  }
  // A fresh uuid for each capture keeps overlapping runs from writing to the same file.
  const fs::path file = folder / ("cap-" + uuid_v4() + ".npy");

  auto args = capture_measure_args(section, simulation);
  if (!args) co_return std::unexpected(std::move(args.error()));
  if (simulation) {
    if (auto scene = check_scene_name(simulation->scene); !scene) co_return std::unexpected(std::move(scene.error()));
  }
  args->push_back("--out");
  args->push_back(text::to_valid_utf8(file.string()));

  auto reply = co_await run_dimensioning_sidecar(section, std::move(*args), options);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto captured = records::dim::read_capture_reply(*reply);
  if (!captured) co_return std::unexpected(std::move(captured.error()));
  if (!regular_file_here(file)) co_return fail("采集未产出点云文件：请检查摄像头连接后重试");
  // Pruning comes last, once the new file is there to be counted; a run that failed earlier
  // returns without deleting older captures.
  prune_capture_files(folder, kCapturesKept);
  co_return CaptureResult{file.string(), captured->simulated};
}

asio::awaitable<Result<SidecarMeasurement>> run_single_measure(config::DimensioningSection section,
                                                               std::optional<std::string> cloud_path,
                                                               std::optional<CaptureSimulation> simulation,
                                                               double scale, SidecarOptions options) {
  const std::string scale_text = option_number_text(scale);
  const std::string threshold = option_number_text(section.confidence_threshold);
  // The helper measures in its raw scale, so the pad height is handed over in that scale.
  const double offset = pad_height_valid(section.support) && scale > 0 ? *section.support.pad_height_mm / scale : 0.0;

  std::vector<std::string> args;
  // With both sources or with neither, the two conditions fail and the last branch refuses before
  // a run.
  if (cloud_path && !simulation) {
    auto resolved = check_cloud_path(*cloud_path);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    args = {"measure", "--cloud", std::move(*resolved), "--scale", scale_text, "--threshold", threshold};
  } else if (simulation && !cloud_path) {
    if (auto scene = check_scene_name(simulation->scene); !scene) co_return std::unexpected(std::move(scene.error()));
    args = {"simulate", "--scene",  simulation->scene, "--seed", std::to_string(simulation->seed),
            "--scale",  scale_text, "--threshold",     threshold};
  } else {
    co_return fail(kBothOrNeither);
  }
  // Zero stands for no offset, which covers an invalid pad and a scale of zero or less, where the
  // division is skipped. With a 100 mm pad and scale 1.25 the helper gets 80.
  if (offset > 0) {
    args.emplace_back("--support-offset-mm");
    args.push_back(option_number_text(offset));
  }

  auto measured = co_await run_measure(section, std::move(args), options);
  if (!measured) co_return measured;
  // The same example in reverse: a reading of 80 comes back as 80 × 1.25 = 100.0 mm. At scale 1
  // the raw readings already are millimetres and stay unrounded, and the 1e-9 margin absorbs
  // floating-point noise.
  if (offset > 0 && std::fabs(scale - 1.0) > 1e-9) rescale_pad_readings(measured->diagnostics, scale);
  co_return measured;
}

asio::awaitable<Result<SidecarMeasurement>> run_dual_measure(config::DimensioningSection section, std::string cloud_a,
                                                             std::string cloud_b, nlohmann::json alignment,
                                                             SidecarOptions options) {
  // Both paths are checked before the arguments are built; when both are bad, the refusal of the
  // first is reported.
  auto path_a = check_cloud_path(cloud_a);
  if (!path_a) co_return std::unexpected(std::move(path_a.error()));
  auto path_b = check_cloud_path(cloud_b);
  if (!path_b) co_return std::unexpected(std::move(path_b.error()));

  // The alignment goes over as one argument, dumped without indentation. The replace handler
  // substitutes U+FFFD for invalid UTF-8, where the default handler of dump would throw.
  std::vector<std::string> args = {
      "measure-dual",
      "--cloud-a",
      std::move(*path_a),
      "--cloud-b",
      std::move(*path_b),
      "--extrinsics",
      alignment.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      "--scale-a",
      option_number_text(section.calibration.scale),
      "--scale-b",
      option_number_text(section.calibration_b.scale),
      "--threshold",
      option_number_text(section.confidence_threshold),
  };
  if (section.roi_half_m) {
    args.emplace_back("--roi-x");
    args.push_back(option_number_text((*section.roi_half_m)[0]));
    args.emplace_back("--roi-y");
    args.push_back(option_number_text((*section.roi_half_m)[1]));
  }
  // The dual run applies both cameras' scales itself: the pad height goes over as stored.
  if (pad_height_valid(section.support)) {
    args.emplace_back("--support-offset-mm");
    args.push_back(option_number_text(*section.support.pad_height_mm));
  }
  co_return co_await run_measure(section, std::move(args), options);
}

asio::awaitable<Result<SidecarMeasurement>> run_dual_measure_with_alignment(config::DimensioningSection section,
                                                                            std::string cloud_a, std::string cloud_b,
                                                                            SidecarOptions options) {
  // The alignment is derived while the section is still whole, since the call below moves it away.
  auto alignment = dual_alignment_extrinsics(section);
  if (!alignment) co_return std::unexpected(std::move(alignment.error()));
  co_return co_await run_dual_measure(std::move(section), std::move(cloud_a), std::move(cloud_b), std::move(*alignment),
                                      std::move(options));
}

}  // namespace corvane::dimensioning
