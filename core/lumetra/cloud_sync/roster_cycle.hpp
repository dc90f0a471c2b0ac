#pragma once
// One pass of the camera roster cycle: pulls the hub's `pack_cameras` rows, publishes them to the
// main Lumetra runtime (roster identity, cloud camera, recording switch, rows), lists the local
// capture devices, reconciles the identity map and the camera bindings of config.toml (saving it
// and copying the two reconciled parts into the live configuration), writes learnt stable ids back
// to the rows, reports the local devices to `pack_hub_discovered_cameras` and leaves its
// diagnostics. A cycle never fails: every failure is logged, and the next cycle tries again.
//
// config.toml: like every writer of the file, the cycle holds the configuration's write lock from
// its re-read through the save and the copy into the live record (the file work runs on the
// blocking pool), so no other writer's change made meanwhile is lost; no request runs under it.
//
// Threading: a coroutine on any task runtime; the roster task awaits each cycle before the next.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/capture/capture_device.hpp"
#include "core/cloud/cloud_context.hpp"
#include "core/hub/hub_state.hpp"
#include "core/lumetra/shared_state/runtime.hpp"

namespace corvane::lumetra {

inline constexpr const char* kPackCamerasTable = "pack_cameras";

// The GET queries of the cloud rows for a hub row id (percent-encoded): with `stable_id`, and the
// one for backends whose table lacks that column.
std::string pack_cameras_query(std::string_view hub_row_id);
std::string pack_cameras_query_without_stable_id(std::string_view hub_row_id);

using CaptureDeviceLister =
    std::function<boost::asio::awaitable<std::vector<capture::CaptureDevice>>(LumetraRuntime& runtime)>;

struct RosterCycleOptions {
  // The local capture devices; empty: the cached V4L2 listing over the runtime's device cache.
  CaptureDeviceLister list_devices;
  // Called right after a successful re-read of config.toml, with the configuration's write lock
  // held, on the cycle's thread (tests start another writer or block the save here).
  std::function<void()> after_reread;
};

// Runs one cycle for the identity (backend URL, anon key, organisation, hub row id). `from_roster`:
// the identity came from the bindings roster, not the legacy cloud section. Needs the hub state's
// `lumetra_runtime` handle set.
boost::asio::awaitable<void> run_camera_roster_cycle(std::string cycle_id, std::shared_ptr<hub::HubState> hub,
                                                     cloud::CloudContext identity, bool from_roster,
                                                     RosterCycleOptions options = {});

}  // namespace corvane::lumetra
