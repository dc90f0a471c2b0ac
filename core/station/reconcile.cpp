#include "core/station/reconcile.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/debug_text.hpp"
#include "core/base/instant.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/config/config_store.hpp"
#include "core/env/identity.hpp"
#include "core/hub/lumetra_state.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/timers.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/grant_audits.hpp"
#include "core/ws/pairing_state.hpp"

namespace corvane::station {
namespace {

using nlohmann::json;

// The pass is a step of the cloud link's bindings sync and logs under its target.
const logging::Logger kLog{"corvane_core::cloud"};

std::string_view trimmed(std::string_view text) { return text::trim_ascii_space(text); }

bool has_text(const std::optional<std::string>& text) { return text && !text->empty(); }

bool is_auth_refusal(const Error& error) { return error.kind == ErrorKind::kAuthRefused; }

const ws::RosterRow* first_row(std::span<const ws::RosterRow> rows, std::string_view row_id) {
  const auto it = std::find_if(rows.begin(), rows.end(), [&](const ws::RosterRow& r) { return r.row_id == row_id; });
  return it == rows.end() ? nullptr : &*it;
}

// The first entry of the snapshot holding the row id.
const ws::BindingEntry* entry_for_row(std::span<const ws::BindingEntry> entries, std::string_view row_id) {
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const ws::BindingEntry& e) { return e.hub_row_id && *e.hub_row_id == row_id; });
  return it == entries.end() ? nullptr : &*it;
}

logging::ChainContext chain_context(const std::optional<std::string>& org, const std::string& row_id) {
  logging::ChainContext context = logging::new_chain_context();
  context.org = org;
  context.hub = row_id;
  return context;
}

// What the run works from: the configuration values it needs and a copy of the entries.
struct Inputs {
  std::string hub_id;
  std::string anon_key;
  std::vector<ws::BindingEntry> entries;
};

// The roster and the credentials it was fetched with; the removal phase fetches again with them.
struct Fetched {
  ws::RosterReply roster;
  ws::HubRowTarget target;
  std::string normalized_base;
  std::string hub_id;
  std::vector<std::string> row_ids;
};

struct FetchOutcome {
  std::optional<Fetched> fetched;
  bool attempted = false;
  bool all_refused = true;  // every attempt was a credential refusal
};

boost::asio::awaitable<FetchOutcome> fetch_first_roster(const Inputs& in, ws::HubApi& api) {
  std::vector<const ws::BindingEntry*> order;
  for (const auto& e : in.entries) {
    if (e.state == ws::BindingState::kActive) order.push_back(&e);
  }
  for (const auto& e : in.entries) {
    if (e.state != ws::BindingState::kActive) order.push_back(&e);
  }
  const std::vector<std::string> row_ids = collect_row_ids(in.entries);
  FetchOutcome out;
  for (const ws::BindingEntry* entry : order) {
    if (!entry->hub_row_id || !entry->device_token_hash || entry->api_base.empty()) continue;
    // The device proof goes only to a base the hub accepts; another base is no attempt at all.
    std::optional<std::string> base = env::normalize_api_base(entry->api_base);
    if (!base) continue;
    ws::HubRowTarget target{.api_base = entry->api_base,
                            .token = in.anon_key,
                            .row_id = *entry->hub_row_id,
                            .device_proof = *entry->device_token_hash};
    out.attempted = true;
    Result<ws::RosterReply> reply = co_await api.fetch_roster(target, in.hub_id, row_ids);
    if (reply) {
      out.fetched = Fetched{std::move(*reply), std::move(target), std::move(*base), in.hub_id, row_ids};
      co_return out;
    }
    if (!is_auth_refusal(reply.error())) out.all_refused = false;
    kLog.warn("对账拉取失败（条目 {}）: {}", ws::binding_key(*entry), reply.error().text);
  }
  co_return out;
}

