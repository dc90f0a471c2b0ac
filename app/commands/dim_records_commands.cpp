#include "app/commands/dim_records_commands.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "app/commands/command_binding.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/instant.hpp"
#include "core/base/unique_fd.hpp"
#include "core/config/config_store.hpp"
#include "core/dimensioning/dispatch/dim_redispatch.hpp"
#include "core/dimensioning/history/station_history.hpp"
#include "core/dimensioning/history/station_history_csv.hpp"
#include "core/dimensioning/history/station_log_lines.hpp"
#include "core/dimensioning/station_commands.hpp"
#include "core/logging/local_time.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kDefaultPageSize = 20;
constexpr std::uint64_t kMaxPageSize = 200;
// Same-second exports take the next free suffix; a folder this full of one second's names is not
// worth searching further.
constexpr int kMaxExportSuffix = 10'000;

// A member of `params`; a `params` that is not an object has none.
const json* param(const json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  const auto found = params.find(key);
  return found == params.end() ? nullptr : &*found;
}

// A non-negative JSON integer (2.0, "2" and -1 are not), else the default.
std::uint64_t count_param(const json& params, std::string_view key, std::uint64_t fallback) {
  const json* value = param(params, key);
  if (value == nullptr || !value->is_number_integer()) return fallback;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const std::int64_t signed_value = value->get<std::int64_t>();
  return signed_value < 0 ? fallback : static_cast<std::uint64_t>(signed_value);
}

// A string member as written; anything else is the empty text.
std::string text_param(const json& params, std::string_view key) {
  const json* value = param(params, key);
  if (value == nullptr || !value->is_string()) return {};
  return value->get<std::string>();
}

// The local time as "%Y%m%d-%H%M%S"; UTC when the local time cannot be computed.
std::string export_stamp(WallTime now) {
  std::string local = logging::local_time::format(now);  // "%Y-%m-%d %H:%M:%S"
  if (local.size() != 19 || local[4] != '-') {
    std::string utc = format_compact_utc(now);  // "%Y%m%dT%H%M%SZ"
    return utc.substr(0, 8) + "-" + utc.substr(9, 6);
  }
  return local.substr(0, 4) + local.substr(5, 2) + local.substr(8, 2) + "-" + local.substr(11, 2) +
         local.substr(14, 2) + local.substr(17, 2);
}

// Creates a new file for the export (0600, never an existing name or a link) and writes `bytes`;
// removes it again when the write fails.
Result<fs::path> write_new_export(const fs::path& folder, const std::string& stem, std::string_view bytes) {
  for (int suffix = 1; suffix <= kMaxExportSuffix; ++suffix) {
    fs::path path = folder / (suffix == 1 ? stem + ".csv" : stem + "-" + std::to_string(suffix) + ".csv");
    int raw;
    do {
      raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0 && errno == EEXIST) continue;
    if (raw < 0) return fail("写入导出文件失败: " + errno_text(errno));
    UniqueFd fd(raw);
    int err = write_all_to_fd(fd.get(), bytes);
    if (err == 0 && ::close(fd.release()) != 0 && errno != EINTR) err = errno;
    if (err != 0) {
      fd.reset();
      std::error_code ignored;
      fs::remove(path, ignored);
      return fail("写入导出文件失败: " + errno_text(err));
    }
    return path;
  }
  return fail("写入导出文件失败: " + errno_text(EEXIST));
}

fs::path folder_or_empty() {
  auto folder = config::config_dir();
  return folder ? *folder : fs::path();
}

}  // namespace

Result<json> history_page(const fs::path& config_folder, const json& params, WallTime now) {
  dimensioning::sweep_history_retention(config_folder, dimensioning::retention_cutoff_date(now));
  const std::uint64_t page = std::max<std::uint64_t>(count_param(params, "page", 1), 1);
  const std::uint64_t page_size =
      std::clamp<std::uint64_t>(count_param(params, "page_size", kDefaultPageSize), 1, kMaxPageSize);
  auto read = dimensioning::read_history_page(dimensioning::history_file_path(config_folder),
                                              dimensioning::history_filter_from_params(params), page, page_size);
  if (!read) return std::unexpected(std::move(read.error()));
  json out = json::object();
  out["rows"] = std::move(read->rows);
  out["matched"] = read->matched;
  out["total_lines"] = read->total_lines;
  out["page"] = page;
  out["page_size"] = page_size;
  return out;
}

Result<json> export_csv(const fs::path& config_folder, const json& params, WallTime now) {
  const json* kind = param(params, "kind");
  const bool calibration = kind != nullptr && kind->is_string() && kind->get_ref<const std::string&>() == "calibration";
  const fs::path source =
      calibration ? dimensioning::calibration_log_path(config_folder) : dimensioning::history_file_path(config_folder);
  auto rows = dimensioning::read_filtered_rows(source, dimensioning::history_filter_from_params(params));
  if (!rows) return std::unexpected(std::move(rows.error()));
  const std::string text =
      calibration ? dimensioning::build_calibration_csv(*rows) : dimensioning::build_records_csv(*rows);

  const fs::path folder = config_folder / kExportFolderName;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("创建导出目录失败: " + ec.message());
  const std::string stem =
      std::string(calibration ? "varnello-calibration" : "varnello-records") + "-" + export_stamp(now);
  auto path = write_new_export(folder, stem, text);
  if (!path) return std::unexpected(std::move(path.error()));
  json out = json::object();
  out["path"] = path->string();
  out["rows"] = rows->size();
  out["bytes"] = text.size();
  return out;
}

