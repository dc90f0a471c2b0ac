#pragma once
// The detection runtime folder's own files stay bounded: evidence clips follow the vision ring's
// retention (a clip is never kept longer than the ring keeps the video it was cut from) under a disk
// cap of their own, oldest first, except clips that an event still waiting in the outbox names;
// keyframe files that no waiting event names go (records::remove_orphan_keyframes).
//
// Threading: the pass runs on the detection worker's executor after it handled an event; the file
// work goes to the blocking pool. Workers of different cameras may run it at once: deleting a file
// that another pass deleted first is harmless.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/records/detect_outbox.hpp"

namespace corvane::vision {

class DetectionRuntime;

// All clips together at most this many bytes (the ones waiting events name count, but stay).
inline constexpr std::uint64_t kEvidenceClipsDiskCap = std::uint64_t{4} << 30;
// An image older than this that no entry names is left over, not an append in flight.
inline constexpr std::chrono::minutes kOrphanKeyframeAge{10};

struct EvidenceBounds {
  std::chrono::seconds max_age{0};  // the ring's ring_seconds
  std::uint64_t max_bytes = kEvidenceClipsDiskCap;
};

// The clip file names ("clip_ref") of the entries' payloads.
std::set<std::string> clips_named_by(const std::vector<records::DetectOutboxEntry>& entries);

// Deletes, oldest (last write) first, the "*.mp4" files of `clips_dir` that are older than the age
// bound, then more until all clips together fit the byte cap; a name in `kept` is never deleted.
// Returns the names deleted. Blocking.
std::vector<std::string> prune_evidence_clips(const std::filesystem::path& clips_dir, const std::set<std::string>& kept,
                                              WallTime now, const EvidenceBounds& bounds);

// One pass over the runtime's folder: the clip prune with the ring's retention (no ring: nothing
// is pruned) and the orphaned keyframes older than kOrphanKeyframeAge.
boost::asio::awaitable<void> bound_detection_files(DetectionRuntime& runtime,
                                                   std::uint64_t max_clip_bytes = kEvidenceClipsDiskCap);

}  // namespace corvane::vision
