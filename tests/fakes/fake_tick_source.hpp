#pragma once
// Ticks of a detection worker (vision::TickSource) that the test gives one at a time: tick() lets the
// worker run one tick and returns once the worker asks for the next one (or has ended), so a test
// reads the tick's effects without waiting on time.
//
// Threading: the worker's side runs on its task; tick() and period() on the test's thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/runtime/notify.hpp"
#include "core/vision/workers/vision_detect_worker.hpp"

namespace corvane::testing {

class ManualTicks {
 public:
  ManualTicks();

  // The factory to hand the worker; it shares this object's state and may outlive it.
  vision::TickSourceFactory factory() const;
  // The period the worker asked for; none before it made its tick source.
  std::optional<std::chrono::milliseconds> period() const;
  // One tick, its end awaited. False when the worker neither finished it nor ended within `limit`.
  bool tick(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Whether the worker has dropped its tick source (it ended).
  bool ended() const;
  // The next tick given throws std::runtime_error(what) from the worker's wait, as a broken timer.
  void fail_next(std::string what);

 private:
  struct Shared;
  class Source;
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvane::testing
