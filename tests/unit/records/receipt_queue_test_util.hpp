#pragma once
// Reading the upgrade-receipt queue back in tests of the queue and of its delivery.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/records/upgrade_receipts.hpp"

namespace corvane::testing {

inline std::vector<records::QueuedReceipt> queue_at(const std::filesystem::path& path) {
  auto queue = records::load_receipt_queue(path);
  EXPECT_TRUE(queue) << queue.error().text;
  return queue ? *queue : std::vector<records::QueuedReceipt>{};
}

// "command id/stage" of each queued receipt, in queue order.
inline std::vector<std::string> pairs_of(const std::vector<records::QueuedReceipt>& queue) {
  std::vector<std::string> pairs;
  for (const auto& r : queue) pairs.push_back(r.command_id + "/" + r.stage);
  return pairs;
}

}  // namespace corvane::testing
