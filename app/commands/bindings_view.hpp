#pragma once
// The window's card of connected brands and sites: one row per binding with its brand badge,
// connection and settle state and browser slots, and the revocation of one browser's grant.
//
// The view never carries a credential: no slot or binding token hash, no device token hash, and of
// a cloud-missing note only its code.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/command_router.hpp"
#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/config/hub_config.hpp"
#include "core/hub/hub_state.hpp"
#include "core/ws/binding_logo.hpp"
#include "core/ws/bindings.hpp"

namespace corvane::runtime {
class TaskRuntime;
}

namespace corvane::app {

inline constexpr std::string_view kBindingNotFound = "绑定条目不存在";
inline constexpr std::string_view kBrowserSlotGone = "该浏览器授权已不存在";
inline constexpr std::string_view kCloudMissingCode = "cloud_missing_pending_cleanup";

// What the two commands take from outside; tests replace each part.
struct BindingsViewDeps {
  std::shared_ptr<const Clock> clock;                  // null: the hub state's clock
  ws::IconPackSource icon_source;                      // where the brand-icon pack refresh downloads from
  std::optional<std::filesystem::path> config_folder;  // none: config::config_dir()
};

// The view as built from copies, and whether it asks for a brand-icon pack refresh (before the
// "pack.miss" check).
struct BindingsView {
  Json json;
  bool refresh_wanted = false;
};

// Builds the object from copies of the configuration and the roster (file order) at `now`. Reads
// the logo cache in `logos_folder` (null: no logos, no refresh). Blocking: run it off the runtimes.
BindingsView build_bindings_view(const config::HubConfig& config, std::span<const ws::BindingEntry> entries,
                                 const std::filesystem::path* logos_folder, WallTime now);

// Milliseconds since the epoch: whole seconds x 1000 plus the nanoseconds / 1,000,000, rounded down.
std::int64_t epoch_millis(WallTime time);

// The first whole UTF-8 character of `name`; "?" for an empty name.
std::string badge_letter(std::string_view name);

// Copies the configuration, then the roster, builds the view on the blocking pool and, when a
// refresh is wanted and no recent "pack.miss" holds it back, starts the pack refresh detached on
// `runtime` (which must outlive it). Never fails.
boost::asio::awaitable<Json> cmd_get_bindings_view(std::shared_ptr<hub::HubState> hub, runtime::TaskRuntime& runtime,
                                                   BindingsViewDeps deps = {});

// Removes the slot from the entry found by `unbind_key` (its `local_key` or `hub_row_id`), saves,
// queues the "browser_grant_revoked" audit on the entry and logs the revocation. Errors:
// kBindingNotFound, kBrowserSlotGone, or the save's text (the slot then stays removed in memory and
// no audit is queued).
boost::asio::awaitable<Status> cmd_revoke_browser_slot(std::shared_ptr<hub::HubState> hub, std::string unbind_key,
                                                       std::string slot_id, BindingsViewDeps deps = {});

// Binds "cmd_get_bindings_view" and "cmd_revoke_browser_slot" as task commands.
void bind_bindings_view_commands(CommandRouter& router, BindingsViewDeps deps = {});

}  // namespace corvane::app
