#include "app/commands/dim_measure_commands.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "app/commands/command_binding.hpp"
#include "core/config/dimensioning_section.hpp"
#include "core/dimensioning/methods.hpp"
#include "core/dimensioning/rules/calibration_state.hpp"
#include "core/runtime/task_runtime.hpp"

namespace corvane::app {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kMeasure = "dimensioning.measure";
constexpr std::string_view kMeasureLive = "dimensioning.measure_live";

// The commands that take `params`, with the method each passes.
struct MethodCommand {
  std::string_view command;
  std::string_view method;
};
constexpr MethodCommand kMethodCommands[] = {
    {"cmd_dimensioning_measure_live", kMeasureLive},
    {"cmd_dimensioning_measure", kMeasure},
    {"cmd_dimensioning_calibrate_live", "dimensioning.calibrate_live"},
    {"cmd_dimensioning_calibrate", "dimensioning.calibrate"},
    {"cmd_dimensioning_calibrate_dual", "dimensioning.calibrate_dual"},
    {"cmd_dimensioning_pad_calibrate_live", "dimensioning.pad_calibrate_live"},
    {"cmd_dimensioning_pad_calibrate", "dimensioning.pad_calibrate"},
};

Result<json> station_result(dimensioning::StationResult result) {
  if (!result) return fail(std::move(result.error()));
  return std::move(*result);
}

}  // namespace

asio::awaitable<Status> measure_calibration_gate(hub::HubState& hub) {
  config::DimensioningSection section;
  {
    auto config = co_await hub.config.read();
    section = config->dimensioning;
  }
  if (dimensioning::calibration_validity(section, hub.clock().wall_now()) == dimensioning::Validity::kInvalid) {
    co_return fail(std::string(kCalibrationBlocked));
  }
  co_return ok();
}

asio::awaitable<Result<json>> run_station_method(std::shared_ptr<hub::HubState> hub, std::string_view method,
                                                 json params, runtime::TaskRuntime& runtime) {
  if (method == kMeasure || method == kMeasureLive) {
    Status gate = co_await measure_calibration_gate(*hub);
    if (!gate) co_return std::unexpected(std::move(gate.error()));
  }
  if (method == kMeasureLive) runtime.spawn(dimensioning::dispatch_dimensioning_method(hub));
  co_return station_result(
      co_await dimensioning::handle_dimensioning_method(std::move(hub), std::string(method), std::move(params)));
}

void bind_dim_measure_commands(CommandRouter& router) {
  for (const MethodCommand& entry : kMethodCommands) {
    const std::string_view method = entry.method;
    must(router.bind_task(entry.command, [method](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
      co_return to_reply(
          co_await run_station_method(ctx.state.hub, method, json(ctx.args.object("params")), ctx.runtime));
    }));
  }
  must(router.bind_task("cmd_dimensioning_flush_queue", [](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
    co_return to_reply(station_result(co_await dimensioning::flush_dimensioning_queue(ctx.state.hub, json::object())));
  }));
}

}  // namespace corvane::app
