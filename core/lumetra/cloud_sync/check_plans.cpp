#include "core/lumetra/cloud_sync/check_plans.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/base64.hpp"
#include "core/base/instant.hpp"
#include "core/base/text.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cloud_api/session_claims.hpp"
#include "core/lumetra/recorder/snapshot.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/net/url.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::lumetra {

namespace {

using nlohmann::json;

const logging::Logger kLog{"corvane_core::lumetra"};

constexpr std::string_view kBeforeSeal = "before_seal";
constexpr std::string_view kRepresentation = "return=representation";
constexpr std::string_view kPlanColumns =
    "id,window_id,organization_id,station_id,shipment_id,check_kind,trigger_point,expected,created_at";

constexpr std::string_view kNoCreatedAt = "检查计划缺少创建时间，无法定位录像帧";
constexpr std::string_view kNoSegment = "计划时刻的录像片段已不在本机（可能已被清理），没有可用画面";
constexpr std::string_view kEmptyPicture = "检查画面为空，没有可用画面";

std::optional<std::string> required_text(const json& row, const char* name) {
  const auto it = row.find(name);
  if (it == row.end() || !it->is_string() || text::is_blank(it->get_ref<const std::string&>())) return std::nullopt;
  return it->get<std::string>();
}

std::string now_text(const Clock& clock) { return format_rfc3339(clock.wall_now(), TimeForm::kOffset); }

// The "?id=eq.{}&status=eq.{}" condition of a plan's status change.
std::string plan_condition(const std::string& plan_id, std::string_view status) {
  return "?id=eq." + net::percent_encode(plan_id) + "&status=eq." + std::string(status);
}

boost::asio::awaitable<Result<json>> patch_plan(const LumetraCloudContext& context, const std::string& plan_id,
                                                std::string_view status, json body) {
  co_return co_await lumetra_rest_call(context.rest, "PATCH", std::string(kCheckPlansTable),
                                       plan_condition(plan_id, status), std::string(kRepresentation), std::move(body));
}

// The station of the camera: the cached binding, else a look-up whose answer is cached.
boost::asio::awaitable<std::optional<std::string>> station_of(const LumetraCloudContext& context,
                                                              LumetraRuntime& shared, const std::string& camera_id) {
  if (const auto cached = co_await shared.station_binding(); cached && cached->camera_id == camera_id) {
    co_return cached->station_id;
  }
  const auto reply = co_await lumetra_rest_call(context.rest, "GET", "pack_cameras",
                                                "?id=eq." + net::percent_encode(camera_id) + "&select=station_id",
                                                std::nullopt, std::nullopt);
  if (!reply) {
    kLog.warn("lumetra: 查询相机台位绑定失败（本轮跳过检查计划）：{}", reply.error().text);
    co_return std::nullopt;
  }
  std::optional<std::string> station;
  if (reply->is_array() && !reply->empty() && reply->front().is_object()) {
    station = required_text(reply->front(), "station_id");
  }
  if (!station) {
    kLog.warn("lumetra: 相机 {} 未绑定打包台，本轮跳过检查计划", camera_id);
    co_return std::nullopt;
  }
  co_await shared.set_station_binding(StationBinding{camera_id, *station});
  co_return station;
}

// The plan's picture, or the text saying why there is none.
boost::asio::awaitable<Result<std::string>> plan_picture(const CheckPlan& plan, LumetraRuntime& shared,
                                                         const std::filesystem::path& data_dir,
                                                         std::uint32_t segment_seconds,
                                                         const KeyframeGrabOptions& grab) {
  if (plan.trigger_point == kBeforeSeal) {
    auto snapshot = co_await read_camera_snapshot(shared);
    if (snapshot && !snapshot->jpeg.empty()) co_return std::move(snapshot->jpeg);
  }
  if (!plan.created_at) co_return fail(std::string(kNoCreatedAt));
  const WallTime now = shared.clock().wall_now();
  const std::vector<SegmentFile> segments = co_await runtime::run_blocking([data_dir, now, segment_seconds] {
    return usable_segments(list_segments_sorted(data_dir), now, segment_seconds);
  });
  const auto found = locate_segment_offset(segments, *plan.created_at, segment_seconds);
  if (!found) co_return fail(std::string(kNoSegment));
  auto grabbed = co_await extract_keyframe(found->first->path, "plan-" + plan.id, found->second, grab);
  if (!grabbed) co_return fail(fmt::format("抽取检查画面失败：{}", grabbed.error().text));
  if (grabbed->empty()) co_return fail(std::string(kEmptyPicture));
  co_return std::move(*grabbed);
}

struct Judged {
  CheckVerdict verdict;
  bool simulation = false;
};

boost::asio::awaitable<Result<Judged>> judge(const CheckPlan& plan, std::string picture,
                                             const config::LumetraSection& section, const CheckPlanOptions& options) {
  check_engines::InferenceRequest request{base64_encode(picture), check_context_json(plan)};
  picture.clear();
  check_engines::InferenceOutcome outcome;
  {
    // A backend serves one plan only; the edge client is made anew each time.
    const std::shared_ptr<check_engines::InferenceBackend> backend =
        options.backend_for ? options.backend_for(section.inference_mode, section.inference_endpoint)
                            : check_engines::make_inference_backend(section.inference_mode, section.inference_endpoint);
    outcome = co_await backend->infer(std::move(request));
  }
  const bool simulation = is_simulated_result(section.inference_mode, outcome);
  auto verdict = parse_check_verdict(outcome);
  if (!verdict) {
    co_return fail(fmt::format("推理引擎未给出结论（状态 {}）：{}", outcome.status, outcome.message));
  }
  co_return Judged{std::move(*verdict), simulation};
}

boost::asio::awaitable<Result<Judged>> picture_and_verdict(const CheckPlan& plan, const config::LumetraSection& section,
                                                           LumetraRuntime& shared,
                                                           const std::filesystem::path& data_dir,
                                                           const CheckPlanOptions& options) {
  auto picture = co_await plan_picture(plan, shared, data_dir, section.segment_seconds, options.grab);
  if (!picture) co_return std::unexpected(std::move(picture.error()));
  co_return co_await judge(plan, std::move(*picture), section, options);
}

boost::asio::awaitable<void> serve_plan(const CheckPlan& plan, const LumetraCloudContext& context,
                                        const config::LumetraSection& section, LumetraRuntime& shared,
                                        const std::filesystem::path& data_dir, const CheckPlanOptions& options) {
  const Clock& clock = shared.clock();
  const auto claimed = co_await patch_plan(
      context, plan.id, "pending",
      json{{"claimed_by", context.hub_row_id}, {"status", "claimed"}, {"updated_at", now_text(clock)}});
  if (!claimed) {
    kLog.warn("lumetra: 领取检查计划 {} 失败：{}", plan.id, claimed.error().text);
    co_return;
  }
  // Another hub won the plan.
  if (!claimed->is_array() || claimed->empty()) co_return;

  const auto judged = co_await picture_and_verdict(plan, section, shared, data_dir, options);
  if (!judged) {
    kLog.warn("lumetra: 检查计划 {}（{}）执行失败：{}", plan.id, plan.check_kind, judged.error().text);
    co_await mark_check_plan_failed(context, plan.id, clock);
    co_return;
  }

  const auto written =
      co_await lumetra_rest_call(context.rest, "POST", std::string(kPackEventsTable), "", std::string(kRepresentation),
                                 plan_event_row(plan, judged->verdict, judged->simulation, clock.wall_now()));
  const auto event_id = check_plan_event_id(written);
  if (!event_id) {
    kLog.warn("lumetra: 检查计划 {} 写结论事件失败：{}", plan.id, event_id.error().text);
    co_await mark_check_plan_failed(context, plan.id, clock);
    co_return;
  }
  if (!*event_id) {
    kLog.warn("lumetra: 检查计划 {} 写结论事件未返回事件 id，计划保持 claimed（只记本地，不置 failed）", plan.id);
    co_return;
  }
  const auto done =
      co_await patch_plan(context, plan.id, "claimed",
                          json{{"result_event_id", **event_id}, {"status", "done"}, {"updated_at", now_text(clock)}});
  if (!done) kLog.warn("lumetra: 检查计划 {} 置 done 失败（事件 {} 已写）：{}", plan.id, **event_id, done.error().text);
}

}  // namespace

