#pragma once
// The scale reader engine: at most one reader thread per scale (four at once), shared by every
// consumer of its weights. A reader starts with its first subscription and ends when the last one is
// dropped; it keeps the latest reading and a status text and sends changes to its subscribers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/printer_scale_entries.hpp"
#include "core/devices/scale/scale.hpp"
#include "core/devices/scale/scale_protocols.hpp"
#include "core/runtime/broadcast.hpp"

namespace corvane::devices {

inline constexpr std::size_t kMaxScaleReaders = 4;
inline constexpr std::size_t kScaleEventCapacity = 32;
inline constexpr std::string_view kScaleReaderExitText = "秤读数线程退出（订阅归零）";

// Sent on a reader's events channel: a reading whose change key differs from the last one sent, or a
// new status text ("ready", "error", "overload").
struct ScaleEvent {
  enum class Kind { Reading, Status };
  Kind kind = Kind::Reading;
  ScaleReading reading;  // Reading
  std::string status;    // Status

  static ScaleEvent of_reading(ScaleReading reading) { return {Kind::Reading, std::move(reading), {}}; }
  static ScaleEvent of_status(std::string status) { return {Kind::Status, {}, std::move(status)}; }
  bool operator==(const ScaleEvent&) const = default;
};

class ScaleEngineError {
 public:
  enum class Kind { Failed, PortBusy, NoData };

