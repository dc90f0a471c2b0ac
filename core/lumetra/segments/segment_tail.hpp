#pragma once
// The segment a capture child was writing when it was killed (or the machine lost power): ffmpeg
// writes an MP4's index (the "moov" box) only when it closes the file, so such a file is unreadable
// to every player, ffprobe and package step, however many frames it holds. Left under its segment
// name it would be listed, registered with the cloud, offered for retrieval and cut into packages
// as if it were video. Once no capture child holds it open it is settled instead: a file without a
// single frame is deleted; one with frames is rebuilt from them (the H.264 samples in its "mdat",
// with the stream's parameter sets from the newest closed segment of the folder, remuxed by
// ffmpeg) under its own name, and when that cannot be done it is kept aside as
// "<name>.unfinished" (no listing, sweep or retention looks at it) and reported once. Frames are
// never deleted.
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

// The name a segment that could not be rebuilt is kept aside under.
inline constexpr std::string_view kUnfinishedSuffix = ".unfinished";

// Rebuilds the moov-less segment at `path` from the H.264 samples its "mdat" holds: the parameter
// sets come from the samples themselves or from `reference` (a closed segment of the same
// recorder), the frame rate from `reference` (else from the file's frames over the span from the
// start in its name to its last write, else 10). The rebuilt file replaces `path` only when
// ffmpeg made a readable MP4 of it. Blocking (runs ffmpeg, up to 60 s).
bool recover_unfinished_segment(const std::filesystem::path& path, const std::filesystem::path& ffmpeg,
                                const std::optional<std::filesystem::path>& reference);

// What settle_unfinished_tails did, by file name.
struct TailOutcome {
  std::vector<std::string> removed;     // no frame in them
  std::vector<std::string> recovered;   // rebuilt in place
  std::vector<std::string> kept_aside;  // renamed to "<name>.unfinished"
};

// Of the two newest segments of `folder` (by the start in their names; subfolders are not looked
// into), each that is an MP4 begun by ffmpeg ("ftyp" first) without an index and that no capture
// child holds open is settled as above (`ffmpeg` absent: nothing can be rebuilt); a file of any
// other content stays. Two, because a recorder that restarts may have opened its next segment
// before the tail of the one it killed is looked at. One WARN line per file: "删除未收尾的片段 …"
// for a deleted one, a recovery line or a kept-aside line for the others.
TailOutcome settle_unfinished_tails(const std::filesystem::path& folder,
                                    const std::optional<std::filesystem::path>& ffmpeg);

}  // namespace corvane::lumetra
