#pragma once
// A live session's peer that the test plays itself, for the signalling bridge (live::LivePeerLauncher):
// launcher() hands the bridge a start that keeps the peer's channel ends here instead of starting a
// thread; the test's own thread then sends events on cue, reads the signals the bridge sent and
// ends the event channel. A start can be made to fail.
//
// Threading: the launcher runs on the bridge's runtime; every other call on the test's thread
// (send blocks while 64 events wait, as the real peer does).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/live/live_signal_bridge.hpp"

namespace corvane::testing {

class ScriptedLivePeer {
 public:
  ScriptedLivePeer();

  // The start to hand the bridge; it shares this object's state and may outlive it.
  live::LivePeerLauncher launcher() const;
  // The next start fails with this text (the channel ends are dropped, as when no thread starts).
  void fail_next_start(std::string text);

  // Whether the bridge started its peer within `limit`; the ring and frame rate it handed over.
  bool wait_started(std::chrono::milliseconds limit = std::chrono::seconds(60));
  int starts() const;
  std::shared_ptr<live::LiveFrameRing> tap() const;
  std::uint32_t fps() const;

  // One event to the bridge; false when the bridge has dropped its end. Requires a start.
  bool send(live::LivePeerEvent event);
  // Drops the event sender: the bridge sees the channel end.
  void end_events();
  // The next signal the bridge sent; none when nothing came within `limit` or the bridge dropped
  // its sender after its last one.
  std::optional<live::LivePeerSignal> next_signal(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Signals up to and including the first Close (all that came when the bridge ended first).
  std::vector<live::LivePeerSignal> signals_through_close(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Whether the bridge dropped its signal sender (it released the session) within `limit`, every
  // signal still waiting read and dropped.
  bool wait_signals_ended(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvane::testing
