#pragma once
// The Lumetra actions of the local API, registered in the hub state's action registry:
//   lumetra.status              the recorder as a page shows it (state, reason, access, pending
//                               segments, disk, listed capture devices, per-camera states, inference)
//   lumetra.snapshot            the latest preview picture, Base64
//   lumetra.set_rtsp_secret     store the pack camera's RTSP login (the dispatcher serves it to
//   lumetra.clear_rtsp_secret   loopback peers only); remove it
//   lumetra.play.start          handed to the playback service (local_playback by default)
//   lumetra.play.stop           stop the local playback session
//
// Status getters each take one lock of the main runtime briefly, never two at once. The credential
// actions hold the configuration write lock from the camera id's resolution through the save; a
// failed save leaves the change in memory and answers INTERNAL with the store's text. User names
// and passwords reach only the configuration (which seals passwords at rest): replies and log
// lines name the camera id alone.
//
// Threading: the handlers run in the requesting connection's task.
#include <functional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/result.hpp"
#include "core/capture/capture_device.hpp"
#include "core/capture/video_source.hpp"
#include "core/config/camera_secrets.hpp"
#include "core/lumetra/sessions/local_playback.hpp"
#include "core/ws/dispatcher.hpp"

namespace corvane::hub {
class HubState;
}

namespace corvane::lumetra {

// The playback service behind `lumetra.play.start`: given the call (hub state, request, the
// connection's outgoing queue and play-session slot), the complete reply.
using PlayLumetraSegment = std::function<boost::asio::awaitable<ws::WsReply>(ws::ActionCall& call)>;

struct LumetraActionDeps {
  PlayLumetraSegment play_lumetra_segment = lumetra::play_lumetra_segment;
  // The capture-device listing that `lumetra.status` refreshes (tests point it at a fake sysfs).
  capture::DeviceListingOptions device_listing;
};

// Each device's `local_key` becomes its camera key (lumetra_camera_key) when it has one; a device
// without a `stable_id` then takes, as its `capability`, the `capability_override` of the first
// identity entry whose `local_key` equals its non-empty key, when that entry has one.
std::vector<capture::CaptureDevice> complete_capture_devices(std::vector<capture::CaptureDevice> devices,
                                                             std::span<const config::CameraIdentityEntry> identities);

// Registers the six handlers on the hub state's main Lumetra runtime; fails when no runtime is set
// or one of the names has a handler already.
Status register_lumetra_actions(hub::HubState& state, LumetraActionDeps deps = {});

}  // namespace corvane::lumetra
