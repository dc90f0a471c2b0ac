/*
 * Brings the shared recorder state in line with a camera's segment folder and keeps the newest
 * segment's start in a small JSON file. A refresh lists the folder, updates the status, advances
 * the baseline and its file, and then looks at the preview picture. File access is handed to the
 * blocking pool, and the results are applied back in the coroutine. Failures stay local to their
 * step, so the recorded segments are returned in any case.
 */
#include "core/lumetra/recorder/recorder_disk.hpp"

#include <string>
#include <utility>

#include <sys/stat.h>

#include "core/base/atomic_file.hpp"
#include "core/base/record_codec.hpp"
#include "core/config/config_store.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/recorder/snapshot.hpp"
#include "core/lumetra/segments/retention.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::lumetra {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const logging::Logger kLog{"corvane_core::lumetra"};

struct RecorderBaseline {
  std::optional<WallTime> last_live_segment_at;
};

const codec::RecordInfo& describe(codec::Tag<RecorderBaseline>) {
  static const codec::RecordInfo info =
      codec::record<RecorderBaseline>("RecorderBaseline")
          .field("last_live_segment_at", &RecorderBaseline::last_live_segment_at, codec::kOmitAbsent);
  return info;
}

// The picture file's modification time, and later its bytes, read off the runtime threads.
std::optional<WallTime> file_modified(const fs::path& path) {
  struct stat st{};
  // A missing or unreadable picture gives no time, and the refresh then leaves the cached picture
  // in place.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return wall_time_of(st.st_mtim);
}

asio::awaitable<void> refresh_snapshot_cache(const fs::path& folder, LumetraRuntime& runtime) {
  const fs::path path = folder / kSnapshotFileName;
  // The time is taken before the bytes. If the file is replaced in between, newer bytes are stored
  // under the older time and the next refresh reads them again; the other order could keep old
  // bytes under a new time.
  const std::optional<WallTime> modified = co_await runtime::run_blocking([path] { return file_modified(path); });
  if (!modified) co_return;
  if (const auto cached = co_await runtime.cached_snapshot(); cached && cached->captured_at >= *modified) co_return;
  auto bytes = co_await runtime::run_blocking([path] { return read_whole_file(path); });
  // An empty file does not replace the cache, and since the cached time stays as it was, the next
  // refresh tries again.
  if (!bytes || bytes->empty()) co_return;
  co_await runtime.store_cached_snapshot(CameraSnapshot{std::move(*bytes), *modified});
}

}  // namespace

Result<fs::path> recorder_baseline_path() {
  auto dir = config::config_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kRecorderBaselineFileName;
}

Status write_recorder_baseline(const fs::path& path, WallTime at) {
  // Serialising a time cannot fail, so the serialisation error of the file's format never arises.
  const std::string bytes = codec::write_json(RecorderBaseline{at});
  // Set by the writer when it fails, so that a failed rename gets its own text and other failures
  // share the second one.
  AtomicWriteStep step = AtomicWriteStep::kNone;
  auto written = write_file_atomic(path, bytes, AtomicWriteOptions{.failed_step = &step});
  if (written) return ok();
  if (step == AtomicWriteStep::kRename) return failf("录像基线落盘改名失败：{}", written.error().text);
  return failf("写录像基线失败：{}", written.error().text);
}

std::optional<WallTime> read_recorder_baseline(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  auto baseline = codec::read_json<RecorderBaseline>(*bytes);
  if (!baseline) return std::nullopt;
  return baseline->last_live_segment_at;
}

asio::awaitable<std::vector<SegmentFile>> refresh_recorder_disk_state(fs::path folder,
                                                                      const config::LumetraSection& section,
                                                                      LumetraRuntime& runtime) {
  // Both settings are copied before the first suspension and `section` is not read afterwards.
  // `runtime` is used to the end, so it must outlive the coroutine.
  const std::uint32_t segment_seconds = section.segment_seconds;
  const std::uint64_t cap = disk_cap_bytes_of(section.disk_cap_gb);
  std::vector<SegmentFile> listed = co_await runtime::run_blocking([folder] { return list_segments_sorted(folder); });
  const WallTime now = runtime.clock().wall_now();
  std::vector<SegmentFile> recorded = usable_segments(listed, now, segment_seconds);
  std::uint64_t used = 0;
  for (const auto& segment : recorded) used += segment.size;

  {
    // The guard lives until the closing brace, so the status is not locked during the baseline
    // write and the picture reads below.
    auto status = co_await runtime.recorder_status_part().write();
    status->disk_used_bytes = used;
    status->disk_cap_bytes = cap;
    // With no recorded segment the earlier time stays, while the used bytes do drop to 0.
    if (!recorded.empty()) status->last_segment_at = recorded.back().start;
    status->updated_at = runtime.clock().wall_now();
  }

  // The emptiness test must come first, because back() on an empty vector is undefined. An unmoved
  // baseline skips the file write.
  if (!recorded.empty() && co_await runtime.advance_baseline_segment_at(recorded.back().start)) {
    const WallTime start = recorded.back().start;
    auto written = co_await runtime::run_blocking([start]() -> Status {
      auto path = recorder_baseline_path();
      if (!path) return failf("写录像基线失败：{}", path.error().text);
      return write_recorder_baseline(*path, start);
    });
    if (!written) kLog.warn("lumetra: 录像基线落盘失败（下轮刷新重试）：{}", written.error().text);
  }

  co_await refresh_snapshot_cache(folder, runtime);
  co_return recorded;
}

}  // namespace corvane::lumetra
