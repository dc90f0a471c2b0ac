#include "core/station/upgrade_receipt_delivery.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/logging/logging.hpp"
#include "core/net/http_client.hpp"
#include "core/records/upgrade_receipts.hpp"

namespace corvane::station {
namespace {

namespace fs = std::filesystem;
using records::QueuedReceipt;

const logging::Logger kLog{"corvane_core::station::upgrade_receipt_delivery"};

std::string refusal_text(const ReceiptReply& reply) {
  const std::optional<std::string_view> reason = net::http_reason_phrase(reply.status);
  const std::string status = reason ? fmt::format("{} {}", reply.status, *reason) : std::to_string(reply.status);
  return fmt::format("upgrade-receipt 被拒 {}: {}", status, text::first_chars(reply.body, 200));
}

}  // namespace

std::size_t resend_upgrade_receipts(const fs::path& queue_path, std::string_view target_row_id,
                                    const ReceiptSender& send) {
  std::vector<QueuedReceipt> queue;
  {
    auto lock = records::lock_receipt_queue(queue_path);
    auto loaded = records::load_receipt_queue(queue_path);
    if (!loaded) return 0;
    queue = std::move(*loaded);
  }

  // Deliveries run without the lock (a request may take seconds); appends made meanwhile stay.
  std::vector<QueuedReceipt> delivered;
  for (const auto& receipt : queue) {
    if (receipt.hub_row_id && *receipt.hub_row_id != target_row_id) continue;
    auto reply = send(records::receipt_body(receipt));
    Status outcome = ok();
    if (!reply) {
      outcome = std::unexpected(std::move(reply.error()));
    } else if (reply->status < 200 || reply->status > 299) {
      outcome = fail(refusal_text(*reply));
    }
    if (!outcome) {
      kLog.warn("远程升级回执发送失败（保留待发）: {}", outcome.error().text);
      break;
    }
    kLog.info("远程升级回执已补发：command={} stage={}", receipt.command_id, receipt.stage);
    delivered.push_back(receipt);
  }
  if (delivered.empty()) return 0;

  auto lock = records::lock_receipt_queue(queue_path);
  auto current = records::load_receipt_queue(queue_path);
  if (!current) return delivered.size();
  for (const auto& gone : delivered) {
    const auto found = std::find(current->begin(), current->end(), gone);
    if (found != current->end()) current->erase(found);
  }
  // A failed save is not reported: the delivered receipts are sent again by a later pass.
  (void)records::save_receipt_queue(queue_path, *current);
  return delivered.size();
}

}  // namespace corvane::station
