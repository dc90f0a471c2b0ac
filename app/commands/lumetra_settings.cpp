/*
 * Checks and stores this computer's camera settings and credentials, and estimates how long
 * recordings fit on its disk. A command rejects bad arguments before it takes the configuration's
 * write lock, then changes the guarded object and saves it under the same guard, so no other
 * writer gets between change and file. Credentials sit in two collections: one keyed by the
 * registered pack camera, the other by a source id the caller names. The storage estimate takes no
 * configuration lock; it works on the section passed in, samples recent recordings and leaves the
 * arithmetic to the devices module.
 */
#include "app/commands/lumetra_settings.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/commands/command_binding.hpp"
#include "core/base/text.hpp"
#include "core/config/camera_secrets.hpp"
#include "core/config/config_store.hpp"
#include "core/config/env_inputs.hpp"
#include "core/config/hub_config.hpp"
#include "core/devices/pack_camera_card.hpp"
#include "core/env/system_facts.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/segments/retention.hpp"

namespace corvane::app {
namespace {

const logging::Logger kLog{"quillory_corvane::commands::lumetra"};

constexpr std::string_view kResolutionText = "分辨率要在 160 到 7680 之间";
constexpr std::string_view kFpsText = "帧率要在 1 到 120 之间";
constexpr std::string_view kRingHoursText = "保留时长要在 1 小时到 1 年之间";
constexpr std::string_view kDiskCapText = "容量上限要在 1 GB 到 1048576 GB 之间";
constexpr std::string_view kRtspPrefixText = "网络摄像头要填 rtsp:// 开头的地址，或改选本机摄像头";
constexpr std::string_view kRtspLoginText = "地址里不要带账号密码：账号密码请填到下方凭证栏，只存这台电脑的保险库";
constexpr std::string_view kSourceTypeText = "相机类型不支持：请选择本机摄像头或网络摄像头";
constexpr std::string_view kNothingConfiguredText = "本机没有已配置的摄像头";
constexpr std::string_view kNoPasswordText = "还没有填写摄像头密码，凭证未保存";
constexpr std::string_view kSetUnregisteredText =
    "这台电脑还没有对齐云端登记的相机：请先在 WMS 打包台把相机登记到这台电脑，稍等片刻再回来填凭证";
constexpr std::string_view kClearUnregisteredText = "这台电脑还没有对齐云端登记的相机，没有可清除的凭证";
constexpr std::string_view kNoVisionSetText = "还没有指定要录入凭证的相机，凭证未保存";
constexpr std::string_view kNoVisionClearText = "还没有指定要清除凭证的相机";

constexpr std::string_view kRtspPrefix = "rtsp://";
constexpr std::uint64_t kMinSegmentBytes = 65'536;
constexpr std::size_t kSegmentSample = 20;

// Both ends are included.
bool in_range(std::uint64_t value, std::uint64_t low, std::uint64_t high) { return value >= low && value <= high; }

std::string trimmed(std::string_view text) { return std::string(text::trim_white(text)); }

// The checks of a settings save, in the order the page's texts assume.
Status check_settings(const LumetraSettingsArgs& args, std::string& source_type, std::string& device) {
  // With automatic capture the three numbers are neither checked nor stored, so a width of 0
  // passes then and fails otherwise.
  if (!args.capture_auto) {
    // Both sides share one range, so an upright 1080 by 1920 picture passes as well.
    if (!in_range(args.width, 160, 7680) || !in_range(args.height, 160, 7680)) {
      return fail_coded("camera_bad_resolution", std::string(kResolutionText));
    }
    if (!in_range(args.fps, 1, 120)) return fail_coded("camera_bad_fps", std::string(kFpsText));
  }
  // Compared directly because the hours can be negative and in_range takes unsigned values. The
  // upper limit is 365 × 24 = 8760.
  if (args.ring_hours < 1 || args.ring_hours > 8760) {
    return fail_coded("camera_bad_retention", std::string(kRingHoursText));
  }
  if (!in_range(args.disk_cap_gb, 1, 1'048'576)) return fail_coded("camera_bad_disk_cap", std::string(kDiskCapText));
  // The outputs are written only once the numbers have passed. The type is folded, so " RTSP "
  // becomes "rtsp"; the device is only trimmed, because the path of an address can depend on case.
  source_type = text::ascii_lower(text::trim_white(args.source_type));
  device = trimmed(args.device);
  if (source_type == "rtsp") {
    if (!text::ascii_lower(device).starts_with(kRtspPrefix)) {
      return fail_coded("camera_bad_rtsp_address", std::string(kRtspPrefixText));
    }
    // Cutting the original text is correct because ASCII folding does not change its length. The
    // '@' is looked for before the first slash: "u:p@cam/live" is refused, while "cam/live@2"
    // passes. With no slash the whole rest is searched.
    const std::string_view rest = std::string_view(device).substr(kRtspPrefix.size());
    // A login belongs in the credential fields (sealed), never in the address kept in the clear.
    if (rest.substr(0, rest.find('/')).find('@') != std::string_view::npos) {
      return fail_coded("camera_login_in_address", std::string(kRtspLoginText));
    }
  } else if (source_type != "uvc") {
    return fail_coded("camera_bad_source_type", std::string(kSourceTypeText));
  }
  return ok();
}

// The registered camera id when it is present and not blank, as stored.
std::optional<std::string> registered_camera(const config::HubConfig& config) {
  const std::optional<std::string>& id = config.lumetra.camera_id;
  // A blank id counts as not registered, so no credential is filed under it.
  if (!id || text::trim_white(*id).empty()) return std::nullopt;
  return id;
}

// The configuration's own save: the change stays in memory when the file cannot be written.
Status save(hub::HubState& hub, const config::HubConfig& live) {
  // Callers pass the object they hold under the write guard, so the file is written from exactly
  // the state they just changed.
  Status saved = config::save_config(live, hub.sealer());
  if (!saved) return with_code("config_save_failed", std::move(saved.error()));
  return ok();
}

// Sizes of the newest segment files directly in `dir`, newest first, at most 20.
std::vector<std::uint64_t> segment_sample(const std::filesystem::path& dir) {
  // The time is kept only for sorting; callers get the sizes.
  struct Segment {
    std::filesystem::file_time_type written;
    std::uint64_t size;
  };
  std::vector<Segment> found;
  std::error_code ec;
  // A missing or unreadable directory sets ec instead of throwing, the loop does not start and the
  // sample is empty. An error while advancing ends the scan with what was found so far.
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("seg-") || !name.ends_with(".mp4")) continue;
    // Kept apart from ec so that one file vanishing during the scan skips that file and does not
    // end the loop.
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    const std::uint64_t size = it->file_size(entry_ec);
    // Very small files are left out of the sample: 65535 bytes is skipped, 65536 counts.
    if (entry_ec || size < kMinSegmentBytes) continue;
    const auto written = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    found.push_back({written, size});
  }
  // Sorting has to come before the cut, because a directory is listed in no particular order and
  // the sample should hold the latest recordings.
  std::ranges::stable_sort(found, [](const Segment& a, const Segment& b) { return a.written > b.written; });
  if (found.size() > kSegmentSample) found.resize(kSegmentSample);
  std::vector<std::uint64_t> sizes;
  sizes.reserve(found.size());
  for (const Segment& segment : found) sizes.push_back(segment.size);
  return sizes;
}

}  // namespace

