/*
 * Keeps the evidence folder bounded in one pass: bound_detection_files gathers the age limit, the
 * waiting outbox entries and the time, then hands the disk work to the blocking pool. There the
 * entries' clip names shield their files from prune_evidence_clips, and the same entries decide
 * which keyframes are orphans.
 */
#include "core/vision/workers/evidence_retention.hpp"

#include <algorithm>
#include <system_error>
#include <tuple>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/vision/ingest/vision_ingest.hpp"
#include "core/vision/workers/vision_detect_runtime.hpp"
#include "core/vision/workers/vision_post.hpp"

namespace corvane::vision {
namespace {

namespace fs = std::filesystem;

const logging::Logger kRetentionLog{"corvane_core::vision::vision_detect_runtime"};

// Size and write time are read once per file, so sorting and pruning work on one fixed picture of
// the folder.
struct ClipFile {
  std::string name;
  fs::path path;
  WallTime written;
  std::uint64_t size = 0;
};

WallTime written_at(const struct stat& st) {
  return WallTime{std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec}};
}

}  // namespace

std::set<std::string> clips_named_by(const std::vector<records::DetectOutboxEntry>& entries) {
  std::set<std::string> names;
  for (const auto& entry : entries) {
    if (!entry.payload.is_object()) continue;
    const auto ref = entry.payload.find("clip_ref");
    if (ref != entry.payload.end() && ref->is_string()) names.insert(ref->get<std::string>());
  }
  return names;
}

std::vector<std::string> prune_evidence_clips(const fs::path& clips_dir, const std::set<std::string>& kept,
                                              WallTime now, const EvidenceBounds& bounds) {
  std::vector<ClipFile> clips;
  std::error_code ec;
  for (fs::directory_iterator it(clips_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.ends_with(".mp4")) continue;
    struct stat st{};
    // lstat does not follow symbolic links, so a link named like a clip is skipped along with
    // folders.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    clips.push_back(ClipFile{std::move(name), it->path(), written_at(st), static_cast<std::uint64_t>(st.st_size)});
  }
  std::sort(clips.begin(), clips.end(), [](const ClipFile& a, const ClipFile& b) {
    // The name breaks ties between equal write times, which keeps the deletion order repeatable.
    return std::tie(a.written, a.name) < std::tie(b.written, b.name);
  });
  std::uint64_t total = 0;
  for (const ClipFile& clip : clips) total += clip.size;

  std::vector<std::string> deleted;
  for (const ClipFile& clip : clips) {
    const bool too_old = now - clip.written > bounds.max_age;
    if (!too_old && total <= bounds.max_bytes) break;  // oldest first: the rest is newer still
    // Kept clips still count in `total`: with a cap of 100 and sizes 80 (kept), 30 and 20, all
    // within the age limit, the 30 goes and the 20 stays.
    if (kept.contains(clip.name)) continue;
    if (::unlink(clip.path.c_str()) != 0) continue;
    total -= clip.size;
    deleted.push_back(clip.name);
  }
  return deleted;
}

boost::asio::awaitable<void> bound_detection_files(DetectionRuntime& runtime, std::uint64_t max_clip_bytes) {
  // Stays empty without a ring, which skips the clip prune but not the keyframe clean-up.
  std::optional<std::chrono::seconds> max_age;
  if (runtime.ring()) {
    auto settings = co_await runtime.ring()->settings.read();
    // Limited before the signed cast, so a huge setting cannot turn negative or overflow when
    // compared in nanoseconds.
    max_age =
        std::chrono::seconds{static_cast<std::int64_t>(std::min<std::uint64_t>(settings->ring_seconds, 315'360'000))};
  }
  const std::vector<records::DetectOutboxEntry> waiting = co_await records::detection_outbox_pending(runtime.outbox());
  const WallTime now = runtime.outbox().clock().wall_now();
  const fs::path folder = runtime.folder();
  // The lambda captures by reference, so these locals must outlive the blocking work.
  co_await runtime::run_blocking([&] {
    if (max_age) {
      const auto deleted = prune_evidence_clips(detection_clips_dir(folder), clips_named_by(waiting), now,
                                                EvidenceBounds{*max_age, max_clip_bytes});
      if (!deleted.empty())
        kRetentionLog.info("vision detect: 证据片段超出保留（环保留或容量上限），删除最旧 {} 个", deleted.size());
    }
    records::remove_orphan_keyframes(folder, waiting, now - kOrphanKeyframeAge);
  });
}

}  // namespace corvane::vision