// Step 3: no roster this cycle.
boost::asio::awaitable<void> count_refused_cycle(hub::HubState& hub, ReconcileState& rs, const Inputs& in,
                                                 const FetchOutcome& outcome) {
  if (!outcome.attempted || !outcome.all_refused) co_return;
  const std::uint32_t n = rs.roster_auth_refused_cycles.fetch_add(1) + 1;
  if (n == 1) {
    kLog.warn("对账鉴权皆被拒（第 {} 轮）：暂不打待清理注记，等下一轮复核（令牌转交窗口内不误报）", n);
    co_return;
  }
  {
    auto file = co_await hub.roster().file().write();
    for (const auto& entry : in.entries) {
      if (entry.state != ws::BindingState::kActive) continue;
      (void)ws::set_cloud_missing_note(*file, ws::binding_key(entry), std::string(kCloudMissingNote));
    }
  }
  kLog.warn("对账鉴权累计 {} 轮皆被拒（自上次成功以来）：已给本地条目打待清理注记，不删任何条目（§7.4）", n);
}

// Step 5: browser slots the cloud asks to take away, each with its audit.
void revoke_requested_slots(ws::BindingsFile& file, const Inputs& in, const ws::RosterReply& roster,
                            const Clock& clock) {
  for (const ws::RosterRow& row : roster.rows) {
    if (row.browser_slot_revoke_requests.empty()) continue;
    const ws::BindingEntry* entry = entry_for_row(in.entries, row.row_id);
    if (!entry) continue;
    for (const ws::SlotRevokeRequest& request : row.browser_slot_revoke_requests) {
      auto removed = ws::remove_browser_slot(file, row.row_id, request.slot_id);
      if (!removed) {
        kLog.warn("云端逐槽吊销执行失败（条目 {} 槽 {}，下轮重试）: {}", row.row_id, request.slot_id,
                  removed.error().text);
        continue;
      }
      if (!*removed) continue;
      const ws::BrowserSlot& slot = **removed;
      kLog.info("云端逐槽吊销已执行：条目 {} 槽 {}（requested_at={}，配对合一稿 §5.2）", row.row_id, slot.slot_id,
                debug_optional(request.requested_at));
      ws::PendingGrantAudit audit = ws::new_grant_revoked_audit(ws::kRevokeCloud, entry->origin, slot, clock);
      if (auto queued = ws::update_binding_entry(file, row.row_id, std::move(audit)); !queued) {
        kLog.warn("云端逐槽吊销审计入队失败（吊销已生效，审计缺报待核）: {}", queued.error().text);
      }
    }
  }
}

// Step 6: the rows' display names on their bindings; a failed save is retried next cycle.
void follow_display_names(ws::BindingsFile& file, const Inputs& in, const ws::RosterReply& roster) {
  for (const auto& entry : in.entries) {
    if (!entry.hub_row_id) continue;
    const ws::RosterRow* row = first_row(roster.rows, *entry.hub_row_id);
    if (!row || row->display_name.action == ws::DisplayNameChange::Action::kKeep) continue;
    (void)ws::set_binding_display_name(file, *entry.hub_row_id, std::nullopt, row->display_name);
  }
}

// Step 7: the hub's own display name follows the row of the configured single-slot binding. A
// failed save puts the old name back in memory, so the next cycle tries again.
boost::asio::awaitable<void> follow_legacy_display_name(hub::HubState& hub, const ws::RosterReply& roster) {
  std::optional<std::string> legacy_row;
  {
    auto config = co_await hub.config.read();
    legacy_row = config->cloud.hub_row_id;
  }
  if (!legacy_row) co_return;
  const ws::RosterRow* row = first_row(roster.rows, *legacy_row);
  if (!row || row->display_name.action == ws::DisplayNameChange::Action::kKeep) co_return;
  std::optional<std::string> name;
  if (row->display_name.action == ws::DisplayNameChange::Action::kSet) name = row->display_name.text;
  auto config = co_await hub.config.write();
  if (config->hub.display_name == name) co_return;
  (void)config::change_and_save(*config, hub.sealer(), [&](config::HubConfig& live) -> Status {
    live.hub.display_name = name;
    return ok();
  });
}

