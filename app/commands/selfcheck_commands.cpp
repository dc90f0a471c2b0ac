/*
 * Runs the self-check on a copy of the configuration and hands the report to the window as JSON,
 * or reads back the last saved report. The check table is built per run from the hub, and its
 * callback drops the cached environment snapshot. A failing run reports an error, while the state
 * query answers null instead.
 */
#include "app/commands/selfcheck_commands.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>

#include "app/commands/command_binding.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/record_codec.hpp"
#include "core/cloud/claim.hpp"
#include "core/config/config_store.hpp"
#include "core/hub/report_memory.hpp"

namespace corvane::app {
namespace {

namespace asio = boost::asio;

// The configuration folder; an unknown one makes the store fail (and only that).
std::filesystem::path state_folder() {
  auto folder = config::config_dir();
  return folder ? *folder : std::filesystem::path();
}

}  // namespace

selfcheck::SelfCheckTable hub_selfcheck_table(const hub::HubState& hub) {
  // The callback holds a plain pointer into the hub, so the table must not outlive the hub;
  // cmd_run_selfcheck keeps a share of it for the whole run.
  selfcheck::SelfCheckTable table = selfcheck::default_selfcheck_table(cloud::api_base_or_default(hub, std::nullopt));
  // A saved run may have changed what the snapshot reports (an installed ffmpeg, a freed disk).
  table.invalidate_env_snapshot = [memory = hub.report_memory.get()] {
    if (memory) memory->env.invalidate();
  };
  return table;
}

// A returned parse error and a thrown exception end in the same user text, so callers handle one
// kind of failure.
Result<Json> selfcheck_report_for_window(const records::SelfCheckReport& report) {
  try {
    auto value = codec::parse_ordered_json(codec::write_json(report));
    if (!value) return failf("自检结果序列化失败: {}", value.error().text);
    return value;
  } catch (const std::exception& e) {
    return failf("自检结果序列化失败: {}", e.what());
  }
}

asio::awaitable<Result<Json>> cmd_run_selfcheck(std::shared_ptr<hub::HubState> hub, selfcheck::SelfCheckTable table) {
  // The read guard is a temporary that ends with this statement, so the checks run without the
  // lock and do not see later configuration changes.
  config::HubConfig snapshot = *(co_await hub->config.read());
  const records::SelfCheckReport report =
      co_await selfcheck::save_selfcheck_report(std::move(snapshot), state_folder(), std::move(table));
  co_return selfcheck_report_for_window(report);
}

// Null covers an unknown folder, no readable report and a report that cannot be serialized; the
// window cannot tell these apart.
Json cmd_get_selfcheck_state() {
  auto folder = config::config_dir();
  if (!folder) return Json(nullptr);
  const std::optional<records::SelfCheckReport> report = records::read_selfcheck_file(*folder);
  if (!report) return Json(nullptr);
  Result<Json> value = selfcheck_report_for_window(*report);
  return value ? std::move(*value) : Json(nullptr);
}

void bind_selfcheck_commands(CommandRouter& router, const SelfCheckTableFor& table_for) {
  must(router.bind_task("cmd_run_selfcheck", [table_for](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
    std::shared_ptr<hub::HubState> hub = ctx.state.hub;
    // The table is built in its own statement because the next one moves the hub pointer away.
    selfcheck::SelfCheckTable table = table_for(*hub);
    co_return co_await cmd_run_selfcheck(std::move(hub), std::move(table));
  }));
  must(router.bind_inline("cmd_get_selfcheck_state",
                          [](const CommandContext&) -> Result<Json> { return cmd_get_selfcheck_state(); }));
}

}  // namespace corvane::app
