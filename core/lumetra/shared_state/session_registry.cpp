#include "core/lumetra/shared_state/session_registry.hpp"

#include <chrono>
#include <utility>

#include "core/lumetra/shared_state/runtime.hpp"

namespace corvane::lumetra {

namespace asio = boost::asio;

asio::awaitable<bool> lumetra_session_mark_running(LumetraRuntime& shared, std::string session_id) {
  auto ids = co_await shared.session_registry().running_ids.write();
  co_return ids->insert(std::move(session_id)).second;
}

asio::awaitable<bool> lumetra_session_is_known(LumetraRuntime& shared, std::string session_id) {
  auto& reg = shared.session_registry();
  {
    auto running = co_await reg.running_ids.write();
    if (running->contains(session_id)) co_return true;
  }
  auto queued = co_await reg.queued_ids.write();
  co_return queued->contains(session_id);
}

asio::awaitable<void> lumetra_session_mark_queued(LumetraRuntime& shared, std::string session_id) {
  auto ids = co_await shared.session_registry().queued_ids.write();
  ids->insert(std::move(session_id));
}

asio::awaitable<void> lumetra_session_unmark_queued(LumetraRuntime& shared, std::string session_id) {
  auto ids = co_await shared.session_registry().queued_ids.write();
  ids->erase(session_id);
}

asio::awaitable<void> lumetra_session_push_stream(LumetraRuntime& shared, ClaimedSession session) {
  auto queue = co_await shared.session_registry().stream_queue.write();
  queue->push_back(std::move(session));
}

asio::awaitable<std::optional<ClaimedSession>> lumetra_session_pop_stream(LumetraRuntime& shared) {
  auto queue = co_await shared.session_registry().stream_queue.write();
  if (queue->empty()) co_return std::nullopt;
  std::optional<ClaimedSession> front(std::move(queue->front()));
  queue->pop_front();
  co_return front;
}

asio::awaitable<std::uint64_t> lumetra_session_running_count(LumetraRuntime& shared) {
  auto ids = co_await shared.session_registry().running_ids.write();
  co_return ids->size();
}

asio::awaitable<void> lumetra_session_unmark_running(LumetraRuntime& shared, std::string session_id) {
  auto ids = co_await shared.session_registry().running_ids.write();
  ids->erase(session_id);
}

asio::awaitable<bool> lumetra_session_enqueue_download(LumetraRuntime& shared, ClaimedSession session) {
  auto& reg = shared.session_registry();
  {
    auto queue = co_await reg.download_queue.write();
    queue->push_back(std::move(session));
  }
  co_return !reg.worker_running.exchange(true);
}

asio::awaitable<std::optional<ClaimedSession>> lumetra_session_pop_download(LumetraRuntime& shared) {
  auto queue = co_await shared.session_registry().download_queue.write();
  if (queue->empty()) co_return std::nullopt;
  std::optional<ClaimedSession> front(std::move(queue->front()));
  queue->pop_front();
  co_return front;
}

asio::awaitable<bool> lumetra_session_download_pending(LumetraRuntime& shared) {
  auto queue = co_await shared.session_registry().download_queue.write();
  co_return !queue->empty();
}

asio::awaitable<bool> lumetra_session_download_busy(LumetraRuntime& shared) {
  auto& reg = shared.session_registry();
  if (reg.worker_running.load()) co_return true;
  auto queue = co_await reg.download_queue.write();
  co_return !queue->empty();
}

void lumetra_session_release_worker(LumetraRuntime& shared) {
  shared.session_registry().worker_running.exchange(false);
}

asio::awaitable<bool> lumetra_session_rearm_worker(LumetraRuntime& shared) {
  auto& reg = shared.session_registry();
  bool waiting = false;
  {
    auto queue = co_await reg.download_queue.write();
    waiting = !queue->empty();
  }
  if (!waiting) co_return false;
  co_return !reg.worker_running.exchange(true);
}

asio::awaitable<void> lumetra_session_touch_progress(LumetraRuntime& shared) {
  const MonoTime now = shared.clock().mono_now();
  auto stamp = co_await shared.session_registry().progress_stamp.write();
  *stamp = now;
}

asio::awaitable<void> lumetra_session_set_current_download(LumetraRuntime& shared, std::string session_id) {
  auto current = co_await shared.session_registry().current_download.write();
  *current = std::move(session_id);
}

asio::awaitable<void> lumetra_session_clear_current_download(LumetraRuntime& shared) {
  auto current = co_await shared.session_registry().current_download.write();
  current->reset();
}

asio::awaitable<DownloadWatchdogSnapshot> lumetra_session_watchdog_snapshot(LumetraRuntime& shared) {
  auto& reg = shared.session_registry();
  DownloadWatchdogSnapshot snap;
  snap.worker_running = reg.worker_running.load();
  {
    auto queue = co_await reg.download_queue.write();
    snap.queue_nonempty = !queue->empty();
  }
  {
    auto stamp = co_await reg.progress_stamp.write();
    if (*stamp) {
      const auto age = shared.clock().mono_now() - **stamp;
      // A stamp from the future (never expected from a monotonic clock) counts as fresh.
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(age).count();
      snap.progress_age_secs = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
    }
  }
  {
    auto current = co_await reg.current_download.write();
    snap.current = *current;
  }
  co_return snap;
}

}  // namespace corvane::lumetra