// Step 8: each row's state on its binding; shells for active or suspended rows without one.
void settle_rows(ws::BindingsFile& file, const Inputs& in, const ws::RosterReply& roster, const Clock& clock) {
  const WallTime now = clock.wall_now();
  for (const ws::RosterRow& row : roster.rows) {
    const ws::BindingEntry* entry = entry_for_row(in.entries, row.row_id);
    if (entry) {
      if (entry->credential_missing) continue;
      auto settled = ws::update_binding_cloud_state(file, row.row_id, row.state, now);
      if (!settled) {
        kLog.warn("落定事实记账失败（条目 {}）: {}", row.row_id, settled.error().text);
      } else if (settled->became_active) {
        logging::log_chain_step("pair_settle", chain_context(entry->org_id, row.row_id), std::nullopt, "ok", "healed",
                                "对账自愈：条目在位而状态未认下，云端 active 事实确认后同轮转正（配对合一稿 §4.3）");
      }
      // The credentialed entry stays; shells of the same row are dropped.
      if (auto pruned = ws::prune_binding_entries(file, row.row_id, row.row_id); !pruned) {
        kLog.warn("对账清壳失败（行 {}）: {}", row.row_id, pruned.error().text);
      }
      continue;
    }
    if (row.state != "active" && row.state != "suspended") continue;
    ws::BindingEntry shell =
        ws::create_shell_binding(row.row_id, row.organization_id.value_or(""), row.state, now, clock);
    auto added = ws::insert_binding_for_row(file, std::move(shell));
    if (!added) {
      kLog.warn("对账立壳失败（行 {}）: {}", row.row_id, added.error().text);
    } else if (*added) {
      logging::log_chain_step(
          "pair_settle", chain_context(row.organization_id, row.row_id), std::nullopt, "ok", "diverged",
          "对账发现云端有行而本地无条目：已立壳呈凭证已丢失（射程外不可自愈，需重新配对，配对合一稿 §4.3）");
    }
  }
}

// Step 9: marks of bindings whose cloud binding is alive go away.
void clear_alive_marks(ws::BindingsFile& file, const Inputs& in, const ws::RosterReply& roster) {
  for (const auto& entry : in.entries) {
    if (!entry.cloud_missing_note) continue;
    if (!roster_binding_alive(entry.hub_row_id, entry.org_id, roster.rows)) continue;
    const std::string& key = ws::binding_key(entry);
    (void)ws::set_cloud_missing_note(file, key, std::nullopt);
    kLog.info("对账清除待清理注记：条目 {} 的云端绑定仍存活（§7.4 注记自动收敛）", key);
  }
}

struct Evaluation {
  std::vector<ws::BindingEntry> entries;
  std::uint64_t epoch = 0;
};

boost::asio::awaitable<Evaluation> evaluate(hub::HubState& hub) {
  auto file = co_await hub.roster().file().read();
  co_return Evaluation{file->entries, file->roster_epoch};
}

// "detach-ack" (up to three attempts) and "revoke-ack" for one removed binding whose row the
// cloud revoked; true when the detach acknowledgement went through.
boost::asio::awaitable<bool> acknowledge_tombstone(hub::HubState& hub, ws::HubApi& api, const ws::BindingEntry& removed,
                                                   const std::string& anon_key, const ReconcileOptions& options) {
  const std::string& row_id = *removed.hub_row_id;
  bool legacy_row = false;
  {
    auto config = co_await hub.config.read();
    legacy_row = config->cloud.hub_row_id && *config->cloud.hub_row_id == row_id;
  }
  const json body = {{"trace_id", uuid_v4()},
                     {"executed_at", format_rfc3339(hub.clock().wall_now(), TimeForm::kOffset)},
                     {"binding_removed", true},
                     {"legacy_row", legacy_row},
                     {"woken", json::array({"bindings", "lm", "vision"})}};
  const ws::HubRowTarget target{
      .api_base = removed.api_base, .token = anon_key, .row_id = row_id, .device_proof = *removed.device_token_hash};

  constexpr int kAttempts = 3;
  const std::chrono::milliseconds pauses[] = {options.first_retry_pause, options.second_retry_pause};
  bool detached = false;
  std::string last_error;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Status sent = co_await api.post_hub_row_action(target, "detach-ack", body);
    if (sent) {
      detached = true;
      break;
    }
    last_error = sent.error().text;
    if (is_auth_refusal(sent.error()) || attempt + 1 == kAttempts) break;
    co_await runtime::pause_for(pauses[attempt]);
  }
  const std::optional<std::string> org = removed.org_id;
  if (detached) {
    logging::log_chain_step("detach_ack", chain_context(org, row_id), std::nullopt, "ok", "poll_reconcile_fallback",
                            "轮询对账补发 detach-ack（解绑广播未达/已丢失，墓碑条目删除同轮回执）");
  } else {
    logging::log_chain_step("detach_ack", chain_context(org, row_id), std::nullopt, "fail", "detach_ack_failed",
                            "轮询对账补发 detach-ack 未成（继续 revoke-ack，云端呈现保持待确认）: " + last_error);
  }

  if (Status acked = co_await api.send_hub_row_action(target, "revoke-ack"); !acked) {
    kLog.warn("墓碑 revoke-ack 失败（行 {}，墓碑保留期内云端仍可再对账）: {}", row_id, acked.error().text);
  }
  co_return detached;
}