// The checks run on local strings before the lock is taken, so a refused save leaves the
// configuration untouched and holds up no other user of it.
Status cmd_save_lumetra_settings(hub::HubState& hub, const LumetraSettingsArgs& args) {
  std::string source_type;
  std::string device;
  if (Status checked = check_settings(args, source_type, device); !checked) return checked;
  auto config = hub.config.write_blocking();
  config::LumetraSection& section = config->lumetra;
  section.source_type = std::move(source_type);
  section.device = std::move(device);
  section.ring_hours = args.ring_hours;
  section.disk_cap_gb = args.disk_cap_gb;
  section.capture_auto = args.capture_auto;
  // Automatic capture keeps the earlier numbers in the section, where
  // lumetra_storage_recommendation still reads them.
  if (!args.capture_auto) {
    section.width = args.width;
    section.height = args.height;
    section.fps = args.fps;
  }
  return save(hub, *config);
}

// Removes the camera's local entries, its credential and the section's reference to it in one
// save.
Status cmd_remove_pack_camera(hub::HubState& hub) {
  auto config = hub.config.write_blocking();
  config::LumetraSection& section = config->lumetra;
  // The id and the device are copied first, because the section's own fields are cleared further
  // down while the copies are still needed for matching and for the credential.
  std::optional<std::string> camera_id;
  if (section.camera_id && !text::trim_white(*section.camera_id).empty()) camera_id = trimmed(*section.camera_id);
  const std::string device = trimmed(section.device);
  const std::size_t removed = std::erase_if(section.cameras, [&](const config::LocalCameraEntry& entry) {
    // An entry with an id is matched by id alone. With camera "c1" on device "0", an entry "c2" on
    // device "0" stays, while an entry without an id on device "0" goes.
    if (entry.camera_id) return camera_id && *entry.camera_id == *camera_id;
    // Without the empty check, an empty device would match each entry that has neither an id nor a
    // device reference.
    return !device.empty() && entry.device_ref == device;
  });
  // With neither an id nor a device nothing above can match, so the command fails before changing
  // or saving anything.
  if (!camera_id && device.empty() && removed == 0) {
    return fail_coded("camera_none_configured", std::string(kNothingConfiguredText));
  }
  // Uses the copied id. Leaving the credential behind would keep a sealed login for a camera that
  // is no longer configured.
  if (camera_id) config::remove_rtsp_secret(config->lumetra_rtsp_secrets, *camera_id);
  // Only the device and the id are reset; source type, retention and disk cap stay as they were
  // set.
  section.device.clear();
  section.camera_id.reset();
  if (Status saved = save(hub, *config); !saved) return saved;
  kLog.info("已移除本机配置的摄像头（本地登记）");
  return ok();
}