  static ScaleEngineError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  static ScaleEngineError port_busy(std::string message) { return {Kind::PortBusy, std::move(message)}; }
  static ScaleEngineError no_data() { return {Kind::NoData, {}}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The message of Failed and PortBusy; the fixed no-response sentence for NoData.
  std::string display_text() const;
  bool operator==(const ScaleEngineError&) const = default;

 private:
  ScaleEngineError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

template <class T>
using ScaleEngineResult = std::expected<T, ScaleEngineError>;

// Weight in tenths of a gram, halves away from zero, saturated; NaN is 0. Readers and previews
// compare weights by this.
std::int64_t scale_weight_tenths(double weight_g);

struct ScaleEngineOptions {
  HidBackend* hid_backend = nullptr;           // null: the machine's HID devices; must outlive every reader
  std::chrono::milliseconds reading_poll{50};  // how often wait_for_reading looks for a reading
};

struct ScaleRegistryAccess;

// One running reader; shared by its thread, the registry and the subscriptions.
class ScaleReader {
 public:
  ScaleReader() : events(kScaleEventCapacity) {}

  runtime::BroadcastSender<ScaleEvent> events;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> subscribers{0};
  std::atomic<std::uint64_t> parse_errors{0};

  std::optional<ScaleReading> latest() const;
  std::optional<std::string> status() const;
  std::optional<std::string> last_error() const;
  void set_latest(ScaleReading reading);
  void set_status(std::string status);
  void set_last_error(std::string message);

  // Set once the reader thread has closed its port or device.
  void mark_finished();
  // Whether the thread finished within `limit`.
  bool wait_finished(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex finished_mutex_;
  mutable std::condition_variable finished_cv_;
  bool finished_ = false;
  mutable std::mutex latest_mutex_;
  std::optional<ScaleReading> latest_;
  mutable std::mutex status_mutex_;
  std::optional<std::string> status_;
  mutable std::mutex last_error_mutex_;
  std::optional<std::string> last_error_;
};

// The process-wide map from device id to its running reader; never more than four.
// Threading: called from the local API's connection tasks, the window commands and the readers'
// own threads; mutex_ guards both maps and is taken before any reader's own mutexes.
class ScaleRegistry {
 public:
  static std::shared_ptr<ScaleRegistry> create(ScaleEngineOptions options = {});

  const ScaleEngineOptions& options() const { return options_; }
  std::size_t reader_count_for_tests() const;

  // Calls `fn` with the reader of `device_id` (exact match) or nullptr, under the registry lock.
  template <class F>
  auto with_reader(std::string_view device_id, F&& fn) const {
    std::lock_guard lock(mutex_);
    const auto it = readers_.find(device_id);
    return fn(it == readers_.end() ? static_cast<const ScaleReader*>(nullptr) : it->second.get());
  }

 private:
  explicit ScaleRegistry(ScaleEngineOptions options) : options_(options) {}

  friend struct ScaleRegistryAccess;

  ScaleEngineOptions options_;
  mutable std::mutex mutex_;  // before any reader's own mutexes
  std::map<std::string, std::shared_ptr<ScaleReader>, std::less<>> readers_;
  // Readers told to stop whose thread may still hold the port; a new reader of the same id waits
  // for it rather than finding its own port busy.
  std::map<std::string, std::shared_ptr<ScaleReader>, std::less<>> stopping_;
};

// What a subscriber holds; dropping it (or reset()) unsubscribes, and the last one ends the reader.
class ScaleSubscription {
 public:
  ScaleSubscription(ScaleSubscription&& other) noexcept = default;
  ScaleSubscription& operator=(ScaleSubscription&& other) noexcept;
  ScaleSubscription(const ScaleSubscription&) = delete;
  ScaleSubscription& operator=(const ScaleSubscription&) = delete;
  ~ScaleSubscription() { reset(); }

  const std::string& device_id() const { return device_id_; }
  // Events sent since this subscription was made, in order; Closed once the reader has ended.
  runtime::BroadcastReceiver<ScaleEvent>& receiver() { return receiver_; }
  // Another receiver of the same reader, seeing events from now on (for a forwarding task).
  runtime::BroadcastReceiver<ScaleEvent> scale_subscription_receiver();
  std::optional<ScaleReading> latest_reading_for_tests() const;
  const std::shared_ptr<ScaleReader>& reader() const { return reader_; }
  bool active() const { return reader_ != nullptr; }
  // Unsubscribes now; later calls do nothing.
  void reset();

 private:
  friend struct ScaleRegistryAccess;
  ScaleSubscription(std::string device_id, runtime::BroadcastReceiver<ScaleEvent> receiver,
                    std::shared_ptr<ScaleReader> reader, std::shared_ptr<ScaleRegistry> registry)
      : device_id_(std::move(device_id)),
        receiver_(std::move(receiver)),
        reader_(std::move(reader)),
        registry_(std::move(registry)) {}

  std::string device_id_;
  runtime::BroadcastReceiver<ScaleEvent> receiver_;
  std::shared_ptr<ScaleReader> reader_;
  std::shared_ptr<ScaleRegistry> registry_;
};

// Joins the running reader of the entry's device id (whatever settings the entry carries), or opens
// the port or HID device and starts one. Blocking: run it on the blocking pool.
ScaleEngineResult<ScaleSubscription> subscribe_scale(const std::shared_ptr<ScaleRegistry>& registry,
                                                     const config::ScaleEntry& entry);

// Subscribes and returns the latest reading as soon as there is one (one from before the call counts);
// past `timeout`, Failed with the last parse error when undecodable data arrived meanwhile, else
// NoData. Blocking.
ScaleEngineResult<ScaleReading> wait_for_reading(const std::shared_ptr<ScaleRegistry>& registry,
                                                 const config::ScaleEntry& entry, std::chrono::milliseconds timeout);

// Copies out of the running reader of `device_id` (exact match); none without a reader, before its
// first reading, or before its first status change. Never waits for a reader thread.
std::optional<ScaleReading> scale_reading_snapshot(const ScaleRegistry& registry, std::string_view device_id);
std::optional<std::string> scale_status_snapshot(const ScaleRegistry& registry, std::string_view device_id);

// Whether a reader runs for `device_id` right now.
bool scale_reader_running(const ScaleRegistry& registry, std::string_view device_id);

// Linux limits thread names to 15 bytes: `prefix` + `device_id` cut there, on a UTF-8 boundary.
std::string scale_thread_name(std::string_view prefix, std::string_view device_id);

}  // namespace corvane::devices
