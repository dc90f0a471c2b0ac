/*
 * Runs each preview as a detached thread that is ended through a shared stop flag. Starting one
 * takes out the entry already held for that device id, launches the polling thread, then stores
 * the new subscription and flag. The thread never touches the map: it reads snapshots through its
 * own registry pointer, builds the JSON and calls the emitter. Stopping removes the entry under
 * the map's mutex, then sets the flag and drops the subscription once the mutex is free.
 */
#include "core/devices/scale/scale_preview.hpp"

#include <cmath>
#include <exception>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include <pthread.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logging/logging.hpp"

namespace corvane::devices {
namespace {

const logging::Logger kLog{"corvane_core::devices::scale_preview"};

// No reading, or (stable, tenths); plus the status text. The unit is not part of it.
using PreviewKey = std::tuple<std::optional<std::pair<bool, std::int64_t>>, std::optional<std::string>>;

// Takes its arguments by value, so the flag and registry stay alive even after the ScalePreviews
// entry is gone. The flag is read once per round, before the snapshots.
void scale_preview_server(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<ScaleRegistry> registry,
                          std::string device_id, ScalePreviewEmitter emit, ScalePreviewOptions options) {
  // An exception leaving a thread function would terminate the process, so both handlers log it
  // and let the thread end.
  try {
    // Empty until the first successful send, so the first round emits even with no reading and no
    // status.
    std::optional<PreviewKey> last;
    while (!stop->load()) {
      auto reading = scale_reading_snapshot(*registry, device_id);
      auto state = scale_status_snapshot(*registry, device_id);
      // Weights of 12.31 g and 12.34 g both become 123 tenths and count as unchanged; the payload
      // carries the unrounded weight.
      PreviewKey key{
          reading ? std::optional(std::pair(reading->stable, scale_weight_tenths(reading->weight_g))) : std::nullopt,
          state};
      if (last != key) {
        if (auto sent = emit(kScalePreviewEvent, scale_preview_payload(device_id, reading, state)); !sent) {
          kLog.warn("电子秤预览事件发送失败，预览结束: {}", sent.error().text);
          return;
        }
        last = std::move(key);
      }
      if (options.pause) {
        options.pause(options.interval);
      } else {
        std::this_thread::sleep_for(options.interval);
      }
    }
  } catch (const std::exception& e) {
    kLog.error("电子秤预览线程异常结束: {}", e.what());
  } catch (...) {
    kLog.error("电子秤预览线程异常结束: 未知异常");
  }
}

}  // namespace

Result<config::ScaleEntry> find_configured_scale_entry(std::span<const config::ScaleEntry> scales,
                                                       std::string_view device_id) {
  for (const auto& entry : scales) {
    if (entry.device_id == device_id) return entry;
  }
  return fail(std::string(kScaleNotConfiguredText));
}

std::string scale_preview_payload(std::string_view device_id, const std::optional<ScaleReading>& reading,
                                  const std::optional<std::string>& state) {
  nlohmann::ordered_json payload;
  payload["device_id"] = device_id;
  // A non-finite weight blanks only this field; unit and stable still come from the reading.
  if (reading && std::isfinite(reading->weight_g)) {
    payload["weight_g"] = reading->weight_g;
  } else {
    payload["weight_g"] = nullptr;
  }
  payload["unit"] = reading ? nlohmann::ordered_json(reading->unit) : nlohmann::ordered_json(nullptr);
  payload["stable"] = reading ? nlohmann::ordered_json(reading->stable) : nlohmann::ordered_json(nullptr);
  payload["state"] = state ? nlohmann::ordered_json(*state) : nlohmann::ordered_json(nullptr);
  // The default error handler throws on invalid UTF-8, which would end the preview thread; this
  // one substitutes U+FFFD.
  return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ScalePreviews::~ScalePreviews() {
  std::map<std::string, Entry, std::less<>> entries;
  {
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
  }
  // The threads are signalled, not joined. The subscriptions are released when the local map is
  // destroyed, after the lock is gone.
  for (auto& [id, entry] : entries) entry.stop->store(true);
}

bool ScalePreviews::contains(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  return entries_.find(device_id) != entries_.end();
}

std::size_t ScalePreviews::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<ScalePreviews::Entry> ScalePreviews::take(std::string_view device_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_id);
  if (it == entries_.end()) return std::nullopt;
  // Moved out before the erase, so the subscription is not released while the lock is held.
  Entry entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

std::optional<ScalePreviews::Entry> ScalePreviews::put(std::string device_id, Entry entry) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_id);
  if (it == entries_.end()) {
    entries_.emplace(std::move(device_id), std::move(entry));
    return std::nullopt;
  }
  Entry displaced = std::move(it->second);
  it->second = std::move(entry);
  return displaced;
}

void ScalePreviews::end(std::optional<Entry> entry) {
  // Outside the previews lock: releasing a subscription takes the engine's lock.
  if (!entry) return;
  // The flag goes first, so that no round begun after the release reports the reader as gone.
  entry->stop->store(true);
  entry->subscription.reset();
}

Status start_scale_preview(ScalePreviews& previews, const std::shared_ptr<ScaleRegistry>& registry,
                           ScaleSubscription subscription, ScalePreviewEmitter emit, ScalePreviewOptions options) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::string device_id = subscription.device_id();
  ScalePreviews::end(previews.take(device_id));
  try {
    std::thread thread(scale_preview_server, stop, registry, device_id, std::move(emit), std::move(options));
    ::pthread_setname_np(thread.native_handle(), scale_thread_name("scale-preview-", device_id).c_str());
    // Detached only after naming, because the native handle no longer refers to the thread once it
    // is detached.
    thread.detach();
  } catch (const std::system_error& e) {
    subscription.reset();
    return failf("预览线程启动失败：{}", e.code().message());
  }
  // Two starts for one id can both pass the take above before either stores its entry; the later
  // put then displaces the earlier preview, which is ended here.
  ScalePreviews::end(previews.put(device_id, ScalePreviews::Entry{std::move(subscription), std::move(stop)}));
  return {};
}

void stop_scale_preview(ScalePreviews& previews, std::string_view device_id) {
  ScalePreviews::end(previews.take(device_id));
}

}  // namespace corvane::devices
