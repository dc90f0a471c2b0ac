/*
 * Connects command names from the window to the program's typed functions. A handler takes what it
 * needs from the CommandContext (arguments, hub, updater), calls the function behind the command
 * and turns its answer into a Result<Json>. Work that finishes without suspending is bound with
 * bind_inline; work that awaits is bound with bind_task as a coroutine. Each bind passes through
 * must, so a refused one throws std::logic_error out of bind_base_commands and the commands after
 * it stay unbound.
 */
#include "app/commands/base_commands.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "app/commands/command_binding.hpp"
#include "app/commands/hub_status.hpp"
#include "app/commands/takeover.hpp"
#include "app/updater/page_commands.hpp"
#include "app/updater/rollback.hpp"
#include "app/updater/update_records.hpp"
#include "core/base/json_reader.hpp"
#include "core/config/config_store.hpp"
#include "core/dimensioning/preview_command.hpp"
#include "core/dimensioning/station_commands.hpp"
#include "core/logging/hub_log.hpp"
#include "core/platform/open_log_dir.hpp"
#include "core/runtime/task_runtime.hpp"

namespace corvane::app {

namespace {

// The line count handed to the log tail: 100 by default, never more than 500.
std::size_t log_tail_lines(std::optional<std::uint64_t> lines) {
  // Only an absent count takes the default; an explicit 0 is a value of its own and comes back as
  // 0.
  if (!lines) return 100;
  // The minimum is taken in 64 bits, before the cast, so a huge count cannot wrap where size_t has
  // 32 bits: 4294967297 gives 500, not 1.
  return static_cast<std::size_t>(std::min<std::uint64_t>(*lines, 500));
}

}  // namespace

namespace {

// The station panels' status and settings commands. Commands with the hub state use its clock; the
// retention setter, which takes none, the system clock.
void bind_station_commands(CommandRouter& router) {
  // Copies the "params" object into the nlohmann::json that the station setters take. The handlers
  // capture this lambda by value because they outlive this function's frame; it captures nothing
  // itself, so the copy refers to no local.
  const auto params_of = [](const CommandContext& ctx) { return nlohmann::json(ctx.args.object("params")); };
  must(router.bind_task(
      "cmd_dimensioning_status", [](const CommandContext& ctx) -> boost::asio::awaitable<Result<Json>> {
        co_return Json(co_await dimensioning::cmd_dimensioning_status(ctx.state.hub, ctx.state.hub->clock()));
      }));
  must(router.bind_task("cmd_station_settings", [](const CommandContext& ctx) -> boost::asio::awaitable<Result<Json>> {
    co_return Json(co_await dimensioning::cmd_station_settings(ctx.state.hub, ctx.state.hub->clock()));
  }));
  // A coroutine lambda reads its captures through the closure object, and ctx comes by reference,
  // so both must still be alive when the task runs. The other setters that capture params_of
  // depend on the same rule.
  must(router.bind_task("cmd_station_set_scene_type",
                        [params_of](const CommandContext& ctx) -> boost::asio::awaitable<Result<Json>> {
                          // The temporary made by params_of lives until the whole co_await
                          // expression is done, so it outlasts every suspension of the call.
                          auto out = co_await dimensioning::cmd_station_set_scene_type(ctx.state.hub, params_of(ctx));
                          // Station failures go on as they are; unlike the log commands, no code
                          // is attached here.
                          if (!out) co_return std::unexpected(std::move(out.error()));
                          co_return Json(*out);
                        }));
  must(router.bind_task(
      "cmd_station_set_support_mode", [params_of](const CommandContext& ctx) -> boost::asio::awaitable<Result<Json>> {
        auto out =
            co_await dimensioning::cmd_station_set_support_mode(ctx.state.hub, params_of(ctx), ctx.state.hub->clock());
        if (!out) co_return std::unexpected(std::move(out.error()));
        co_return Json(*out);
      }));
  must(router.bind_task("cmd_station_set_retention",
                        [params_of](const CommandContext& ctx) -> boost::asio::awaitable<Result<Json>> {
                          auto out = co_await dimensioning::cmd_station_set_retention(params_of(ctx), system_clock());
                          if (!out) co_return std::unexpected(std::move(out.error()));
                          co_return Json(*out);
                        }));
}

}  // namespace

// The lambdas written here capture nothing: hub, updater and app are reached through ctx.state at
// each call, so binding itself touches none of them.
void bind_base_commands(CommandRouter& router) {
  // Setup and status.
  must(router.bind_inline("cmd_get_setup_done", [](const CommandContext& ctx) -> Result<Json> {
    return Json(cmd_get_setup_done(*ctx.state.hub));
  }));
  must(router.bind_inline("cmd_complete_setup", [](const CommandContext& ctx) -> Result<Json> {
    return null_or(cmd_complete_setup(*ctx.state.hub));
  }));
  must(router.bind_inline("cmd_get_ws_status",
                          [](const CommandContext& ctx) -> Result<Json> { return cmd_get_ws_status(*ctx.state.hub); }));
  must(router.bind_inline("cmd_get_log_path",
                          [](const CommandContext&) -> Result<Json> { return Json(cmd_get_log_path()); }));
  must(router.bind_inline("cmd_open_binding_site", [](const CommandContext& ctx) -> Result<Json> {
    return null_or(cmd_open_binding_site(ctx.args.text("url")));
  }));
  must(router.bind_inline("cmd_open_camera_privacy_settings", [](const CommandContext&) -> Result<Json> {
    return null_or(cmd_open_camera_privacy_settings());
  }));
  must(router.bind_inline("cmd_get_startup_mode", [](const CommandContext& ctx) -> Result<Json> {
    // The mode arrives as JSON text, or as an error that is passed on. The text is parsed before
    // replying, since Json(*text) would give the window one quoted string instead of an object.
    auto text = ws::startup_mode_json(*ctx.state.startup_mode);
    if (!text) return std::unexpected(std::move(text.error()));
    return codec::parse_ordered_json(*text);
  }));
  must(router.bind_task("cmd_force_takeover_port",
                        [](const CommandContext& ctx) -> boost::asio::awaitable<Result<Json>> {
                          co_return co_await cmd_force_takeover_port(ctx.state.hub);
                        }));
  must(router.bind_task("cmd_get_hub_info", [](const CommandContext& ctx) -> boost::asio::awaitable<Result<Json>> {
    co_return co_await cmd_get_hub_info(ctx.state.hub);
  }));

  // Logs.
  must(router.bind_inline("cmd_get_log_tail", [](const CommandContext& ctx) -> Result<Json> {
    auto lines = logging::cmd_get_log_tail(log_tail_lines(ctx.args.opt_u64("lines")));
    // The same code as for the full log text below, so the window meets one failure code for both
    // ways of reading the log.
    if (!lines) return with_code("log_read_failed", std::move(lines.error()));
    return Json(std::move(*lines));
  }));
  must(router.bind_inline("cmd_get_full_log_text", [](const CommandContext&) -> Result<Json> {
    auto folder = config::config_dir();
    // Without a configuration folder the error is dropped and an empty path is passed, which
    // leaves the outcome to the log function. With a folder /a the path is /a/live.
    auto text = logging::cmd_get_full_log_text(folder ? *folder / "live" : std::filesystem::path());
    if (!text) return with_code("log_read_failed", std::move(text.error()));
    return Json(std::move(*text));
  }));
  must(router.bind_inline("cmd_open_log_dir", [](const CommandContext&) -> Result<Json> {
    Status opened = platform::cmd_open_log_dir();
    if (!opened) return with_code("log_folder_open_failed", std::move(opened.error()));
    return Json(nullptr);
  }));

  // Updater and the program's life.
  must(router.bind_inline("cmd_get_update_settings", [](const CommandContext& ctx) -> Result<Json> {
    // Copied out in one statement, so whatever read_blocking hands out is released before
    // update_check_blocked looks at the same updater, and all the settings reported below come
    // from one moment.
    const UpdateSettings settings = *ctx.state.updater->settings.read_blocking();
    // A build that can run no check updates nothing by itself: the switch shows off, and why.
    const auto blocked = update_check_blocked(*ctx.state.updater);
    Json out = Json::object();
    // This is the effective switch, not the stored one. Stored true with a block reason gives
    // false plus the reason; once nothing blocks, the same stored value shows as true with a null
    // reason. The stored setting is not changed here.
    out["autoUpdate"] = settings.auto_update && !blocked;
    out["autoUpdateBlocked"] = blocked ? Json(*blocked) : Json(nullptr);
    out["confirmBeforeInstall"] = settings.confirm_before_install;
    out["settingsV"] = settings.settings_v;
    return out;
  }));
  must(router.bind_inline("cmd_get_update_status", [](const CommandContext& ctx) -> Result<Json> {
    // The status is rendered to text first and then parsed, so its layout is decided in
    // update_status_json; a new member belongs there.
    return codec::parse_ordered_json(update_status_json(cmd_get_update_status(*ctx.state.updater)));
  }));
  must(router.bind_inline("cmd_mark_app_ready", [](const CommandContext& ctx) -> Result<Json> {
    cmd_mark_app_ready(*ctx.state.updater);
    return Json(nullptr);
  }));
  must(router.bind_inline("cmd_get_boot_notice", [](const CommandContext&) -> Result<Json> {
    auto notice = cmd_get_boot_notice();
    // No notice is a normal answer, sent as null and not as an error.
    return notice ? Json(std::move(*notice)) : Json(nullptr);
  }));
  must(router.bind_inline("cmd_get_rollback_info", [](const CommandContext&) -> Result<Json> {
    return codec::parse_ordered_json(rollback_info_json(cmd_get_rollback_info()));
  }));
  must(router.bind_inline("cmd_set_update_settings", [](const CommandContext& ctx) -> Result<Json> {
    // Passes on the automatic switch alone; confirmBeforeInstall has its own command just below,
    // so setting one does not send a value for the other.
    cmd_set_update_settings(*ctx.state.updater, ctx.args.boolean("autoUpdate"));
    return Json(nullptr);
  }));
  must(router.bind_inline("cmd_set_confirm_before_install", [](const CommandContext& ctx) -> Result<Json> {
    cmd_set_confirm_before_install(*ctx.state.updater, ctx.args.boolean("enabled"));
    return Json(nullptr);
  }));
  must(router.bind_inline("cmd_dismiss_update_banner", [](const CommandContext& ctx) -> Result<Json> {
    cmd_dismiss_update_banner(ctx.args.text("version"));
    return Json(nullptr);
  }));
  must(router.bind_inline("cmd_exit_app", [](const CommandContext& ctx) -> Result<Json> {
    // The reply is built after the exit request, so the window can get it only if exit returns.
    ctx.state.app->exit(0);
    return Json(nullptr);
  }));
  // Answers null whatever the state of the camera, so the reply tells the window neither a grant
  // nor a refusal.
  must(router.bind_inline("cmd_request_camera_access",
                          [](const CommandContext&) -> Result<Json> { return Json(nullptr); }));

  // Dimensioning station.
  must(router.bind_task("cmd_dimensioning_preview",
                        [](const CommandContext& ctx) -> boost::asio::awaitable<Result<Json>> {
                          auto preview = co_await dimensioning::cmd_dimensioning_preview(ctx.state.hub);
                          if (!preview) co_return std::unexpected(std::move(preview.error()));
                          co_return Json(*preview);
                        }));
  // Uses the same router and the same must, so a refused station bind also throws out of this
  // function.
  bind_station_commands(router);
}

}  // namespace corvane::app
