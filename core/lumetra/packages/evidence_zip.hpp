#pragma once
// The evidence package: a stored ZIP archive (no compression, time stamps, extra fields or ZIP64)
// of the rendered video, the window's snapshots under "snapshots/" and "timeline.json", plus the
// names and timeline items that go into it and the file name of an event video.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/lumetra/segments/segment_files.hpp"

namespace corvane::lumetra {

// One archive entry: its name (UTF-8, "/" between folders, written byte for byte) and its content,
// held in memory or read from a file.
struct ArchiveEntry {
  std::string name;
  std::variant<std::string, std::filesystem::path> source;

  static ArchiveEntry bytes(std::string name, std::string data) { return {std::move(name), std::move(data)}; }
  static ArchiveEntry file(std::string name, std::filesystem::path path) { return {std::move(name), std::move(path)}; }
};

// A snapshot downloaded for the package, held until the archive is written.
struct PackageSnapshot {
  std::string entry_name;
  std::string keyframe_id;
  std::string object_key;
  std::string data;  // the JPEG bytes

  bool operator==(const PackageSnapshot&) const = default;
};

// Writes the entries in order as a stored ZIP archive at `path` (mode 0600; an existing file is
// truncated). Every entry is measured first (files read in 256 KiB chunks), so an unreadable
// source or a package past the format's limits (65,535 entries, 4 GiB per entry or before the
// central directory) fails before the archive exists. Failures: "读取证据包源文件失败：{}",
// "创建证据包失败：{}", "写证据包失败：{}" with the system's text, and
// "写证据包失败：证据包超出 ZIP 格式上限". After the archive was created a failure leaves the partial
// file for the caller to remove. Blocking: run it on the blocking pool.
Status write_evidence_zip(const std::vector<ArchiveEntry>& entries, const std::filesystem::path& path);

// "snapshots/" and the object key's last "/"-separated part (the whole key without "/"); none when
// that part is empty, ".", "..", or holds a backslash or a control character.
std::optional<std::string> snapshot_entry_name(std::string_view object_key);

// Appends {"bytes", "file_name", "start_at"} per segment ("+00:00" times, fraction only when not 0).
void segment_manifest_items(const std::vector<SegmentFile>& segments, std::vector<nlohmann::json>& out);

// Appends {"bytes", "entry_name", "keyframe_id", "object_key", "source": "cloud_sign_download"} per
// snapshot.
void snapshot_manifest_items(const std::vector<PackageSnapshot>& snapshots, std::vector<nlohmann::json>& out);

// "lumetra-{prefix}-event-{type}-{local time}.mp4" when the trimmed event type is ASCII letters,
// digits, "-" and "_" and an event time is given; else "lumetra-{prefix}-event-{local time of the
// fallback}.mp4". The prefix is inserted as it is.
std::string event_video_file_name(std::string_view prefix, const std::optional<std::string>& event_type,
                                  std::optional<WallTime> event_at, WallTime fallback);

}  // namespace corvane::lumetra