std::optional<CheckPlan> read_check_plan(const json& row) {
  if (!row.is_object()) return std::nullopt;
  CheckPlan plan;
  auto id = required_text(row, "id");
  auto window = required_text(row, "window_id");
  auto organization = required_text(row, "organization_id");
  auto check = required_text(row, "check_kind");
  auto trigger = required_text(row, "trigger_point");
  if (!id || !window || !organization || !check || !trigger) return std::nullopt;
  plan.id = std::move(*id);
  plan.window_id = std::move(*window);
  plan.organization_id = std::move(*organization);
  plan.check_kind = std::move(*check);
  plan.trigger_point = std::move(*trigger);
  plan.station_id = required_text(row, "station_id");
  plan.shipment_id = required_text(row, "shipment_id");
  if (const auto expected = row.find("expected"); expected != row.end()) plan.expected = *expected;
  if (const auto created = row.find("created_at"); created != row.end() && created->is_string()) {
    plan.created_at = parse_optional_rfc3339(created->get<std::string>());
  }
  return plan;
}

json plan_event_row(const CheckPlan& plan, const CheckVerdict& verdict, bool simulation, WallTime event_at) {
  return json{{"event_at", format_rfc3339(event_at, TimeForm::kOffset)},
              {"event_type", "ai"},
              {"organization_id", plan.organization_id},
              {"payload",
               {{"check", plan.check_kind},
                {"confidence", verdict.confidence},
                {"detail", verdict.detail},
                {"plan_id", plan.id},
                {"simulation", simulation},
                {"verdict", verdict.verdict}}},
              {"window_id", plan.window_id}};
}

