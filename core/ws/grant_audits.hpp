#pragma once
// Audit records of browser grants: built where a slot is granted or taken away and queued on the
// owning binding after that change has been saved, for the bindings sync to report to the cloud.
// Queueing is best effort and never undoes the slot change.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/ws/bindings.hpp"
#include "core/ws/bindings_store.hpp"

namespace corvane::ws {

// How a grant was obtained (`via` of an issued audit).
inline constexpr std::string_view kGrantViaPairCode = "pair_code";
inline constexpr std::string_view kGrantViaLocalConfirm = "local_confirm";
inline constexpr std::string_view kGrantViaPairComplete = "pair_complete";
// Why a slot was taken away (`reason` and `via` of a revoked audit).
inline constexpr std::string_view kRevokeEvictedLru = "evicted_lru";
inline constexpr std::string_view kRevokeLocal = "local_revoke";
inline constexpr std::string_view kRevokeCloud = "cloud_revoke";

// "browser_grant_issued" for the slot, with a fresh event id and the current time.
PendingGrantAudit new_grant_issued_audit(std::string_view via, std::string_view origin,
                                         std::optional<std::string> operator_name, const BrowserSlot& slot,
                                         const Clock& clock = system_clock());

// "browser_grant_revoked" for the removed slot; `via` repeats the reason.
PendingGrantAudit new_grant_revoked_audit(std::string_view reason, std::string_view origin, const BrowserSlot& slot,
                                          const Clock& clock = system_clock());

// Takes the write lock, queues the audit on the entry with the key and saves. A failed save is
// logged and otherwise ignored; an entry removed meanwhile drops the audit silently.
boost::asio::awaitable<void> enqueue_grant_audit(BindingsStore& store, std::string key, PendingGrantAudit audit);

// The same for a plain thread (never a runtime thread).
void enqueue_grant_audit_blocking_for_tests(BindingsStore& store, std::string_view key, PendingGrantAudit audit);

}  // namespace corvane::ws
