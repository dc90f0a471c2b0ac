#include "core/ws/actions/hub_binding_actions.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/base/instant.hpp"
#include "core/base/text.hpp"
#include "core/config/config_store.hpp"
#include "core/env/identity.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/ws/actions/action_params.hpp"
#include "core/ws/actions/nvr_actions.hpp"
#include "core/ws/actions/pair_complete.hpp"
#include "core/ws/backend_url.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/dispatcher.hpp"

namespace corvane::ws {
namespace {

constexpr std::string_view kKeyMissing = "hub_row_id（或 binding_key）必填";
constexpr std::string_view kNoEntry = "绑定条目不存在";
constexpr std::string_view kNoApiBase = "该条目缺 api_base，无法调云端改名服务";

// `hub_row_id` when the member is there at all (a non-string gives the empty key), else `binding_key`.
std::string binding_key_param(const nlohmann::json& params) {
  if (params.is_object() && params.contains("hub_row_id")) return trimmed_param(params, "hub_row_id");
  return trimmed_param(params, "binding_key");
}

std::string_view kind_text(BindingKind kind) { return kind == BindingKind::kStandalone ? "standalone" : "web"; }

std::string_view state_text(BindingState state) {
  switch (state) {
    case BindingState::kPending: return "pending";
    case BindingState::kActive: return "active";
    case BindingState::kRevoking: return "revoking";
  }
  return "pending";
}

// A copy of the first entry of the connection's origin that the key names.
boost::asio::awaitable<std::optional<BindingEntry>> find_own_entry(hub::HubState& state,
                                                                   const std::optional<std::string>& origin,
                                                                   const std::string& key) {
  if (!origin) co_return std::nullopt;
  auto file = co_await state.roster().file().read();
  for (const BindingEntry& entry : file->entries) {
    if (entry.origin == *origin && binding_matches_key(entry, key)) co_return entry;
  }
  co_return std::nullopt;
}

}  // namespace

nlohmann::json binding_list_row(const BindingEntry& entry) {
  nlohmann::json row = nlohmann::json::object();
  row["binding_key"] = binding_key(entry);
  row["hub_row_id"] = entry.hub_row_id ? nlohmann::json(*entry.hub_row_id) : nlohmann::json(nullptr);
  row["origin"] = entry.origin;
  row["brand"] = entry.brand;
  row["org_id"] = entry.org_id;
  row["org_name"] = entry.org_name;
  row["api_base"] = entry.api_base;
  row["kind"] = kind_text(entry.kind);
  row["state"] = state_text(entry.state);
  row["bound_at"] = format_rfc3339(entry.bound_at, TimeForm::kOffset);
  row["last_seen_at"] = entry.last_seen_at ? nlohmann::json(format_rfc3339(*entry.last_seen_at, TimeForm::kOffset))
                                           : nlohmann::json(nullptr);
  row["cloud_missing_note"] =
      entry.cloud_missing_note ? nlohmann::json("cloud_missing_pending_cleanup") : nlohmann::json(nullptr);
  return row;
}

nlohmann::json binding_list_rows(std::span<const BindingEntry* const> entries) {
  nlohmann::json rows = nlohmann::json::array();
  for (const BindingEntry* entry : entries) rows.push_back(binding_list_row(*entry));
  return rows;
}

boost::asio::awaitable<WsReply> handle_bindings_list(ActionCall& call) {
  nlohmann::json rows = nlohmann::json::array();
  if (call.connection.origin) {
    auto file = co_await call.state->roster().file().read();
    const std::vector<const BindingEntry*> own = bindings_for_origin(*file, *call.connection.origin);
    rows = binding_list_rows(own);
  }
  co_return ok_reply(call.request.id, nlohmann::json{{"bindings", std::move(rows)}});
}

boost::asio::awaitable<WsReply> handle_cloud_bind(ActionCall& call) {
  hub::HubState& state = *call.state;
  const WsRequest& request = call.request;
  const nlohmann::json params = request.params.value_or(nlohmann::json());

  // pages must use the current pairing once the configuration has moved on
  const std::uint32_t format_version = (co_await state.config.read())->format_version;
  if (format_version != 0 && call.connection.origin) {
    co_return error_reply(request.id, ErrorCode::kBadRequest,
                          "这台 Hub 已改用新配对方式：请刷新网页，在页头 Corvane 面板或设备中心里重新配对。");
  }

  // the cloud coordinates given
  const std::string supabase_url = trimmed_param(params, "supabase_url");
  const std::string anon_key = trimmed_param(params, "supabase_anon_key");
  const std::string organization_id = trimmed_param(params, "organization_id");
  if (supabase_url.empty() || anon_key.empty() || organization_id.empty()) {
    co_return error_reply(request.id, ErrorCode::kBadRequest,
                          "supabase_url / supabase_anon_key / organization_id 必填");
  }
  const std::vector<std::string> extra_domains = (co_await state.config.read())->cloud.extra_backend_domains;
  const auto backend_url = normalize_backend_url(supabase_url, extra_domains);
  if (!backend_url && backend_url.error() == BackendUrlRefusal::kForeignHost) {
    logging::log_diag_info("cloud_bind 下发的 supabase_url 主机不在品牌后端域名内，未落盘");
    co_return error_reply(request.id, ErrorCode::kBadRequest, "supabase_url 的主机不在品牌后端域名内，未落盘");
  }
  if (!backend_url) {
    co_return error_reply(request.id, ErrorCode::kBadRequest,
                          "supabase_url 未通过校验（须为 https，localhost 除外），未落盘");
  }
  const std::string warehouse_id = trimmed_param(params, "warehouse_id");
  const std::string api_base_param = trimmed_param(params, "api_base");
  const std::string brand = trimmed_param(params, "brand");
  const std::string org_name = trimmed_param(params, "org_name");
  const std::string warehouse_name = trimmed_param(params, "warehouse_name");

  // an API base is kept only when it passes the rule and fits the brand
  std::optional<std::string> api_base;
  bool api_base_rejected = false;
  if (!api_base_param.empty()) {
    std::optional<std::string> normalized = env::normalize_api_base(api_base_param);
    if (!normalized) {
      logging::log_diag_info(
          "cloud_bind 下发的 api_base 未通过校验，未落盘（host 须为四品牌 quillory/tavrin/quessel/ombrak 域名且 https，localhost 除外）");
      api_base_rejected = true;
    } else {
      std::optional<std::string> brand_for_check;
      if (!brand.empty()) {
        brand_for_check = brand;
      } else {
        brand_for_check = (co_await state.config.read())->hub.brand;
      }
      const std::optional<std::string_view> brand_view =
          brand_for_check ? std::optional<std::string_view>(*brand_for_check) : std::nullopt;
      if (!env::api_base_matches_brand(brand_view, *normalized)) {
        logging::log_diag_info(
            fmt::format("cloud_bind 下发的 api_base 与本 Hub 品牌不一致，未落盘（防跨品牌错位）: {}", *normalized));
        api_base_rejected = true;
      } else {
        api_base = std::move(normalized);
      }
    }
  }

  // who else relies on the backend coordinates now stored
  BackendUsers users;
  {
    auto file = co_await state.roster().file().read();
    users = backend_users(*file, call.connection.origin);
  }

  // store them in the configuration, unless another site's binding relies on those there
  auto config = co_await state.config.write();
  if (backend_coordinates_taken(config->cloud, users, BackendCoordinates{*backend_url, anon_key})) {
    logging::log_diag_info("cloud_bind 未落盘：云配置正由其他站点的绑定使用，未覆盖");
    co_return error_reply(request.id, ErrorCode::kBadRequest,
                          "本机云配置（supabase_url / supabase_anon_key）正由其他站点的绑定使用，未覆盖，未落盘");
  }
  auto change = [&](config::HubConfig& live) -> Status {
    config::CloudSection& cloud = live.cloud;
    const bool organisation_changed = !cloud.organization_id.empty() && cloud.organization_id != organization_id;
    cloud.enabled = true;
    cloud.supabase_url = *backend_url;
    cloud.supabase_anon_key = anon_key;
    cloud.organization_id = organization_id;
    cloud.warehouse_id = warehouse_id.empty() ? std::nullopt : std::optional<std::string>(warehouse_id);
    if (!org_name.empty()) cloud.org_name = org_name;
    if (!warehouse_name.empty()) cloud.warehouse_name = warehouse_name;
    if (api_base) cloud.api_base = *api_base;
    if (!brand.empty()) live.hub.brand = brand;
    if (organisation_changed) cloud.hub_row_id = std::nullopt;
    return ok();
  };
  auto save = [&] { return config::change_and_save(*config, state.sealer(), change); };
  if (Status saved = co_await runtime::run_blocking(save); !saved) {
    co_return error_reply(request.id, ErrorCode::kInternal, "保存云配置失败: " + saved.error().text);
  }
  nlohmann::json data{{"enabled", true}};
  if (api_base_rejected) data["diag_api_base_rejected"] = true;
  co_return ok_reply(request.id, std::move(data));
}

boost::asio::awaitable<WsReply> handle_binding_rename(ActionCall& call, std::shared_ptr<HubApi> api) {
  hub::HubState& state = *call.state;
  const WsRequest& request = call.request;
  const nlohmann::json params = request.params.value_or(nlohmann::json());

  // the binding key and the new name
  const std::string key = binding_key_param(params);
  if (key.empty()) co_return error_reply(request.id, ErrorCode::kBadRequest, std::string(kKeyMissing));
  if (!params.is_object() || !params.contains("display_name")) {
    co_return error_reply(request.id, ErrorCode::kBadRequest,
                          "display_name 必填（传 null 表示清空显示名、回落机器名）");
  }
  const nlohmann::json& name_param = params["display_name"];
  std::optional<std::string> requested_name;
  if (name_param.is_string()) {
    requested_name = name_param.get<std::string>();
  } else if (!name_param.is_null()) {
    co_return error_reply(request.id, ErrorCode::kBadRequest, "display_name 须为字符串或 null");
  }

  // the caller's own entry, with cloud credentials
  std::optional<BindingEntry> entry = co_await find_own_entry(state, call.connection.origin, key);
  if (!entry) co_return error_reply(request.id, ErrorCode::kDeviceNotFound, std::string(kNoEntry));
  if (!has_cloud_credentials(*entry)) {
    co_return error_reply(request.id, ErrorCode::kBadRequest, "该条目尚未落册完成（无云端行/凭证），不能改名");
  }
  // The device credential is a bearer proof: it goes only to an API base the rule accepts.
  const std::optional<std::string> api_base =
      entry->api_base.empty() ? std::nullopt : env::normalize_api_base(entry->api_base);
  if (!api_base) co_return error_reply(request.id, ErrorCode::kBadRequest, std::string(kNoApiBase));

  // rename the hub row in the cloud
  const std::string anon_key = (co_await state.config.read())->cloud.supabase_anon_key;
  const std::string row_id = *entry->hub_row_id;
  HubRowTarget target{*api_base, anon_key, row_id, *entry->device_token_hash};
  Result<nlohmann::json> renamed = co_await api->rename_hub_in_cloud(std::move(target), requested_name);
  if (!renamed) co_return error_reply(request.id, ErrorCode::kInternal, renamed.error().text);

  // the name the cloud confirmed
  std::optional<std::string> confirmed;
  if (renamed->is_object()) {
    const auto it = renamed->find("display_name");
    if (it != renamed->end() && it->is_string()) confirmed = it->get<std::string>();
  }
  {
    auto file = co_await state.roster().file().write();
    const DisplayNameChange change = confirmed ? DisplayNameChange::set(*confirmed) : DisplayNameChange::clear();
    (void)set_binding_display_name(*file, row_id, std::nullopt, change);
  }

  // the configuration's own cloud binding mirrors it as the hub's name
  const std::optional<std::string> configured_row = (co_await state.config.read())->cloud.hub_row_id;
  if (configured_row && *configured_row == row_id) {
    auto config = co_await state.config.write();
    if (config->hub.display_name != confirmed) {
      auto save = [&] {
        return config::change_and_save(*config, state.sealer(), [&](config::HubConfig& live) -> Status {
          live.hub.display_name = confirmed;
          return ok();
        });
      };
      (void)co_await runtime::run_blocking(save);
    }
  }
  co_return ok_reply(request.id, std::move(*renamed));
}

boost::asio::awaitable<WsReply> handle_binding_activate(ActionCall& call, std::shared_ptr<HubApi> api) {
  hub::HubState& state = *call.state;
  const WsRequest& request = call.request;
  const nlohmann::json params = request.params.value_or(nlohmann::json());

  const std::string key = binding_key_param(params);
  if (key.empty()) co_return error_reply(request.id, ErrorCode::kBadRequest, std::string(kKeyMissing));
  std::optional<BindingEntry> entry = co_await find_own_entry(state, call.connection.origin, key);
  if (!entry) co_return error_reply(request.id, ErrorCode::kDeviceNotFound, std::string(kNoEntry));
  if (entry->state == BindingState::kActive) {
    co_return ok_reply(request.id, nlohmann::json{{"active", true}, {"already", true}});
  }
  if (!has_cloud_credentials(*entry)) {
    co_return error_reply(request.id, ErrorCode::kBadRequest, "条目缺云端行 id 或设备凭证，无法转正");
  }

  const std::string anon_key = (co_await state.config.read())->cloud.supabase_anon_key;
  const std::string row_id = *entry->hub_row_id;
  Result<nlohmann::json> receipt =
      fail("activate 请求失败: api_base 未通过校验（须为四品牌域名且 https，localhost 除外），未发送设备凭证");
  // The device credential is a bearer proof: it goes only to an API base the rule accepts.
  if (std::optional<std::string> api_base = env::normalize_api_base(entry->api_base)) {
    HubRowTarget target{*api_base, anon_key, row_id, *entry->device_token_hash};
    std::string action = "activate";
    receipt = co_await api->post_hub_row_receipt(std::move(target), std::move(action));
  }
  if (!receipt) {
    co_return ok_reply(request.id,
                       nlohmann::json{{"active", false}, {"activate_pending", true}, {"error", receipt.error().text}});
  }
  std::optional<std::string> reported = co_await apply_binding_activate_reply(state, row_id, std::move(*receipt));
  if (!reported) co_return ok_reply(request.id, nlohmann::json{{"active", true}});
  co_return ok_reply(request.id, nlohmann::json{{"active", false}, {"binding_state", *reported}});
}

Status register_hub_actions(hub::HubState& state, std::shared_ptr<HubApi> api) {
  ActionRegistry& registry = state.actions();
  ActionHandler pair_complete = [api](ActionCall& call) { return handle_pair_complete(call, api); };
  ActionHandler cloud_bind = [](ActionCall& call) { return handle_cloud_bind(call); };
  ActionHandler bindings_list = [](ActionCall& call) { return handle_bindings_list(call); };
  ActionHandler rename = [api](ActionCall& call) { return handle_binding_rename(call, api); };
  ActionHandler activate = [api](ActionCall& call) { return handle_binding_activate(call, api); };
  ActionHandler set_nvr = [](ActionCall& call) { return handle_set_nvr_rtsp_secret(call); };
  ActionHandler clear_nvr = [](ActionCall& call) { return handle_clear_nvr_rtsp_secret(call); };
  const std::pair<std::string_view, ActionHandler*> handlers[] = {
      {"hub.pair_complete", &pair_complete},        {"hub.cloud_bind", &cloud_bind},
      {"hub.bindings_list", &bindings_list},        {"hub.binding_rename", &rename},
      {"hub.binding_activate", &activate},          {"vision.set_nvr_rtsp_secret", &set_nvr},
      {"vision.clear_nvr_rtsp_secret", &clear_nvr},
  };
  for (const auto& [name, handler] : handlers) {
    if (Status added = registry.register_action(name, std::move(*handler)); !added) return added;
  }
  return {};
}

}  // namespace corvane::ws
