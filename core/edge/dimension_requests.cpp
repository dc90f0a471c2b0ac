/*
 * Carries rows of the cloud's request table from "pending" through "claimed" to a final state,
 * each change being a PATCH whose filter names the status the row must still have. The worker loop
 * starts one pass per cycle; the pass fetches a batch and gives its readable rows one by one to
 * run_request, which claims, reads the scale, measures and writes back in that order. No state is
 * kept here between passes: the row's status in the cloud tells where a request stands. A request
 * cut off half-way is therefore met again as a "claimed" row and failed once its claim has timed
 * out.
 */
#include "core/edge/dimension_requests.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/instant.hpp"
#include "core/cloud/cloud_context.hpp"
#include "core/config/config_store.hpp"
#include "core/devices/scale/scale_engine.hpp"
#include "core/dimensioning/jobs/measure_job.hpp"
#include "core/dimensioning/point_clouds/cloud_sources.hpp"
#include "core/hub/hub_state.hpp"
#include "core/logging/logging.hpp"
#include "core/net/url.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/timers.hpp"
#include "core/ws/device_registries.hpp"

namespace corvane::edge {
namespace {

namespace asio = boost::asio;
namespace dim = dimensioning;
using json = nlohmann::json;

const logging::Logger kLog{"corvane_core::cloud_jobs::dimension"};

constexpr std::string_view kTable = "dim_measure_requests";
// Sent as the select list, so a fetched row carries these keys and no others; a field that
// dim::read_measure_request is to see has to be named here.
constexpr std::string_view kDimensionRequestColumns =
    "id,organization_id,hub_id,iot_device_id,station_id,subject_type,subject_ref,subject_code,scale_hint,status,"
    "claimed_at,expires_at";

// Reads the hub state's clock, the same one that run_request judges timeouts by, so written times
// and later checks agree.
std::string now_text(const hub::HubState& state) {
  return format_rfc3339(state.clock().wall_now(), TimeForm::kZMillis);
}

// PostgREST joins the two conditions with "and", so a PATCH touches the row only while it still
// has `status`. The id comes from a reply and is encoded so that an "&" in it cannot add a
// condition; the status is one of this file's literals.
std::string row_filter(const std::string& id, std::string_view status) {
  return fmt::format("?id=eq.{}&status=eq.{}", net::percent_encode(id), status);
}

// A conditional update; whether a row came back, or the failure.
asio::awaitable<Result<bool>> update_row(const cloud::RestClient& rest, const std::string& id, std::string_view status,
                                         json body) {
  auto reply =
      co_await cloud::postgrest_request(rest, "PATCH", std::string(kTable), row_filter(id, status), std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // An empty array means the request went through but no row matched id and status: false, not an
  // error. A reply that is not an array counts as false too.
  co_return reply->is_array() && !reply->empty();
}

// Accessories only help to choose the scale, so a failed lookup is logged and treated like a
// station without any, and the request is still measured.
asio::awaitable<dim::StationAccessories> read_accessories(const cloud::RestClient& rest,
                                                          const std::optional<std::string>& station_id) {
  if (!station_id) co_return dim::StationAccessories{};
  const auto rows = co_await cloud::postgrest_rows(
      rest, "dim_station_accessories",
      fmt::format("?station_id=eq.{}&order=created_at.asc&select=kind,ref_match_key,ref_source",
                  net::percent_encode(*station_id)));
  if (!rows) {
    kLog.warn("读取工位 {} 配件失败（按无配件处理）: {}", *station_id, rows.error().text);
    co_return dim::StationAccessories{};
  }
  co_return dim::parse_station_accessories(*rows);
}

// Whole grams of one reading; none when the scale gives nothing usable.
asio::awaitable<std::optional<std::int64_t>> read_weight(const hub::HubState& state, config::ScaleEntry scale,
                                                         std::chrono::milliseconds limit) {
  // Captured by value, so the pool thread uses neither the hub state nor this coroutine's
  // parameters.
  auto read = [readers = state.devices().scale_readers, scale, limit] {
    return devices::wait_for_reading(readers, scale, limit);
  };
  // Declared outside the try because failure comes in two forms: an exception, caught here, and an
  // error result, checked below. Both end as "no weight" and do not stop the measurement.
  std::optional<devices::ScaleEngineResult<devices::ScaleReading>> reading;
  try {
    reading.emplace(co_await runtime::run_blocking(std::move(read)));
  } catch (const std::exception& e) {
    kLog.warn("量方请求读秤「{}」异常（不带重量测量）: {}", scale.name, e.what());
    co_return std::nullopt;
  }
  if (!*reading) {
    kLog.warn("量方请求读秤「{}」失败（不带重量测量）: {}", scale.name, reading->error().display_text());
    co_return std::nullopt;
  }
  // Rounding comes before the range check: 0.4 g becomes 0 and is dropped, 0.5 g becomes 1 and
  // counts. NaN and infinity are dropped, and the upper bound keeps the cast inside int64, since
  // converting an out-of-range double is undefined.
  const double grams = std::round((*reading)->weight_g);
  if (!std::isfinite(grams) || grams < 1 || grams > 1e15) co_return std::nullopt;
  co_return static_cast<std::int64_t>(grams);
}

// The references stay valid because the pass awaits this coroutine directly and keeps their
// objects in its own frame. The fetched row may already be stale, so the checks on it only spare
// needless requests; the conditional updates decide.
asio::awaitable<void> run_request(std::shared_ptr<hub::HubState> state, const cloud::RestClient& rest,
                                  const std::string& hub_row_id, const dim::MeasureRequest& request,
                                  const CloudJobTiming& timing) {
  const WallTime now = state->clock().wall_now();
  if (dim::claim_timed_out(request, hub_row_id, now)) {
    // Filtering on "claimed" keeps a result written in the meantime: the update then matches
    // nothing, gives false and is passed over silently.
    const auto failed =
        co_await update_row(rest, request.id, "claimed", dim::timeout_completion_body(now_text(*state)));
    if (!failed) {
      kLog.warn("量方请求 {} 超时回写失败: {}", request.id, failed.error().text);
    } else if (*failed) {
      kLog.warn("量方请求 {} 领取后超时未完成，已标记失败", request.id);
    }
    co_return;
  }
  // A row that is neither timed out nor claimable is left untouched and unlogged; a later pass
  // looks at it again.
  if (!dim::request_claimable(request, hub_row_id, now)) co_return;

  // The claim must come before the scale read and the measurement. It changes the very status it
  // filters on, so of two hubs racing for one row only one gets it back.
  const auto claimed =
      co_await update_row(rest, request.id, "pending", json{{"status", "claimed"}, {"claimed_at", now_text(*state)}});
  if (!claimed) {
    kLog.warn("量方请求 {} 领取失败: {}", request.id, claimed.error().text);
    co_return;
  }
  if (!*claimed) {
    kLog.info("量方请求 {} 已不可领取（可能已被其他 Hub 领走）", request.id);
    co_return;
  }
  kLog.info("量方请求 {} 领取成功", request.id);

  const dim::StationAccessories accessories = co_await read_accessories(rest, request.station_id);
  std::optional<config::ScaleEntry> scale;
  {
    // `picked` points into the guarded configuration, so the entry is copied before the block ends
    // and releases the lock. The scale read below may wait, and writers should not wait with it.
    auto config = co_await state->config.read();
    if (const config::ScaleEntry* picked =
            dim::pick_request_scale(config->scales, request.scale_hint, accessories.scale_ref)) {
      scale = *picked;
    }
  }
  std::optional<std::int64_t> weight;
  std::optional<std::string> scale_name;
  if (scale) {
    // Set before the reading, so an outcome can name the scale even when it gave no weight.
    scale_name = scale->name;
    weight = co_await read_weight(*state, *scale, timing.scale_read);
  }

  // An exception from here goes up to the worker loop and ends the pass. The row stays "claimed"
  // until a later pass finds its claim timed out.
  const dim::MeasureRequestOutcome outcome =
      co_await execute_dimension_request(state, request, weight, scale_name, std::nullopt);
  auto [status, body] = dim::completion_body(outcome, now_text(*state));
  // The result is written only if the row is still "claimed"; otherwise it is dropped with a
  // warning, and the row keeps the state it was given meanwhile.
  const auto completed = co_await update_row(rest, request.id, "claimed", std::move(body));
  if (!completed) {
    kLog.warn("量方请求 {} 结果回写失败: {}", request.id, completed.error().text);
  } else if (!*completed) {
    kLog.warn("量方请求 {} 结果未写入：行已不在领取状态", request.id);
  } else {
    kLog.info("量方请求 {} 已完成: {}", request.id, status);
  }
}

}  // namespace

asio::awaitable<dim::MeasureRequestOutcome> execute_dimension_request(std::shared_ptr<hub::HubState> state,
                                                                      dim::MeasureRequest request,
                                                                      std::optional<std::int64_t> weight_g,
                                                                      std::optional<std::string> scale_name,
                                                                      std::optional<std::string> station_image) {
  // Refers into `request`, which was taken by value and so lives in the coroutine frame across
  // every suspension below.
  const std::string& type = request.subject_type;
  if (type != "item" && type != "carton" && type != "pallet") {
    co_return dim::FailedOutcome{"subject_type 须为 item / carton / pallet 之一"};
  }
  Result<dim::MeasureEnv> env = dim::hub_measure_env(*state);
  if (!env) co_return dim::FailedOutcome{std::move(env.error().text)};
  config::HubConfig config;
  {
    auto live = co_await state->config.read();
    config = config::clone_hub_config(*live);
  }
  // Settled before the input is built, because `config` is moved into it there.
  Result<std::string> cloud_path = dim::configured_cloud_path(std::nullopt, config.dimensioning.capture_cloud_path);
  if (!cloud_path) co_return dim::FailedOutcome{std::move(cloud_path.error().text)};

  // `weight_g` is copied, not moved: the outcome at the end needs it again.
  dim::MeasureJobInput input{.station_image = std::move(station_image),
                             .config = std::move(config),
                             .subject = dim::MeasureSubject{.subject_type = type,
                                                            .subject_ref = request.subject_ref,
                                                            .subject_code = request.subject_code,
                                                            .weight_g = weight_g},
                             .cloud_path = std::move(*cloud_path),
                             .simulation = std::nullopt,
                             .capture_simulated = false};
  Result<json> result = co_await dim::measure_with_support_checks(std::move(input), std::move(*env));
  if (!result) co_return dim::FailedOutcome{std::move(result.error().text)};
  co_return dim::measure_outcome(*result, weight_g, scale_name);
}

asio::awaitable<void> run_dimension_request_cycle(std::shared_ptr<hub::HubState> state, CloudJobTiming timing) {
  const auto context = co_await cloud::cloud_context_from_config(state);
  // Without a row id there is nothing to filter requests by; the pass ends without a log line.
  if (!context || !context->hub_row_id || context->hub_row_id->empty()) co_return;
  const std::string& hub_row_id = *context->hub_row_id;
  const cloud::RestClient rest = job_rest_client(context->url, context->anon_key, context->org_id, timing);

  // Claimed rows are fetched beside the pending ones because run_request also has to fail the
  // timed-out claims. Oldest first, so a backlog longer than one batch is worked off in order of
  // arrival.
  const auto rows = co_await cloud::postgrest_rows(
      rest, std::string(kTable),
      fmt::format("?hub_id=eq.{}&status=in.({},{})&order=created_at.asc&limit={}&select={}",
                  net::percent_encode(hub_row_id), cloud::postgrest_quoted_item("pending"),
                  cloud::postgrest_quoted_item("claimed"), kDimensionRequestBatch, kDimensionRequestColumns));
  if (!rows) {
    kLog.warn("拉取量方请求失败: {}", rows.error().text);
    co_return;
  }
  if (!rows->is_array()) co_return;
  std::size_t seen = 0;
  for (const json& row : *rows) {
    // The reply is outside input: never more rows than asked for.
    if (++seen > kDimensionRequestBatch) break;
    const std::optional<dim::MeasureRequest> request = dim::read_measure_request(row);
    // An unreadable row is skipped and not written back, though it has already counted towards the
    // batch limit.
    if (!request) continue;
    co_await run_request(state, rest, hub_row_id, *request, timing);
  }
}

asio::awaitable<void> dimension_request_worker(std::shared_ptr<hub::HubState> state, DimensionRequestOptions options) {
  for (;;) {
    // Pausing first also spaces out failing passes, so a lasting error cannot make the loop spin.
    // The pause is outside the try: an exception from it would leave the coroutine.
    co_await runtime::pause_for(options.timing.cycle);
    try {
      co_await run_dimension_request_cycle(state, options.timing);
    } catch (const std::exception& e) {
      kLog.error("量方请求轮异常（下轮再试）: {}", e.what());
    }
    if (options.after_cycle) options.after_cycle();
  }
}

}  // namespace corvane::edge
