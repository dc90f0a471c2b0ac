/*
 * Each handler turns window arguments into a call on the hub's configuration, the HID backend or
 * the scale engine, and turns the outcome into JSON or a coded failure. Configuration changes
 * share one route: take the write lock, edit the live configuration inside change_and_save, and
 * label a failed save. Engine reads and previews first copy a scale entry, release the
 * configuration lock, and only then open or wait for the device on the blocking pool. The hub's
 * scale_readers registry is shared by test reads, probes and previews, while discovery and
 * cmd_read_scale_weight go straight to the HID backend.
 */
#include "app/commands/scale_commands.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "app/commands/command_binding.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/text.hpp"
#include "core/config/config_store.hpp"
#include "core/devices/scale/scale_protocols.hpp"
#include "core/records/device_records.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/ws/device_registries.hpp"

namespace corvane::app {
namespace {

namespace asio = boost::asio;

// Goes through the record writer so that lists and single records get the same field names and
// order as the written text. value() throws on a parse error, so this suits only values the writer
// itself produced.
template <class T>
Json as_json(const T& value) {
  // Our own writer's text always parses.
  return codec::parse_ordered_json(codec::write_json(value)).value();
}

// The page's code of a failed read or preview start.
std::string scale_engine_code(const devices::ScaleEngineError& error) {
  // PortBusy and NoData keep their own codes so the page can tell them apart; Failed leaves the
  // switch and shares the general code below it.
  switch (error.kind()) {
    case devices::ScaleEngineError::Kind::PortBusy: return "scale_port_busy";
    case devices::ScaleEngineError::Kind::NoData: return "scale_no_data";
    case devices::ScaleEngineError::Kind::Failed: break;
  }
  return "scale_read_failed";
}

// Returns a reference, not a copy: a configured backend has to stay alive as long as the handlers
// that call this.
devices::HidBackend& hid_of(const ScaleCommandOptions& options) {
  return options.hid_backend ? *options.hid_backend : devices::hidraw_backend();
}

// A preview's events go to the window; the handle never reports a failure itself, so only a
// throwing emission ends the preview.
devices::ScalePreviewEmitter window_emitter(std::shared_ptr<AppHandle> app) {
  // The closure owns a share of the window handle, so the handle lives at least as long as the
  // emitter. The payload arrives as text and is parsed first, because emit takes a JSON value.
  return [app = std::move(app)](std::string_view event, const std::string& payload) -> Status {
    auto parsed = codec::parse_ordered_json(payload);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    try {
      app->emit(event, std::move(*parsed));
    } catch (const std::exception& e) {
      // Turns the exception into a failed Status, so the caller of the emitter sees a result and
      // no std::exception crosses the callback.
      return fail(e.what());
    }
    return ok();
  };
}

// Takes the hub by shared_ptr because the coroutine suspends twice and the helpers only borrow it.
// The entry is a copy, so a configuration change during the wait does not affect this read.
asio::awaitable<Result<Json>> test_read(std::shared_ptr<hub::HubState> hub, std::string device_id,
                                        std::chrono::milliseconds limit) {
  auto entry = co_await find_configured_scale(*hub, std::move(device_id));
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  auto reading = co_await read_scale_entry(hub->devices().scale_readers, std::move(*entry), limit);
  if (!reading) co_return std::unexpected(std::move(reading.error()));
  co_return scale_reading_json(*reading);
}

// Differs from test_read only in where the entry comes from: the caller supplies it, so the
// configuration is neither read nor changed and the scale need not be saved.
asio::awaitable<Result<Json>> probe_read(std::shared_ptr<hub::HubState> hub, config::ScaleEntry entry,
                                         std::chrono::milliseconds limit) {
  auto reading = co_await read_scale_entry(hub->devices().scale_readers, std::move(entry), limit);
  if (!reading) co_return std::unexpected(std::move(reading.error()));
  co_return scale_reading_json(*reading);
}

}  // namespace

// ---- configured scales ----

namespace {
// Gives every failure of the three changing commands the code config_save_failed; success passes
// through unchanged.
Status saved_scales(Status saved) {
  if (!saved) return with_code("config_save_failed", std::move(saved.error()));
  return ok();
}
}  // namespace

std::vector<config::ScaleEntry> cmd_list_configured_scales(hub::HubState& hub) {
  // The guard lives until the function returns, so the whole vector is copied under the lock and
  // the caller gets a list of its own.
  auto config = hub.config.read_blocking();
  return config->scales;
}

Status cmd_register_scale(hub::HubState& hub, const config::ScaleEntry& entry) {
  if (text::is_blank(entry.device_id) || text::is_blank(entry.name)) {
    return fail_coded("scale_blank_id_or_name", std::string(kScaleBlankIdOrName));
  }
  // Any family other than "hid" counts as needing a port: "hid" with an empty port passes, another
  // family with a port of only spaces is refused. Both checks run before the lock is taken, so a
  // refused entry changes and saves nothing.
  if (entry.family != "hid" && text::is_blank(entry.port)) {
    return fail_coded("scale_needs_port", std::string(kScaleNeedsPort));
  }
  auto config = hub.config.write_blocking();
  return saved_scales(config::change_and_save(*config, hub.sealer(), [&](config::HubConfig& live) -> Status {
    auto& scales = live.scales;
    // Clearing comes before the entry is stored, otherwise it would wipe the new flag too. With A
    // as default, registering B as default first sets A to false, then adds B with true. An entry
    // that is not a default leaves the others' flags alone.
    if (entry.is_default) {
      for (auto& scale : scales) scale.is_default = false;
    }
    auto same = std::ranges::find(scales, entry.device_id, &config::ScaleEntry::device_id);
    if (same != scales.end()) {
      *same = entry;
    } else {
      scales.push_back(entry);
    }
    return ok();
  }));
}

Status cmd_set_default_scale(hub::HubState& hub, std::string_view device_id) {
  auto config = hub.config.write_blocking();
  return saved_scales(config::change_and_save(*config, hub.sealer(), [&](config::HubConfig& live) -> Status {
    auto& scales = live.scales;
    // The loop sets and clears in one pass, so it must run only for a known id; with an unknown
    // one it would clear every flag and leave no default.
    if (std::ranges::find(scales, device_id, &config::ScaleEntry::device_id) != scales.end()) {
      for (auto& scale : scales) scale.is_default = scale.device_id == device_id;
    }
    return ok();
  }));
}

Status cmd_remove_scale(hub::HubState& hub, std::string_view device_id) {
  auto config = hub.config.write_blocking();
  return saved_scales(config::change_and_save(*config, hub.sealer(), [&](config::HubConfig& live) -> Status {
    // An unknown id erases nothing and still counts as success. Removing the default scale does
    // not promote another one.
    std::erase_if(live.scales, [&](const config::ScaleEntry& scale) { return scale.device_id == device_id; });
    return ok();
  }));
}

// ---- reads ----

asio::awaitable<Result<config::ScaleEntry>> find_configured_scale(hub::HubState& hub, std::string device_id) {
  auto config = co_await hub.config.read();
  // The lookup runs while the read guard is held, and the guard ends with this coroutine, so
  // callers wait for the device without blocking configuration writers.
  auto entry = devices::find_configured_scale_entry(config->scales, device_id);
  if (!entry) co_return with_code("scale_not_configured", std::move(entry.error()));
  co_return entry;
}

std::vector<devices::DiscoveredScale> cmd_discover_scales(devices::HidBackend& hid,
                                                          const Result<std::vector<devices::SerialPortInfo>>& ports) {
  // A failed port listing is passed on as it is, so this function has no failure of its own and
  // the HID results are returned either way.
  std::vector<devices::DiscoveredScale> found = devices::discover_hid_scales(hid);
  std::vector<devices::DiscoveredScale> serial = devices::discover_serial_scales(ports);
  found.insert(found.end(), std::make_move_iterator(serial.begin()), std::make_move_iterator(serial.end()));
  return found;
}

Result<devices::ScaleReading> cmd_read_scale_weight(devices::HidBackend& hid, std::string_view device_id) {
  auto reading = devices::read_hid_scale_once(hid, device_id);
  if (!reading) {
    // Only NotFound gets its own code; every other kind of failure becomes scale_read_failed with
    // the error's own text.
    const bool missing = reading.error().kind() == devices::ScaleError::Kind::NotFound;
    return fail_coded(missing ? "scale_not_found" : "scale_read_failed", reading.error().display_text());
  }
  return *reading;
}

asio::awaitable<Result<devices::ScaleReading>> read_scale_entry(std::shared_ptr<devices::ScaleRegistry> readers,
                                                                config::ScaleEntry entry,
                                                                std::chrono::milliseconds limit) {
  // The closure owns the registry share, the entry and the limit, because it runs on another
  // thread while this coroutine is suspended.
  auto read = [readers = std::move(readers), scale = std::move(entry), limit] {
    return devices::wait_for_reading(readers, scale, limit);
  };
  // Only a starting value, since the variable must outlive the try block: it is either overwritten
  // by the result or the catch returns.
  devices::ScaleEngineResult<devices::ScaleReading> reading = std::unexpected(devices::ScaleEngineError::no_data());
  try {
    reading = co_await runtime::run_blocking(std::move(read));
  } catch (const std::exception& e) {
    co_return fail_coded("scale_read_failed", fmt::format("读取电子秤的任务异常结束：{}", e.what()));
  }
  if (!reading) co_return fail_coded(scale_engine_code(reading.error()), reading.error().display_text());
  co_return *reading;
}

// ---- previews ----

asio::awaitable<Status> cmd_start_scale_preview(std::shared_ptr<hub::HubState> hub,
                                                std::shared_ptr<ScalePreviews> previews, std::shared_ptr<AppHandle> app,
                                                std::string device_id, devices::ScalePreviewOptions options) {
  auto entry = co_await find_configured_scale(*hub, std::move(device_id));
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  std::shared_ptr<devices::ScaleRegistry> readers = hub->devices().scale_readers;
  auto open = [readers, scale = std::move(*entry)] { return devices::subscribe_scale(readers, scale); };
  // Optional because there is no subscription to hold before the try block; past the catch it is
  // always filled. Hence the two levels below: one star reaches the result, two stars the
  // subscription itself.
  std::optional<devices::ScaleEngineResult<devices::ScaleSubscription>> subscription;
  try {
    subscription.emplace(co_await runtime::run_blocking(std::move(open)));
  } catch (const std::exception& e) {
    co_return fail_coded("scale_read_failed", fmt::format("打开电子秤的任务异常结束：{}", e.what()));
  }
  if (!*subscription) {
    co_return fail_coded(scale_engine_code((*subscription).error()), (*subscription).error().display_text());
  }
  // Ownership of the open subscription moves to the preview here, together with the emitter; the
  // earlier failures return before any preview is started.
  co_return devices::start_scale_preview(*previews, readers, std::move(**subscription), window_emitter(std::move(app)),
                                         std::move(options));
}

void cmd_stop_scale_preview(ScalePreviews& previews, std::string_view device_id) {
  devices::stop_scale_preview(previews, device_id);
}

Json scale_reading_json(const devices::ScaleReading& reading) { return as_json(reading); }

// ---- binding ----

void bind_scale_commands(CommandRouter& router, ScaleCommandOptions options) {
  // One read-only copy of the options shared by the handlers, which run after this function has
  // returned. Handlers that wait for a device through the engine are bound as tasks, the others
  // inline.
  auto shared = std::make_shared<const ScaleCommandOptions>(std::move(options));

  must(router.bind_inline("cmd_list_configured_scales", [](const CommandContext& ctx) -> Result<Json> {
    return as_json(cmd_list_configured_scales(*ctx.state.hub));
  }));
  must(router.bind_inline("cmd_register_scale", [](const CommandContext& ctx) -> Result<Json> {
    auto entry = records::read_scale_entry_argument(nlohmann::json(ctx.args.object("entry")));
    if (!entry) return fail(invalid_args_text(ctx.command.name, "entry", entry.error().text));
    return null_or(cmd_register_scale(*ctx.state.hub, *entry));
  }));
  must(router.bind_inline("cmd_set_default_scale", [](const CommandContext& ctx) -> Result<Json> {
    return null_or(cmd_set_default_scale(*ctx.state.hub, ctx.args.text("deviceId")));
  }));
  must(router.bind_inline("cmd_remove_scale", [](const CommandContext& ctx) -> Result<Json> {
    return null_or(cmd_remove_scale(*ctx.state.hub, ctx.args.text("deviceId")));
  }));
  must(router.bind_inline("cmd_list_scale_presets", [](const CommandContext&) -> Result<Json> {
    return codec::parse_ordered_json(devices::list_scale_presets());
  }));

  must(router.bind_inline("cmd_discover_scales", [shared](const CommandContext&) -> Result<Json> {
    // The port list is fetched anew on each discovery, through the supplied function if one is
    // set.
    auto ports = shared->serial_ports ? shared->serial_ports() : devices::list_serial_ports();
    return as_json(cmd_discover_scales(hid_of(*shared), ports));
  }));
  must(router.bind_inline("cmd_read_scale_weight", [shared](const CommandContext& ctx) -> Result<Json> {
    auto reading = cmd_read_scale_weight(hid_of(*shared), ctx.args.text("deviceId"));
    if (!reading) return std::unexpected(std::move(reading.error()));
    return scale_reading_json(*reading);
  }));
  must(router.bind_task("cmd_scale_test_read", [shared](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
    co_return co_await test_read(ctx.state.hub, ctx.args.text("deviceId"), shared->read_limit);
  }));
  must(router.bind_task("cmd_scale_probe_read", [shared](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
    auto entry = records::read_scale_entry_argument(nlohmann::json(ctx.args.object("entry")));
    // Malformed arguments fail here, before the engine is asked for anything.
    if (!entry) co_return fail(invalid_args_text(ctx.command.name, "entry", entry.error().text));
    co_return co_await probe_read(ctx.state.hub, std::move(*entry), shared->read_limit);
  }));

  must(
      router.bind_task("cmd_start_scale_preview", [shared](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
        Status started = co_await cmd_start_scale_preview(ctx.state.hub, ctx.state.scale_previews, ctx.state.app,
                                                          ctx.args.text("deviceId"), shared->preview);
        co_return null_or(std::move(started));
      }));
  must(router.bind_inline("cmd_stop_scale_preview", [](const CommandContext& ctx) -> Result<Json> {
    cmd_stop_scale_preview(*ctx.state.scale_previews, ctx.args.text("deviceId"));
    return Json(nullptr);
  }));
}

}  // namespace corvane::app
