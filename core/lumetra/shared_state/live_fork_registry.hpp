#pragma once
// The live-fork registry: which cameras' recorders live view wants forked, and to which local RTSP
// address, with a change counter per camera. One per process, shared by the main Lumetra runtime and
// every per-camera runtime (LumetraRuntime::live_forks()). The live side changes it only through the
// operations below; recorders and the supervisor only read it.
//
// Threading: the registry sits behind an async reader-writer lock (LiveForks). Readers hold it shared,
// every change operation holds it exclusively for its whole lookup, change, lookup and bump steps and
// awaits nothing else meanwhile. live_fork_lookup and live_fork_bump never lock: their caller holds it.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/rw_lock.hpp"

namespace corvane::lumetra {

// The local media relay's RTSP port unless the live gateway's endpoints say otherwise.
inline constexpr std::uint16_t kDefaultRelayRtspPort = 8554;

// A live session's fork of one camera.
struct LiveFork {
  std::string owner;  // the live session id that asked for it
  std::string url;    // the local RTSP address the recorder publishes to

  bool operator==(const LiveFork&) const = default;
};

struct LiveForkRegistry {
  std::map<std::string, LiveFork, std::less<>> session_forks;     // camera id -> session fork
  std::map<std::string, std::uint64_t, std::less<>> generations;  // camera id -> changes; absent is 0
  std::set<std::string, std::less<>> always_on_forks;             // forked whatever the sessions are
  bool suspended = false;                                         // while set, nothing is forked
  std::uint16_t relay_rtsp_port = kDefaultRelayRtspPort;          // of the always-on address
  std::string relay_publish_userinfo;  // "user:pass@" of the relay's publish user, "" before one is known

  bool operator==(const LiveForkRegistry&) const = default;
};
using LiveForks = runtime::RwValue<LiveForkRegistry>;

// "rtsp://<userinfo>127.0.0.1:<port>/cam/<camera id>": the camera's path on the local media relay.
std::string local_relay_rtsp_url(std::uint16_t port, std::string_view camera_id, std::string_view userinfo = {});

// The camera's fork answer: nothing while suspended, else its session fork's url, else the relay
// address when it is always-on, else nothing. Camera ids compare exactly.
std::optional<std::string> live_fork_lookup(const LiveForkRegistry& registry, std::string_view camera_id);
// One more change of the camera's answer (the first bump gives 1).
void live_fork_bump(LiveForkRegistry& registry, std::string_view camera_id);
// The camera's counter; 0 when it was never bumped.
std::uint64_t live_fork_generation(const LiveForkRegistry& registry, std::string_view camera_id);

// ---- changes: each bumps a camera whose answer it changed, and only such a camera ----
// The camera's session fork becomes {session, url}, replacing any earlier one.
boost::asio::awaitable<void> live_fork_set_session(LiveForks& forks, std::string camera_id, std::string session_id,
                                                   std::string url);
// Every session fork owned by the session (exact ids) goes.
boost::asio::awaitable<void> lumetra_live_fork_release(LiveForks& forks, std::string session_id);
// The camera joins (true) or leaves the always-on forks.
boost::asio::awaitable<void> live_fork_want_always_on(LiveForks& forks, std::string camera_id, bool wanted);
// The relay's publish user changed (a new media server): always-on forks answer with it.
boost::asio::awaitable<void> live_fork_set_publish_userinfo(LiveForks& forks, std::string userinfo);
// The media server is gone: all session forks go and nothing is forked until resumed. Does nothing
// when there are no session forks and no always-on fork is answered.
boost::asio::awaitable<void> lumetra_suspend_live_forks(LiveForks& forks);
// Ends a suspension, bumping each camera of both collections once; nothing when not suspended.
boost::asio::awaitable<void> live_fork_resume(LiveForks& forks);

// ---- reads ----
// A copy of the camera's session fork, whatever the suspension and the always-on forks.
boost::asio::awaitable<std::optional<LiveFork>> lumetra_live_fork(LiveForks& forks, std::string camera_id);

}  // namespace corvane::lumetra
