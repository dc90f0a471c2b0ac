#include "app/commands/station_unbind.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/command_binding.hpp"
#include "core/base/hash.hpp"
#include "core/base/text.hpp"
#include "core/config/config_store.hpp"
#include "core/dimensioning/history/station_files.hpp"
#include "core/dimensioning/station_commands.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/station/hub_api_client.hpp"
#include "core/ws/bindings_store.hpp"

namespace corvane::app {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

const logging::Logger kLog{"quillory_corvane::commands::station"};

// The station label: the configuration read lock is held while the roster is copied, so both come
// from one moment.
asio::awaitable<std::optional<std::string>> read_station_label(hub::HubState& hub) {
  auto config = co_await hub.config.read();
  std::vector<ws::BindingEntry> entries;
  {
    auto file = co_await hub.roster().file().read();
    entries = file->entries;
  }
  const json label = dimensioning::station_label(dimensioning::station_binding(entries), *config);
  if (!label.is_string()) co_return std::nullopt;
  co_return label.get<std::string>();
}

// Where the notice goes and what proves the hub, from the station binding or, without one, from
// the configuration.
struct NoticeTarget {
  std::string api_base;
  std::optional<std::string> row_id;
  std::optional<std::string> proof;
};

NoticeTarget notice_target(const ws::BindingEntry* binding, const config::HubConfig& config) {
  if (binding != nullptr) return {binding->api_base, binding->hub_row_id, binding->device_token_hash};
  NoticeTarget target;
  const config::DimensioningSection& section = config.dimensioning;
  // The station's own base wins even when blank: a station set up without one sends nothing.
  if (section.api_base) {
    target.api_base = *section.api_base;
  } else if (config.cloud.api_base) {
    target.api_base = *config.cloud.api_base;
  }
  target.row_id = config.cloud.hub_row_id;
  // A token that could not be unsealed counts as missing.
  const std::optional<std::string_view> token = section.device_token ? section.device_token->plain() : std::nullopt;
  if (token && !text::is_blank(*token)) target.proof = sha256_hex(*token);
  return target;
}

// The confirmation the reset needs before it touches anything.
Status check_reset_confirmation(const std::optional<std::string>& label, const json& params) {
  const auto member = [&](std::string_view key) -> const json* {
    if (!params.is_object()) return nullptr;
    const auto found = params.find(key);
    return found == params.end() ? nullptr : &*found;
  };
  if (label && !text::is_blank(*label)) {
    const json* typed = member("confirm_label");
    const std::string_view text = typed != nullptr && typed->is_string()
                                      ? std::string_view(typed->get_ref<const std::string&>())
                                      : std::string_view();
    if (text::trim_white(text) != text::trim_white(*label)) return fail("factory_reset_label_mismatch");
    return ok();
  }
  const json* checked = member("confirm_checked");
  if (checked == nullptr || !checked->is_boolean() || !checked->get<bool>()) return fail("factory_reset_not_confirmed");
  return ok();
}

// After the configuration step: a roster change that failed to save is saved once more, and a
// second failure becomes the command's error unless it failed already.
asio::awaitable<Result<json>> finish_roster(hub::HubState& hub, const CloudUnbind& cloud, Result<json> outcome) {
  if (!cloud.roster_unsaved) co_return outcome;
  Status saved;
  {
    auto file = co_await hub.roster().file().write();
    saved = co_await runtime::run_blocking([&] { return ws::save_bindings_file(*file); });
  }
  if (saved) co_return outcome;
  if (!outcome) {
    kLog.error("解绑后重存名册仍失败：{}", saved.error().text);
    co_return outcome;
  }
  co_return fail("保存名册失败（本机解绑未落盘）：" + saved.error().text);
}

json cloud_members(const CloudUnbind& cloud) {
  return json{{"cloud_revoked", cloud.accepted}, {"pending_cloud_revoke", !cloud.accepted}};
}

}  // namespace

