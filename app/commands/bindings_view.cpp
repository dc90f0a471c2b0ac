/*
 * Shows the window its bindings as JSON and lets it take one browser slot away. For the view,
 * configuration and roster are copied under two separate read locks, a blocking-pool job builds
 * the rows from the copies, and an icon refresh may then start detached. The row helpers share one
 * refresh_wanted flag by reference, which they can raise but not lower. A revocation holds the
 * roster's write lock from lookup to save, releases it and only then queues the audit.
 */
#include "app/commands/bindings_view.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/commands/command_binding.hpp"
#include "core/base/instant.hpp"
#include "core/base/text.hpp"
#include "core/config/config_store.hpp"
#include "core/env/brand.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/binding_settle.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/brand_origin.hpp"
#include "core/ws/grant_audits.hpp"

namespace corvane::app {
namespace {

const logging::Logger kLog{"corvane_app::commands::bindings_view"};

// A binding counts as online while its last request is younger than this.
constexpr std::chrono::seconds kOnlineWindow{300};
constexpr std::string_view kLegacyBrand = "legacy";

using ws::LogoLookup;

// Null and not 0 for a missing time, because 0 would read as the first instant of 1970.
Json millis_or_null(const std::optional<WallTime>& time) { return time ? Json(epoch_millis(*time)) : Json(nullptr); }

// Applies one lookup answer: the logo when the cache holds it, and whether it asks for a refresh.
Json logo_of(const LogoLookup& found, bool& refresh_wanted) {
  switch (found.kind) {
    case LogoLookup::Kind::ready: {
      // A cached logo can be shown and still ask for a refresh; the two answers are independent.
      if (found.refresh) refresh_wanted = true;
      auto url = ws::logo_data_url(found.path);
      // The cached file may yield no data URL. The row then goes without a logo, which by itself
      // asks for no refresh.
      return url ? Json(std::move(*url)) : Json(nullptr);
    }
    case LogoLookup::Kind::fetch_needed: refresh_wanted = true; return nullptr;
    case LogoLookup::Kind::unknown_host:
    case LogoLookup::Kind::recently_missing:
    case LogoLookup::Kind::no_source: return nullptr;
  }
  // Reached only for a value outside the enumerators above. Without a default label, a compiler's
  // switch warning can point out a newly added kind.
  return nullptr;
}

// "legacy" rows take the brand their origin's host belongs to, when it belongs to one.
std::string row_brand(const ws::BindingEntry& entry) {
  // Only "legacy" rows are looked up by origin; a row with a brand of its own keeps it, even if
  // its host belongs to another.
  if (entry.brand != kLegacyBrand) return entry.brand;
  auto brand = ws::brand_for_origin(entry.origin);
  return brand ? std::move(*brand) : std::string(kLegacyBrand);
}

// The order of the checks is the rule: a cloud-missing note wins over every stored state, then
// pending and revoking, and only an active binding is judged by its last request. The bound is
// strict: 299 seconds ago is online, exactly 300 is offline, and a binding never seen is offline.
std::string_view row_state(const ws::BindingEntry& entry, WallTime now) {
  if (entry.cloud_missing_note) return "cloud_missing";
  switch (entry.state) {
    case ws::BindingState::kPending: return "pending";
    case ws::BindingState::kRevoking: return "revoking";
    case ws::BindingState::kActive: break;
  }
  // A last request stamped in the future counts as recent.
  if (entry.last_seen_at && now - *entry.last_seen_at < kOnlineWindow) return "online";
  return "offline";
}

// The stored state alone, without the note or the last request. A row may thus show
// "cloud_missing" as its state and "active" as its raw state.
std::string_view raw_state(ws::BindingState state) {
  switch (state) {
    case ws::BindingState::kPending: return "pending";
    case ws::BindingState::kActive: return "active";
    case ws::BindingState::kRevoking: return "revoking";
  }
  return "pending";
}

// Names each field it sends instead of converting the whole slot, so a new slot field stays out of
// the window until it is added here. This is what keeps token hashes out of the view.
Json slot_json(const ws::BrowserSlot& slot) {
  Json out = Json::object();
  out["slotId"] = slot.slot_id;
  out["label"] = slot.label;
  out["issuedAtMs"] = epoch_millis(slot.issued_at);
  out["lastUsedMs"] = millis_or_null(slot.last_used_at);
  return out;
}

Json row_json(const ws::BindingEntry& entry, const std::filesystem::path* logos, WallTime now, bool& refresh_wanted) {
  const std::string brand = row_brand(entry);
  Json icon = nullptr;
  if (logos) {
    LogoLookup found = ws::binding_logo_for_origin(entry.origin, *logos, now);
    // The brand is tried only when the origin's host is unknown. Any other answer stands, so a
    // known host whose logo was recently missing gets no icon, even if the brand lookup would find
    // one.
    if (found.kind == LogoLookup::Kind::unknown_host) found = ws::resolve_binding_logo(*logos, brand, now);
    icon = logo_of(found, refresh_wanted);
  }
  const env::BrandLabel label = env::brand_record_for(brand);

  Json row = Json::object();
  row["brand"] = brand;
  row["brandShortName"] = label.short_name;
  row["brandAccent"] = label.accent;
  row["brandLetter"] = badge_letter(label.short_name);
  row["brandIcon"] = std::move(icon);
  row["orgName"] = entry.org_name;
  row["warehouseName"] = entry.warehouse_name ? Json(*entry.warehouse_name) : Json(nullptr);
  row["state"] = row_state(entry, now);
  row["stateRaw"] = raw_state(entry.state);
  row["settleState"] = ws::settle_state_text(ws::binding_entry_state(entry, now, ws::kMaxConfirmationAge));
  row["lastConfirmedMs"] = millis_or_null(entry.last_confirmed_at);
  row["lastSeenAt"] = entry.last_seen_at ? Json(format_rfc3339(*entry.last_seen_at, TimeForm::kOffset)) : Json(nullptr);
  row["lastSeenMs"] = millis_or_null(entry.last_seen_at);
  row["openUrl"] = entry.origin;
  // The window sends this key back as "unbindKey", and cmd_revoke_browser_slot finds the entry
  // again by it.
  row["unbindKey"] = entry.local_key;
  // Starts as an array, so a binding without slots sends [] and not null.
  Json slots = Json::array();
  for (const ws::BrowserSlot& slot : entry.browser_slots) slots.push_back(slot_json(slot));
  row["browserSlots"] = std::move(slots);
  row["cloudMissingNote"] = entry.cloud_missing_note ? Json(kCloudMissingCode) : Json(nullptr);
  return row;
}

// A folder given in the deps wins over the default one. Failure to find the default becomes "no
// folder", so the view loses its logos but still answers.
std::optional<std::filesystem::path> logos_folder_of(const BindingsViewDeps& deps) {
  if (deps.config_folder) return ws::binding_logos_dir(*deps.config_folder);
  auto folder = ws::binding_logos_dir();
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

}  // namespace

std::int64_t epoch_millis(WallTime time) {
  // floor, not duration_cast, which truncates towards zero: half a millisecond before the epoch
  // gives -1, where a cast would give 0.
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::string badge_letter(std::string_view name) {
  if (name.empty()) return "?";
  // Plain char may be signed, and the byte 0xE4 would then be -28 and fail every comparison below.
  const auto lead = static_cast<unsigned char>(name.front());
  std::size_t length = 1;
  // The lead byte tells the length of the character: 0xC3 starts two bytes, 0xE4 three, 0xF0 four.
  // Anything below 0xC0 counts as one byte.
  if (lead >= 0xF0) {
    length = 4;
  } else if (lead >= 0xE0) {
    length = 3;
  } else if (lead >= 0xC0) {
    length = 2;
  }
  return std::string(name.substr(0, std::min(length, name.size())));
}

BindingsView build_bindings_view(const config::HubConfig& config, std::span<const ws::BindingEntry> entries,
                                 const std::filesystem::path* logos_folder, WallTime now) {
  BindingsView view;
  // Already true when fetching is allowed, even with no rows or with every logo cached; the
  // caller's check for a recent miss then decides whether a refresh starts.
  view.refresh_wanted = ws::logo_fetch_allowed();
  Json rows = Json::array();
  for (const ws::BindingEntry& entry : entries) rows.push_back(row_json(entry, logos_folder, now, view.refresh_wanted));

  Json& out = view.json;
  out = Json::object();
  out["bindings"] = std::move(rows);
  // Only the presence of the token hash is used; its value does not enter the view. One roster
  // entry is enough to make this false.
  const bool legacy_only = entries.empty() && config.hub.token_hash.has_value();
  out["legacyOnly"] = legacy_only;
  if (!legacy_only) {
    // The legacy keys are present as nulls, so the object has the same keys in both cases.
    for (const char* key :
         {"legacyBrand", "legacyBrandShortName", "legacyBrandAccent", "legacyBrandLetter", "legacyBrandIcon"}) {
      out[key] = nullptr;
    }
    return view;
  }
  const std::optional<std::string>& configured = config.hub.brand;
  // A missing or blank brand falls back to the main one. Trimming serves the test only: a brand
  // with spaces around it is used as configured.
  const std::string brand =
      configured && !text::trim_ascii_space(*configured).empty() ? *configured : std::string(env::kMainBrandId);
  const env::BrandLabel label = env::brand_record_for(brand);
  Json icon = nullptr;
  if (logos_folder) icon = logo_of(ws::resolve_binding_logo(*logos_folder, brand, now), view.refresh_wanted);
  out["legacyBrand"] = brand;
  out["legacyBrandShortName"] = label.short_name;
  out["legacyBrandAccent"] = label.accent;
  out["legacyBrandLetter"] = badge_letter(label.short_name);
  out["legacyBrandIcon"] = std::move(icon);
  return view;
}

boost::asio::awaitable<Json> cmd_get_bindings_view(std::shared_ptr<hub::HubState> hub, runtime::TaskRuntime& runtime,
                                                   BindingsViewDeps deps) {
  config::HubConfig config;
  {
    auto guard = co_await hub->config.read();
    config = config::clone_hub_config(*guard);
  }
  std::vector<ws::BindingEntry> entries;
  {
    auto guard = co_await hub->roster().file().read();
    // The configuration lock is already released, so the two locks are not held together. A change
    // between the reads can therefore pair an older configuration with a newer roster.
    entries = guard->entries;
  }
  // One instant serves all rows and the miss check, so ages within a view agree.
  const WallTime now = (deps.clock ? *deps.clock : hub->clock()).wall_now();
  const std::optional<std::filesystem::path> logos = logos_folder_of(deps);

  struct Built {
    BindingsView view;
    bool start_refresh = false;
  };
  // The cache lookups read and may restore small files.
  auto build = [&config, &entries, &logos, now]() -> Built {
    Built built;
    built.view = build_bindings_view(config, entries, logos ? &*logos : nullptr, now);
    // Decided inside the job, next to the other cache checks. The miss marker is consulted only
    // when there is a folder and a refresh is wanted.
    built.start_refresh = logos && built.view.refresh_wanted && !ws::icon_pack_miss_is_fresh(*logos, now);
    return built;
  };
  // The job borrows locals of this coroutine by reference; awaiting it here keeps them alive until
  // it ends.
  Built built = co_await runtime::run_blocking(build);
  // Detached: the view shows the cache as it is; a later call shows what the refresh brought.
  if (built.start_refresh) ws::start_brand_icon_pack_sync(runtime, *logos, deps.icon_source);
  co_return std::move(built.view.json);
}

boost::asio::awaitable<Status> cmd_revoke_browser_slot(std::shared_ptr<hub::HubState> hub, std::string unbind_key,
                                                       std::string slot_id, BindingsViewDeps deps) {
  std::string key;
  std::string origin;
  ws::BrowserSlot removed;
  {
    // Held to the end of the block, through the save, so no other writer can change the entry
    // between lookup and removal.
    auto file = co_await hub->roster().file().write();
    const ws::BindingEntry* entry = ws::find_binding_index(*file, unbind_key);
    if (!entry) co_return fail_coded("binding_not_found", std::string(kBindingNotFound));
    // The entry's own key, so that the removal and the audit both reach the entry found here.
    key = ws::binding_key(*entry);
    // Copied before the removal, because entry points into the file that is about to change, and
    // the audit needs the origin after the lock is gone.
    origin = entry->origin;
    ws::BindingsFile* live = &*file;
    auto remove = [live, &key, &slot_id] { return ws::remove_browser_slot(*live, key, slot_id); };
    // The save writes and syncs the file: off the runtime, with the write lock held.
    Result<std::optional<ws::BrowserSlot>> result = co_await runtime::run_blocking(remove);
    if (!result) co_return with_code("binding_save_failed", std::move(result.error()));
    // The result has two layers: an error means the save failed, an empty optional means the entry
    // has no such slot.
    if (!*result) co_return fail_coded("browser_slot_gone", std::string(kBrowserSlotGone));
    removed = std::move(**result);
  }
  // The write lock has been released by now, before enqueue_grant_audit receives the same roster.
  const Clock& clock = deps.clock ? *deps.clock : hub->clock();
  ws::PendingGrantAudit audit = ws::new_grant_revoked_audit(ws::kRevokeLocal, origin, removed, clock);
  co_await ws::enqueue_grant_audit(hub->roster(), key, std::move(audit));
  kLog.info("本地吊销浏览器授权槽：origin={} slot={}（配对合一稿 §5.2）", origin, removed.slot_id);
  co_return ok();
}

namespace {

// Takes deps by value, so the coroutine's own frame keeps them alive while it is suspended.
boost::asio::awaitable<Result<Json>> view_body(const CommandContext& ctx,
                                               std::shared_ptr<const BindingsViewDeps> deps) {
  Json out = co_await cmd_get_bindings_view(ctx.state.hub, ctx.runtime, *deps);
  co_return out;
}

boost::asio::awaitable<Result<Json>> revoke_body(const CommandContext& ctx,
                                                 std::shared_ptr<const BindingsViewDeps> deps) {
  Status done =
      co_await cmd_revoke_browser_slot(ctx.state.hub, ctx.args.text("unbindKey"), ctx.args.text("slotId"), *deps);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return Json(nullptr);
}

}  // namespace

void bind_bindings_view_commands(CommandRouter& router, BindingsViewDeps deps) {
  // Both handlers share this one const object. They are plain lambdas that pass the pointer into a
  // coroutine, so nothing reads their closure once they have returned.
  auto shared = std::make_shared<const BindingsViewDeps>(std::move(deps));
  must(router.bind_task("cmd_get_bindings_view",
                        [shared](const CommandContext& ctx) { return view_body(ctx, shared); }));
  must(router.bind_task("cmd_revoke_browser_slot",
                        [shared](const CommandContext& ctx) { return revoke_body(ctx, shared); }));
}

}  // namespace corvane::app
