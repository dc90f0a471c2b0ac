/*
 * Keeps the hub's cloud bindings current in a repeating pass. bindings_sync_task() waits for the
 * period or a wake-up, then runs bindings_sync_pass(), whose steps follow one another in a fixed
 * order. The steps pass little directly; they read configuration and roster afresh, so later ones
 * see what earlier ones changed: enrolment sends the code just rotated, and ledger and channel
 * steps see entries just activated. In enrolment, activation and ledger sync a failed request is
 * logged and the pass goes on. The first completed pass also releases whoever waits for the
 * bindings to be synced.
 */
#include "core/cloud/bindings_sync.hpp"

#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "core/cloud/binding_reports.hpp"
#include "core/cloud/claim.hpp"
#include "core/cloud/cloud_context.hpp"
#include "core/cloud/cloud_root.hpp"
#include "core/cloud/device_sync.hpp"
#include "core/config/config_store.hpp"
#include "core/env/identity.hpp"
#include "core/env/system_facts.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/run_on.hpp"
#include "core/ws/actions/pair_complete.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/pairing_state.hpp"

#ifndef CORVANE_VERSION
// Used when the build defines no version; enrollment_body() sends it as hub_version.
#define CORVANE_VERSION "0.0.0"
#endif

namespace corvane::cloud {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

const logging::Logger kLog{"corvane_core::cloud"};

constexpr std::string_view kEnrollPath = "api/corvanes/enroll";

// Minutes beyond this do not fit a nanosecond count: such a lifetime makes nothing stale.
constexpr std::int64_t kMaxTtlMinutes = std::numeric_limits<std::int64_t>::max() / 60'000'000'000;

bool has_text(const std::optional<std::string>& text) { return text && !text->empty(); }

// Step 1. The old code when this pass rotated it and saved.
asio::awaitable<std::optional<std::string>> rotate_if_due(hub::HubState& hub) {
  // The write lock is taken only when the read says it is due, and the test repeated under it.
  {
    // The block drops the read guard before the write lock is awaited; keeping it could leave this
    // task waiting for itself.
    const auto config = co_await hub.config.read();
    if (!rotation_due(config->hub, hub.clock().wall_now())) co_return std::nullopt;
  }
  auto live = co_await hub.config.write();
  // Read again after the wait for the lock, and used both for the repeated test and as the time of
  // rotation.
  const WallTime now = hub.clock().wall_now();
  if (!rotation_due(live->hub, now)) co_return std::nullopt;
  std::optional<std::string> old;
  config::HubConfig& record = *live;
  const codec::Sealer* sealer = hub.sealer();
  // change_and_save puts the whole record back when the save fails, so memory equals the file.
  const Status saved = co_await runtime::run_blocking([&record, sealer, &old, now] {
    return config::change_and_save(record, sealer, [&old, now](config::HubConfig& c) -> Status {
      old = config::rotate_pairing_code(c.hub, now);
      return {};
    });
  });
  if (!saved) {
    old.reset();
    kLog.error("配对码定期轮换落盘失败，内存码值已 revert 与磁盘一致，本轮不轮换: {}", saved.error().text);
    // The former code is back in force, so none is returned and enrolment does not present it as
    // replaced.
    co_return std::nullopt;
  }
  kLog.info("配对码定期轮换完成：旧码进入 24h 双码宽限，随本轮 enroll 上报云端（REQ-20261112-28）");
  co_return old;
}

// Step 2.
asio::awaitable<void> enroll(std::shared_ptr<hub::HubState> hub, ws::HubApi& api,
                             std::optional<std::string> rotated_prev) {
  // Without an address there is nowhere to enrol, so the step ends before it reads any code.
  const std::optional<std::string> api_base = co_await resolve_claim_api_base(hub);
  if (!api_base) {
    kLog.debug("enroll 跳过：无可用 api_base（从未绑定、无品牌上下文）");
    co_return;
  }
  std::string hub_id;
  std::string code;
  std::string anon_key;
  std::optional<std::string> valid_prev;
  {
    // Copies the values out so that the guard is gone before the request starts.
    const auto config = co_await hub->config.read();
    const WallTime now = hub->clock().wall_now();
    hub_id = config->hub.hub_id;
    code = config->hub.pairing_code;
    anon_key = config->cloud.supabase_anon_key;
    // The former code counts while it is non-empty, has an expiry time and that time lies ahead;
    // one without an expiry is not sent.
    if (has_text(config->hub.pairing_code_prev) && config->hub.pairing_code_prev_expires_at &&
        now < *config->hub.pairing_code_prev_expires_at) {
      valid_prev = config->hub.pairing_code_prev;
    }
  }
  if (hub_id.empty() || code.empty()) {
    kLog.debug("enroll 跳过：hub_local_id 或配对码未就绪");
    co_return;
  }
  // A code rotated in this pass comes first. Otherwise the stored one is sent while still valid,
  // so if enrolment fails right after a rotation, later passes can still report the old code.
  const std::optional<std::string> prev = rotated_prev ? rotated_prev : valid_prev;
  Result<json> reply = co_await api.post_hub_row_action_json(*api_base, anon_key, std::string(kEnrollPath),
                                                             enrollment_body(hub_id, code, prev));
  if (!reply) {
    // A peer may echo what it was sent.
    kLog.warn("enroll 领册上报失败（只记日志，下轮重试）: {}",
              without_secrets(reply.error().text, {code, prev.value_or(""), anon_key}));
  }
}

// Step 4.
asio::awaitable<void> remove_stale_pending(hub::HubState& hub) {
  const std::int64_t ttl = pending_ttl_minutes(hub.pairing().roster_interval_minutes.get());
  // The limit works out at 153722867 minutes, roughly 292 years; beyond it the step ends without
  // removing anything.
  if (ttl > kMaxTtlMinutes) co_return;
  auto file = co_await hub.roster().file().write();
  const std::vector<std::string> keys =
      ws::stale_pending_binding_keys(*file, hub.clock().wall_now(), std::chrono::minutes(ttl));
  // The keys are gathered first and removed under the same write lock, so no list is altered while
  // being walked and no entry can leave the pending state in between.
  for (const std::string& key : keys) {
    const Result<bool> removed = ws::remove_binding_entry(*file, key);
    if (removed && *removed) kLog.info("名册自清：pending 条目 {} 超 {} 分钟未转正，已删（§7.4）", key, ttl);
  }
}

// Step 5.
asio::awaitable<void> retry_activations(hub::HubState& hub, ws::HubApi& api, const std::string& trace) {
  // The temporary guards here and on the next statement end with their statements, so no lock is
  // held during the requests; the loop works on copies.
  const std::string anon_key = (co_await hub.config.read())->cloud.supabase_anon_key;
  const std::vector<ws::BindingEntry> entries = (co_await hub.roster().file().read())->entries;
  for (const ws::BindingEntry& entry : entries) {
    if (entry.state != ws::BindingState::kPending) continue;
    // An empty row id or proof counts as none: no request goes out without them.
    if (!has_text(entry.hub_row_id) || !has_text(entry.device_token_hash)) continue;
    // Serves as a test only: an entry whose address cannot be normalised is passed over, and the
    // request below uses the address as stored.
    if (!env::normalize_api_base(entry.api_base)) continue;
    const std::string& row = *entry.hub_row_id;
    const logging::ChainContext chain{.trace = trace, .org = entry.org_id, .hub = row, .dev = std::nullopt};
    Result<json> reply = co_await api.post_hub_row_receipt(
        ws::HubRowTarget{
            .api_base = entry.api_base, .token = anon_key, .row_id = row, .device_proof = *entry.device_token_hash},
        "activate");
    if (!reply) {
      logging::log_chain_step("activate", chain, std::nullopt, "fail", "activate_failed",
                              fmt::format("同步轮第②步 activate 重试未成（下轮再试）: {}", reply.error().text));
      continue;
    }
    // Three cases follow. A reply without a state still makes the entry active, on the strength of
    // the request having succeeded. "active" is recorded as the cloud's confirmation. Any other
    // state is noted and the entry is not promoted here.
    const std::optional<std::string> cloud_state = ws::extract_binding_state(*reply);
    {
      auto file = co_await hub.roster().file().write();
      const WallTime now = hub.clock().wall_now();
      // A failed store change stays pending in memory or on disk; the next pass tries again.
      if (!cloud_state) {
        (void)ws::set_binding_state(*file, row, ws::BindingState::kActive);
        (void)ws::set_binding_cloud_row(*file, row, now);
      } else if (*cloud_state == "active") {
        (void)ws::mark_binding_cloud_active(*file, row, now);
      } else {
        (void)ws::update_binding_cloud_state(*file, row, *cloud_state, now);
      }
    }
    // The diverging state was stored above; leaving here keeps the success messages below for
    // entries that did become active.
    if (cloud_state && *cloud_state != "active") {
      logging::log_chain_step(
          "pair_settle", chain, std::nullopt, "ok", "diverged",
          fmt::format("activate 回执报云端状态 {}（非 active），只记事实不转正（配对合一稿 §4.3）", *cloud_state));
      continue;
    }
    // "confirmed" is logged just when the cloud named the state itself, not when success was
    // inferred from a reply without one.
    if (cloud_state) {
      logging::log_chain_step("pair_settle", chain, std::nullopt, "ok", "confirmed",
                              "activate 回执确认落定（bindingState=active，配对合一稿 §4.3）");
    }
    kLog.info("名册转正重试成功：hub_row_id={} 已 active（§5）", row);
    logging::log_chain_step("activate", chain, std::nullopt, "ok", std::nullopt, "同步轮第②步 activate 重试转正成功");
  }
}

// Step 10.
asio::awaitable<void> sync_ledgers(std::shared_ptr<hub::HubState> hub, const BindingsSyncOptions& options) {
  // device_sync() is awaited for one entry after another, so configuration and roster are copied
  // instead of being locked all that time.
  const config::HubConfig config = co_await hub->config.copy();
  const std::vector<ws::BindingEntry> entries = (co_await hub->roster().file().read())->entries;
  for (const ws::BindingEntry& entry : entries) {
    // The failure message below dereferences hub_row_id and relies on this test having let the
    // entry through.
    if (!binding_entry_cloud_ready(entry)) continue;
    const std::optional<BindingCloudCoords> coords = binding_cloud_coords(config, entry);
    if (!coords) continue;
    const auto outcome = co_await device_sync(hub, cloud_context_for_binding(*coords, config), true);
    if (!outcome) {
      kLog.warn("名册台账同步失败（条目 {}，失败隔离不影响其他条目）: {}", *entry.hub_row_id, outcome.error().text);
      continue;
    }
    // The time is stamped after a successful sync and under a fresh lock; entries that failed skip
    // it.
    auto file = co_await hub->roster().file().write();
    (void)ws::set_binding_cloud_row(*file, ws::binding_key(entry), hub->clock().wall_now());
  }
}

// Whether the configuration's own cloud section serves this entry (the main cloud loop's channel).
bool served_by_cloud_section(const config::CloudSection& cloud, const ws::BindingEntry& entry) {
  // Both organisation and row must agree, so another row of the same organisation still gets its
  // own channel. The test for a non-empty organisation keeps two blank ids from matching.
  return cloud.enabled && !cloud.organization_id.empty() && cloud.organization_id == entry.org_id && cloud.hub_row_id &&
         entry.hub_row_id && *cloud.hub_row_id == *entry.hub_row_id;
}

// Step 11.
asio::awaitable<void> reconcile_channels(std::shared_ptr<hub::HubState> hub, const BindingsSyncOptions& options) {
  const std::shared_ptr<RosterChannels> channels = hub->roster_channels.get();
  if (!channels) co_return;
  const config::HubConfig config = co_await hub->config.copy();
  const std::vector<ws::BindingEntry> entries = (co_await hub->roster().file().read())->entries;
  std::unordered_map<std::string, std::string> desired;  // key -> row id
  for (const ws::BindingEntry& entry : entries) {
    if (!binding_entry_cloud_ready(entry) || served_by_cloud_section(config.cloud, entry)) continue;
    // emplace keeps the first entry when two share a key. Entries the main cloud loop already
    // serves are left out, so they do not get a second channel.
    desired.emplace(ws::binding_key(entry), *entry.hub_row_id);
  }
  // Channel tasks go onto the runtime itself, not onto the strand this task may run on, so that
  // they run beside it.
  const asio::any_io_executor executor = runtime::inner_executor(co_await asio::this_coro::executor);
  // Two sweeps within one call: the first drops channels that no longer fit, the second starts
  // what is missing. Nothing in the callback suspends.
  channels->with([&](std::unordered_map<std::string, RosterChannel>& map) {
    for (auto it = map.begin(); it != map.end();) {
      const auto want = desired.find(it->first);
      // A channel goes when its entry is no longer wanted, its row id changed or its task has
      // ended. In the last two cases the key is still in desired, so the second sweep starts it
      // anew.
      if (want == desired.end() || want->second != it->second.row_id || it->second.task.finished()) {
        it->second.task.abort();
        // erase() invalidates the iterator and returns the next one, so the loop must not advance
        // it as well.
        it = map.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [key, row] : desired) {
      if (map.contains(key)) continue;
      runtime::TaskHandle task =
          options.start_channel ? options.start_channel(executor, hub, key) : start_roster_channel(executor, hub, key);
      kLog.info("名册通道拉起：条目 {}（行 {}）", key, row);
      map.emplace(key, RosterChannel{.row_id = row, .task = std::move(task)});
    }
  });
}

}  // namespace

// An empty code is never due, as there is nothing to rotate. A code without a rotation time is due
// at once; otherwise it becomes due on reaching the age limit exactly.
bool rotation_due(const config::HubSection& hub, WallTime now) {
  if (hub.pairing_code.empty()) return false;
  return !hub.pairing_code_rotated_at || now - *hub.pairing_code_rotated_at >= kPairingCodeRotationAge;
}

std::int64_t pending_ttl_minutes(std::optional<std::int64_t> stored) {
  // A missing value, 0 or a negative number gives the default; 1 is the smallest stored value
  // accepted.
  return stored && *stored >= 1 ? *stored : kDefaultPendingTtlMinutes;
}

json enrollment_body(const std::string& hub_id, const std::string& pairing_code,
                     const std::optional<std::string>& prev_pairing_code) {
  json body = json::object();
  body["hub_local_id"] = hub_id;
  body["pairing_code"] = pairing_code;
  body["name"] = computer_name();
  body["platform"] = platform_name();
  body["hub_version"] = CORVANE_VERSION;
  body["os_version"] = env::os_version_text();
  // True whenever a former code is sent along, which includes passes that rotated nothing but
  // still find one in its grace period.
  body["rotated"] = prev_pairing_code.has_value();
  if (prev_pairing_code) body["prev_pairing_code"] = *prev_pairing_code;
  return body;
}

asio::awaitable<void> bindings_sync_pass(std::shared_ptr<hub::HubState> hub, const BindingsSyncOptions& options) {
  const MonoTime started = hub->clock().mono_now();
  // One trace for the whole pass links the activation steps to the closing bindings_sync line.
  const std::string trace = logging::new_chain_context().trace;
  ws::HubApi& api = *options.api;

  // Has to come before enrolment, so that the new code and the one it replaced go out in the same
  // request.
  std::optional<std::string> rotated_prev = co_await rotate_if_due(*hub);
  co_await enroll(hub, api, std::move(rotated_prev));
  co_await claim_hub_deliveries(hub, options.api);
  co_await remove_stale_pending(*hub);
  co_await retry_activations(*hub, api, trace);
  co_await report_pending_revokes(hub, options.api);
  co_await report_pending_grant_audits(hub, options.api);
  co_await write_back_slot_last_used(hub);
  // An optional hook. It runs before the ledger and channel steps, so roster changes it makes are
  // seen by them in this pass.
  if (options.roster_reconcile) co_await options.roster_reconcile(hub);
  co_await sync_ledgers(hub, options);
  co_await reconcile_channels(hub, options);

  ws::PairingState& pairing = hub->pairing();
  // exchange() returns the former value, so only the first pass to finish notifies. The flag is
  // set before the wake-up, so a waiter that checks it on waking finds it true.
  if (!pairing.bindings_synced_flag.exchange(true)) pairing.bindings_synced_wake.notify_all();
  // Measured on the monotonic clock, so an adjustment of the wall clock during the pass does not
  // distort it.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(hub->clock().mono_now() - started);
  logging::log_chain_step("bindings_sync", logging::ChainContext{.trace = trace},
                          static_cast<std::uint64_t>(elapsed.count()), "ok", std::nullopt,
                          "名册同步轮完成（轮换/认领→pending 清理→activate 重试→吊销补报→对账→台账同步→通道对账）");
}

// The options are held by value because the passes borrow them by reference for as long as the
// task runs. The loop has no exit of its own, so the task ends from outside.
asio::awaitable<void> bindings_sync_task(std::shared_ptr<hub::HubState> hub, BindingsSyncOptions options) {
  for (;;) {
    // A wake-up given while a pass ran is stored and ends this wait at once.
    if (co_await hub->pairing().bindings_wake.wait_for(options.period)) {
      kLog.info("名册同步轮被 pair_complete 唤醒（提前一轮）");
    }
    // Awaited to the end before the next wait, so passes of this task do not overlap; the period
    // counts from the end of one pass.
    co_await bindings_sync_pass(hub, options);
  }
}

}  // namespace corvane::cloud
