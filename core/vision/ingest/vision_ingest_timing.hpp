#pragma once
// The waits of the vision ingest: one record holds every period and grace of the ingest supervisor
// and the camera clock check (tests shorten them; log texts keep the nominal seconds), the restart
// back-off shared by everything that restarts a camera's ffmpeg, and the sliced wait that a stop
// flag cuts short.
#include <atomic>
#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace corvane::vision {

struct IngestTiming {
  // Every interruptible wait but the watch tick is slept in slices of at most this, so a set stop
  // flag is seen in time.
  std::chrono::nanoseconds slice{std::chrono::milliseconds{500}};
  // A running writer is looked at (and the stop flag read) this often, one timer a tick.
  std::chrono::nanoseconds watch_tick{std::chrono::seconds{2}};
  std::chrono::nanoseconds trim_every{std::chrono::seconds{15}};
  // The last trim of a new writer is set this far back, so that its first watch tick trims.
  std::chrono::nanoseconds first_trim_offset{std::chrono::seconds{30}};
  std::chrono::nanoseconds no_device_wait{std::chrono::seconds{10}};  // USB camera without a device name
  std::chrono::nanoseconds no_ffmpeg_wait{std::chrono::seconds{30}};
  std::chrono::nanoseconds backoff_second{std::chrono::seconds{1}};  // one second of restart_backoff
  // A writer that ran at least this long (whole seconds) starts the failure count again at 1.
  std::chrono::seconds long_run{120};
  std::chrono::nanoseconds tail_wait{std::chrono::milliseconds{500}};  // for the stderr reader after an exit
  // Between SIGINT (ffmpeg closes the open segment) and SIGKILL.
  std::chrono::milliseconds stop_grace{std::chrono::seconds{5}};
  std::chrono::nanoseconds clock_slice{std::chrono::milliseconds{500}};
  std::chrono::nanoseconds clock_period{std::chrono::seconds{3600}};
};

// The wait before the next start after `failures` consecutive failures: 1 s below two failures,
// else 2^min(failures - 1, 6) s, at most 60 s (1, 1, 2, 4, 8, 16, 32, 60, 60 ... for 0, 1, 2 ...).
std::chrono::seconds restart_backoff(std::uint32_t failures);

// Waits `duration` in slices of at most `slice`, reading `stop` before each; returns as soon as it
// is set or the whole duration has passed. Cancellation ends the wait with its error.
boost::asio::awaitable<void> sleep_unless_stopped(std::chrono::nanoseconds duration, const std::atomic<bool>& stop,
                                                  std::chrono::nanoseconds slice = IngestTiming{}.slice);

}  // namespace corvane::vision
