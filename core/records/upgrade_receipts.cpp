/*
 * Keeps the receipt queue as one JSON array on disk and turns records into the JSON that is
 * stored, shown or posted. An enqueue takes the file's lock, loads the whole array, changes it in
 * memory and replaces the file. Load and save take no lock themselves, so a caller that does both
 * must hold lock_receipt_queue from before the load until after the save, or a receipt added in
 * between is lost.
 */
#include "core/records/upgrade_receipts.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/base/instant.hpp"
#include "core/base/jsonl_queue.hpp"
#include "core/logging/logging.hpp"

namespace corvane::records {
namespace {

namespace fs = std::filesystem;

const logging::Logger kLog{"corvane_core::records::upgrade_receipts"};

// The posted subset of QueuedReceipt. It is a record of its own so that hub_row_id and queued_at,
// which only serve the local queue, stay out of the request.
struct ReceiptBody {
  std::string command_id;
  std::string stage;
  nlohmann::json detail;
};

const codec::RecordInfo& describe(codec::Tag<ReceiptBody>) {
  static const codec::RecordInfo info = codec::record<ReceiptBody>("ReceiptBody")
                                            .field("command_id", &ReceiptBody::command_id)
                                            .field("stage", &ReceiptBody::stage)
                                            .field("detail", &ReceiptBody::detail);
  return info;
}

}  // namespace

const codec::RecordInfo& describe(codec::Tag<QueuedReceipt>) {
  static const codec::RecordInfo info = codec::record<QueuedReceipt>("QueuedReceipt")
                                            .field("command_id", &QueuedReceipt::command_id)
                                            .field("stage", &QueuedReceipt::stage)
                                            .field("detail", &QueuedReceipt::detail, codec::kDefault)
                                            .field("hub_row_id", &QueuedReceipt::hub_row_id)
                                            .field("queued_at", &QueuedReceipt::queued_at);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<RemoteUpgradeProgress>) {
  static const codec::RecordInfo info = codec::record<RemoteUpgradeProgress>("RemoteUpgradeProgress")
                                            .field("command_id", &RemoteUpgradeProgress::command_id)
                                            .field("kind", &RemoteUpgradeProgress::kind)
                                            .field("target_version", &RemoteUpgradeProgress::target_version)
                                            .field("origin", &RemoteUpgradeProgress::origin)
                                            .field("stage", &RemoteUpgradeProgress::stage)
                                            .field("detail", &RemoteUpgradeProgress::detail);
  return info;
}

std::string write_remote_upgrade_progress_for_tests(const RemoteUpgradeProgress& progress) {
  return codec::write_json(progress);
}

fs::path receipt_queue_path(const fs::path& config_dir) { return config_dir / kReceiptQueueFile; }

// The lock is not recursive: a thread that holds it must not call enqueue_upgrade_receipt for the
// same file, which takes it again.
std::unique_lock<std::mutex> lock_receipt_queue(const fs::path& queue_path) {
  return std::unique_lock(file_path_mutex(queue_path));
}

Result<std::vector<QueuedReceipt>> load_receipt_queue(const fs::path& queue_path) {
  auto content = read_file_if_exists(queue_path);
  if (!content) return std::unexpected(std::move(content.error()));
  // The outer result tells whether reading worked, the inner optional whether the file exists; a
  // missing file is an ordinary empty queue.
  if (!*content) return std::vector<QueuedReceipt>{};
  auto receipts = codec::read_json<std::vector<QueuedReceipt>>(**content);
  // Content that does not parse also counts as empty, so the next save replaces it.
  return receipts ? std::move(*receipts) : std::vector<QueuedReceipt>{};
}

Status save_receipt_queue(const fs::path& queue_path, const std::vector<QueuedReceipt>& receipts) {
  // A bare file name has an empty parent path, which create_directories cannot create; the current
  // folder stands in for it.
  const fs::path folder = queue_path.has_parent_path() ? queue_path.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failf("回执队列目录创建失败: {}", ec.message());
  AtomicWriteStep step = AtomicWriteStep::kNone;
  AtomicWriteOptions options;
  // The writer reports through this pointer which step failed, and that picks between the replace
  // and the write text below.
  options.failed_step = &step;
  auto written = write_file_atomic(queue_path, codec::write_json_indented(receipts), options);
  if (written) return ok();
  return failf("{}{}",
               step == AtomicWriteStep::kRename ? "回执队列替换失败: " : "回执队列写入失败: ", written.error().text);
}

Status enqueue_upgrade_receipt(const fs::path& queue_path, std::string_view command_id, std::string_view stage,
                               const nlohmann::json& detail, std::optional<std::string> hub_row_id,
                               const Clock& clock) {
  auto lock = lock_receipt_queue(queue_path);
  auto queue = load_receipt_queue(queue_path);
  // Stop here on a read error: going on with an empty list would overwrite receipts that are still
  // on disk.
  if (!queue) return std::unexpected(std::move(queue.error()));
  // Both fields must match. The same command may wait with several stages, and a repeated stage
  // keeps the first receipt with its detail and time.
  const bool waiting = std::any_of(queue->begin(), queue->end(), [&](const QueuedReceipt& receipt) {
    return receipt.command_id == command_id && receipt.stage == stage;
  });
  if (waiting) return ok();
  queue->push_back(QueuedReceipt{std::string(command_id), std::string(stage), detail, std::move(hub_row_id),
                                 format_rfc3339(clock.wall_now(), TimeForm::kOffset)});
  if (queue->size() > kReceiptQueueCap) {
    // Normally this drops one, as 201 entries leave 200. A longer file is trimmed in one go: 205
    // loaded plus the new one makes 206, so 6 go from the front, where the oldest are.
    const std::size_t dropped = queue->size() - kReceiptQueueCap;
    queue->erase(queue->begin(), queue->begin() + static_cast<std::ptrdiff_t>(dropped));
    kLog.warn("远程升级回执队列超上限，丢弃最旧 {} 条", dropped);
  }
  return save_receipt_queue(queue_path, *queue);
}

std::string receipt_body(const QueuedReceipt& receipt) {
  return codec::write_json(ReceiptBody{receipt.command_id, receipt.stage, receipt.detail});
}

}  // namespace corvane::records
