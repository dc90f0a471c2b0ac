#include "app/commands/hub_status.hpp"

#include <utility>
#include <vector>

#include "core/base/text.hpp"
#include "core/config/config_store.hpp"
#include "core/logging/hub_log.hpp"
#include "core/platform/desktop_open.hpp"
#include "core/platform/process.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/server_status.hpp"

namespace corvane::app {
namespace {

Json owner_or_null(const std::optional<ws::PortOwner>& owner) {
  return owner ? Json(ws::port_owner_json(*owner)) : Json(nullptr);
}

std::int64_t millis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

bool cmd_get_setup_done(hub::HubState& hub) {
  auto config = hub.config.read_blocking();
  return config->hub.setup_done;
}

Status cmd_complete_setup(hub::HubState& hub) {
  auto config = hub.config.write_blocking();
  return config::change_and_save(*config, hub.sealer(), [](config::HubConfig& live) -> Status {
    live.hub.setup_done = true;
    return ok();
  });
}

Json cmd_get_ws_status(const hub::HubState& hub) {
  Json out = Json::object();
  out["state"] = std::string(ws::ws_server_state_text(hub.server().current_ws_state()));
  out["port_owner"] = owner_or_null(hub.server().get_port_owner());
  out["port_takeover"] = owner_or_null(hub.server().get_port_takeover());
  return out;
}

std::string cmd_get_log_path() { return text::to_valid_utf8(logging::hub_log_path().native()); }

Status cmd_open_binding_site(std::string_view url) {
  const std::string_view address = text::trim_ascii_space(url);
  if (address.empty()) return fail(std::string(kNoSiteAddress));
  if (!address.starts_with("https://") && !address.starts_with("http://")) return fail(std::string(kBadSiteAddress));
  if (Status opened = platform::open_with_desktop(std::string(address)); !opened) {
    return failf("打开网站失败：{}", opened.error().text);
  }
  return ok();
}

Status cmd_open_camera_privacy_settings() { return failf("打开系统设置失败：{}", kCameraPrivacyRemedy); }

std::string_view settle_text(SettleState state) { return state ? ws::settle_state_text(*state) : "unbound"; }

int settle_rank(SettleState state) {
  if (!state) return 6;
  switch (*state) {
    case ws::BindingSettleState::kActive: return 0;
    case ws::BindingSettleState::kStale: return 1;
    case ws::BindingSettleState::kSuspended: return 2;
    case ws::BindingSettleState::kDiverged: return 3;
    case ws::BindingSettleState::kActivating: return 4;
    case ws::BindingSettleState::kRevoking: return 5;
  }
  return 6;
}

Json settle_json(std::span<const ws::BindingEntry> entries, const config::HubConfig& config, WallTime now) {
  Json out = Json::object();
  const ws::BindingEntry* chosen = nullptr;
  SettleState chosen_state;
  for (const auto& entry : entries) {
    const SettleState state = ws::binding_entry_state(entry, now, ws::kMaxConfirmationAge);
    if (chosen == nullptr || settle_rank(state) < settle_rank(chosen_state)) {
      chosen = &entry;
      chosen_state = state;
    }
  }
  if (chosen != nullptr) {
    out["state"] = std::string(settle_text(chosen_state));
    out["orgName"] = chosen->org_name;
    out["lastConfirmedMs"] = chosen->last_confirmed_at ? Json(millis(*chosen->last_confirmed_at)) : Json(nullptr);
  } else if (!config.hub.token_hash) {
    out["state"] = "unbound";
    out["orgName"] = nullptr;
    out["lastConfirmedMs"] = nullptr;
  } else {
    out["state"] = "active";
    out["orgName"] = config.cloud.org_name ? Json(*config.cloud.org_name) : Json(nullptr);
    out["lastConfirmedMs"] = nullptr;
  }
  return out;
}

Json hub_info_json(const config::HubConfig& config, std::span<const ws::BindingEntry> entries, WallTime now,
                   const hub::HubState& hub) {
  Json out = Json::object();
  out["version"] = CORVANE_VERSION;
  out["paired"] = ws::has_live_binding(entries, config.hub.token_hash.has_value());
  out["settle"] = settle_json(entries, config, now);
  out["printer_count"] = config.printers.size();
  const Json status = cmd_get_ws_status(hub);
  out["ws_state"] = status["state"];
  out["port_owner"] = status["port_owner"];
  out["port_takeover"] = status["port_takeover"];
  return out;
}

boost::asio::awaitable<Json> cmd_get_hub_info(std::shared_ptr<hub::HubState> hub) {
  config::HubConfig config;
  {
    auto guard = co_await hub->config.read();
    config = config::clone_hub_config(*guard);
  }
  std::vector<ws::BindingEntry> entries;
  {
    auto guard = co_await hub->roster().file().read();
    entries = guard->entries;
  }
  co_return hub_info_json(config, entries, hub->clock().wall_now(), *hub);
}

}  // namespace corvane::app
