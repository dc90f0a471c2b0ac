/*
 * Each operation first turns the segment folder into the record's path and does nothing, or
 * returns none, when there is no such path. Writing goes from record to JSON to an atomic file
 * replacement; reading goes the other way and folds every failure into an empty result. The
 * guarded removal is built from the read and the plain removal.
 */
#include "core/lumetra/segments/capture_record.hpp"

#include <unistd.h>

#include "core/base/atomic_file.hpp"
#include "core/lumetra/segments/segment_files.hpp"

namespace corvane::lumetra {

namespace fs = std::filesystem;

// Built once on first use and returned by reference, which stays valid because the object is
// static.
const codec::RecordInfo& describe(codec::Tag<CapturePidRecord>) {
  static const codec::RecordInfo info = codec::record<CapturePidRecord>("CapturePidRecord")
                                            .field("pid", &CapturePidRecord::pid)
                                            .field("segments_dir", &CapturePidRecord::segments_dir)
                                            .field("spawned_at", &CapturePidRecord::spawned_at);
  return info;
}

void write_capture_pid_record(const fs::path& segment_folder, const CapturePidRecord& record) {
  const auto path = capture_record_path(segment_folder);
  if (!path) return;
  // The JSON writer cannot fail (any bytes are written), so there is no serialisation error to report.
  (void)write_file_atomic(*path, codec::write_json(record));
}

std::optional<CapturePidRecord> read_capture_pid_record(const fs::path& segment_folder) {
  const auto path = capture_record_path(segment_folder);
  if (!path) return std::nullopt;
  auto bytes = read_whole_file(*path);
  if (!bytes) return std::nullopt;
  auto record = codec::read_json<CapturePidRecord>(*bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

void remove_capture_pid_record(const fs::path& segment_folder) {
  if (const auto path = capture_record_path(segment_folder)) (void)::unlink(path->c_str());
}

// With a record naming pid 812, a call for 640 leaves the file alone, so a late clean-up for an
// old child keeps its successor's record.
void remove_capture_pid_record_naming(const fs::path& segment_folder, std::uint32_t pid) {
  const auto record = read_capture_pid_record(segment_folder);
  if (record && record->pid == pid) remove_capture_pid_record(segment_folder);
}

}  // namespace corvane::lumetra
