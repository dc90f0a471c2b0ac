#pragma once
// Delivery of the queued upgrade receipts (records/upgrade_receipts) to their binding rows. The
// request itself is the caller's: it hands in a sender that posts one body and reports the reply.
// Blocking: call on the blocking pool.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace corvane::station {

// What a delivery attempt got back: the HTTP status and the response text.
struct ReceiptReply {
  int status = 0;
  std::string body;
};

// Posts one receipt body to the target; an error text when the request could not be made.
using ReceiptSender = std::function<Result<ReceiptReply>(const std::string& body)>;

// Delivers the queue to one target (its hub row id): receipts of other rows stay; the others are
// sent in order until one fails, after which everything stays. A 2xx status delivers. When at
// least one was delivered, the delivered ones are removed from the queue (a failed save is not
// reported: they are sent again later). Returns the number delivered. Takes the queue's lock for
// the reads and the final save, never across a delivery.
std::size_t resend_upgrade_receipts(const std::filesystem::path& queue_path, std::string_view target_row_id,
                                    const ReceiptSender& send);

}  // namespace corvane::station
