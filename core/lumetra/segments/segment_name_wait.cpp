/*
 * Keeps the decision apart from the I/O: a pure function picks the newest name and computes the
 * wait from a given instant, while a coroutine feeds it a folder listing and the clock, logs when
 * needed and returns the wait without sleeping.
 */
#include "core/lumetra/segments/segment_name_wait.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::lumetra {

namespace {

const logging::Logger kLog{"corvane_core::lumetra::segments"};

}  // namespace

SegmentNameWait segment_name_wait(const std::vector<SegmentFile>& segments, WallTime now) {
  SegmentNameWait out;
  const SegmentFile* newest = nullptr;
  for (const SegmentFile& segment : segments) {
    if (segment.name.find('/') != std::string::npos) continue;
    if (newest == nullptr || segment.start > newest->start) newest = &segment;
  }
  if (newest == nullptr) return out;
  out.newest = newest->name;
  // With the newest at 12:00:05 and now 12:00:05.3, the wait is 0.7 s. At 12:00:03 it would be 3
  // s, which is flagged and cut to 2 s.
  const WallTime free_from = newest->start + std::chrono::seconds{1};
  if (free_from <= now) return out;
  const auto wait = free_from - now;
  // More than a second is possible only when the newest start itself is later than now.
  out.ahead_of_clock = wait > std::chrono::seconds{1};
  out.wait = std::min<std::chrono::nanoseconds>(wait, kSegmentNameWaitCap);
  return out;
}

boost::asio::awaitable<std::chrono::nanoseconds> wait_before_segment_writer(std::filesystem::path folder,
                                                                            std::string writer) {
  const SegmentNameWait decided = co_await runtime::run_blocking([folder = std::move(folder)] {
    return segment_name_wait(list_segments_sorted(folder), system_clock().wall_now());
  });
  if (decided.ahead_of_clock) {
    kLog.warn("{}: 最新片段 {} 晚于当前时间（时钟可能被回拨），启动前只等 {}ms", writer, decided.newest,
              std::chrono::duration_cast<std::chrono::milliseconds>(decided.wait).count());
  }
  co_return decided.wait;
}

}  // namespace corvane::lumetra
