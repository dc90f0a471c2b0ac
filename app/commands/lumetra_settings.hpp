#pragma once
// The camera card's configuration commands: the pack camera's capture and storage settings, its
// removal, and the RTSP logins of the pack camera and of vision cameras; plus the storage
// recommendation that the card's state carries.
//
// Threading: the commands run on the router's command thread and take the configuration lock in
// blocking mode; argument checks run before the lock. A failed save answers the store's text while
// the change stays in memory (the next successful save writes it). Passwords reach only the
// configuration, which seals them at rest; no answer or log line holds a user name or password.
#include <cstdint>
#include <string>

#include "app/command_router.hpp"
#include "core/base/result.hpp"
#include "core/config/lumetra_section.hpp"
#include "core/hub/hub_state.hpp"

namespace corvane::app {

struct LumetraSettingsArgs {
  std::string source_type;
  std::string device;
  std::int64_t ring_hours = 0;
  std::uint64_t disk_cap_gb = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  bool capture_auto = false;
};

Status cmd_save_lumetra_settings(hub::HubState& hub, const LumetraSettingsArgs& args);
Status cmd_remove_pack_camera(hub::HubState& hub);
Status cmd_set_lumetra_rtsp_secret(hub::HubState& hub, std::string_view username, std::string password);
Status cmd_clear_lumetra_rtsp_secret(hub::HubState& hub);
Status cmd_set_vision_rtsp_secret(hub::HubState& hub, std::string_view source_id, std::string_view username,
                                  std::string password);
Status cmd_clear_vision_rtsp_secret(hub::HubState& hub, std::string_view source_id);

// How long the recordings folder and the cap can hold recordings, from the newest segment files of
// the data folder (sub-folders are not looked into), the free space of its volume and `used_bytes`.
// Reads the folder and the disk: blocks. Keys in a fixed order.
Json lumetra_storage_recommendation(const config::LumetraSection& section, std::uint64_t used_bytes);

// Binds the six configuration commands.
void bind_lumetra_settings_commands(CommandRouter& router);

}  // namespace corvane::app
