#pragma once
// The start of one claimed vision live session: the row and relay checks, the source gate (pack
// recorder or its live fork, USB ingest, direct RTSP reference, NVR channel), the always-on
// driver and busy checks, the NVR resolution, the media server ensured, "active" posted, then the
// media wiring. Every failure ends in one outcome post or one throttled warning, each with a log
// line; nothing is returned.
//
// Threading: a coroutine on the claim pass's runtime. Locks are taken inside the operations it
// calls (the vision registry's mutex for one look-up, the fork registry's lock, the gateway's
// mutex) and none is held across an await.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/hub/live_report_state.hpp"
#include "core/live/live_gateway.hpp"
#include "core/live/live_media_wiring.hpp"
#include "core/live/mediamtx_process.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"

namespace corvane::hub {
class HubState;
}
namespace corvane::lumetra {
class LumetraRuntime;
}
namespace corvane::vision {
class VisionRingState;
}

namespace corvane::live {

// What the claim pass hands every session start and the always-on keeper. `wiring.hub_api` is the
// machine channel the status posts go through (none: no post can be made).
struct LiveClaimContext {
  LiveWiringContext wiring;
  std::shared_ptr<lumetra::LumetraRuntime> lumetra;  // the pack cameras' statuses; null: none known
  std::shared_ptr<LiveReportState> report;           // never null
  std::optional<MediamtxSearch> mediamtx_search;     // none: this process's search
};

// The context over the hub's parts (gateway, Lumetra runtime and its fork registry, vision ingest,
// live report); null parts stay null but for the fork registry and the report, made empty. The
// hub's live gateway must be set.
LiveClaimContext live_claim_context(const hub::HubState& hub, std::optional<lumetra::HubApiTarget> hub_api);

// {"stage": "mediamtx_ensure", "kind", and "exit_code" / "os_error" when the error has them}.
nlohmann::json mediamtx_failure_detail(const MediamtxStartError& error);

// The vision ingest's source switch.
bool vision_runtime_sources_enabled(const vision::VisionRingState& vision);

// Drives the claimed row as far as it goes (see above). `live_enabled`: 1 on, 0 off, 2 undecided;
// only 1 counts as on.
boost::asio::awaitable<void> start_live_session(LiveClaimContext context, std::string hub_row_id,
                                                std::string relay_fallback, nlohmann::json row,
                                                std::uint8_t live_enabled);

// The media server started or adopted through the context's search.
boost::asio::awaitable<MediamtxStart> ensure_media_server(const LiveClaimContext& context);

}  // namespace corvane::live
