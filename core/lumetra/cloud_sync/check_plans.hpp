#pragma once
// The cloud's check plans for this station: the cloud tick finds the packing station the camera is
// bound to, takes up to five pending `pack_video_check_plans` rows of it (oldest first), claims
// each one conditionally, gets one picture (the latest snapshot for "before_seal", else a frame
// grabbed from the recorded segment at the plan's `created_at`), asks the configured engine for a
// verdict, writes it as an "ai" row of `pack_video_events` and marks the plan done with the event
// id, or failed. A plan whose event write returns no id, or whose done write fails, stays
// "claimed". Only the station look-up is remembered between ticks (the runtime's station binding).
//
// Threading: run_check_plans is one step of the cloud tick task and awaits every call, grab and
// inference one after another; the station binding is locked only to copy or replace it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/check_engines/inference_backend.hpp"
#include "core/check_engines/inference_edge.hpp"
#include "core/config/lumetra_section.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"
#include "core/lumetra/cloud_sync/check_inference.hpp"
#include "core/lumetra/cloud_sync/keyframe_extract.hpp"
#include "core/lumetra/shared_state/runtime.hpp"

namespace corvane::lumetra {

inline constexpr std::string_view kCheckPlansTable = "pack_video_check_plans";
inline constexpr std::string_view kPackEventsTable = "pack_video_events";

// The engine for a station's `inference_mode` and `inference_endpoint`.
using InferenceBackendFor =
    std::function<std::shared_ptr<check_engines::InferenceBackend>(std::string_view mode, std::string_view endpoint)>;

struct CheckPlanOptions {
  InferenceBackendFor backend_for = check_engines::make_inference_backend;  // empty: the same
  KeyframeGrabOptions grab;
};

// The plan of a row: `id`, `window_id`, `organization_id`, `check_kind` and `trigger_point` must be
// strings that are not blank; `station_id` and `shipment_id` are absent when missing, not strings
// or blank; `expected` as it is ({} when missing); `created_at` when an RFC 3339 text.
std::optional<CheckPlan> read_check_plan(const nlohmann::json& row);

// The `pack_video_events` row of a verdict (members in ascending order).
nlohmann::json plan_event_row(const CheckPlan& plan, const CheckVerdict& verdict, bool simulation, WallTime event_at);

// The event id of the event write's reply (its first row's `id`), none, or the call's error.
Result<std::optional<std::string>> check_plan_event_id(const Result<nlohmann::json>& written);

// The failed write of a claimed plan; a refused write is logged, nothing is returned.
boost::asio::awaitable<void> mark_check_plan_failed(const LumetraCloudContext& context, std::string plan_id,
                                                    const Clock& clock);

// One pass over the station's pending plans (the cloud tick's check-plan step). Logs its own
// failures; never fails.
boost::asio::awaitable<void> run_check_plans(const LumetraCloudContext& context, const config::LumetraSection& section,
                                             std::shared_ptr<LumetraRuntime> shared,
                                             const std::filesystem::path& data_dir);

// The same with its engine choice and grab bound (tests use their own).
boost::asio::awaitable<void> run_check_plans_with(const LumetraCloudContext& context,
                                                  const config::LumetraSection& section,
                                                  std::shared_ptr<LumetraRuntime> shared,
                                                  const std::filesystem::path& data_dir, CheckPlanOptions options);

}  // namespace corvane::lumetra
