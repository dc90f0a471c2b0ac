#pragma once
// The supervisor's check that running recorders still write segments. A primary recorder that
// stalls is marked, shown as an error and handed back for an abort (the next cycle starts it
// again); a further camera's stall is only marked in its runtime. Marks clear when a newer segment
// appears (or, for the primary, when a hard local fault explains the silence).
//
// Threading: runs inside the supervisor task; one runtime part lock at a time.
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"

namespace corvane::lumetra {

class LumetraRuntime;

// The primary's stall mark, kept by the supervisor for one run.
struct PrimaryStallMark {
  bool marked = false;
  std::uint64_t generation = 0;          // the recorder start it was set for
  std::optional<WallTime> last_segment;  // the newest segment seen at the stall

  bool operator==(const PrimaryStallMark&) const = default;
};

// Clears a set `recorder_stalled` of the main runtime and the mark when the status turned NoCamera
// or FfmpegMissing, or shows a segment newer than the one seen at the stall (each with its INFO line).
boost::asio::awaitable<void> primary_stall_recovery(LumetraRuntime& runtime, PrimaryStallMark& mark);

struct PrimaryWatch {
  std::uint64_t generation = 0;        // primary starts so far
  std::optional<WallTime> started_at;  // the running primary's start
  bool running = false;                // the slot holds a task that has not ended
  std::uint64_t threshold_secs = 0;
  WallTime now{};
};

// True when the running primary stalled: the mark is set for this generation, `recorder_stalled`
// set, the status made Error with the stall detail and the ERROR line written. The caller then
// aborts the task and forgets its start.
boost::asio::awaitable<bool> primary_stall_check(LumetraRuntime& runtime, PrimaryStallMark& mark,
                                                 const PrimaryWatch& watch);

// One further camera's check while its status is Recording: a set mark clears (with the flag) on a
// segment newer than it; without a mark, more than `threshold_secs` since the last segment (or the
// task's start) sets `recorder_stalled`, marks the last segment and writes the ERROR line, while a
// segment within it clears a flag left set. A camera that never wrote keeps an empty mark and so is
// reported on every cycle.
boost::asio::awaitable<void> child_stall_check(std::string_view key, LumetraRuntime& runtime,
                                               std::optional<WallTime>& mark, WallTime started_at,
                                               std::uint64_t threshold_secs, WallTime now);

}  // namespace corvane::lumetra
