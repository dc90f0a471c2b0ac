/*
 * Carries out the camera card's folder, discovery and host-figure commands and binds them together
 * with the settings and state commands. Blocking work goes to the pool while the coroutine awaits
 * it, and locks are released before that. Opening the folder can fail with a message; a refresh
 * answers null even without a running camera runtime, and host figures fall back to empty values.
 */
#include "app/commands/camera_host.hpp"

#include <cmath>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "app/commands/command_binding.hpp"
#include "app/commands/lumetra_settings.hpp"
#include "core/config/env_inputs.hpp"
#include "core/config/hub_config.hpp"
#include "core/hub/hub_state.hpp"
#include "core/hub/lumetra_state.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/platform/desktop_open.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::app {
namespace {

namespace asio = boost::asio;

// Expects an optional: its presence is tested, so a held 0 is sent as 0 and only an absent value
// becomes null.
Json optional_number(const auto& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

asio::awaitable<Result<Json>> cmd_open_lumetra_folder(std::shared_ptr<hub::HubState> hub) {
  std::filesystem::path dir;
  {
    const auto config = co_await hub->config.read();
    // Only the path leaves this block, so the configuration lock is not held during the disk work
    // below.
    dir = config::lumetra_data_dir(config->lumetra);
  }
  Status made = co_await runtime::run_blocking([&dir]() -> Status {
    std::error_code ec;
    // Absolute, so that a relative `segments_dir` can never read as an option of xdg-open.
    dir = std::filesystem::absolute(dir, ec);
    // Skipped when the path could not be made absolute, so that first error is the one reported.
    // An existing folder is no error. The job changes dir by reference, so the desktop is given
    // the absolute path.
    if (!ec) std::filesystem::create_directories(dir, ec);
    if (ec) return failf("录像文件夹建不出来：{}", ec.message());
    return ok();
  });
  if (!made) co_return std::unexpected(std::move(made.error()));
  if (Status opened = platform::open_with_desktop(dir.string()); !opened) {
    co_return failf("打开文件夹失败：{}", opened.error().text);
  }
  co_return Json(nullptr);
}

asio::awaitable<Json> cmd_refresh_camera_discovery(std::shared_ptr<hub::HubState> hub,
                                                   capture::DeviceListingOptions listing) {
  // Without a runtime there is no cache to refill, yet the wake-up below is still sent.
  if (std::shared_ptr<lumetra::LumetraRuntime> runtime = hub->lumetra_runtime.get()) {
    capture::CaptureDeviceCache& cache = runtime->capture_device_cache();
    // Emptied before listing, so the call below cannot answer from the old list. Its result is
    // dropped: the purpose here is the refreshed cache.
    cache.slot.with([](auto& slot) { slot.reset(); });
    (void)co_await capture::list_capture_devices(cache, runtime->clock(), std::move(listing));
  }
  // The roster pass runs at once; a wake-up while it is busy makes its next wait return at once.
  if (std::shared_ptr<lumetra::LumetraState> wakes = hub->lumetra.get()) wakes->lumetra_registry_wake.notify_one();
  co_return Json(nullptr);
}

asio::awaitable<Json> cmd_get_host_info(env::FactSource source) {
  std::optional<env::SystemFacts> facts;
  try {
    facts = co_await runtime::run_blocking([&source] { return env::collect_system_facts(source); });
  } catch (const std::exception&) {
    facts.reset();
  }
  // After a failed collection the reply keeps all its keys, filled from a default SystemFacts.
  const env::SystemFacts got = facts.value_or(env::SystemFacts{});
  Json out = Json::object();
  out["hostname"] = got.hostname;
  out["os"] = got.os;
  out["os_version"] = got.os_version;
  // JSON has no NaN or infinity, so a load figure that is not finite is sent as null.
  const std::optional<float> cpu =
      got.cpu_percent && std::isfinite(*got.cpu_percent) ? got.cpu_percent : std::optional<float>{};
  out["cpu_percent"] = optional_number(cpu);
  out["mem_used_bytes"] = optional_number(got.mem_used_bytes);
  out["mem_total_bytes"] = optional_number(got.mem_total_bytes);
  co_return out;
}

void bind_lumetra_commands(CommandRouter& router, LumetraCommandDeps deps) {
  bind_lumetra_settings_commands(router);
  // One const copy for all handlers that need it; each shared_ptr capture keeps it alive after
  // this function returns.
  const auto shared = std::make_shared<const LumetraCommandDeps>(std::move(deps));
  must(router.bind_task("cmd_get_lumetra_state", [shared](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
    co_return co_await cmd_get_lumetra_state(ctx.state.hub, shared->listing);
  }));
  must(router.bind_task("cmd_open_lumetra_folder", [](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
    co_return co_await cmd_open_lumetra_folder(ctx.state.hub);
  }));
  must(router.bind_task("cmd_refresh_camera_discovery",
                        [shared](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
                          co_return co_await cmd_refresh_camera_discovery(ctx.state.hub, shared->listing.devices);
                        }));
  must(router.bind_task("cmd_get_host_info", [shared](const CommandContext&) -> asio::awaitable<Result<Json>> {
    co_return co_await cmd_get_host_info(shared->host_facts);
  }));
}

}  // namespace corvane::app
