#pragma once
// When the supervisor starts the two kinds of cloud work: the full cloud sync tick while the hub
// gate is open and the smaller retrieval tick while it is closed. At most one tick of each kind
// runs; a full tick never starts beside a running retrieval tick (the two would claim the same
// sessions); ticks that ended abnormally or were cancelled are reported when collected.
//
// Threading: owned by the supervisor task and used only from it; the ticks run as tasks of their own.
#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/runtime/task_handle.hpp"

namespace corvane::lumetra {

struct TickTiming {
  std::chrono::seconds spacing{30};            // between starts of one kind, at the least
  std::chrono::milliseconds abort_wait{3000};  // for an aborted full tick when the gate closes
};

// Starts one tick with its inputs and returns its handle. Empty: that kind of tick starts nothing.
using TickStarter = std::function<runtime::TaskHandle()>;

class TickSchedule {
 public:
  // Both kinds fall due one spacing after `run_start`, so the first start comes a spacing later
  // still (the due test runs once per cycle).
  TickSchedule(MonoTime run_start, TickTiming timing);

  // Open gate, after the camera statuses: collects ended ticks, then when `ready` and due starts a
  // full tick (or logs why it skips). The due point moves on also when the start is skipped.
  void open_gate_cycle(bool ready, MonoTime now, const TickStarter& start_cloud_tick);
  // The gate closed: a running full tick is aborted and awaited up to the abort wait (WARN when it
  // outlives it; its handle is dropped either way). Its end is not reported.
  boost::asio::awaitable<void> stop_cloud_tick();
  // Closed gate, after the camera statuses: collects an ended retrieval tick, then when `ready`,
  // none runs and it is due, starts one. Its due point moves only when it starts.
  void closed_gate_cycle(bool ready, MonoTime now, const TickStarter& start_retrieval_tick);

 private:
  TickTiming timing_;
  std::optional<runtime::TaskHandle> cloud_tick_;
  std::optional<runtime::TaskHandle> retrieval_tick_;
  MonoTime last_cloud_tick_at_;
  MonoTime last_retrieval_tick_at_;
};

}  // namespace corvane::lumetra
