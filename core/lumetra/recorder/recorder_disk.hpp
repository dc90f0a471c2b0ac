#pragma once
// One camera's disk facts brought up to date from its segment folder: the bytes its recorded
// segments take, the configured cap, the newest segment's start, the recording baseline (also kept
// in "lm-recorder-baseline.json" in the configuration folder, so it survives restarts) and the
// cached preview picture. The recorder task refreshes on every watch round and the cloud sync
// before it reports.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/config/lumetra_section.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/lumetra/shared_state/runtime.hpp"

namespace corvane::lumetra {

inline constexpr std::string_view kRecorderBaselineFileName = "lm-recorder-baseline.json";

// The configuration folder joined with kRecorderBaselineFileName, or the folder's error.
Result<std::filesystem::path> recorder_baseline_path();

// Replaces the file with {"last_live_segment_at": <RFC 3339 UTC>} through write_file_atomic.
// Errors: "写录像基线失败：{}" (the temporary file) or "录像基线落盘改名失败：{}" (the rename).
Status write_recorder_baseline(const std::filesystem::path& path, WallTime at);

// The file's time; none when it is unreadable, malformed (a repeated key, trailing text included)
// or has no `last_live_segment_at`. Unknown keys are ignored.
std::optional<WallTime> read_recorder_baseline(const std::filesystem::path& path);

// Lists `folder`, stores the recorded segments' (usable_segments) bytes, the disk cap
// (disk_cap_bytes_of), the newest recorded start and
// `updated_at` in the runtime's recorder status (one short write lock), advances the baseline and
// writes its file when it moved (a failed write is a WARN line; the next advance writes again), and
// refreshes the cached picture from "snapshot.jpg" when that file is newer than the cache. Returns
// the recorded segments, oldest first. Never fails; file work runs on the blocking pool.
boost::asio::awaitable<std::vector<SegmentFile>> refresh_recorder_disk_state(std::filesystem::path folder,
                                                                             const config::LumetraSection& section,
                                                                             LumetraRuntime& runtime);

}  // namespace corvane::lumetra
