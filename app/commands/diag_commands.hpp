#pragma once
// The window's diagnostic bundle commands, which carry the user's consent: the support requests
// that wait for an answer, the answer to one (an approval builds and uploads a bundle, a decline
// only tells the cloud) and a bundle the user sends unasked. Nothing else puts bundle text into a
// request; the page reaches them through the window's command bridge only, never through the
// local API or a background loop.
//
// Threads: the listing runs inline; the other two run as tasks of the window runtime and build
// the bundle on the blocking pool. The pending list's lock is held only to copy, find or remove,
// never across the upload.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/command_router.hpp"
#include "core/base/result.hpp"
#include "core/hub/hub_state.hpp"

namespace corvane::app {

inline constexpr std::string_view kDiagNotConnected =
    "这台电脑还没连上云端，诊断发不出去。先确认 Corvane 已配对联网再试。";

// The pending requests in list order: `id`, `hours`, then `note` and `requested_at` when present.
Json cmd_get_diag_bundle_pending(hub::HubState& hub);

// Null once answered. Without an upload context the request is dropped and nothing is sent. A
// decline's outcome is not looked at; an approval keeps the request when the upload fails.
boost::asio::awaitable<Result<Json>> cmd_respond_diag_bundle(std::shared_ptr<hub::HubState> hub, std::string request_id,
                                                             bool approved);

// Uploads a bundle of the last 24 hours under a new "self-…" id; the pending list is not touched.
boost::asio::awaitable<Result<Json>> cmd_send_diag_bundle(std::shared_ptr<hub::HubState> hub);

// "self-" and a new version-4 UUID as 32 lower-case hex digits.
std::string self_bundle_request_id();

// Binds the three commands.
void bind_diag_commands(CommandRouter& router);

}  // namespace corvane::app
