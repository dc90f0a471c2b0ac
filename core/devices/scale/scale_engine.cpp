/*
 * Shares each scale between any number of subscribers through one background reader thread.
 * subscribe_scale joins the running reader for a device id, or opens the device and starts a
 * thread, which stores the newest reading and status in a ScaleReader and sends changes as events.
 * Dropping the last ScaleSubscription sets the stop flag; the thread then finishes its round,
 * closes the device and marks itself finished. The registry's mutex guards the maps of running and
 * stopping readers, while the ScaleReader has its own locks, so the reader thread never takes the
 * registry's. wait_for_reading and the snapshot functions read the stored values instead of the
 * events.
 */
#include "core/devices/scale/scale_engine.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <pthread.h>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/devices/scale/serial_port.hpp"
#include "core/logging/logging.hpp"

namespace corvane::devices {

namespace {

const logging::Logger kLog{"corvane_core::devices::scale_engine"};

// The number 4 is written out in the text and has to be kept in step with kMaxScaleReaders.
constexpr std::string_view kLimitText = "同时使用的电子秤已达上限（4 台），请先关掉不用的秤";
// How long a new reader waits for a stopping one of the same scale to let go of the port.
constexpr std::chrono::milliseconds kStoppingReaderWait{1000};
constexpr std::string_view kNoDataText = "电子秤没有回应：请确认秤已开机、线已插好，再重试";
constexpr std::size_t kSerialChunk = 256;
// Also bounds how long a quiet serial reader takes to notice its stop flag, as the flag is tested
// between rounds.
constexpr std::chrono::milliseconds kSerialReadTimeout{200};
constexpr std::chrono::milliseconds kIdleSleep{10};
constexpr std::chrono::milliseconds kErrorSleep{200};

// Bytes 0x02 and 0x2b give "02 2b". Three characters per byte are reserved: two digits and a
// space.
std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    if (k > 0) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{:02x}", bytes[k]);
  }
  return out;
}

struct SerialReaderDevice {
  ScaleProtocol protocol;
  SerialPort port;
  // Bytes received but not yet framed. They are kept between rounds, because a frame can arrive
  // split over several reads.
  std::vector<std::uint8_t> buffer;
  std::chrono::steady_clock::time_point last_poll;
};

struct HidReaderDevice {
  HidScale scale;
};

using ReaderDevice = std::variant<std::monostate, SerialReaderDevice, HidReaderDevice>;

// Owned by the reader thread alone.
struct LoopState {
  std::shared_ptr<ScaleReader> reader;
  // Matches the status a good reading sets, so a scale that works from the start sends no status
  // event.
  std::string current_status = "ready";
  // Weight in tenths of a gram and stable flag of the last event sent; empty until the first.
  std::optional<std::pair<std::int64_t, bool>> last_key;
  // Read and parse failures since the last good reading. Only take_reading resets it; a quiet
  // round leaves it as it is.
  int failures = 0;
};

void set_reader_status(LoopState& loop, std::string_view text) {
  if (loop.current_status == text) return;
  loop.current_status = std::string(text);
  // Stored before the event goes out, so a subscriber that reacts by asking for the status finds
  // the new one.
  loop.reader->set_status(loop.current_status);
  loop.reader->events.send(ScaleEvent::of_status(loop.current_status));
}

void publish_reading(LoopState& loop, const ScaleReading& reading) {
  const std::pair<std::int64_t, bool> key{scale_weight_tenths(reading.weight_g), reading.stable};
  // The snapshot takes each reading, even when no event follows. Events are sent only when the
  // tenths or the stable flag change: 12.31 g and 12.34 g both give 123, so the second sends
  // nothing, while 12.36 g gives 124 and does.
  loop.reader->set_latest(reading);
  if (loop.last_key == key) return;
  loop.last_key = key;
  loop.reader->events.send(ScaleEvent::of_reading(reading));
}

