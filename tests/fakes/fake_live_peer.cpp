#include "tests/fakes/fake_live_peer.hpp"

#include <utility>
#include <variant>

namespace corvane::testing {

struct ScriptedLivePeer::Shared {
  mutable std::mutex mutex;
  std::condition_variable started_cv;
  int starts = 0;
  std::optional<std::string> fail_text;
  std::optional<live::LivePeerStart> start;
  bool events_ended = false;  // test thread only
};

ScriptedLivePeer::ScriptedLivePeer() : shared_(std::make_shared<Shared>()) {}

live::LivePeerLauncher ScriptedLivePeer::launcher() const {
  return [shared = shared_](live::LivePeerStart start) -> Status {
    std::lock_guard lock(shared->mutex);
    ++shared->starts;
    if (shared->fail_text) {
      std::string text = std::move(*shared->fail_text);
      shared->fail_text.reset();
      shared->started_cv.notify_all();
      return fail(std::move(text));
    }
    shared->start.emplace(std::move(start));
    shared->started_cv.notify_all();
    return ok();
  };
}

void ScriptedLivePeer::fail_next_start(std::string text) {
  std::lock_guard lock(shared_->mutex);
  shared_->fail_text = std::move(text);
}

bool ScriptedLivePeer::wait_started(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  return shared_->started_cv.wait_for(lock, limit, [&] { return shared_->start.has_value(); });
}

int ScriptedLivePeer::starts() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->starts;
}

std::shared_ptr<live::LiveFrameRing> ScriptedLivePeer::tap() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->start ? shared_->start->tap : nullptr;
}

std::uint32_t ScriptedLivePeer::fps() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->start ? shared_->start->fps : 0;
}

// The channel ends are used without the mutex: only the test's thread touches them after the start.
bool ScriptedLivePeer::send(live::LivePeerEvent event) {
  if (!wait_started() || shared_->events_ended) return false;
  return shared_->start->events.send_blocking(std::move(event));
}

void ScriptedLivePeer::end_events() {
  if (!wait_started() || shared_->events_ended) return;
  shared_->events_ended = true;
  // Moving the sender out drops it at the end of this scope.
  [[maybe_unused]] runtime::BoundedSender<live::LivePeerEvent> gone = std::move(shared_->start->events);
}

std::optional<live::LivePeerSignal> ScriptedLivePeer::next_signal(std::chrono::milliseconds limit) {
  if (!wait_started(limit)) return std::nullopt;
  auto got = shared_->start->signals.recv_for(limit);
  if (!got) return std::nullopt;
  return std::move(*got);
}

std::vector<live::LivePeerSignal> ScriptedLivePeer::signals_through_close(std::chrono::milliseconds limit) {
  std::vector<live::LivePeerSignal> out;
  while (auto signal = next_signal(limit)) {
    out.push_back(std::move(*signal));
    if (std::holds_alternative<live::peer_signal::Close>(out.back())) break;
  }
  return out;
}

bool ScriptedLivePeer::wait_signals_ended(std::chrono::milliseconds limit) {
  if (!wait_started(limit)) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    auto got = shared_->start->signals.recv_for(left);
    if (!got && got.error() == runtime::ChannelError::kClosed) return true;
  }
}

}  // namespace corvane::testing
