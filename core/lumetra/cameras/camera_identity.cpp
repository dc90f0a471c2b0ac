#include "core/lumetra/cameras/camera_identity.hpp"

#include <algorithm>
#include <utility>

#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/lumetra/cameras/camera_list.hpp"

namespace corvane::lumetra {

namespace {

using capture::CaptureDevice;
using config::CameraIdentityEntry;
using config::LocalCameraEntry;

bool has_stable_id(const CaptureDevice& device) { return device.stable_id && !device.stable_id->empty(); }

LocalCameraEntry* entry_with_key(std::vector<LocalCameraEntry>& cameras, std::string_view key) {
  const auto it = std::ranges::find_if(cameras, [&](const LocalCameraEntry& e) { return e.local_key == key; });
  return it == cameras.end() ? nullptr : &*it;
}

void apply_plan(config::LumetraSection& section, const CameraBindPlan& plan) {
  std::vector<LocalCameraEntry>& cameras = section.cameras;
  // A cloud camera is bound to one entry only.
  for (LocalCameraEntry& entry : cameras) {
    if (entry.local_key != plan.local_key && entry.camera_id == plan.camera_id) entry.camera_id.reset();
  }
  if (plan.replaces && entry_with_key(cameras, *plan.replaces) != nullptr) {
    const std::string& previous = *plan.replaces;
    std::erase_if(cameras, [&](const LocalCameraEntry& e) {
      return e.local_key == plan.local_key && e.local_key != previous &&
             (!e.camera_id || *e.camera_id == plan.camera_id);
    });
    LocalCameraEntry* entry = entry_with_key(cameras, previous);
    entry->local_key = plan.local_key;
    entry->camera_id = plan.camera_id;
    entry->source_type = plan.source_type;
    if (!plan.device_ref.empty()) entry->device_ref = plan.device_ref;
    return;
  }
  LocalCameraEntry* entry = entry_with_key(cameras, plan.local_key);
  if (entry != nullptr) {
    entry->camera_id = plan.camera_id;
  } else {
    const auto it =
        std::ranges::find_if(cameras, [&](const LocalCameraEntry& e) { return e.camera_id == plan.camera_id; });
    if (it != cameras.end()) {
      entry = &*it;
      entry->local_key = plan.local_key;
    }
  }
  if (entry != nullptr) {
    entry->source_type = plan.source_type;
    if (!plan.device_ref.empty()) entry->device_ref = plan.device_ref;
    return;
  }
  LocalCameraEntry added;
  added.local_key = plan.local_key;
  added.camera_id = plan.camera_id;
  added.source_type = plan.source_type;
  added.device_ref = plan.device_ref;
  added.width = section.width;
  added.height = section.height;
  added.fps = section.fps;
  added.capture_auto = section.capture_auto;
  added.live_enabled = true;
  cameras.push_back(std::move(added));
}

}  // namespace

std::size_t add_missing_identity_entries(std::vector<CameraIdentityEntry>& identities,
                                         std::span<const CaptureDevice> devices) {
  std::size_t added = 0;
  for (const CaptureDevice& device : devices) {
    if (has_stable_id(device)) continue;
    if (lumetra_camera_key(identities, device)) continue;
    identities.push_back(CameraIdentityEntry{
        .descriptor = device.id,
        .port_path = device.port_path.value_or(std::string()),
        .label = device.label,
        .local_key = std::string(kIdentityKeyPrefix) + uuid_v4(),
        .capability_override = std::nullopt,
    });
    ++added;
  }
  return added;
}

std::vector<CaptureDevice> resolve_device_identities(std::span<const CameraIdentityEntry> identities,
                                                     std::span<const CaptureDevice> devices) {
  std::vector<CaptureDevice> resolved(devices.begin(), devices.end());
  for (CaptureDevice& device : resolved) {
    device.local_key = lumetra_camera_key(identities, device).value_or(std::string());
    if (device.stable_id) continue;
    const auto entry =
        std::ranges::find_if(identities, [&](const CameraIdentityEntry& e) { return e.local_key == device.local_key; });
    if (entry != identities.end() && entry->capability_override) device.capability = *entry->capability_override;
  }
  return resolved;
}

void apply_binding_plans(config::LumetraSection& section, std::span<const CameraBindPlan> plans) {
  if (section.cameras.empty()) section.cameras = effective_camera_list(section);
  for (const CameraBindPlan& plan : plans) apply_plan(section, plan);
}

std::optional<CameraAdoption> adopt_single_cloud_camera(std::span<const PackCameraRow> rows) {
  const PackCameraRow* only = nullptr;
  for (const PackCameraRow& row : rows) {
    if (!row.enabled) continue;
    if (only != nullptr) return std::nullopt;
    only = &row;
  }
  if (only == nullptr) return std::nullopt;
  return CameraAdoption{only->id, only->source_type, only->source_ref.value_or(std::string())};
}

CameraReconciliation reconcile_camera_config(config::HubConfig& config, std::span<const PackCameraRow> rows,
                                             std::span<const CaptureDevice> devices) {
  CameraReconciliation out;
  out.identities_added = add_missing_identity_entries(config.camera_identity_map, devices);
  out.resolved = resolve_device_identities(config.camera_identity_map, devices);
  out.plans = plan_camera_bindings(config.lumetra, rows, out.resolved);
  config::LumetraSection& section = config.lumetra;
  if (!out.plans.empty()) {
    apply_binding_plans(section, out.plans);
  } else if (section.cameras.empty() && text::trim_white(section.camera_id.value_or(std::string())).empty()) {
    if (auto adoption = adopt_single_cloud_camera(rows)) {
      section.camera_id = std::move(adoption->camera_id);
      section.source_type = std::move(adoption->source_type);
      section.device = std::move(adoption->device);
      out.adopted = true;
    }
  }
  return out;
}

}  // namespace corvane::lumetra
