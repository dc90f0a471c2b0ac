#include "core/standalone/backend/outbox_upload.hpp"

#include <string>
#include <vector>

#include "core/logging/logging.hpp"
#include "core/standalone/files/standalone_digests.hpp"

namespace corvane::standalone {

namespace asio = boost::asio;
using nlohmann::json;

namespace {
const logging::Logger kLog{"corvane_core::standalone::upload"};
}  // namespace

json inbox_row(const OutboxEntry& entry) {
  return json{{"idempotency_key", entry.idempotency_key},
              {"payload", entry.payload},
              {"payload_hash", json_fingerprint(entry.payload)},
              {"source_type", "hub_event"}};
}

asio::awaitable<void> upload_standalone_outbox(const StandaloneRestContext& context, StandaloneOutbox& outbox) {
  // Entries queued while this runs wait for the next cycle.
  const std::vector<OutboxEntry> snapshot = outbox.entries;
  if (snapshot.empty()) co_return;
  std::vector<std::string> accepted;
  std::vector<std::string> failed;
  for (const OutboxEntry& entry : snapshot) {
    Result<json> reply = co_await standalone_rest_call(
        context, "POST", "pack_event_inbox", "?on_conflict=source_type,idempotency_key", inbox_row(entry),
        std::string{"resolution=ignore-duplicates,return=representation"});
    if (reply) {
      accepted.push_back(entry.entry_id);
    } else {
      kLog.warn("standalone 事件上报失败（留队重试）：{}", reply.error().text);
      failed.push_back(entry.entry_id);
    }
  }
  // A failed save leaves removed entries in the file only; the inbox ignores them after a restart.
  if (!accepted.empty()) (void)remove_outbox_entries(outbox, accepted);
  if (!failed.empty()) count_outbox_failures(outbox, failed);
}

}  // namespace corvane::standalone
