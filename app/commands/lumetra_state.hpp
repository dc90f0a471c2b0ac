#pragma once
// cmd_get_lumetra_state: everything the page's camera card shows about the pack camera, in one
// object: the `lumetra` settings, link and credential flags, the recorder's status, storage figures,
// the capture devices found here and the selected USB camera's modes, and the cloud camera.
//
// Threading: a task of the window runtime. Each source is read under its own lock, one after the
// other, so the object is not an atomic snapshot. Device and mode listings come from the shared
// caches; while the recorder records, no mode listing runs (the device is busy).
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/command_router.hpp"
#include "core/capture/video_source.hpp"

namespace corvane::app {

// Where the listings look; tests point them at fixtures.
struct CaptureListingDeps {
  capture::DeviceListingOptions devices;
  capture::ModeQueryOptions modes;
};

boost::asio::awaitable<Json> cmd_get_lumetra_state(std::shared_ptr<hub::HubState> hub, CaptureListingDeps deps);

}  // namespace corvane::app