Result<std::optional<std::string>> check_plan_event_id(const Result<json>& written) {
  if (!written) return std::unexpected(written.error());
  return first_row_id(*written);
}

boost::asio::awaitable<void> mark_check_plan_failed(const LumetraCloudContext& context, std::string plan_id,
                                                    const Clock& clock) {
  const auto failed =
      co_await patch_plan(context, plan_id, "claimed", json{{"status", "failed"}, {"updated_at", now_text(clock)}});
  if (!failed) kLog.warn("lumetra: 检查计划 {} 置 failed 失败：{}", plan_id, failed.error().text);
}

boost::asio::awaitable<void> run_check_plans(const LumetraCloudContext& context, const config::LumetraSection& section,
                                             std::shared_ptr<LumetraRuntime> shared,
                                             const std::filesystem::path& data_dir) {
  co_await run_check_plans_with(context, section, std::move(shared), data_dir, CheckPlanOptions{});
}

boost::asio::awaitable<void> run_check_plans_with(const LumetraCloudContext& context,
                                                  const config::LumetraSection& section,
                                                  std::shared_ptr<LumetraRuntime> shared,
                                                  const std::filesystem::path& data_dir, CheckPlanOptions options) {
  const std::string camera_id(text::trim_white(section.camera_id.value_or("")));
  if (camera_id.empty()) {
    kLog.warn("lumetra: 本站未登记相机（camera_id 为空），本轮跳过检查计划");
    co_return;
  }
  const auto station = co_await station_of(context, *shared, camera_id);
  if (!station) co_return;

  const std::string query = "?organization_id=eq." + net::percent_encode(context.rest.org_id) + "&station_id=eq." +
                            net::percent_encode(*station) +
                            "&status=eq.pending&order=created_at.asc&limit=5&select=" + std::string(kPlanColumns);
  const auto rows =
      co_await lumetra_rest_call(context.rest, "GET", std::string(kCheckPlansTable), query, std::nullopt, std::nullopt);
  if (!rows) {
    kLog.warn("lumetra: 拉取检查计划失败（本轮跳过）：{}", rows.error().text);
    co_return;
  }
  if (!rows->is_array()) co_return;
  for (const json& row : *rows) {
    const auto plan = read_check_plan(row);
    if (!plan) continue;
    co_await serve_plan(*plan, context, section, *shared, data_dir, options);
  }
}

}  // namespace corvane::lumetra
