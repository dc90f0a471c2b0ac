#pragma once
// The live gateway's shared state (hub::HubState::live_gateway), as far as it is built: the slot
// of the push self-test's result with its running mark, and how the self-test reports its
// diagnostic events. The rest of the gateway's state joins here.
//
// Threading: one mutex, held for one short update or copy; any thread.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/ws/ws_hooks.hpp"

namespace corvane::live {

// Probe classes beside framepipe::PushErrorClass (0, 1, 2): no probe ran.
inline constexpr std::uint8_t kPushNotProbed = 255;

struct PushSelftestResult {
  std::optional<std::string> executable;  // the chosen streaming ffmpeg, as display text
  std::uint8_t probe_class = kPushNotProbed;

  bool operator==(const PushSelftestResult&) const = default;
};

using SubmitDiagnostic = std::function<boost::asio::awaitable<void>(ws::DiagnosticReport)>;

class LiveGateway {
 public:
  // `submit` queues a diagnostic event; empty while the program has none (events are then left out).
  explicit LiveGateway(SubmitDiagnostic submit = {}) : submit_(std::move(submit)) {}

  const SubmitDiagnostic& submit_diagnostic() const { return submit_; }

  // True, and the running mark set, only while no result is recorded and no self-test runs.
  bool begin_push_selftest_once() {
    std::lock_guard lock(mutex_);
    if (result_ || running_) return false;
    running_ = true;
    return true;
  }

  // Stores the result (replacing any earlier one) and clears the running mark.
  void record_push_selftest(std::optional<std::string> executable, std::uint8_t probe_class) {
    std::lock_guard lock(mutex_);
    result_ = PushSelftestResult{std::move(executable), probe_class};
    running_ = false;
  }

  // None until a self-test recorded its result.
  std::optional<PushSelftestResult> push_selftest_result() const {
    std::lock_guard lock(mutex_);
    return result_;
  }

  bool push_selftest_running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  const SubmitDiagnostic submit_;
  mutable std::mutex mutex_;
  std::optional<PushSelftestResult> result_;
  bool running_ = false;
};

}  // namespace corvane::live
