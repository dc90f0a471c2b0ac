#pragma once
// Segment files are named after the second their first frame was written in, and ffmpeg's segment
// muxer opens each file without looking: a writer started in the second its predecessor's newest
// segment began in truncates that segment. Every segment writer asks here, just before it starts,
// how long to wait so that its first name is one of its own.
//
// Threading: the coroutine lists the folder on the blocking pool and resumes on its caller's
// executor; the caller waits the answer out with its own timer.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/lumetra/segments/segment_files.hpp"

namespace corvane::lumetra {

// The longest wait before a start: a newest name further ahead means the clock was set back, and
// recording is not held up for that.
inline constexpr std::chrono::seconds kSegmentNameWaitCap{2};

struct SegmentNameWait {
  std::chrono::nanoseconds wait{0};
  bool ahead_of_clock = false;  // the newest name lies in a later second than `now`
  std::string newest;           // the newest segment's name; empty without one
};

// Up to the start of the second after the newest segment of `segments` that lies in the folder
// itself (names with a "/" are in subfolders, which no writer writes into), at most
// kSegmentNameWaitCap; no wait when that second has begun or there is no segment.
SegmentNameWait segment_name_wait(const std::vector<SegmentFile>& segments, WallTime now);

// segment_name_wait for `folder` now, by the system clock (the one ffmpeg names its files by). A
// newest name ahead of the clock is logged with `writer` (who is about to start).
boost::asio::awaitable<std::chrono::nanoseconds> wait_before_segment_writer(std::filesystem::path folder,
                                                                            std::string writer);

}  // namespace corvane::lumetra