// Step 10: guarded removal of bindings the roster no longer holds, and tombstone acknowledgements.
boost::asio::awaitable<void> remove_vanished(hub::HubState& hub, ReconcileState& rs, ws::HubApi& api,
                                             const Fetched& first, const std::string& anon_key,
                                             const ReconcileOptions& options) {
  const Evaluation before = co_await evaluate(hub);
  const std::vector<std::string> first_candidates =
      deletion_candidates(before.entries, first.roster, first.normalized_base);
  if (first_candidates.empty()) co_return;

  Result<ws::RosterReply> second = co_await api.fetch_roster(first.target, first.hub_id, first.row_ids);
  if (!second) {
    kLog.warn("对账二次拉取失败，整轮不删（§7.4 守卫②）: {}", second.error().text);
    co_return;
  }
  const Evaluation after = co_await evaluate(hub);
  const std::vector<std::string> candidates = deletion_candidates(after.entries, *second, first.normalized_base);
  if (after.epoch != before.epoch || !same_candidate_set(first_candidates, candidates)) {
    kLog.warn("对账删除整轮放弃：二次复核不一致（roster_epoch 或候选集在评估期变化），下周期重来（§7.4 守卫②）");
    co_return;
  }

  bool any_detached = false;
  for (const std::string& key : candidates) {
    const auto found = std::find_if(after.entries.begin(), after.entries.end(),
                                    [&](const ws::BindingEntry& e) { return ws::binding_key(e) == key; });
    if (found == after.entries.end()) continue;
    const ws::BindingEntry& removed = *found;
    {
      auto file = co_await hub.roster().file().write();
      auto outcome = ws::remove_binding_entry(*file, key);
      if (!outcome) {
        kLog.warn("对账删除落盘失败（条目 {}）: {}", key, outcome.error().text);
        continue;
      }
      if (*outcome) kLog.info("对账删除本地条目 {}（云端已无此绑定/已吊销，§7.4 三重守卫通过）", key);
    }
    if (!removed.hub_row_id || !has_text(removed.device_token_hash)) continue;
    const ws::RosterRow* row = first_row(second->rows, *removed.hub_row_id);
    if (!row || row->state != "revoked") continue;
    // The proof goes only to a base the hub accepts (candidates already share the fetch's base).
    if (!env::normalize_api_base(removed.api_base)) continue;
    if (co_await acknowledge_tombstone(hub, api, removed, anon_key, options)) any_detached = true;
  }

  if (any_detached) {
    hub.pairing().bindings_wake.notify_one();
    wake_sync_notify(hub);
    rs.vision_sync_wake.notify_one();
  }
}

}  // namespace

std::vector<std::string> collect_row_ids(std::span<const ws::BindingEntry> entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    if (!entry.hub_row_id) continue;
    const std::string_view id = trimmed(*entry.hub_row_id);
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.emplace_back(id);
  }
  return out;
}

bool roster_binding_alive(const std::optional<std::string>& row_id, std::string_view org_id,
                          std::span<const ws::RosterRow> rows) {
  const auto alive = [](const ws::RosterRow& row) { return row.state == "active" || row.state == "pending"; };
  if (row_id) {
    if (const ws::RosterRow* row = first_row(rows, *row_id); row && alive(*row)) return true;
  }
  if (org_id.empty()) return false;
  return std::any_of(rows.begin(), rows.end(),
                     [&](const ws::RosterRow& row) { return alive(row) && row.organization_id == org_id; });
}

