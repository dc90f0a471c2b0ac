#include "core/lumetra/cameras/camera_binding_plan.hpp"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/base/text.hpp"
#include "core/lumetra/cameras/camera_list.hpp"

namespace corvane::lumetra {

namespace {

using capture::CaptureDevice;
using config::LocalCameraEntry;

constexpr std::string_view kRtspSourceType = "rtsp";

// The trimmed `source_ref`, when the row has one.
std::optional<std::string> trimmed_source_ref(const PackCameraRow& row) {
  if (!row.source_ref) return std::nullopt;
  return std::string(text::trim_white(*row.source_ref));
}

// The trimmed `source_ref` when it leaves text.
std::optional<std::string> non_blank_source_ref(const PackCameraRow& row) {
  auto ref = trimmed_source_ref(row);
  if (ref && ref->empty()) return std::nullopt;
  return ref;
}

// State of one planning run.
class Planner {
 public:
  Planner(std::vector<LocalCameraEntry> cameras, std::span<const PackCameraRow> rows,
          std::span<const CaptureDevice> devices)
      : cameras_(std::move(cameras)), rows_(rows), devices_(devices) {}

  std::vector<CameraBindPlan> run() {
    find_legacy_key();
    if (legacy_key_ && !cameras_.front().device_ref.empty()) legacy_takeover();
    for (const auto& row : rows_) {
      if (planned_rows_.contains(row.id)) continue;
      if (const LocalCameraEntry* bound = bound_camera(row.id)) {
        if (row.source_type == kRtspSourceType) {
          bound_rtsp_row(row, *bound);
        } else {
          bound_device_row(row, *bound);
        }
      } else {
        unbound_row(row);
      }
    }
    return std::move(plan_);
  }

 private:
  // The first configured camera carries the legacy key when its cloud row is gone and no listed
  // device carries its key.
  void find_legacy_key() {
    if (cameras_.empty()) return;
    const LocalCameraEntry& first = cameras_.front();
    if (!first.camera_id) return;
    std::unordered_set<std::string_view> row_ids;
    for (const auto& row : rows_) row_ids.insert(row.id);
    if (row_ids.contains(*first.camera_id)) return;
    std::unordered_set<std::string_view> device_keys;
    for (const auto& device : devices_) device_keys.insert(device.local_key);
    if (device_keys.contains(first.local_key)) return;
    legacy_key_ = first.local_key;
  }

  // Another bound camera that uses the first camera's device takes over the legacy key.
  void legacy_takeover() {
    const LocalCameraEntry& first = cameras_.front();
    for (const auto& row : rows_) {
      const LocalCameraEntry* camera = bound_camera(row.id);
      if (camera == nullptr || camera == &first) continue;
      const auto ref = trimmed_source_ref(row);
      if (camera->device_ref != first.device_ref && ref != first.device_ref) continue;
      claimed_.insert(camera->local_key);
      planned_rows_.insert(row.id);
      plan_.push_back(
          {camera->local_key, row.id, row.source_type, camera->device_ref, std::nullopt, take_legacy_key()});
      return;
    }
  }

  void bound_device_row(const PackCameraRow& row, const LocalCameraEntry& bound) {
    const auto index = match_capture_device(row, devices_);
    if (!index) {
      if (row.stable_id == bound.local_key) return;
      stable_identity(row, row.source_ref.value_or(std::string()));
      return;
    }
    const CaptureDevice& device = devices_[*index];
    if (device.local_key.empty()) return;
    if (device.local_key == bound.local_key) {
      if (device.id != bound.device_ref)
        plan_.push_back({bound.local_key, row.id, row.source_type, device.id, std::nullopt, std::nullopt});
      return;
    }
    if (key_bound_elsewhere(device.local_key, row.id)) return;
    if (used_devices_.contains(*index) || claimed_.contains(device.local_key)) return;
    used_devices_.insert(*index);
    claimed_.insert(device.local_key);
    plan_.push_back(
        {device.local_key, row.id, row.source_type, device.id, write_back_identity(row, device), std::nullopt});
  }

