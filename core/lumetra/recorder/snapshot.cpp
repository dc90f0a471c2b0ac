/*
 * Picks the later of the preview file on disk and the picture cached in the runtime, stores the
 * pick as the new cache, and turns a picture or its absence into a JSON reply. The file is read on
 * the blocking pool, while the cache is read and written from the coroutine.
 */
#include "core/lumetra/recorder/snapshot.hpp"

#include <filesystem>
#include <string>
#include <utility>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/base64.hpp"
#include "core/base/instant.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::lumetra {

namespace asio = boost::asio;

namespace {

// The file's bytes and modification time; none when it cannot be read or is empty.
std::optional<CameraSnapshot> read_snapshot_file(const std::filesystem::path& path, const Clock& clock) {
  auto bytes = read_whole_file(path);
  if (!bytes || bytes->empty()) return std::nullopt;
  struct stat st{};
  const WallTime captured_at = ::stat(path.c_str(), &st) == 0 ? wall_time_of(st.st_mtim) : clock.wall_now();
  return CameraSnapshot{std::move(*bytes), captured_at};
}

}  // namespace

asio::awaitable<std::optional<CameraSnapshot>> read_camera_snapshot(LumetraRuntime& runtime) {
  const std::filesystem::path path = co_await runtime.data_dir() / kSnapshotFileName;
  const auto clock = runtime.clock_ptr();
  // The job captures its own copies of the path and the clock pointer, so it does not reach back
  // into the runtime from the pool thread.
  std::optional<CameraSnapshot> fresh =
      co_await runtime::run_blocking([path, clock] { return read_snapshot_file(path, *clock); });
  // Read after the file, so a picture that another call cached in the meantime still takes part in
  // the comparison.
  std::optional<CameraSnapshot> cached = co_await runtime.cached_snapshot();
  std::optional<CameraSnapshot> chosen = newer_snapshot(std::move(fresh), std::move(cached));
  if (chosen) co_await runtime.store_cached_snapshot(*chosen);
  co_return chosen;
}

nlohmann::json lumetra_snapshot_reply(const std::optional<CameraSnapshot>& snapshot) {
  nlohmann::json reply = nlohmann::json::object();
  if (!snapshot) {
    // The nulls are written out so that both replies carry captured_at and image_base64.
    reply["captured_at"] = nullptr;
    reply["detail"] = kNoSnapshotText;
    reply["image_base64"] = nullptr;
    return reply;
  }
  reply["captured_at"] = format_rfc3339(snapshot->captured_at, TimeForm::kOffset);
  reply["image_base64"] = base64_encode(snapshot->jpeg);
  return reply;
}

}  // namespace corvane::lumetra
