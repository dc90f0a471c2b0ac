#pragma once
// The camera's preview picture taken from its own recording: a short ffmpeg decodes the last frames
// of the newest closed segment into a 480-wide "snapshot.jpg" (written as "snapshot.jpg.tmp" and
// renamed, so readers see it whole). Never from the device: a preview must not disturb the capture.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"

namespace corvane::lumetra {

inline constexpr std::string_view kSnapshotTempFileName = "snapshot.jpg.tmp";

// Closed segments tried per call, newest first.
inline constexpr std::size_t kSnapshotAttempts = 3;

// ffmpeg's arguments: one frame from 2 s before the segment's end, scaled to 480 wide (even
// height), JPEG quality scale 5, written over `temp_file`.
std::vector<std::string> snapshot_ffmpeg_args(const std::filesystem::path& segment,
                                              const std::filesystem::path& temp_file);

// Refreshes "snapshot.jpg" in `folder` from its newest closed segment, falling back to older ones
// (at most kSnapshotAttempts). The error is a coded text "[CODE] message": SNAP_NO_CLOSED_SEGMENT,
// SNAP_SPAWN_FAILED, SNAP_SEGMENT_UNREADABLE, SNAP_WRITE_FAILED of the last attempt, or
// SNAP_TIMEOUT once `limit` has passed over all attempts (the running child's process group is
// then killed and reaped). A failed attempt removes its temporary file. `clock` gives the time
// against which segments count as closed.
boost::asio::awaitable<Status> extract_snapshot(std::filesystem::path ffmpeg, std::filesystem::path folder,
                                                std::uint32_t segment_seconds, std::chrono::milliseconds limit,
                                                std::shared_ptr<const Clock> clock);

}  // namespace corvane::lumetra