  void bound_rtsp_row(const PackCameraRow& row, const LocalCameraEntry& bound) {
    const auto ref = trimmed_source_ref(row);
    if (ref && *ref != bound.device_ref)
      plan_.push_back({bound.local_key, row.id, row.source_type, *ref, std::nullopt, std::nullopt});
  }

  void unbound_row(const PackCameraRow& row) {
    if (const auto index = match_capture_device(row, devices_)) {
      const CaptureDevice& device = devices_[*index];
      if (used_devices_.contains(*index) || device.local_key.empty()) return;
      used_devices_.insert(*index);
      claimed_.insert(device.local_key);
      std::string device_ref = row.source_type == kRtspSourceType ? row.source_ref.value_or(std::string()) : device.id;
      std::optional<std::string> replaces;
      if (configured_camera_with_key(device.local_key) == nullptr) replaces = take_legacy_key();
      plan_.push_back({device.local_key, row.id, row.source_type, std::move(device_ref),
                       write_back_identity(row, device), std::move(replaces)});
      return;
    }
    const auto ref = non_blank_source_ref(row);
    if (ref) {
      for (const auto& camera : cameras_) {
        if (camera.device_ref != *ref) continue;
        plan_.push_back({camera.local_key, row.id, row.source_type, *ref, std::nullopt, std::nullopt});
        return;
      }
    }
    stable_identity(row, ref.value_or(std::string()));
  }

  // A row with a stable identity and no device found binds under that identity as its key.
  void stable_identity(const PackCameraRow& row, std::string device_ref) {
    if (!row.stable_id || row.stable_id->empty()) return;
    const std::string& key = *row.stable_id;
    if (key_bound_elsewhere(key, row.id)) return;
    if (!claimed_.insert(key).second) return;
    plan_.push_back({key, row.id, row.source_type, std::move(device_ref), std::nullopt, std::nullopt});
  }

  // The first configured camera bound to the cloud row.
  const LocalCameraEntry* bound_camera(std::string_view row_id) const {
    for (const auto& camera : cameras_) {
      if (camera.camera_id == row_id) return &camera;
    }
    return nullptr;
  }

  const LocalCameraEntry* configured_camera_with_key(std::string_view key) const {
    for (const auto& camera : cameras_) {
      if (camera.local_key == key) return &camera;
    }
    return nullptr;
  }

  // Whether a configured camera with this key is bound to another cloud row.
  bool key_bound_elsewhere(std::string_view key, std::string_view row_id) const {
    for (const auto& camera : cameras_) {
      if (camera.local_key == key && camera.camera_id && *camera.camera_id != row_id) return true;
    }
    return false;
  }

  static std::optional<std::string> write_back_identity(const PackCameraRow& row, const CaptureDevice& device) {
    if (row.stable_id) return std::nullopt;
    return device.stable_id;
  }

  // The legacy key, given once.
  std::optional<std::string> take_legacy_key() { return std::exchange(legacy_key_, std::nullopt); }

  std::vector<LocalCameraEntry> cameras_;
  std::span<const PackCameraRow> rows_;
  std::span<const CaptureDevice> devices_;
  std::optional<std::string> legacy_key_;
  std::unordered_set<std::string> claimed_;
  std::unordered_set<std::string> planned_rows_;
  std::unordered_set<std::size_t> used_devices_;
  std::vector<CameraBindPlan> plan_;
};

}  // namespace

std::optional<std::size_t> match_capture_device(const PackCameraRow& row, std::span<const CaptureDevice> devices) {
  if (row.stable_id) {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (devices[i].stable_id == row.stable_id) return i;
    }
  }
  const auto ref = non_blank_source_ref(row);
  if (!ref) return std::nullopt;
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].id != *ref && devices[i].label != *ref) continue;
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

std::vector<CameraBindPlan> plan_camera_bindings(const config::LumetraSection& section,
                                                 std::span<const PackCameraRow> rows,
                                                 std::span<const CaptureDevice> devices) {
  return Planner(effective_camera_list(section), rows, devices).run();
}

}  // namespace corvane::lumetra