Status cmd_set_lumetra_rtsp_secret(hub::HubState& hub, std::string_view username, std::string password) {
  // Tested before the lock is taken. Only an empty password is refused; one made of spaces is
  // stored as typed, while the user name is trimmed.
  if (password.empty()) return fail_coded("camera_no_password", std::string(kNoPasswordText));
  auto config = hub.config.write_blocking();
  // Unlike the local API's action, the window never adopts a camera: the roster pass registers it.
  const std::optional<std::string> camera_id = registered_camera(*config);
  // Nothing has been changed at this point, so the refusal needs no undoing.
  if (!camera_id) return fail_coded("camera_not_registered", std::string(kSetUnregisteredText));
  config::set_rtsp_secret(config->lumetra_rtsp_secrets, *camera_id, trimmed(username), std::move(password));
  return save(hub, *config);
}

// Success means that no credential is left for the camera, not that there was one: the command
// does not report which.
Status cmd_clear_lumetra_rtsp_secret(hub::HubState& hub) {
  auto config = hub.config.write_blocking();
  const std::optional<std::string> camera_id = registered_camera(*config);
  if (!camera_id) return fail_coded("camera_not_registered", std::string(kClearUnregisteredText));
  config::remove_rtsp_secret(config->lumetra_rtsp_secrets, *camera_id);
  return save(hub, *config);
}

// The caller names the source, and the id is not compared with the registered cameras. Trimming it
// here and in the clearing command makes " a " and "a" the same key.
Status cmd_set_vision_rtsp_secret(hub::HubState& hub, std::string_view source_id, std::string_view username,
                                  std::string password) {
  const std::string id = trimmed(source_id);
  if (id.empty()) return fail_coded("camera_not_chosen", std::string(kNoVisionSetText));
  if (password.empty()) return fail_coded("camera_no_password", std::string(kNoPasswordText));
  auto config = hub.config.write_blocking();
  config::set_rtsp_secret(config->vision_rtsp_secrets, id, trimmed(username), std::move(password));
  return save(hub, *config);
}

// Needs no registered pack camera, unlike its lumetra counterpart, and leaves that camera's
// credential alone.
Status cmd_clear_vision_rtsp_secret(hub::HubState& hub, std::string_view source_id) {
  const std::string id = trimmed(source_id);
  if (id.empty()) return fail_coded("camera_not_chosen", std::string(kNoVisionClearText));
  auto config = hub.config.write_blocking();
  config::remove_rtsp_secret(config->vision_rtsp_secrets, id);
  return save(hub, *config);
}

