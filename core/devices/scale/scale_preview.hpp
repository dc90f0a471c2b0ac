#pragma once
// Live preview of one scale for the window: a thread per previewed scale that looks at the engine's
// snapshots every 150 ms and emits "scale-preview" whenever the weight (to 0.1 g), the stable flag or
// the reader's status changed. The window supplies the emitter.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/config/printer_scale_entries.hpp"
#include "core/devices/scale/scale_engine.hpp"

namespace corvane::devices {

inline constexpr std::string_view kScalePreviewEvent = "scale-preview";
inline constexpr std::string_view kScaleNotConfiguredText = "找不到这台电子秤，请先添加这台秤";

// Sends one window event with its JSON payload; a failure ends the preview thread.
using ScalePreviewEmitter = std::function<Status(std::string_view event, const std::string& payload_json)>;

struct ScalePreviewOptions {
  std::chrono::milliseconds interval{150};
  // The wait between rounds; empty: sleep for `interval`.
  std::function<void(std::chrono::milliseconds)> pause;
};

// A copy of the configured entry whose device id equals `device_id` byte for byte (the first one).
Result<config::ScaleEntry> find_configured_scale_entry(std::span<const config::ScaleEntry> scales,
                                                       std::string_view device_id);

// {"device_id", "weight_g" (null without a reading or when not finite), "unit", "stable", "state"}.
std::string scale_preview_payload(std::string_view device_id, const std::optional<ScaleReading>& reading,
                                  const std::optional<std::string>& state);

// The running previews by device id: each holds the subscription that keeps its reader open and the
// stop flag shared with its thread.
class ScalePreviews {
 public:
  ScalePreviews() = default;
  ScalePreviews(const ScalePreviews&) = delete;
  ScalePreviews& operator=(const ScalePreviews&) = delete;
  ~ScalePreviews();

  bool contains(std::string_view device_id) const;
  std::size_t size() const;

 private:
  friend Status start_scale_preview(ScalePreviews&, const std::shared_ptr<ScaleRegistry>&, ScaleSubscription,
                                    ScalePreviewEmitter, ScalePreviewOptions);
  friend void stop_scale_preview(ScalePreviews&, std::string_view);

  struct Entry {
    ScaleSubscription subscription;
    std::shared_ptr<std::atomic<bool>> stop;
  };
  // Removes the entry, if any; the caller stops it outside the lock.
  std::optional<Entry> take(std::string_view device_id);
  // Inserts, handing back a displaced entry.
  std::optional<Entry> put(std::string device_id, Entry entry);
  static void end(std::optional<Entry> entry);

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// Starts a preview with a subscription already made (subscribe_scale runs on the blocking pool
// first): stops any preview of the same scale, starts the thread "scale-preview-…" and keeps the
// subscription in `previews`. The new subscription holds the reader across a restart. A thread that
// cannot start fails with "预览线程启动失败：…" and releases the subscription.
Status start_scale_preview(ScalePreviews& previews, const std::shared_ptr<ScaleRegistry>& registry,
                           ScaleSubscription subscription, ScalePreviewEmitter emit, ScalePreviewOptions options = {});

// Stops the preview of `device_id`, if one runs; its thread ends within one interval.
void stop_scale_preview(ScalePreviews& previews, std::string_view device_id);

}  // namespace corvane::devices
