#pragma once
// Reading the upgrade-receipt queue back in tests of the queue and of its delivery.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// Queues one receipt; a failure fails the test.
inline void enqueue_ok(const std::filesystem::path& path, const char* command, const char* stage,
                       std::optional<std::string> row = {}, nlohmann::json detail = nullptr) {
  auto queued = records::enqueue_upgrade_receipt(path, command, stage, detail, std::move(row));
  ASSERT_TRUE(queued) << queued.error().text;
}

}  // namespace corvane::testing