// Gathers the measured and configured values, has them estimated, then blanks the results that
// rest on free space if that could not be read.
Json lumetra_storage_recommendation(const config::LumetraSection& section, std::uint64_t used_bytes) {
  const std::filesystem::path dir = config::lumetra_data_dir(section);
  const std::optional<env::StorageSpace> space = env::storage_space(dir);
  devices::RecordingCapacityInput input;
  input.segment_sizes = segment_sample(dir);
  input.segment_seconds = section.segment_seconds;
  input.width = section.width;
  input.height = section.height;
  input.fps = section.fps;
  // The 0 only fills the input when the space is unknown. The fields that depend on it are
  // replaced below, so it does not reach the window as a full disk.
  input.free_bytes = space ? space->free_bytes : 0;
  input.cap_bytes = lumetra::disk_cap_bytes_of(section.disk_cap_gb);
  input.used_bytes = used_bytes;
  // The estimate uses the hours that retention really keeps, while ringHours in the reply repeats
  // the configured number; the two can differ.
  input.ring_hours = lumetra::ring_hours_kept(section.ring_hours);
  const devices::RecordingCapacity estimate = devices::estimate_recording_capacity(input);

  const bool known = space.has_value();
  Json out = Json::object();
  out["dir"] = dir.string();
  out["ringHours"] = section.ring_hours;
  out["diskCapGb"] = section.disk_cap_gb;
  // Numbers that depend on free space turn into null when it is unknown, so the window can tell
  // "unknown" from 0.
  out["freeBytes"] = known ? Json(space->free_bytes) : Json(nullptr);
  out["bytesPerHour"] = estimate.bytes_per_hour;
  out["measured"] = estimate.measured;
  out["estDaysBySpace"] = known ? Json(estimate.days_by_space) : Json(nullptr);
  out["estDaysByCap"] = estimate.days_by_cap;
  out["recommendedRingHours"] = known ? Json(estimate.recommended_ring_hours) : Json(nullptr);
  // The warnings turn false instead of null, so a failed reading of the disk raises no alarm. The
  // two cap warnings do not pass through this test.
  out["lowSpace"] = known && estimate.low_space;
  out["capNearlyFull"] = estimate.cap_nearly_full;
  out["retentionUnreachable"] = known && estimate.retention_unreachable_by_space;
  out["retentionUnreachableCap"] = estimate.retention_unreachable_by_cap;
  return out;
}

namespace {}  // namespace

void bind_lumetra_settings_commands(CommandRouter& router) {
  // Designated initializers must follow the member order of LumetraSettingsArgs, and braces refuse
  // narrowing, so reordering or retyping a member there means adapting this list.
  must(router.bind_inline("cmd_save_lumetra_settings", [](const CommandContext& ctx) -> Result<Json> {
    const CommandArgs& a = ctx.args;
    // `enabled` is accepted and ignored: the cloud's recording switch decides.
    return null_or(
        cmd_save_lumetra_settings(*ctx.state.hub, LumetraSettingsArgs{.source_type = a.text("sourceType"),
                                                                      .device = a.text("device"),
                                                                      .ring_hours = a.i64("ringHours"),
                                                                      .disk_cap_gb = a.u64("diskCapGb"),
                                                                      .width = a.u32("width"),
                                                                      .height = a.u32("height"),
                                                                      .fps = a.u32("fps"),
                                                                      .capture_auto = a.boolean("captureAuto")}));
  }));
  must(router.bind_inline("cmd_remove_pack_camera", [](const CommandContext& ctx) -> Result<Json> {
    return null_or(cmd_remove_pack_camera(*ctx.state.hub));
  }));
  // The command runs to its end within the handler, so the user name passed as a view has to live
  // only for this call.
  must(router.bind_inline("cmd_set_lumetra_rtsp_secret", [](const CommandContext& ctx) -> Result<Json> {
    return null_or(cmd_set_lumetra_rtsp_secret(*ctx.state.hub, ctx.args.text("username"), ctx.args.text("password")));
  }));
  must(router.bind_inline("cmd_clear_lumetra_rtsp_secret", [](const CommandContext& ctx) -> Result<Json> {
    return null_or(cmd_clear_lumetra_rtsp_secret(*ctx.state.hub));
  }));
  // The source id comes from the request, whereas the lumetra pair takes its camera id from the
  // configuration.
  must(router.bind_inline("cmd_set_vision_rtsp_secret", [](const CommandContext& ctx) -> Result<Json> {
    return null_or(cmd_set_vision_rtsp_secret(*ctx.state.hub, ctx.args.text("sourceId"), ctx.args.text("username"),
                                              ctx.args.text("password")));
  }));
  must(router.bind_inline("cmd_clear_vision_rtsp_secret", [](const CommandContext& ctx) -> Result<Json> {
    return null_or(cmd_clear_vision_rtsp_secret(*ctx.state.hub, ctx.args.text("sourceId")));
  }));
}

}  // namespace corvane::app
