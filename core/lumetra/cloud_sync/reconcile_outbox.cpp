/*
 * Turns the names of deleted segments into reports to the hub API and keeps the unreported ones on
 * disk between rounds. The outbox is a plain object that is loaded, changed in memory and stored
 * whole, and the path's mutex is held within a single load or save, not across a post. A name
 * leaves the list after its post succeeded, so a failed save after that means it is reported a
 * second time, not lost. The full report runs after the incremental ones and depends on its own
 * time stamp, not on their success.
 */
#include "core/lumetra/cloud_sync/reconcile_outbox.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/jsonl_queue.hpp"
#include "core/base/record_codec.hpp"
#include "core/config/config_store.hpp"
#include "core/config/env_inputs.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::lumetra {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

const logging::Logger kLog{"corvane_core::lumetra"};

constexpr std::size_t kDeletedChunk = 500;
constexpr auto kFullReconcileEvery = std::chrono::seconds{604800};

nlohmann::json report_body(std::string_view mode, std::vector<std::string> names) {
  return nlohmann::json{{"mode", mode}, {"fileNames", std::move(names)}};
}

}  // namespace

Result<fs::path> reconcile_outbox_path() {
  auto dir = config::config_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kReconcileOutboxFileName;
}

ReconcileOutbox load_reconcile_outbox() {
  const auto path = reconcile_outbox_path();
  if (!path) return {};
  std::lock_guard lock(file_path_mutex(*path));
  const auto bytes = read_file_if_exists(*path);
  // Two different cases end here: the read itself failed, or it succeeded and found no file.
  if (!bytes || !*bytes) return {};
  auto outbox = read_reconcile_outbox(**bytes);
  if (!outbox) return {};
  return std::move(*outbox);
}

Status save_reconcile_outbox(const fs::path& path, const ReconcileOutbox& outbox) {
  // Writing a list of texts and a time cannot fail, so the format's serialisation error never arises.
  const std::string bytes = codec::write_json(outbox);
  std::lock_guard lock(file_path_mutex(path));
  // Receives the step at which the write failed, so that a failed rename gets a message of its own
  // below.
  AtomicWriteStep step = AtomicWriteStep::kNone;
  auto written = write_file_atomic(path, bytes, AtomicWriteOptions{.failed_step = &step});
  if (written) return ok();
  if (step == AtomicWriteStep::kRename) return failf("对账待办落盘改名失败：{}", written.error().text);
  return failf("写对账待办失败：{}", written.error().text);
}

asio::awaitable<Status> store_reconcile_outbox(ReconcileOutbox outbox) {
  // The closure owns its outbox, so the pool thread does not touch the object the caller goes on
  // using.
  co_return co_await runtime::run_blocking([outbox = std::move(outbox)]() -> Status {
    auto path = reconcile_outbox_path();
    if (!path) return std::unexpected(path.error());
    return save_reconcile_outbox(*path, outbox);
  });
}

void note_deleted_segment(ReconcileOutbox& outbox, std::string_view name) {
  // The linear search keeps the names in the order of their deletion and makes noting a name twice
  // harmless.
  if (std::find(outbox.deleted.begin(), outbox.deleted.end(), name) != outbox.deleted.end()) return;
  outbox.deleted.emplace_back(name);
}

bool full_reconcile_due(const ReconcileOutbox& outbox, WallTime now) {
  if (!outbox.last_full_at) return true;
  // Compared without subtracting the stored time: any year the file may hold stays in range.
  return *outbox.last_full_at <= now - kFullReconcileEvery;
}

asio::awaitable<void> reconcile_deleted_segments(const LumetraCloudContext& context,
                                                 const config::LumetraSection& section, ReconcileOutbox& outbox,
                                                 const Clock& clock) {
  if (!context.hub_api) co_return;
  const HubApiTarget& target = *context.hub_api;

  std::set<std::string> reported;
  // With 1200 names the slices are 0-500, 500-1000 and 1000-1200. If the second post fails, the
  // first 500 are dropped from the outbox and the other 700 wait for a later round.
  for (std::size_t from = 0; from < outbox.deleted.size(); from += kDeletedChunk) {
    const std::size_t to = std::min(outbox.deleted.size(), from + kDeletedChunk);
    std::vector<std::string> chunk(outbox.deleted.begin() + static_cast<std::ptrdiff_t>(from),
                                   outbox.deleted.begin() + static_cast<std::ptrdiff_t>(to));
    // The body gets a copy of the chunk, because the names are needed again once the reply is in.
    auto sent =
        co_await hub_authenticated_post(target, std::string(kReconcilePath), report_body("deleted", chunk), false);
    if (!sent) {
      kLog.warn("lumetra: 删片对账上报失败（保留待办下轮重试）：{}", sent.error().text);
      // Leaves the loop but not the function: names accepted so far must still be removed and
      // saved, and the full report may still be due.
      break;
    }
    reported.insert(std::make_move_iterator(chunk.begin()), std::make_move_iterator(chunk.end()));
  }
  if (!reported.empty()) {
    // Erased after the loop and not inside it, since `from` indexes this same list and would skip
    // names if it shrank.
    std::erase_if(outbox.deleted, [&](const std::string& name) { return reported.contains(name); });
    if (auto saved = co_await store_reconcile_outbox(outbox); !saved)
      kLog.warn("lumetra: 对账待办落盘失败：{}", saved.error().text);
  }

  if (!full_reconcile_due(outbox, clock.wall_now())) co_return;
  const fs::path folder = config::lumetra_data_dir(section);
  const WallTime listed_at = clock.wall_now();
  const std::uint32_t segment_seconds = section.segment_seconds;
  std::vector<std::string> names = co_await runtime::run_blocking([folder, listed_at, segment_seconds] {
    std::vector<std::string> out;
    for (const SegmentFile& file : usable_segments(list_segments_sorted(folder), listed_at, segment_seconds)) {
      out.push_back(file.name);
    }
    return out;
  });
  auto sent = co_await hub_authenticated_post(target, std::string(kReconcilePath),
                                              report_body("full", std::move(names)), false);
  if (!sent) {
    kLog.warn("lumetra: 全集对账上报失败（下轮重试）：{}", sent.error().text);
    co_return;
  }
  // The stamp is set in memory first. If the save then fails, the file keeps the old time, and an
  // outbox loaded from it is due for a full report again.
  outbox.last_full_at = clock.wall_now();
  if (auto saved = co_await store_reconcile_outbox(outbox); !saved)
    kLog.warn("lumetra: 对账待办落盘失败：{}", saved.error().text);
}

}  // namespace corvane::lumetra
