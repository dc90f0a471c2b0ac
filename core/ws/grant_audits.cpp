/*
 * Builds audit records for browser slots that were granted or taken away and queues them on the
 * owning binding's entry in the bindings file. The caller changes the slot first, builds the
 * record from it, then hands it to enqueue_grant_audit, which takes the file's write lock itself.
 */
#include "core/ws/grant_audits.hpp"

#include <utility>

#include <fmt/core.h>

#include "core/base/random.hpp"
#include "core/logging/logging.hpp"

namespace corvane::ws {
namespace {

const logging::Logger kLog{"corvane_core::ws::grant_audits"};

// Copies what it needs from the slot, so the record stays valid after the slot is gone.
PendingGrantAudit new_audit(std::string action, std::string_view via, std::string_view origin, const BrowserSlot& slot,
                            const Clock& clock) {
  PendingGrantAudit audit;
  audit.event_id = uuid_v4();
  audit.action = std::move(action);
  audit.via = std::string(via);
  audit.origin = std::string(origin);
  audit.slot_id = slot.slot_id;
  audit.slot_label = slot.label;
  audit.issued_at = clock.wall_now();
  return audit;
}

// The queueing step proper; the caller holds the write lock.
void queue_locked(BindingsFile& file, std::string_view key, PendingGrantAudit audit) {
  auto queued = update_binding_entry(file, key, std::move(audit));
  // The failure ends here: callers get no error and the audit is not queued again.
  if (!queued) {
    kLog.warn("槽位审计入队失败（槽位变更已生效，审计缺报待核）: {}", queued.error().text);
  }
}

}  // namespace

PendingGrantAudit new_grant_issued_audit(std::string_view via, std::string_view origin,
                                         std::optional<std::string> operator_name, const BrowserSlot& slot,
                                         const Clock& clock) {
  PendingGrantAudit audit = new_audit("browser_grant_issued", via, origin, slot, clock);
  audit.operator_name = std::move(operator_name);
  return audit;
}

PendingGrantAudit new_grant_revoked_audit(std::string_view reason, std::string_view origin, const BrowserSlot& slot,
                                          const Clock& clock) {
  PendingGrantAudit audit = new_audit("browser_grant_revoked", reason, origin, slot, clock);
  audit.reason = std::string(reason);
  return audit;
}

// The key is taken by value because the coroutine may suspend while waiting for the lock, when a
// view could outlive its text. The lock is held until the body ends, which covers queue_locked.
boost::asio::awaitable<void> enqueue_grant_audit(BindingsStore& store, std::string key, PendingGrantAudit audit) {
  auto file = co_await store.file().write();
  queue_locked(*file, key, std::move(audit));
}

void enqueue_grant_audit_blocking_for_tests(BindingsStore& store, std::string_view key, PendingGrantAudit audit) {
  auto file = store.file().write_blocking();
  queue_locked(*file, key, std::move(audit));
}

}  // namespace corvane::ws
