#pragma once
// The camera card's and the edge computer block's task commands: open the recordings folder,
// find the capture devices again, this computer's figures; and the binding of the whole camera
// command family.
//
// Threading: tasks of the window runtime; disk and /proc work runs on the blocking pool.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/command_router.hpp"
#include "app/commands/lumetra_state.hpp"
#include "core/env/system_facts.hpp"

namespace corvane::app {

// Creates the recordings folder (made absolute) when missing and shows it with xdg-open, without
// waiting. Errors: "录像文件夹建不出来：…", "打开文件夹失败：…".
boost::asio::awaitable<Result<Json>> cmd_open_lumetra_folder(std::shared_ptr<hub::HubState> hub);

// Drops the cached device list, lists the devices afresh and wakes the camera roster pass. Null.
boost::asio::awaitable<Json> cmd_refresh_camera_discovery(std::shared_ptr<hub::HubState> hub,
                                                          capture::DeviceListingOptions listing);

// hostname, os, os_version, cpu_percent, mem_used_bytes, mem_total_bytes; empty texts and nulls
// when the facts cannot be collected.
boost::asio::awaitable<Json> cmd_get_host_info(env::FactSource source);

struct LumetraCommandDeps {
  CaptureListingDeps listing;
  env::FactSource host_facts;
};

// The camera card's commands: settings and credentials, state, folder, discovery and host figures.
void bind_lumetra_commands(CommandRouter& router, LumetraCommandDeps deps = {});

}  // namespace corvane::app
