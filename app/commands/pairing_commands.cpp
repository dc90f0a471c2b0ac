#include "app/commands/pairing_commands.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "app/commands/command_binding.hpp"
#include "core/config/config_store.hpp"
#include "core/env/identity.hpp"
#include "core/logging/logging.hpp"
#include "core/standalone/files/pairing_stamp.hpp"
#include "core/standalone/files/standalone_dir.hpp"
#include "core/ws/pairing_state.hpp"

namespace corvane::app {
namespace {

const logging::Logger kLog{"quillory_corvane::commands::pairing"};

// The four pairing fields, as remembered before and after a regeneration.
struct PairingFields {
  std::string code;
  std::optional<std::string> prev;
  std::optional<WallTime> prev_expires_at;
  std::optional<WallTime> rotated_at;
};

PairingFields take_fields(const config::HubSection& hub) {
  return {hub.pairing_code, hub.pairing_code_prev, hub.pairing_code_prev_expires_at, hub.pairing_code_rotated_at};
}

void put_fields(config::HubSection& hub, const PairingFields& fields) {
  hub.pairing_code = fields.code;
  hub.pairing_code_prev = fields.prev;
  hub.pairing_code_prev_expires_at = fields.prev_expires_at;
  hub.pairing_code_rotated_at = fields.rotated_at;
}

Status stamp_code(std::string_view code, const Clock& clock) {
  auto folder = standalone::standalone_dir();
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto stored = standalone::store_standalone_pairing_code(*folder, code, clock);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return ok();
}

enum class Variant { kPlain, kStandalone };

Result<std::string> regenerate(hub::HubState& hub, Variant variant) {
  auto config = hub.config.write_blocking();
  if (variant == Variant::kStandalone && !config->standalone.enabled) {
    return fail_coded("standalone_off", std::string(kStandaloneOff));
  }
  const PairingFields old_fields = take_fields(config->hub);
  const WallTime now = hub.clock().wall_now();
  Status saved = config::change_and_save(*config, hub.sealer(), [&](config::HubConfig& live) -> Status {
    if (!config::rotate_pairing_code(live.hub, now)) {
      // Nothing to rotate: the request still has to end with a code.
      live.hub.pairing_code = env::generate_pairing_code();
      live.hub.pairing_code_rotated_at = now;
    }
    // The operator asked for a new code: the old one must stop working now, not in 24 h.
    live.hub.pairing_code_prev = std::nullopt;
    live.hub.pairing_code_prev_expires_at = std::nullopt;
    return ok();
  });
  if (!saved) return with_code("config_save_failed", saved.error());
  const PairingFields new_fields = take_fields(config->hub);
  if (variant == Variant::kPlain) kLog.info("用户点了重新生成配对码（换码与连接解耦，已连接网站不受影响）");

  if (config->standalone.enabled) {
    Status stamped = stamp_code(new_fields.code, hub.clock());
    if (!stamped) {
      Status restored = config::change_and_save(*config, hub.sealer(), [&](config::HubConfig& live) -> Status {
        put_fields(live.hub, old_fields);
        return ok();
      });
      if (!restored) {
        // The file on disk holds the new code, and so does memory.
        hub.pairing().pair_attempts.forget_attempts();
        return fail_coded(
            "pairing_cache_sync_failed",
            fmt::format(
                "配对码已生成但独立模式缓存同步失败，且恢复旧码落盘失败（{}）：新码已落盘生效，请重启 Hub 后重试同步独立模式缓存：{}",
                restored.error().text, stamped.error().text));
      }
      return fail_coded("pairing_cache_sync_failed",
                        fmt::format("配对码已生成但独立模式缓存同步失败，已恢复旧码：{}", stamped.error().text));
    }
    if (variant == Variant::kPlain) {
      kLog.info("独立模式配对码缓存已随换码同步重盖（由同一码值派生）");
    } else {
      kLog.info("独立模式配对码已重新生成（码值收敛：config 单源＋缓存派生）");
    }
  }
  // Guesses at the old code tell nothing about the new one: every pairing lock ends now, so the
  // user at the station can always pair.
  hub.pairing().pair_attempts.forget_attempts();
  return new_fields.code;
}

Json grant_json(const std::optional<ws::PendingGrantView>& view) {
  if (!view) return Json(nullptr);
  Json out = Json::object();
  out["origin"] = view->origin;
  out["org_id"] = view->org_id;
  out["org_name"] = view->org_name;
  out["expires_in_secs"] = view->expires_in_secs;
  return out;
}

}  // namespace

std::string cmd_get_pairing_code(hub::HubState& hub) {
  auto config = hub.config.write_blocking();
  if (config->hub.pairing_code.empty()) {
    config->hub.pairing_code = env::generate_pairing_code();
    config->hub.pairing_code_rotated_at = hub.clock().wall_now();
    (void)config::save_config(*config, hub.sealer());
    kLog.info("配对码为空，已自动生成新配对码");
  }
  kLog.debug("前端读取配对码");
  return config->hub.pairing_code;
}

Result<std::string> cmd_regenerate_pairing_code(hub::HubState& hub) { return regenerate(hub, Variant::kPlain); }

Result<std::string> cmd_regenerate_standalone_pairing_code(hub::HubState& hub) {
  return regenerate(hub, Variant::kStandalone);
}

std::optional<std::string> cmd_get_standalone_pairing_code(hub::HubState& hub) {
  std::string code;
  {
    auto config = hub.config.read_blocking();
    if (!config->standalone.enabled) return std::nullopt;
    code = config->hub.pairing_code;
  }
  if (code.empty()) return std::nullopt;
  if (auto folder = standalone::standalone_dir()) {
    (void)standalone::verify_standalone_pairing_code(*folder, code, hub.clock());
  }
  return code;
}

std::optional<ws::PendingGrantView> cmd_get_pending_browser_grant(hub::HubState& hub) {
  return ws::pending_browser_grant(hub);
}

Status cmd_resolve_browser_grant(hub::HubState& hub, std::string_view origin, bool allow) {
  return ws::resolve_browser_grant(hub, origin, allow);
}

void cmd_show_main_window(AppHandle& app) {
  std::shared_ptr<AppWindow> window = app.window("main");
  if (!window) return;
  // A compositor may refuse any of these; the rest still runs.
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void bind_pairing_commands(CommandRouter& router, PairingCommandDeps) {
  must(router.bind_inline("cmd_get_pairing_code", [](const CommandContext& ctx) -> Result<Json> {
    return Json(cmd_get_pairing_code(*ctx.state.hub));
  }));
  must(router.bind_inline("cmd_regenerate_pairing_code", [](const CommandContext& ctx) -> Result<Json> {
    auto code = cmd_regenerate_pairing_code(*ctx.state.hub);
    if (!code) return std::unexpected(std::move(code.error()));
    return Json(*code);
  }));
  must(router.bind_inline("cmd_get_standalone_pairing_code", [](const CommandContext& ctx) -> Result<Json> {
    const std::optional<std::string> code = cmd_get_standalone_pairing_code(*ctx.state.hub);
    return code ? Json(*code) : Json(nullptr);
  }));
  must(router.bind_inline("cmd_regenerate_standalone_pairing_code", [](const CommandContext& ctx) -> Result<Json> {
    auto code = cmd_regenerate_standalone_pairing_code(*ctx.state.hub);
    if (!code) return std::unexpected(std::move(code.error()));
    return Json(*code);
  }));
  must(router.bind_inline("cmd_get_pending_browser_grant", [](const CommandContext& ctx) -> Result<Json> {
    return grant_json(cmd_get_pending_browser_grant(*ctx.state.hub));
  }));
  must(router.bind_inline("cmd_resolve_browser_grant", [](const CommandContext& ctx) -> Result<Json> {
    Status resolved = cmd_resolve_browser_grant(*ctx.state.hub, ctx.args.text("origin"), ctx.args.boolean("allow"));
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return Json(nullptr);
  }));
  must(router.bind_inline("cmd_show_main_window", [](const CommandContext& ctx) -> Result<Json> {
    cmd_show_main_window(*ctx.state.app);
    return Json(nullptr);
  }));
}

}  // namespace corvane::app