std::optional<WallTime> removal_cutoff(const ws::RosterReply& roster) {
  using Rep = WallTime::rep;
  constexpr Rep kNanosPerMinute = 60'000'000'000;
  const std::int64_t grace_minutes = std::max<std::int64_t>(roster.roster_grace_minutes, 1);
  const Rep snapshot = roster.snapshot_at.time_since_epoch().count();
  // Room below the snapshot, in whole minutes; the subtraction is done unsigned so it cannot wrap.
  const auto room = static_cast<std::uint64_t>(snapshot) - static_cast<std::uint64_t>(std::numeric_limits<Rep>::min());
  if (static_cast<std::uint64_t>(grace_minutes) > room / static_cast<std::uint64_t>(kNanosPerMinute)) {
    return std::nullopt;
  }
  return WallTime{std::chrono::nanoseconds{snapshot - grace_minutes * kNanosPerMinute}};
}

std::vector<std::string> deletion_candidates(std::span<const ws::BindingEntry> entries, const ws::RosterReply& roster,
                                             std::string_view fetch_api_base) {
  const std::optional<WallTime> cutoff = removal_cutoff(roster);
  if (!cutoff) return {};
  const std::optional<std::string> fetch_base = env::normalize_api_base(fetch_api_base);
  if (!fetch_base) return {};
  ws::BindingsFile same_base;
  for (const auto& entry : entries) {
    if (env::normalize_api_base(entry.api_base) == fetch_base) same_base.entries.push_back(entry);
  }
  return ws::active_rows_missing_from_roster(same_base, *cutoff, roster.rows);
}

bool same_candidate_set(std::vector<std::string> first, std::vector<std::string> second) {
  if (first.size() != second.size()) return false;
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  return first == second;
}

void wake_sync_notify(hub::HubState& hub) {
  if (const auto lumetra = hub.lumetra.get()) lumetra->lumetra_registry_wake.notify_one();
}

boost::asio::awaitable<void> roster_reconcile(std::shared_ptr<hub::HubState> hub, std::shared_ptr<ws::HubApi> api,
                                              ReconcileOptions options) {
  const std::shared_ptr<ReconcileState> rs = hub->reconcile_state.get();
  if (!rs) {
    kLog.error("对账状态未装配，跳过本轮");
    co_return;
  }

  // Step 1.
  Inputs in;
  {
    auto config = co_await hub->config.read();
    in.hub_id = config->hub.hub_id;
    in.anon_key = config->cloud.supabase_anon_key;
  }
  if (in.hub_id.empty()) co_return;
  {
    auto file = co_await hub->roster().file().read();
    in.entries = file->entries;
  }
  if (in.entries.empty()) co_return;

  // Steps 2 and 3.
  FetchOutcome outcome = co_await fetch_first_roster(in, *api);
  if (!outcome.fetched) {
    co_await count_refused_cycle(*hub, *rs, in, outcome);
    co_return;
  }
  const Fetched& fetched = *outcome.fetched;
  const ws::RosterReply& roster = fetched.roster;

  // Step 4.
  rs->roster_auth_refused_cycles.store(0);
  hub->pairing().roster_interval_minutes.set(roster.pair_pending_ttl_minutes);
  hub->pairing().browser_slot_limit.set(
      roster.browser_slot_max > 0 ? static_cast<std::uint64_t>(roster.browser_slot_max) : std::uint64_t{0});

  // Steps 5 and 6.
  {
    auto file = co_await hub->roster().file().write();
    revoke_requested_slots(*file, in, roster, hub->clock());
  }
  {
    auto file = co_await hub->roster().file().write();
    follow_display_names(*file, in, roster);
  }
  // Step 7, after the roster lock is released.
  co_await follow_legacy_display_name(*hub, roster);

  // Steps 8 and 9.
  {
    auto file = co_await hub->roster().file().write();
    settle_rows(*file, in, roster, hub->clock());
  }
  {
    auto file = co_await hub->roster().file().write();
    clear_alive_marks(*file, in, roster);
  }

  // Step 10.
  co_await remove_vanished(*hub, *rs, *api, fetched, in.anon_key, options);
}

}  // namespace corvane::station
