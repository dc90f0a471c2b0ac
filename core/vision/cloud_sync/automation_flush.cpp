/*
 * Sends queued execution records to the cloud one at a time, then updates the queue by the outcome
 * of each. It works on a copy, so records added meanwhile stay queued for a later call.
 */
#include "core/vision/cloud_sync/automation_flush.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::vision {
namespace {

const logging::Logger kLog{"corvane_core::vision::automation_flush"};

constexpr const char* kTable = "edge_action_executions";
// The upsert matches on these columns, so sending a record again meets its existing row instead of
// adding a second.
constexpr const char* kConflict = "organization_id,idempotency_key";

}  // namespace

boost::asio::awaitable<void> upload_automation_trail(edge::EdgeActionQueueStore& queue, cloud::RestClient client) {
  std::vector<edge::EdgeActionRecord> records;
  {
    auto held = co_await queue.queue().read();
    records = edge::snapshot_edge_action_records(*held);
  }
  if (records.empty()) co_return;

  std::set<std::string> acknowledged;
  std::set<std::string> deferred;
  for (const edge::EdgeActionRecord& record : records) {
    auto sent = co_await cloud::postgrest_upsert(client, kTable, kConflict, edge::execution_row_json(record));
    if (sent) {
      acknowledged.insert(record.idempotency_key);
    } else {
      deferred.insert(record.idempotency_key);
      kLog.debug("automation.flush_deferred: 留痕上行失败（下轮补传）：{}", sent.error().text);
    }
  }
  // A failed rewrite leaves the old file; the queue in memory changes all the same.
  if (!acknowledged.empty()) {
    // Removal runs before marking, because records sharing a key may have put it in both sets. The
    // lock stays held while the pool thread uses `*held` by reference.
    auto held = co_await queue.queue().write();
    co_await runtime::run_blocking([&] { (void)edge::remove_acknowledged_actions(*held, acknowledged); });
  }
  if (!deferred.empty()) {
    auto held = co_await queue.queue().write();
    co_await runtime::run_blocking([&] { (void)edge::mark_deferred_actions(*held, deferred); });
  }
  kLog.debug("automation.flush: 执行留痕回云 ack {}／失败留队 {}", acknowledged.size(), deferred.size());
}

}  // namespace corvane::vision
