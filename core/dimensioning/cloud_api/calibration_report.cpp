#include "core/dimensioning/cloud_api/calibration_report.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/base/exception_text.hpp"
#include "core/config/config_store.hpp"
#include "core/dimensioning/rules/calibration_state.hpp"
#include "core/hub/hub_state.hpp"
#include "core/logging/logging.hpp"
#include "core/records/dim_station_state.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::dimensioning {
namespace {

namespace dim = records::dim;

const logging::Logger kLog{"corvane_core::dimensioning::calibration_report"};

boost::asio::awaitable<void> report_from_state(std::shared_ptr<hub::HubState> state, DimRequestOptions options) {
  config::HubConfig config;
  {
    auto live = co_await state->config.read();
    config = config::clone_hub_config(*live);
  }
  auto path = dim::sync_state_path();
  Status reported =
      path ? co_await report_calibration_facts(config, *path, options) : Status{std::unexpected(path.error())};
  if (!reported) kLog.warn("标定事实回存失败（将下轮重试）：{}", reported.error().text);
}

}  // namespace

boost::asio::awaitable<Status> report_calibration_facts(const config::HubConfig& config,
                                                        std::filesystem::path sync_state_file,
                                                        DimRequestOptions options) {
  const dim::DimSyncState stored =
      co_await runtime::run_blocking([&] { return dim::read_dim_sync_state_file(sync_state_file); });
  const std::vector<SideFacts> sides = unreported_calibration_facts(config.dimensioning, stored);
  if (sides.empty()) co_return ok();

  nlohmann::json body = nlohmann::json::array();
  for (const auto& side : sides) body.push_back(side.facts);
  auto posted = co_await post_dim_calibrations(config, std::move(body), options);
  if (!posted) co_return fail(std::move(posted.error().message));

  const nlohmann::json& data = *posted;
  const auto results = data.is_object() ? data.find("results") : data.end();
  if (!data.is_object() || results == data.end() || !results->is_array()) {
    co_return fail("云端回执缺少 results（版本不匹配？）");
  }

  // Starts from what is stored now; record_calibration_reported rewrites under the file's lock and
  // keeps the other members, so an upload stamp made meanwhile survives.
  const Status recorded = co_await runtime::run_blocking([&]() -> Status {
    const dim::DimSyncState now = dim::read_dim_sync_state_file(sync_state_file);
    std::optional<nlohmann::json> acked_a = now.calibration_reported_a;
    std::optional<nlohmann::json> acked_b = now.calibration_reported_b;
    bool any = false;
    const std::size_t answered = std::min(results->size(), sides.size());
    for (std::size_t i = 0; i < answered; ++i) {
      const nlohmann::json& result = (*results)[i];
      if (result.is_object() && result.contains("error")) continue;
      (sides[i].side == "a" ? acked_a : acked_b) = sides[i].facts;
      any = true;
    }
    if (!any) return ok();
    return dim::record_calibration_reported(sync_state_file, std::move(acked_a), std::move(acked_b));
  });
  if (!recorded) co_return failf("标定回存 ack 落盘失败：{}", recorded.error().text);
  co_return ok();
}

boost::asio::awaitable<void> calibration_report_task(std::shared_ptr<hub::HubState> state, DimRequestOptions options) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, report_from_state(std::move(state), options), [](std::exception_ptr error) {
    if (error) kLog.error("标定事实回存任务异常结束：{}", exception_text(error));
  });
}

}  // namespace corvane::dimensioning
