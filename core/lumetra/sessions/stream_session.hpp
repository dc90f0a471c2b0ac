#pragma once
// A claimed viewing session played to a remote viewer through the cloud relay: connect, wait for the
// viewer, choose the window's segment files, describe them in `meta` and hand over to the streaming
// loop (stream_loop.hpp). A session without relay information only watches the local playback slot
// for a while. Every outcome is reported to the hub API's session status route; on every path,
// also when something throws inside, the session id leaves the registry's running set last.
//
// Threading: one detached task per session on a strand of its own beside the executor it is spawned
// on (it races relay messages against timers, so run_remote_stream_session needs a strand too);
// files are listed and read on the blocking pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/lumetra/cloud_api/lumetra_cloud.hpp"
#include "core/lumetra/cloud_api/session_claims.hpp"
#include "core/lumetra/sessions/relay_client.hpp"
#include "core/lumetra/sessions/stream_loop.hpp"

namespace corvane::lumetra {

class LumetraRuntime;

struct StreamSessionTiming {
  std::chrono::steady_clock::duration join_limit = std::chrono::seconds(75);    // viewer joining
  std::chrono::steady_clock::duration watch_limit = std::chrono::seconds(300);  // local playback watch
  std::chrono::steady_clock::duration watch_check = std::chrono::seconds(5);
  std::chrono::steady_clock::duration send_limit = std::chrono::seconds(120);  // one frame, as downloads
  RelayConnectTiming relay;                                                    // three attempts, 5 s apart
  StreamLoopTiming loop;
};

struct StreamSessionOptions {
  StreamSessionTiming timing;
  // Wraps the connected relay (tests make a step fail or throw); empty: the connection as it is.
  std::function<std::unique_ptr<RelayLink>(std::unique_ptr<RelayLink>)> wrap_link;
};

// Runs the whole session; never fails to its caller. The caller has put the id into the running set.
boost::asio::awaitable<void> run_remote_stream_session(HubApiTarget target, std::shared_ptr<LumetraRuntime> shared,
                                                       std::filesystem::path data_folder, std::uint32_t segment_seconds,
                                                       ClaimedSession session, StreamSessionOptions options = {});

// Starts run_remote_stream_session on a new strand over `executor` and lets it go.
void spawn_remote_stream_session(const boost::asio::any_io_executor& executor, HubApiTarget target,
                                 std::shared_ptr<LumetraRuntime> shared, std::filesystem::path data_folder,
                                 std::uint32_t segment_seconds, ClaimedSession session,
                                 StreamSessionOptions options = {});

}  // namespace corvane::lumetra
