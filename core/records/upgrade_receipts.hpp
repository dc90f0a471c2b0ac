#pragma once
// Receipts of remote upgrade commands waiting for delivery (upgrade-receipt-queue.json in the
// configuration folder: a JSON array, oldest first, at most 200), and the progress record the
// window shows.
//
// Delivery is station/upgrade_receipt_delivery's.
//
// Locking: one process-wide lock per queue file covers every read-modify-write of it;
// enqueue_upgrade_receipt takes it itself; other read-modify-write cycles (the delivery's among
// them) hold lock_receipt_queue, never across a delivery. Blocking: call these on the blocking pool.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"

namespace corvane::records {

inline constexpr std::string_view kReceiptQueueFile = "upgrade-receipt-queue.json";
inline constexpr std::size_t kReceiptQueueCap = 200;

struct QueuedReceipt {
  std::string command_id;
  std::string stage;
  nlohmann::json detail;                  // any value; missing reads as null
  std::optional<std::string> hub_row_id;  // the binding row to deliver to; absent: any; written as null
  std::string queued_at;                  // UTC, "+00:00", 0/3/6/9 fraction digits

  bool operator==(const QueuedReceipt&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<QueuedReceipt>);

// The remote command being carried out, as the window's update status shows it.
struct RemoteUpgradeProgress {
  std::string command_id;
  std::string kind;
  std::string target_version;
  std::string origin;
  std::string stage;
  std::optional<std::string> detail;  // written as null when absent

  bool operator==(const RemoteUpgradeProgress&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<RemoteUpgradeProgress>);

// Compact JSON, all six members in order.
std::string write_remote_upgrade_progress_for_tests(const RemoteUpgradeProgress& progress);

std::filesystem::path receipt_queue_path(const std::filesystem::path& config_dir);

std::unique_lock<std::mutex> lock_receipt_queue(const std::filesystem::path& queue_path);

// The queue. Missing file or content that is not a list of receipts: empty. Errors only for a file
// that cannot be read (it must then not be replaced).
Result<std::vector<QueuedReceipt>> load_receipt_queue(const std::filesystem::path& queue_path);

// Replaces the queue file (indented). Errors: "回执队列目录创建失败: {}", "回执队列写入失败: {}",
// "回执队列替换失败: {}".
Status save_receipt_queue(const std::filesystem::path& queue_path, const std::vector<QueuedReceipt>& receipts);

// Appends a receipt unless one with the same command id and stage waits already (then nothing is
// written); past 200 the oldest are dropped with a warning.
Status enqueue_upgrade_receipt(const std::filesystem::path& queue_path, std::string_view command_id,
                               std::string_view stage, const nlohmann::json& detail,
                               std::optional<std::string> hub_row_id, const Clock& clock = system_clock());

// The body posted for a receipt: exactly `command_id`, `stage` and `detail`.
std::string receipt_body(const QueuedReceipt& receipt);

}  // namespace corvane::records