asio::awaitable<Result<json>> cmd_dimensioning_redispatch(std::shared_ptr<hub::HubState> hub, json params,
                                                          dimensioning::DispatchEnv env) {
  const std::string client_ref = text_param(params, "client_ref");
  const std::string at = text_param(params, "at");
  if (client_ref.empty() || at.empty()) co_return fail("redispatch_row_key_required");
  config::DimensioningSection section;
  {
    auto config = co_await hub->config.read();
    section = config->dimensioning;
  }
  auto folder = config::config_dir();
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  env.clock = hub->clock_ptr();
  co_return co_await runtime::run_blocking(
      [&] { return dimensioning::redispatch_history_row(section, *folder, client_ref, at, env); });
}

asio::awaitable<nlohmann::ordered_json> cmd_dimensioning_dispatch_config(std::shared_ptr<hub::HubState> hub) {
  const config::HubConfig config = co_await hub->config.copy();
  const fs::path folder = folder_or_empty();
  co_return co_await runtime::run_blocking(
      [&] { return dimensioning::dispatch_config_view(config, folder, hub->clock()); });
}

asio::awaitable<Result<nlohmann::ordered_json>> cmd_dimensioning_set_dispatch(std::shared_ptr<hub::HubState> hub,
                                                                              json params) {
  auto live = co_await hub->config.write();
  auto section = dimensioning::validate_dispatch_section(live->dimensioning.dispatch, params);
  if (!section) co_return std::unexpected(std::move(section.error()));
  live->dimensioning.dispatch = std::move(*section);
  // A failed save keeps the new settings in memory; the next successful save writes them.
  Status saved = co_await dimensioning::save_locked_config(*hub, *live);
  if (!saved) co_return fail("保存输出配置失败：" + saved.error().text);
  const config::HubConfig& config = *live;
  const fs::path folder = folder_or_empty();
  co_return co_await runtime::run_blocking(
      [&] { return dimensioning::dispatch_config_view(config, folder, hub->clock()); });
}

asio::awaitable<Result<json>> cmd_dimensioning_dispatch_test(std::shared_ptr<hub::HubState> hub, json params,
                                                             dimensioning::DispatchEnv env) {
  const json* channel_value = param(params, "channel");
  const std::string channel =
      channel_value != nullptr && channel_value->is_string() ? channel_value->get<std::string>() : std::string();
  if (channel != "csv" && channel != "serial" && channel != "wedge") co_return fail("dispatch_unknown_channel");

  config::DimensioningSection section;
  {
    auto config = co_await hub->config.read();
    section = config->dimensioning;
  }
  auto folder = config::config_dir();
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  const fs::path csv_folder = dimensioning::dispatch_csv_folder(section.dispatch, *folder);
  const json sample = dimensioning::dispatch_test_sample(format_rfc3339(hub->clock().wall_now(), TimeForm::kOffset),
                                                         section.station_code);
  env.clock = hub->clock_ptr();
  std::string result = co_await runtime::run_blocking(
      [&] { return dimensioning::dispatch_test_channel(section.dispatch, channel, sample, csv_folder, env); });
  co_return json{{"channel", channel}, {"result", std::move(result)}};
}

void bind_dim_records_commands(CommandRouter& router, const DimRecordsDeps& deps) {
  const auto params_of = [](const CommandContext& ctx) { return json(ctx.args.object("params")); };
  const std::shared_ptr<const Clock> clock = deps.clock ? deps.clock : system_clock_ptr();
  const dimensioning::DispatchEnv env = deps.dispatch;

  must(router.bind_task(
      "cmd_dimensioning_history_page", [params_of, clock](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
        auto folder = config::config_dir();
        if (!folder) co_return std::unexpected(std::move(folder.error()));
        const json params = params_of(ctx);
        co_return to_reply(
            co_await runtime::run_blocking([&] { return history_page(*folder, params, clock->wall_now()); }));
      }));
  must(router.bind_task(
      "cmd_dimensioning_export_csv", [params_of, clock](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
        auto folder = config::config_dir();
        if (!folder) co_return std::unexpected(std::move(folder.error()));
        const json params = params_of(ctx);
        co_return to_reply(
            co_await runtime::run_blocking([&] { return export_csv(*folder, params, clock->wall_now()); }));
      }));
  must(router.bind_task("cmd_dimensioning_redispatch",
                        [params_of, env](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
                          co_return to_reply(co_await cmd_dimensioning_redispatch(ctx.state.hub, params_of(ctx), env));
                        }));
  must(router.bind_task("cmd_dimensioning_dispatch_config",
                        [](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
                          co_return co_await cmd_dimensioning_dispatch_config(ctx.state.hub);
                        }));
  must(router.bind_task("cmd_dimensioning_set_dispatch",
                        [params_of](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
                          co_return co_await cmd_dimensioning_set_dispatch(ctx.state.hub, params_of(ctx));
                        }));
  must(router.bind_task(
      "cmd_dimensioning_dispatch_test", [params_of, env](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
        co_return to_reply(co_await cmd_dimensioning_dispatch_test(ctx.state.hub, params_of(ctx), env));
      }));
}

}  // namespace corvane::app