asio::awaitable<CloudUnbind> station_cloud_unbind(hub::HubState& hub) {
  const config::HubConfig config = co_await hub.config.copy();
  std::vector<ws::BindingEntry> entries;
  {
    auto file = co_await hub.roster().file().read();
    entries = file->entries;
  }
  const ws::BindingEntry* binding = dimensioning::station_binding(entries);
  const NoticeTarget target = notice_target(binding, config);

  CloudUnbind out;
  if (target.row_id && target.proof && !text::is_blank(target.api_base)) {
    // The client refuses, before sending, an API base the proof may not go to.
    ws::HubRowTarget row{target.api_base, config.cloud.supabase_anon_key, *target.row_id, *target.proof};
    const Status sent = co_await station::send_hub_row_action(std::move(row), "unbind");
    out.accepted = sent.has_value();
  }
  if (binding == nullptr) co_return out;

  auto file = co_await hub.roster().file().write();
  auto change = [&]() -> std::optional<std::string> {
    std::optional<std::string> first_error;
    const auto note = [&](const Result<bool>& step) {
      if (!step && !first_error) first_error = step.error().text;
    };
    if (out.accepted) {
      note(ws::remove_binding_entry(*file, ws::binding_key(*binding)));
    } else if (!binding->hub_row_id) {
      note(ws::remove_binding_entry(*file, binding->local_key));
    } else {
      const std::string& row = *binding->hub_row_id;
      note(ws::set_binding_state(*file, row, ws::BindingState::kRevoking));
      note(ws::mark_binding_unbinding(*file, row, {row}));
    }
    return first_error;
  };
  const std::optional<std::string> save_error = co_await runtime::run_blocking(change);
  if (save_error) {
    // Without a save the binding would come back at the next start although the cloud let it go.
    kLog.error("解绑后保存名册失败（变更暂存内存，稍后重存）：{}", *save_error);
    out.roster_unsaved = true;
  }
  co_return out;
}

asio::awaitable<Result<json>> cmd_station_unbind(std::shared_ptr<hub::HubState> hub) {
  const std::optional<std::string> label = co_await read_station_label(*hub);
  const CloudUnbind cloud = co_await station_cloud_unbind(*hub);
  Result<json> outcome = json();
  {
    auto live = co_await hub->config.write();
    // The unbind touches no file, so the folder does not matter here.
    (void)dimensioning::clear_station_files(*live, std::filesystem::path(), label, false);
    const Status saved = co_await dimensioning::save_locked_config(*hub, *live);
    if (saved) {
      json result = cloud_members(cloud);
      result["unbound"] = true;
      outcome = std::move(result);
    } else {
      outcome = fail("解绑本地清场保存失败：" + saved.error().text);
    }
  }
  co_return co_await finish_roster(*hub, cloud, std::move(outcome));
}

asio::awaitable<Result<json>> cmd_station_factory_reset(std::shared_ptr<hub::HubState> hub, json params) {
  const std::optional<std::string> label = co_await read_station_label(*hub);
  if (Status confirmed = check_reset_confirmation(label, params); !confirmed) {
    co_return std::unexpected(std::move(confirmed.error()));
  }
  const CloudUnbind cloud = co_await station_cloud_unbind(*hub);
  const Result<std::filesystem::path> folder = config::config_dir();
  Result<json> outcome = json();
  {
    auto live = co_await hub->config.write();
    Result<dimensioning::ClearOutcome> cleared = std::unexpected(folder ? Error{} : folder.error());
    if (folder) {
      cleared = co_await runtime::run_blocking(
          [&] { return dimensioning::clear_station_files(*live, *folder, label, true); });
    }
    if (!cleared) {
      outcome = std::unexpected(std::move(cleared.error()));
    } else if (const Status saved = co_await dimensioning::save_locked_config(*hub, *live); !saved) {
      outcome = fail("恢复出厂保存失败：" + saved.error().text);
    } else {
      json result = cloud_members(cloud);
      result["removed_files"] = cleared->removed;
      result["reset"] = true;
      outcome = std::move(result);
    }
  }
  co_return co_await finish_roster(*hub, cloud, std::move(outcome));
}

void bind_station_unbind_commands(CommandRouter& router) {
  must(router.bind_task("cmd_station_unbind", [](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
    std::shared_ptr<hub::HubState> hub = ctx.state.hub;
    Result<json> out = co_await cmd_station_unbind(std::move(hub));
    if (!out) co_return std::unexpected(std::move(out.error()));
    co_return Json(*out);
  }));
  must(router.bind_task("cmd_station_factory_reset", [](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
    std::shared_ptr<hub::HubState> hub = ctx.state.hub;
    json params(ctx.args.object("params"));
    Result<json> out = co_await cmd_station_factory_reset(std::move(hub), std::move(params));
    if (!out) co_return std::unexpected(std::move(out.error()));
    co_return Json(*out);
  }));
}

}  // namespace corvane::app
