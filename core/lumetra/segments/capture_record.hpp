#pragma once
// The capture pid record: one small JSON file per segment folder, in the configuration folder
// (capture_record_path), naming the capture child that writes that folder, so that a child the hub
// left behind can be found again. The recorder task writes it right after the spawn; whoever
// confirms the child gone removes it, but only while it still names that child.
//
// Blocking file calls; callers on a task runtime run them on the blocking pool. Calls for one folder
// are not serialised with each other: each write replaces the file whole, so a reader sees an old
// record, a new one or none, never half of one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"

namespace corvane::lumetra {

struct CapturePidRecord {
  std::uint32_t pid = 0;
  std::string segments_dir;  // the camera's segment folder, as text
  WallTime spawned_at{};

  bool operator==(const CapturePidRecord&) const = default;
};
// JSON: {"pid":…,"segments_dir":"…","spawned_at":"…Z"} in this order, compact; read also as the
// array of the three values; every key required, unknown keys skipped.
const codec::RecordInfo& describe(codec::Tag<CapturePidRecord>);

// Replaces the folder's record (a unique 0600 temporary sibling, synced, renamed over it). Failures
// are ignored: the record is one way of several to find a leftover child.
void write_capture_pid_record(const std::filesystem::path& segment_folder, const CapturePidRecord& record);

// The folder's record; none when the file is missing, unreadable or not a valid record.
std::optional<CapturePidRecord> read_capture_pid_record(const std::filesystem::path& segment_folder);

// Deletes the folder's record; errors (a missing file among them) are ignored.
void remove_capture_pid_record(const std::filesystem::path& segment_folder);

// The removal rule every caller follows: deletes the folder's record only when it is readable and
// names `pid` (the child confirmed gone). A record of another child, or a corrupt one, stays.
void remove_capture_pid_record_naming(const std::filesystem::path& segment_folder, std::uint32_t pid);

}  // namespace corvane::lumetra
