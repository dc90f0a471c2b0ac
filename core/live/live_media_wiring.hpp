#pragma once
// Connects an "active" live session to the local media server and the media server to the cloud
// relay: a fan-out path from the camera's always-on driver, a pack camera's recorder fork into
// "cam/<camera>" with a supervised direct push, a vision USB camera's split into the session's
// path, or a path pulling the camera's stream reference. A failed wiring closes the session in
// the cloud ("failed", "start_failed") and untracks it; a session that is not fanned out may
// become its camera's always-on driver.
//
// Threading: a coroutine on the claim pass's runtime; the fork registry's lock and the vision
// registry's mutex are held for one change each, never across a request or a post.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/live/live_gateway.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"
#include "core/lumetra/shared_state/live_fork_registry.hpp"
#include "core/vision/ingest/vision_ingest.hpp"
#include "core/vision/onvif/resolve_cache.hpp"

namespace corvane::live {

// What the wiring reaches beyond its arguments.
struct LiveWiringContext {
  std::shared_ptr<LiveGateway> gateway;
  std::shared_ptr<lumetra::LiveForks> forks;
  std::shared_ptr<vision::VisionRingState> vision;  // null: no vision ingest (no split, no cache)
  std::optional<lumetra::HubApiTarget> hub_api;     // none: failure posts are left out
};

// The session's wiring; see above. `camera_source` is the row's "camera_source". The context is
// copied: the coroutine may outlive the caller's.
boost::asio::awaitable<void> wire_live_session_media(LiveWiringContext context, std::string session_id,
                                                     std::string camera_id, std::string camera_source, bool usb_hub,
                                                     bool nvr_resolved, std::optional<std::string> source_ref,
                                                     std::string relay_base, std::string hub_token,
                                                     std::optional<AlwaysOnDriver> driver);

// Removes every vision ingest split the session owns.
void release_session_splits(vision::VisionRingState& vision, std::string_view session_id);

// Drops the camera's two resolved streams ("<camera>|main", "<camera>|sub") and saves the cache.
void invalidate_nvr_resolve_cache(vision::OnvifResolutionCache& cache, std::string_view camera_id);

}  // namespace corvane::live
