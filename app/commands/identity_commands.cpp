/*
 * Serves the identity card by copying what it needs under one lock at a time and working on the
 * copies. The view path copies the configuration, then the roster, gathers machine and recorder
 * facts outside both locks and hands everything to a builder that reads only its arguments. The
 * rename path takes its target from a roster entry or, when none is chosen, from the
 * configuration, and writes locally only after the cloud has answered. The two removal paths
 * change the roster under its write guard, which stays held while the blocking pool does the work.
 */
#include "app/commands/identity_commands.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include "app/commands/command_binding.hpp"
#include "core/base/text.hpp"
#include "core/config/config_store.hpp"
#include "core/env/identity.hpp"
#include "core/env/system_facts.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/station/hub_api_client.hpp"
#include "core/ws/binding_settle.hpp"
#include "core/ws/bindings_store.hpp"

namespace corvane::app {
namespace {

namespace asio = boost::asio;

const logging::Logger kLog{"quillory_corvane::commands::identity"};

// Absent text becomes JSON null, so the key stays in the object; an empty string stays an empty
// string.
Json opt_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Stricter than filled(): a text of spaces is blank here but filled there. Names and the caller's
// binding key go through this one, row ids and token hashes through the other.
bool not_blank(const std::optional<std::string>& text) { return text && !text::trim_white(*text).empty(); }

bool filled(const std::optional<std::string>& text) { return text && !text->empty(); }

// There is no default label, so a compiler can warn when an enumerator is added. The return after
// the switch covers a value outside the enumerators and reads as pending.
std::string_view state_text(ws::BindingState state) {
  switch (state) {
    case ws::BindingState::kPending: return "pending";
    case ws::BindingState::kActive: return "active";
    case ws::BindingState::kRevoking: return "revoking";
  }
  return "pending";
}

// Roster order decides: [pending, active A, active B] gives A, while [revoking, pending] gives the
// revoking entry because none is active. Null comes back only for an empty roster. The pointer
// refers into the span, so a caller that gives up the lock must copy the entry first.
const ws::BindingEntry* primary_binding(std::span<const ws::BindingEntry> entries) {
  for (const ws::BindingEntry& entry : entries) {
    if (entry.state == ws::BindingState::kActive) return &entry;
  }
  return entries.empty() ? nullptr : &entries.front();
}

bool names_lumetra_station(const ws::BindingEntry& entry) {
  return entry.features && entry.features->lumetra && entry.features->lumetra->station_id;
}

// A reply that is no object, lacks the key or holds null or a number there gives nullopt, which
// the callers treat as a cleared name. An empty string is still a name and passes through.
std::optional<std::string> confirmed_name(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto it = reply.find("display_name");
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Mirrors the confirmed name into `[hub]` when it differs; a failed save is not reported (and
// leaves the earlier name).
asio::awaitable<void> mirror_hub_name(hub::HubState& hub, std::optional<std::string> name) {
  // The write guard is kept from the comparison to the end of the save, so no other writer can
  // change the name in between. An equal name returns here without touching the file.
  auto config = co_await hub.config.write();
  if (config->hub.display_name == name) co_return;
  // Refers to the guard and the name in this coroutine's frame, which stays alive while
  // run_blocking is awaited. The name is moved out, so the lambda can run only once.
  auto save = [&] {
    return config::change_and_save(*config, hub.sealer(), [&](config::HubConfig& live) -> Status {
      live.hub.display_name = std::move(name);
      return ok();
    });
  };
  (void)co_await runtime::run_blocking(save);
}

}  // namespace

OsBaseline collect_os_baseline() { return OsBaseline{env::computer_host_name(), env::os_facts().name}; }

// Counts lead bytes and cuts where the character after the last wanted one begins. For "é12" and a
// count of 2 the bytes are C3 A9 31 32: C3 and 31 are counted, A9 is skipped, and 32 triggers the
// cut at index 3, giving "é1" with both bytes of the é.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    if (seen == count) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

Json identity_view_json(const config::HubConfig& config, std::span<const ws::BindingEntry> entries,
                        const OsBaseline& baseline, const RecorderView& recorder) {
  // Built from the local hub id even when a cloud row exists: computer "PACK" and hub id
  // "0123456789ab" give "PACK-01234567".
  const std::string machine_name = baseline.computer_name + "-" + first_chars(config.hub.hub_id, 8);
  const ws::BindingEntry* primary = primary_binding(entries);

  // The short id prefers the primary entry's cloud row, then the configuration's row, then the
  // local hub id, and only the last sets shortIdIsLocal. A primary entry that has no row yet still
  // falls through to the configured row.
  std::string short_source;
  bool short_is_local = false;
  if (primary && primary->hub_row_id) {
    short_source = *primary->hub_row_id;
  } else if (config.cloud.hub_row_id) {
    short_source = *config.cloud.hub_row_id;
  } else {
    short_source = config.hub.hub_id;
    short_is_local = true;
  }
  const std::string short_id = "hub-" + first_chars(short_source, 8);

  // A blank name counts as missing, so a primary entry named "  " lets the configured name
  // through. The chosen text is kept untrimmed.
  std::optional<std::string> display_name;
  if (primary && not_blank(primary->display_name)) {
    display_name = primary->display_name;
  } else if (not_blank(config.hub.display_name)) {
    display_name = config.hub.display_name;
  }
  // The escapes are full-width parentheses: the name "Desk" with short id "hub-9f8e7d6c" reads
  // "Desk（hub-9f8e7d6c）". Without a name the machine name stands alone.
  const std::string label = display_name ? *display_name + "\uFF08" + short_id + "\uFF09" : machine_name;

  // Null only for an empty roster, since any other roster has a primary entry.
  Json rename_key = nullptr;
  if (primary) rename_key = primary->hub_row_id ? *primary->hub_row_id : primary->local_key;

  Json org_lines = Json::array();
  for (const ws::BindingEntry& entry : entries) {
    if (entry.state != ws::BindingState::kActive) continue;
    Json line = Json::object();
    line["org_name"] = entry.org_name;
    line["warehouse_name"] = opt_json(entry.warehouse_name);
    org_lines.push_back(std::move(line));
  }
  // The configured organisation stands in only when no entry is active, so a roster of pending
  // entries still shows one line if the configuration names an organisation.
  if (org_lines.empty() && config.cloud.org_name) {
    Json line = Json::object();
    line["org_name"] = *config.cloud.org_name;
    line["warehouse_name"] = opt_json(config.cloud.warehouse_name);
    org_lines.push_back(std::move(line));
  }

  // The line appears if recording is enabled, a camera id is configured or an entry in whatever
  // state names a station; otherwise it stays null.
  Json station_line = nullptr;
  bool station_named = false;
  for (const ws::BindingEntry& entry : entries) station_named = station_named || names_lumetra_station(entry);
  if (config.lumetra.enabled || config.lumetra.camera_id || station_named) {
    const std::optional<RecorderStation>& record = recorder.station;
    station_line = Json::object();
    // Taken from the recorder's run flag and not from the configuration: recording that is
    // switched on but not running shows false here.
    station_line["enabled"] = recorder.run_flag == 1;
    station_line["station_name"] = record ? opt_json(record->station_name) : Json(nullptr);
    station_line["camera_name"] = record ? opt_json(record->camera_name) : Json(nullptr);
    station_line["camera_linked"] = config.lumetra.camera_id.has_value();
  }

  Json dimensioning_line = nullptr;
  const config::DimensioningSection& dimensioning = config.dimensioning;
  // A device id alone is enough to show the line, although the id itself is not put into it.
  if (dimensioning.enabled || dimensioning.station_code || dimensioning.device_id) {
    dimensioning_line = Json::object();
    dimensioning_line["enabled"] = dimensioning.enabled;
    dimensioning_line["station_code"] = opt_json(dimensioning.station_code);
  }

  Json view = Json::object();
  view["label"] = label;
  view["shortId"] = short_id;
  view["shortIdIsLocal"] = short_is_local;
  view["state"] = ws::identity_state_label(entries, config.hub.token_hash.has_value());
  view["platform"] = baseline.os_name;
  view["version"] = CORVANE_VERSION;
  view["machineName"] = machine_name;
  view["displayName"] = opt_json(display_name);
  view["renameKey"] = std::move(rename_key);
  view["orgLines"] = std::move(org_lines);
  view["stationLine"] = std::move(station_line);
  view["dimensioningLine"] = std::move(dimensioning_line);
  return view;
}

asio::awaitable<Json> cmd_get_identity_view(std::shared_ptr<hub::HubState> hub, IdentityCommandDeps deps) {
  config::HubConfig config;
  {
    // The inner block ends the read guard before the roster is locked. The code below needs only
    // the copy, so nothing here holds a lock while the pool or the recorder is awaited.
    auto live = co_await hub->config.read();
    config = config::clone_hub_config(*live);
  }
  std::vector<ws::BindingEntry> entries;
  {
    auto file = co_await hub->roster().file().read();
    entries = file->entries;
  }
  OsBaselineFn source = deps.os_baseline ? deps.os_baseline : OsBaselineFn(collect_os_baseline);
  // The exception is caught inside the pool's job, so a throwing source costs only its texts and
  // the view is still built. With an empty computer name the machine name becomes, for example,
  // "-01234567".
  auto collect = [source]() -> OsBaseline {
    try {
      return source();
    } catch (...) {
      return {};  // a failed baseline leaves its texts empty
    }
  };
  const OsBaseline baseline = co_await runtime::run_blocking(collect);
  RecorderView recorder;
  // The station and the flag are two separate reads and may describe slightly different moments.
  // With no recorder the defaults remain: no station and a flag of 0, shown as not enabled.
  if (deps.recorder) {
    recorder.station = co_await deps.recorder->station_record();
    recorder.run_flag = co_await deps.recorder->run_flag();
  }
  co_return identity_view_json(config, entries, baseline, recorder);
}

// Everything the request needs is copied before the cloud call, so the roster and the
// configuration can change while it runs. A key that matches no entry leaves nothing chosen, just
// as an empty roster does, and leads to the configuration path.
asio::awaitable<Result<Json>> cmd_rename_hub(std::shared_ptr<hub::HubState> hub, std::shared_ptr<ws::HubApi> api,
                                             std::optional<std::string> binding_key,
                                             std::optional<std::string> display_name) {
  // 1. the binding: the key's entry, or without a key the first active entry, else the first one
  std::optional<ws::BindingEntry> chosen;
  {
    auto file = co_await hub->roster().file().read();
    const ws::BindingEntry* entry = nullptr;
    if (not_blank(binding_key)) {
      entry = ws::find_binding_index(*file, *binding_key);
    } else {
      entry = primary_binding(file->entries);
    }
    // Copied because the pointer refers into the guarded file and the guard ends with this block.
    if (entry) chosen = *entry;
  }

  if (chosen) {
    // 2. entry path
    if (!filled(chosen->hub_row_id) || !filled(chosen->device_token_hash)) {
      co_return fail_coded("rename_not_registered", std::string(kEntryNotRegistered));
    }
    // The device proof is a live credential: only an API base the rule accepts may receive it.
    const std::optional<std::string> api_base =
        chosen->api_base.empty() ? std::nullopt : env::normalize_api_base(chosen->api_base);
    if (!api_base) co_return fail_coded("rename_no_api_base", std::string(kEntryNoApiBase));
    // The temporary guard lives until the end of this statement, long enough for the copy, and is
    // gone before the cloud is called.
    const std::string anon_key = (co_await hub->config.read())->cloud.supabase_anon_key;
    const std::string row_id = *chosen->hub_row_id;
    ws::HubRowTarget target{*api_base, anon_key, row_id, *chosen->device_token_hash};
    Result<nlohmann::json> reply = co_await api->rename_hub_in_cloud(std::move(target), display_name);
    if (!reply) co_return with_code("rename_cloud_failed", std::move(reply.error()));
    const std::optional<std::string> confirmed = confirmed_name(*reply);
    {
      auto file = co_await hub->roster().file().write();
      // Stores the name the cloud returned, not the one requested; a reply with a null name clears
      // the local one.
      const ws::DisplayNameChange change =
          confirmed ? ws::DisplayNameChange::set(*confirmed) : ws::DisplayNameChange::clear();
      // Finds the entry again by row id, as the roster may have changed during the cloud call. The
      // result is dropped: the cloud has already renamed the hub, so the caller still gets its
      // reply.
      auto apply = [&] { return ws::set_binding_display_name(*file, row_id, std::nullopt, change); };
      (void)co_await runtime::run_blocking(apply);
    }
    // The configuration describes one row. Its name follows only if that row was the one renamed,
    // so renaming another binding leaves it alone.
    const std::optional<std::string> configured_row = (co_await hub->config.read())->cloud.hub_row_id;
    if (configured_row && *configured_row == row_id) co_await mirror_hub_name(*hub, confirmed);
    co_return Json(*reply);
  }

  // 3. configuration path
  std::optional<std::string> api_base;
  std::optional<std::string> row_id;
  std::optional<std::string> token_hash;
  std::string anon_key;
  {
    auto config = co_await hub->config.read();
    if (config->cloud.api_base) {
      // This view points into the guarded configuration, so it has to be normalized inside the
      // block. A blank address leaves api_base empty, like a missing one.
      const std::string_view trimmed = text::trim_white(*config->cloud.api_base);
      if (!trimmed.empty()) api_base = env::normalize_api_base(trimmed);
    }
    row_id = config->cloud.hub_row_id;
    token_hash = config->hub.token_hash;
    anon_key = config->cloud.supabase_anon_key;
  }
  // Checked before the address, so a hub that was never bound reports a missing binding and not a
  // missing API base.
  if (!filled(row_id) || !filled(token_hash)) co_return fail_coded("binding_not_found", std::string(kNoBindingEntry));
  if (!api_base) co_return fail_coded("rename_no_api_base", std::string(kConfigNoApiBase));
  ws::HubRowTarget target{*api_base, anon_key, *row_id, *token_hash};
  Result<nlohmann::json> reply = co_await api->rename_hub_in_cloud(std::move(target), display_name);
  if (!reply) co_return with_code("rename_cloud_failed", std::move(reply.error()));
  co_await mirror_hub_name(*hub, confirmed_name(*reply));
  co_return Json(*reply);
}

asio::awaitable<Status> cmd_unbind_binding(std::shared_ptr<hub::HubState> hub, std::string key) {
  std::optional<ws::BindingEntry> found;
  {
    auto file = co_await hub->roster().file().read();
    if (const ws::BindingEntry* entry = ws::find_binding_index(*file, key)) found = *entry;
  }
  if (!found) co_return fail_coded("binding_not_found", std::string(kNoBindingEntry));

  // The lookup's guard has ended by now. The change below goes by row id or local key and so does
  // not depend on the position seen earlier.
  auto file = co_await hub->roster().file().write();
  auto change = [&]() -> Status {
    if (filled(found->hub_row_id)) {
      const std::string& row = *found->hub_row_id;
      // Marking comes before the state change: if it fails, the entry is not set to revoking here.
      Result<bool> marked = ws::mark_binding_unbinding(*file, row, {row});
      if (!marked) return std::unexpected(std::move(marked.error()));
      // An entry removed meanwhile leaves nothing to change.
      if (!*marked) return ok();
      Result<bool> revoking = ws::set_binding_state(*file, row, ws::BindingState::kRevoking);
      if (!revoking) return std::unexpected(std::move(revoking.error()));
      return ok();
    }
    Result<bool> removed = ws::remove_binding_entry(*file, found->local_key);
    if (!removed) return std::unexpected(std::move(removed.error()));
    return ok();
  };
  Status changed = co_await runtime::run_blocking(change);
  if (!changed) co_return with_code("binding_save_failed", std::move(changed.error()));
  co_return ok();
}

asio::awaitable<Status> cmd_force_remove_binding(std::shared_ptr<hub::HubState> hub, std::string key) {
  // One write guard covers lookup and removal, so no other writer can get between them.
  auto file = co_await hub->roster().file().write();
  const ws::BindingEntry* entry = ws::find_binding_index(*file, key);
  if (!entry) co_return fail_coded("binding_not_found", std::string(kNoBindingEntry));
  // Logged before the removal because entry points into the roster that the removal changes. The
  // line therefore also appears when the save then fails.
  kLog.warn("强制移除本地绑定：origin={} brand={} state={}（只清本机，云端行不动）", entry->origin, entry->brand,
            state_text(entry->state));
  // A copy, since a reference into the entry would not outlive its removal.
  const std::string remove_key = entry->hub_row_id ? *entry->hub_row_id : entry->local_key;
  auto remove = [&]() -> Status {
    Result<bool> removed = ws::remove_binding_entry(*file, remove_key);
    if (!removed) return std::unexpected(std::move(removed.error()));
    return ok();
  };
  Status removed = co_await runtime::run_blocking(remove);
  if (!removed) co_return with_code("binding_save_failed", std::move(removed.error()));
  co_return ok();
}

void bind_identity_commands(CommandRouter& router, IdentityCommandDeps deps) {
  // Filled in before the dependencies become const and shared, so the handlers use one client and
  // do not build one per call.
  if (!deps.hub_api) deps.hub_api = station::make_hub_api_client();
  auto shared = std::make_shared<const IdentityCommandDeps>(std::move(deps));
  must(router.bind_task("cmd_get_identity_view", [shared](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
    // What the handler needs is copied into the coroutine's frame before the first co_await: ctx
    // is a reference, and captures live in the closure and not in the frame.
    std::shared_ptr<hub::HubState> hub = ctx.state.hub;
    IdentityCommandDeps copy = *shared;
    Json view = co_await cmd_get_identity_view(std::move(hub), std::move(copy));
    co_return view;
  }));
  must(router.bind_task("cmd_rename_hub", [shared](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
    std::shared_ptr<hub::HubState> hub = ctx.state.hub;
    std::shared_ptr<ws::HubApi> api = shared->hub_api;
    // Without a key the command falls back to the primary entry.
    std::optional<std::string> key = ctx.args.opt_text("bindingKey");
    std::optional<std::string> name = ctx.args.opt_text("displayName");
    co_return co_await cmd_rename_hub(std::move(hub), std::move(api), std::move(key), std::move(name));
  }));
  must(router.bind_task("cmd_unbind_binding", [](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
    std::shared_ptr<hub::HubState> hub = ctx.state.hub;
    std::string key = ctx.args.text("unbindKey");
    Status done = co_await cmd_unbind_binding(std::move(hub), std::move(key));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return Json(nullptr);
  }));
  must(router.bind_task("cmd_force_remove_binding", [](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
    std::shared_ptr<hub::HubState> hub = ctx.state.hub;
    std::string key = ctx.args.text("unbindKey");
    Status done = co_await cmd_force_remove_binding(std::move(hub), std::move(key));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return Json(nullptr);
  }));
}

}  // namespace corvane::app
