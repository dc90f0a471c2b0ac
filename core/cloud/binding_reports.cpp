/*
 * Drains work queued on the roster, and slot times held in memory, in three independent routines.
 * Each copies what it needs under a short read lock, then applies results to the live roster by
 * entry key, row id, event id or slot id instead of writing the copy back, so changes made
 * meanwhile survive. The two that report to the cloud take an item off its queue after the request
 * succeeded, so an interruption leads to a repeated report, not a lost one.
 */
#include "core/cloud/binding_reports.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/instant.hpp"
#include "core/logging/logging.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/pairing_state.hpp"

namespace corvane::cloud {
namespace {

using nlohmann::json;

const logging::Logger kLog{"corvane_core::cloud"};

// An empty string counts as missing, so no request is sent with a blank row id or proof.
bool has_text(const std::optional<std::string>& text) { return text && !text->empty(); }

// The anon key and a copy of the entries, each under its own short lock.
struct Snapshot {
  std::string anon_key;
  std::vector<ws::BindingEntry> entries;
};

// The hub is passed by reference across suspension points, so the caller has to keep it alive;
// both callers do so through their own shared_ptr. Each block releases its guard before the next
// lock is awaited, so the two are not held together.
boost::asio::awaitable<Snapshot> snapshot(hub::HubState& hub) {
  Snapshot out;
  {
    auto config = co_await hub.config.read();
    out.anon_key = config->cloud.supabase_anon_key;
  }
  {
    auto file = co_await hub.roster().file().read();
    out.entries = file->entries;
  }
  co_return out;
}

}  // namespace

json audit_event_json(const ws::PendingGrantAudit& audit) {
  json event = json::object();
  event["event_id"] = audit.event_id;
  event["action"] = audit.action;
  event["via"] = audit.via;
  event["origin"] = audit.origin;
  // Both arms are made json so that the conditional has one type. The key is written in either
  // case, unlike the three optional ones below.
  event["operator"] = audit.operator_name ? json(*audit.operator_name) : json(nullptr);
  event["issued_at"] = format_rfc3339(audit.issued_at, TimeForm::kOffset);
  if (audit.slot_id) event["slot_id"] = *audit.slot_id;
  if (audit.slot_label) event["slot_label"] = *audit.slot_label;
  if (audit.reason) event["reason"] = *audit.reason;
  return event;
}

boost::asio::awaitable<void> report_pending_revokes(std::shared_ptr<hub::HubState> hub,
                                                    std::shared_ptr<ws::HubApi> api) {
  // Entries, rows and the carrier found below are references into this copy, which lives in the
  // coroutine frame and so stays valid across the requests.
  const Snapshot copy = co_await snapshot(*hub);
  for (const ws::BindingEntry& revoking : copy.entries) {
    if (revoking.state != ws::BindingState::kRevoking) continue;
    const std::string key = ws::binding_key(revoking);
    for (const std::string& row : revoking.pending_revoke_row_ids) {
      // The row is reported by whichever entry carries it, with that entry's proof.
      const auto carrier = std::find_if(copy.entries.begin(), copy.entries.end(), [&](const ws::BindingEntry& e) {
        // The search covers the whole roster: the carrier may be the revoking entry itself or
        // another one.
        return e.hub_row_id && *e.hub_row_id == row;
      });
      // Without a carrier there is no proof to send, so the row stays queued and the loop goes on
      // to the next.
      if (carrier == copy.entries.end()) {
        kLog.warn("revoking 补报：行 {} 无本地条目/凭证可自证，保留待网站侧解绑＋墓碑对账收敛（§7.5）", row);
        continue;
      }
      if (!has_text(carrier->device_token_hash)) {
        kLog.warn("revoking 补报：行 {} 缺设备凭证，保留待网站侧解绑＋墓碑对账收敛（§7.5）", row);
        continue;
      }
      Status sent = co_await api->send_hub_row_action(ws::HubRowTarget{.api_base = carrier->api_base,
                                                                       .token = copy.anon_key,
                                                                       .row_id = row,
                                                                       .device_proof = *carrier->device_token_hash},
                                                      "unbind");
      if (!sent) {
        kLog.warn("revoking 补报吊销失败（行 {}，保留下轮重试）: {}", row, sent.error().text);
        continue;
      }
      // Taken after the reply has arrived and released at the end of this round, so the removal of
      // the row and that of the emptied entry happen under one hold.
      auto file = co_await hub->roster().file().write();
      Result<std::optional<bool>> cleared = ws::remove_pending_revoke_row_id(*file, key, row);
      if (!cleared) {
        kLog.warn("revoking 补报落盘失败（行 {}）: {}", row, cleared.error().text);
      } else if (cleared->value_or(false)) {
        (void)ws::remove_binding_entry(*file, key);
        kLog.info("revoking 补报完成：条目 {} 待吊销行已全清，条目已删（§7.4）", key);
      } else {
        kLog.info("revoking 补报：行 {} 已吊销", row);
      }
    }
  }
}

boost::asio::awaitable<void> report_pending_grant_audits(std::shared_ptr<hub::HubState> hub,
                                                         std::shared_ptr<ws::HubApi> api) {
  const Snapshot copy = co_await snapshot(*hub);
  for (const ws::BindingEntry& entry : copy.entries) {
    const std::vector<ws::PendingGrantAudit>& audits = entry.pending_grant_audits;
    if (audits.empty()) continue;
    const std::string key = ws::binding_key(entry);
    // Skips the whole entry before any chunk is built, leaving its queue untouched.
    if (!has_text(entry.hub_row_id) || !has_text(entry.device_token_hash)) {
      kLog.warn("补授审计补报：条目 {} 缺行 id/设备凭证，审计留队待核（origin={}）", key, entry.origin);
      continue;
    }
    // With 120 audits the chunks are 0 to 49, 50 to 99 and 100 to 119.
    for (std::size_t start = 0; start < audits.size(); start += kAuditsPerRequest) {
      const std::size_t end = std::min(audits.size(), start + kAuditsPerRequest);
      const std::size_t size = end - start;
      json events = json::array();
      for (std::size_t i = start; i < end; ++i) events.push_back(audit_event_json(audits[i]));
      json body = json::object();
      body["events"] = std::move(events);
      Status sent = co_await api->post_hub_row_action(ws::HubRowTarget{.api_base = entry.api_base,
                                                                       .token = copy.anon_key,
                                                                       .row_id = *entry.hub_row_id,
                                                                       .device_proof = *entry.device_token_hash},
                                                      "audit-events", std::move(body));
      if (!sent) {
        kLog.warn("补授审计补报失败（条目 {}，本片 {} 条留队、下轮重试）: {}", key, size, sent.error().text);
        // Leaves this entry's loop alone; the next entry is still tried, as its address and proof
        // may differ.
        break;
      }
      auto file = co_await hub->roster().file().write();
      // Removes by event id, not by position, so an audit queued while the request was under way
      // is not taken for one that was sent. One failed removal is logged and the others still go
      // ahead.
      for (std::size_t i = start; i < end; ++i) {
        Result<bool> removed = ws::remove_grant_audit(*file, key, audits[i].event_id);
        if (!removed) kLog.warn("补授审计出队落盘失败（event={}）: {}", audits[i].event_id, removed.error().text);
      }
      kLog.info("补授审计补报一片完成：条目 {} 本片 {} 条（origin={}）", key, size, entry.origin);
    }
  }
}

boost::asio::awaitable<void> write_back_slot_last_used(std::shared_ptr<hub::HubState> hub) {
  // (entry key, slot id) -> the stored last use, for every slot the roster has now.
  std::map<ws::SlotKey, std::optional<WallTime>> stored;
  {
    auto file = co_await hub->roster().file().read();
    for (const ws::BindingEntry& entry : file->entries) {
      const std::string& key = ws::binding_key(entry);
      for (const ws::BrowserSlot& slot : entry.browser_slots) {
        // The first entry with a key names it, as the store's lookups do.
        stored.try_emplace(ws::SlotKey{key, slot.slot_id}, slot.last_used_at);
      }
    }
  }
  auto& seen_times = hub->pairing().slot_last_used;
  // Works on a copy of the times, so the map can take new ones while the roster writes below are
  // awaited.
  const std::map<ws::SlotKey, WallTime> seen = seen_times.get();
  if (seen.empty()) co_return;

  for (const auto& [slot_key, seen_at] : seen) {
    const auto found = stored.find(slot_key);
    // A slot missing from the roster looks like one without a stored time: it still goes to the
    // store call, and its time is dropped at the end.
    const std::optional<WallTime> stored_at = found == stored.end() ? std::nullopt : found->second;
    // With 12:00:00 stored, 12:04:59 is skipped and 12:05:00 is written. A seen time earlier than
    // the stored one gives a negative difference and is skipped too.
    if (stored_at && seen_at - *stored_at < kSlotWriteBackThreshold) continue;
    auto file = co_await hub->roster().file().write();
    Result<bool> written = ws::touch_browser_slot(*file, slot_key.first, slot_key.second, seen_at);
    if (!written) {
      kLog.warn("槽位最近使用落盘失败（条目 {} 槽 {}，下轮重试）: {}", slot_key.first, slot_key.second,
                written.error().text);
    }
  }

  // Edits the live map instead of putting the copy back, which would overwrite times noted in the
  // meantime. Times of slots still on the roster stay and are compared again next pass.
  seen_times.with([&](std::map<ws::SlotKey, WallTime>& times) {
    std::erase_if(times, [&](const auto& member) { return !stored.contains(member.first); });
  });
}

}  // namespace corvane::cloud