void take_reading(LoopState& loop, const ScaleReading& reading) {
  // Comes first so that subscribers learn of the recovery from "error" or "overload" before they
  // get the weight.
  set_reader_status(loop, "ready");
  publish_reading(loop, reading);
  loop.failures = 0;
}

// One round: send the poll command if it is due, read once, then handle each complete frame in the
// buffer. It returns after a single read, so the caller can test the stop flag.
void serial_round(LoopState& loop, SerialReaderDevice& dev) {
  const auto& protocol = dev.protocol;
  if (!protocol.poll_command.empty() && protocol.poll_interval) {
    const auto now = std::chrono::steady_clock::now();
    if (now - dev.last_poll >= *protocol.poll_interval) {
      if (auto sent = dev.port.write_all(protocol.poll_command); !sent) {
        kLog.warn("向秤发送请求失败: {}", sent.error().text);
      }
      // Moved on even when the write failed, so a failing port is asked again after a full
      // interval and not in each round.
      dev.last_poll = now;
    }
  }
  std::array<std::uint8_t, kSerialChunk> chunk{};
  const auto n = dev.port.read(chunk);
  if (!n) {
    // The count is raised below, after this test, so 2 means the third failure. Testing for
    // equality logs and reports once per run of failures, not on each later one.
    if (loop.failures == 2) {
      kLog.warn("串口秤读取连续失败: {}", ScaleError::read_failed(n.error().text).display_text());
      set_reader_status(loop, "error");
    }
    // Without this pause a port that fails at once, such as an unplugged adapter, would keep the
    // thread spinning.
    std::this_thread::sleep_for(kErrorSleep);
    ++loop.failures;
    return;
  }
  if (*n == 0) {
    std::this_thread::sleep_for(kIdleSleep);
    return;
  }
  dev.buffer.insert(dev.buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  for (;;) {
    auto frame = protocol.framer(dev.buffer);
    // No complete frame yet: the remaining bytes wait for the next round.
    if (!frame) return;
    // A framer that consumes nothing would return the same result for the same buffer again. Past
    // this point each pass removes at least one byte, so the loop ends.
    if (frame->consumed == 0) {
      kLog.warn("秤 framer 返回 consumed=0（预设 {}），清缓冲防死循环", protocol.id);
      dev.buffer.clear();
      return;
    }
    // Erasing past the end of a vector is undefined, so the framer's count is capped.
    const auto consumed = std::min(frame->consumed, dev.buffer.size());
    dev.buffer.erase(dev.buffer.begin(), dev.buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
    // The framer dropped bytes without finding a frame in them; the search goes on behind them.
    if (frame->bytes.empty()) continue;
    const auto outcome = protocol.parser(frame->bytes, protocol.unit_hint);
    switch (outcome.kind) {
      case FrameOutcome::Kind::NoReading: break;
      // Leaves the latest reading and the failure count alone. The next good reading sets the
      // status back to "ready".
      case FrameOutcome::Kind::Overload: set_reader_status(loop, "overload"); break;
      case FrameOutcome::Kind::Invalid:
        loop.reader->parse_errors.fetch_add(1);
        loop.reader->set_last_error(outcome.message);
        // The raw bytes are logged for the first failure and again for the third, which keeps a
        // scale with the wrong protocol from filling the log. The second and any after the third
        // only raise the counters.
        if (loop.failures == 0) {
          kLog.warn("串口秤解析失败（预设 {}，首帧样本）: {}（原始帧 hex: {}）", protocol.id, outcome.message,
                    hex_bytes(frame->bytes));
        } else if (loop.failures == 2) {
          kLog.warn("串口秤连续解析失败（预设 {}）: {}（原始帧 hex: {}）", protocol.id, outcome.message,
                    hex_bytes(frame->bytes));
          set_reader_status(loop, "error");
        }
        ++loop.failures;
        break;
      case FrameOutcome::Kind::Reading: take_reading(loop, outcome.reading); break;
    }
  }
}

// One round: read a report, decode it and publish it. The read itself waits up to a second, so a
// quiet scale needs no extra sleep.
void hid_round(LoopState& loop, HidReaderDevice& dev) {
  const auto report = read_hid_report(dev.scale);
  if (!report) {
    // An idle scale may send nothing, so a time-out neither counts as a failure nor changes the
    // status.
    if (report.error().kind() == ScaleError::Kind::ReadTimedOut) return;
    if (loop.failures == 2) {
      kLog.warn("HID 秤读取连续失败: {}", report.error().display_text());
      set_reader_status(loop, "error");
    }
    std::this_thread::sleep_for(kErrorSleep);
    ++loop.failures;
    return;
  }
  const auto reading = dev.scale.dymo() ? parse_dymo_report(*report) : parse_pos_scale_report(*report);
  if (!reading) {
    const auto text = reading.error().display_text();
    loop.reader->parse_errors.fetch_add(1);
    loop.reader->set_last_error(text);
    if (loop.failures == 0) {
      kLog.warn("HID 秤解析失败（首帧样本）: {}（原始报文 hex: {}）", text, hex_bytes(*report));
    } else if (loop.failures == 2) {
      kLog.warn("HID 秤连续解析失败: {}（原始报文 hex: {}）", text, hex_bytes(*report));
      set_reader_status(loop, "error");
    }
    ++loop.failures;
    return;
  }
  take_reading(loop, *reading);
}

// Body of the detached thread. Both arguments are taken by value: the shared pointer keeps the
// ScaleReader alive after the registry and the subscribers let go of it, and the device belongs to
// this thread alone.
void scale_reader_loop(std::shared_ptr<ScaleReader> reader, ReaderDevice device) {
  // An exception that left the thread function would end the whole process. Once caught, it still
  // reaches the clean-up below.
  try {
    LoopState loop;
    loop.reader = reader;
    while (!reader->stop.load()) {
      if (auto* serial = std::get_if<SerialReaderDevice>(&device)) {
        serial_round(loop, *serial);
      } else if (auto* hid = std::get_if<HidReaderDevice>(&device)) {
        hid_round(loop, *hid);
      } else {
        break;
      }
    }
    kLog.info("{}", kScaleReaderExitText);
  } catch (const std::exception& e) {
    kLog.error("秤读数线程异常结束: {}", e.what());
  } catch (...) {
    kLog.error("秤读数线程异常结束: 未知异常");
  }
  device = std::monostate{};  // closes the port or device before subscribers see the end
  // Must follow the closing of the device: a new subscriber to the same scale waits for this mark
  // before it opens the port again.
  reader->mark_finished();
  reader->events.close();
}

SerialSettings serial_settings(const ScaleProtocol& protocol) {
  SerialSettings settings;
  settings.baud = protocol.baud;
  settings.data_bits = protocol.data_bits;
  settings.parity = protocol.parity;
  settings.stop_bits = protocol.stop_bits;
  settings.read_timeout = kSerialReadTimeout;
  return settings;
}

// Opens the device by family: "hid" goes through the HID backend, anything else is treated as a
// serial scale. The result owns the open device, which is closed if no thread takes it over.
ScaleEngineResult<ReaderDevice> open_device(const ScaleRegistry& registry, const config::ScaleEntry& entry) {
  if (entry.family == "hid") {
    // Without a backend in the options, the machine's own HID devices are used.
    HidBackend& backend = registry.options().hid_backend ? *registry.options().hid_backend : hidraw_backend();
    auto scale = open_hid_scale(backend, entry.device_id);
    if (!scale) return std::unexpected(ScaleEngineError::failed(scale.error().display_text()));
    return ReaderDevice{HidReaderDevice{std::move(*scale)}};
  }
  std::optional<ScaleProtocol> protocol;
  if (text::trim_white(entry.protocol) == "custom_ascii") {
    protocol = custom_ascii_preset(entry);
  } else {
    protocol = preset_for_entry(entry.protocol, entry);
  }
  if (!protocol) {
    return std::unexpected(ScaleEngineError::failed(
        fmt::format("这台秤的协议设置无法识别（{}），请在 Hub 里重新选择协议", entry.protocol)));
  }
  auto port = SerialPort::open(entry.port, serial_settings(*protocol));
  if (!port) {
    // A refusal gets its own error kind, telling the user to close the other program; other
    // failures read as a scale that does not respond.
    if (port.error().kind == ErrorKind::kDeviceRefused) {
      return std::unexpected(ScaleEngineError::port_busy(
          fmt::format("电子秤串口被其他程序占用了（{}），请先关掉占用它的程序再试", port.error().text)));
    }
    return std::unexpected(ScaleEngineError::failed(ScaleError::no_response(port.error().text).display_text()));
  }
  // A polled scale is asked at once.
  const auto last_poll = std::chrono::steady_clock::now() - std::chrono::seconds{1};
  return ReaderDevice{SerialReaderDevice{std::move(*protocol), std::move(*port), {}, last_poll}};
}

}  // namespace

// The registry operations that run under mutex_. readers_ holds the running reader for each device
// id; stopping_ holds readers that were told to stop, so that a new one for the same id can wait
// for the port.
struct ScaleRegistryAccess {
  // Counted before the registry lock is released, so a concurrent last unsubscribe cannot stop it.
  static ScaleSubscription join(const std::shared_ptr<ScaleRegistry>& registry, const std::string& device_id,
                                const std::shared_ptr<ScaleReader>& reader,
                                runtime::BroadcastReceiver<ScaleEvent> receiver) {
    reader->subscribers.fetch_add(1);
    return ScaleSubscription(device_id, std::move(receiver), reader, registry);
  }

  static ScaleEngineResult<ScaleSubscription> subscribe(const std::shared_ptr<ScaleRegistry>& registry,
                                                        const config::ScaleEntry& entry) {
    // Held through the wait and the opening, so two callers cannot both open the same scale. Other
    // registry calls wait meanwhile.
    std::lock_guard lock(registry->mutex_);
    auto& readers = registry->readers_;
    if (auto it = readers.find(entry.device_id); it != readers.end()) {
      // A later subscriber shares the reader as it is; the port and protocol in its entry are not
      // looked at.
      return join(registry, entry.device_id, it->second, it->second->events.subscribe());
    }
    // Comes after the lookup, so joining a running scale works even at the limit. Stopping readers
    // do not count.
    if (readers.size() >= kMaxScaleReaders) return std::unexpected(ScaleEngineError::failed(std::string(kLimitText)));
    if (auto it = registry->stopping_.find(entry.device_id); it != registry->stopping_.end()) {
      // A read ends within its 200 ms limit; a reader still busy after this is reported as busy below.
      it->second->wait_finished(kStoppingReaderWait);
      // Removed whether or not the wait succeeded; if the old reader still holds the port, opening
      // it below fails.
      registry->stopping_.erase(it);
    }
    // A zero limit only tests the mark, so this clears out finished readers without waiting.
    std::erase_if(registry->stopping_, [](const auto& item) { return item.second->wait_finished({}); });
    auto reader = std::make_shared<ScaleReader>();
    // Entered before the device is opened, so both failure paths below have to take it out again;
    // a leftover would be joined by later subscribers although no thread feeds it.
    readers.emplace(entry.device_id, reader);
    auto device = open_device(*registry, entry);
    if (!device) {
      readers.erase(entry.device_id);
      return std::unexpected(device.error());
    }
    // The first subscriber listens before the thread can send anything.
    auto receiver = reader->events.subscribe();
    try {
      std::thread thread(scale_reader_loop, reader, std::move(*device));
      // Named before anyone can look for it.
      ::pthread_setname_np(thread.native_handle(), scale_thread_name("scale-", entry.device_id).c_str());
      // Nobody joins the thread; its end is announced through mark_finished.
      thread.detach();
    } catch (const std::system_error& e) {
      readers.erase(entry.device_id);
      return std::unexpected(ScaleEngineError::failed(fmt::format("秤读数线程启动失败：{}", e.code().message())));
    }
    return join(registry, entry.device_id, reader, std::move(receiver));
  }

  static void unsubscribe(ScaleRegistry& registry, const std::string& device_id,
                          const std::shared_ptr<ScaleReader>& reader) {
    std::lock_guard lock(registry.mutex_);
    // fetch_sub returns the count before the subtraction, so 1 means this was the last subscriber.
    if (reader->subscribers.fetch_sub(1) != 1) return;
    // Only a request: the thread sees it after its current round, and this call does not wait.
    reader->stop.store(true);
    // Comparing the pointer makes sure that a different reader registered under the same id is not
    // removed.
    if (auto it = registry.readers_.find(device_id); it != registry.readers_.end() && it->second == reader) {
      registry.readers_.erase(it);
      registry.stopping_.insert_or_assign(device_id, reader);
    }
  }

  static std::size_t count(const ScaleRegistry& registry) {
    std::lock_guard lock(registry.mutex_);
    return registry.readers_.size();
  }
};

std::string ScaleEngineError::display_text() const {
  if (kind_ == Kind::NoData) return std::string(kNoDataText);
  return message_;
}

// Rounds to tenths of a gram, halves away from zero: 12.34 g gives 123 and 0.25 g gives 3.
// Converting NaN or an out-of-range double to an integer is undefined, so NaN becomes 0 and large
// values stop at the limits.
std::int64_t scale_weight_tenths(double weight_g) {
  if (std::isnan(weight_g)) return 0;
  const double tenths = std::round(weight_g * 10.0);
  // 2^63 as a double; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (tenths >= kLimit) return std::numeric_limits<std::int64_t>::max();
  // Strictly less, because -2^63 itself fits into an int64.
  if (tenths < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(tenths);
}

std::optional<ScaleReading> ScaleReader::latest() const {
  std::lock_guard lock(latest_mutex_);
  return latest_;
}
std::optional<std::string> ScaleReader::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}
std::optional<std::string> ScaleReader::last_error() const {
  std::lock_guard lock(last_error_mutex_);
  return last_error_;
}
void ScaleReader::set_latest(ScaleReading reading) {
  std::lock_guard lock(latest_mutex_);
  latest_ = std::move(reading);
}
void ScaleReader::set_status(std::string status) {
  std::lock_guard lock(status_mutex_);
  status_ = std::move(status);
}
void ScaleReader::mark_finished() {
  {
    // The flag is set under the mutex so that a waiter cannot miss the notification between
    // testing it and going to sleep.
    std::lock_guard lock(finished_mutex_);
    finished_ = true;
  }
  finished_cv_.notify_all();
}
// Returns true at once when the reader has already finished, otherwise whether it did so within
// `limit`.
bool ScaleReader::wait_finished(std::chrono::milliseconds limit) const {
  std::unique_lock lock(finished_mutex_);
  return finished_cv_.wait_for(lock, limit, [this] { return finished_; });
}
void ScaleReader::set_last_error(std::string message) {
  std::lock_guard lock(last_error_mutex_);
  last_error_ = std::move(message);
}

std::shared_ptr<ScaleRegistry> ScaleRegistry::create(ScaleEngineOptions options) {
  return std::shared_ptr<ScaleRegistry>(new ScaleRegistry(options));
}

std::size_t ScaleRegistry::reader_count_for_tests() const { return ScaleRegistryAccess::count(*this); }

ScaleSubscription& ScaleSubscription::operator=(ScaleSubscription&& other) noexcept {
  if (this != &other) {
    // Gives up the reader held so far before taking over the other one. The test against
    // self-assignment keeps this from dropping the very subscription being moved.
    reset();
    device_id_ = std::move(other.device_id_);
    receiver_ = std::move(other.receiver_);
    reader_ = std::move(other.reader_);
    registry_ = std::move(other.registry_);
  }
  return *this;
}

// Gives a further receiver that is not counted as a subscriber, so it does not keep the reader
// running. The subscription must still hold a reader.
runtime::BroadcastReceiver<ScaleEvent> ScaleSubscription::scale_subscription_receiver() {
  return reader_->events.subscribe();
}

std::optional<ScaleReading> ScaleSubscription::latest_reading_for_tests() const {
  return reader_ ? reader_->latest() : std::nullopt;
}

// Safe to repeat, since an empty or moved-from subscription has no reader. The registry is let go
// last, because unsubscribe locks its mutex and this may be the final reference to it.
void ScaleSubscription::reset() {
  if (!reader_) return;
  ScaleRegistryAccess::unsubscribe(*registry_, device_id_, reader_);
  reader_.reset();
  registry_.reset();
}

ScaleEngineResult<ScaleSubscription> subscribe_scale(const std::shared_ptr<ScaleRegistry>& registry,
                                                     const config::ScaleEntry& entry) {
  return ScaleRegistryAccess::subscribe(registry, entry);
}

// Subscribes for the length of the call, so a reader started here is stopped again on return
// unless someone else has joined it. A reading already stored by a running reader is returned at
// once.
ScaleEngineResult<ScaleReading> wait_for_reading(const std::shared_ptr<ScaleRegistry>& registry,
                                                 const config::ScaleEntry& entry, std::chrono::milliseconds timeout) {
  auto subscription = subscribe_scale(registry, entry);
  if (!subscription) return std::unexpected(subscription.error());
  const ScaleReader& reader = *subscription->reader();
  // A shared reader may have counted errors earlier; only those added during this wait should
  // choose the error below.
  const auto errors_before = reader.parse_errors.load();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // At least 1 ms, as a zero interval would turn the wait into a busy loop.
  const auto poll = std::max(registry->options().reading_poll, std::chrono::milliseconds{1});
  for (;;) {
    // Looked at before the deadline, so even a zero time-out returns a stored reading.
    if (auto reading = reader.latest()) return *reading;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
  }
  // Separates data that arrived but could not be decoded from a scale that sent nothing usable,
  // since the user has to act differently.
  if (reader.parse_errors.load() > errors_before) {
    return std::unexpected(ScaleEngineError::failed(fmt::format(
        "电子秤连上了、也有数据发来，但格式读不懂（{}）——这台秤的型号可能尚未适配，请把 Hub 日志发给技术支持（日志里有原始报文，可据此新增适配）",
        reader.last_error().value_or(""))));
  }
  return std::unexpected(ScaleEngineError::no_data());
}

std::optional<ScaleReading> scale_reading_snapshot(const ScaleRegistry& registry, std::string_view device_id) {
  // The callback gets null when no reader runs for the id, and hands back a copy of the reading.
  return registry.with_reader(device_id, [](const ScaleReader* reader) -> std::optional<ScaleReading> {
    return reader ? reader->latest() : std::nullopt;
  });
}

std::optional<std::string> scale_status_snapshot(const ScaleRegistry& registry, std::string_view device_id) {
  return registry.with_reader(device_id, [](const ScaleReader* reader) -> std::optional<std::string> {
    return reader ? reader->status() : std::nullopt;
  });
}

bool scale_reader_running(const ScaleRegistry& registry, std::string_view device_id) {
  return registry.with_reader(device_id, [](const ScaleReader* reader) { return reader != nullptr; });
}

// Linux allows 15 bytes plus the terminator, and pthread_setname_np refuses a longer name instead
// of cutting it. "scale-" with "scale:0922:8003" becomes "scale-scale:092".
std::string scale_thread_name(std::string_view prefix, std::string_view device_id) {
  constexpr std::size_t kMax = 15;
  const std::string name = std::string(prefix) + std::string(device_id);
  return std::string(text::first_bytes(name, kMax));
}

}  // namespace corvane::devices
