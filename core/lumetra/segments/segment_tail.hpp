#pragma once
// The segment a capture child was writing when it was killed: ffmpeg writes an MP4's index (the
// "moov" box) only when it closes the file, so a child that died mid-segment leaves a file that no
// player, ffprobe or package step can read, however many frames it holds. Left under its segment
// name it would be listed, registered with the cloud, offered for retrieval and cut into packages
// as if it were video; it is removed instead, once no capture child holds it open.
//
// Blocking file calls (a few small reads per file); callers on a task runtime run them on the
// blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::lumetra {

// What the top-level boxes of an MP4 file say.
struct Mp4Layout {
  bool typed = false;             // it begins with an "ftyp" box, as every file ffmpeg writes does
  bool indexed = false;           // a whole "moov" box, or a "moof" fragment: the file can be read
  std::uint64_t media_bytes = 0;  // what its "mdat" boxes hold, as far as the file reaches
};
// The layout of the file at `path` (not followed when it is a link); none when it cannot be opened
// or read, or is not a regular file.
std::optional<Mp4Layout> read_mp4_layout(const std::filesystem::path& path);

// Whether a capture child of this process that still runs holds the file open (its
// /proc/<pid>/fd). Reads /proc.
bool held_by_capture_child(const std::filesystem::path& path);

// Of the two newest segments of `folder` (by the start in their names; subfolders are not looked
// into), each that is an MP4 begun by ffmpeg ("ftyp" first) without an index and that no capture
// child holds open is deleted; a file of any other content stays. Two, because a recorder that
// restarts may have opened its next segment before the tail of the one it killed is looked at.
// Returns the names deleted and logs one WARN line for each, with its size and media bytes.
std::vector<std::string> remove_unfinished_tails(const std::filesystem::path& folder);

}  // namespace corvane::lumetra
