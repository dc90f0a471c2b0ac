#pragma once
// The two caches of the capture listings, kept by the Lumetra runtime state for every caller
// together: the last device list (served for 30 s) and each device's modes (served for 300 s).
// video_source's list_capture_devices and list_capture_modes read and fill them.
//
// Threading: any task or thread. The mutex is held only to copy or store an entry, never while a
// listing runs, so two callers that miss together both list and the later store wins.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.hpp"
#include "core/capture/capture_device.hpp"
#include "core/runtime/locked.hpp"

namespace corvane::capture {

inline constexpr std::chrono::seconds kCaptureDeviceCacheTtl{30};
inline constexpr std::chrono::seconds kCaptureModeCacheTtl{300};

// A stored list and the monotonic instant it was stored (or, for devices, last confirmed).
template <class T>
struct CachedList {
  std::vector<T> items;
  MonoTime stored_at{};
};

// Empty until the first listing; emptied again only by the window's discovery refresh.
struct CaptureDeviceCache {
  runtime::Locked<std::optional<CachedList<CaptureDevice>>> slot;
};

// Device name, exactly as the caller passed it, to its modes. Entries are replaced, never removed.
struct CaptureModeCache {
  runtime::Locked<std::map<std::string, CachedList<CaptureMode>>> entries;
};

}  // namespace corvane::capture
