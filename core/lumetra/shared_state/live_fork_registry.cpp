/*
 * Works out a camera's fork answer from the registry and raises that camera's counter when the
 * answer changes, so a reader can compare numbers instead of answers. The changing operations hold
 * the write lock while they edit the registry and bump the cameras affected. Most compare
 * live_fork_lookup before and after the edit; suspend and resume need no second lookup, because
 * the flag settles the result.
 */
#include "core/lumetra/shared_state/live_fork_registry.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvane::lumetra {
namespace {

namespace asio = boost::asio;

// One change under the protocol: the camera is bumped when its answer differs afterwards.
template <class Change>
void change_answer(LiveForkRegistry& registry, std::string_view camera_id, Change&& change) {
  // Answers are compared, not stored entries. A fork set during a suspension gives nothing before
  // and after, so it gets no bump here; live_fork_resume bumps it later.
  const std::optional<std::string> before = live_fork_lookup(registry, camera_id);
  std::forward<Change>(change)();
  if (live_fork_lookup(registry, camera_id) != before) live_fork_bump(registry, camera_id);
}

// Every camera of the session forks and the always-on forks, each once.
std::set<std::string, std::less<>> known_cameras(const LiveForkRegistry& registry) {
  std::set<std::string, std::less<>> cameras = registry.always_on_forks;
  for (const auto& [camera, fork] : registry.session_forks) cameras.insert(camera);
  return cameras;
}

}  // namespace

std::string local_relay_rtsp_url(std::uint16_t port, std::string_view camera_id, std::string_view userinfo) {
  return fmt::format("rtsp://{}127.0.0.1:{}/cam/{}", userinfo, port, camera_id);
}

std::optional<std::string> live_fork_lookup(const LiveForkRegistry& registry, std::string_view camera_id) {
  if (registry.suspended) return std::nullopt;
  if (const auto fork = registry.session_forks.find(camera_id); fork != registry.session_forks.end()) {
    // Returned as a copy, so an answer taken before a change can still be compared once the entry
    // is overwritten or erased.
    return fork->second.url;
  }
  if (registry.always_on_forks.contains(camera_id)) {
    return local_relay_rtsp_url(registry.relay_rtsp_port, camera_id, registry.relay_publish_userinfo);
  }
  return std::nullopt;
}

void live_fork_bump(LiveForkRegistry& registry, std::string_view camera_id) {
  auto entry = registry.generations.find(camera_id);
  // The operations here do not erase counters, so a camera that is forked again goes on from its
  // old number.
  if (entry == registry.generations.end()) entry = registry.generations.emplace(std::string(camera_id), 0).first;
  ++entry->second;
}

std::uint64_t live_fork_generation(const LiveForkRegistry& registry, std::string_view camera_id) {
  const auto found = registry.generations.find(camera_id);
  return found == registry.generations.end() ? 0 : found->second;
}

asio::awaitable<void> live_fork_set_session(LiveForks& forks, std::string camera_id, std::string session_id,
                                            std::string url) {
  auto registry = co_await forks.write();
  // A new owner with the same url replaces the entry without a bump, since the owner is not part
  // of the answer.
  change_answer(*registry, camera_id, [&] {
    registry->session_forks.insert_or_assign(camera_id, LiveFork{std::move(session_id), std::move(url)});
  });
}

asio::awaitable<void> lumetra_live_fork_release(LiveForks& forks, std::string session_id) {
  auto registry = co_await forks.write();
  // Ids are copied out first: erasing inside the loop would invalidate its iterator, and
  // change_answer still uses the id after the entry and its key are gone.
  std::vector<std::string> owned;
  for (const auto& [camera, fork] : registry->session_forks) {
    if (fork.owner == session_id) owned.push_back(camera);
  }
  for (const std::string& camera : owned) {
    change_answer(*registry, camera, [&] { registry->session_forks.erase(camera); });
  }
}

asio::awaitable<void> live_fork_set_publish_userinfo(LiveForks& forks, std::string userinfo) {
  auto registry = co_await forks.write();
  if (registry->relay_publish_userinfo == userinfo) co_return;
  std::vector<std::pair<std::string, std::optional<std::string>>> before;
  // Only always-on answers contain the userinfo. A camera whose session fork takes precedence
  // answers the same afterwards and is not bumped.
  for (const std::string& camera : registry->always_on_forks)
    before.emplace_back(camera, live_fork_lookup(*registry, camera));
  registry->relay_publish_userinfo = std::move(userinfo);
  for (const auto& [camera, answer] : before) {
    if (live_fork_lookup(*registry, camera) != answer) live_fork_bump(*registry, camera);
  }
}

asio::awaitable<void> live_fork_want_always_on(LiveForks& forks, std::string camera_id, bool wanted) {
  auto registry = co_await forks.write();
  change_answer(*registry, camera_id, [&] {
    if (wanted) {
      registry->always_on_forks.insert(camera_id);
    } else {
      registry->always_on_forks.erase(camera_id);
    }
  });
}

asio::awaitable<void> lumetra_suspend_live_forks(LiveForks& forks) {
  auto registry = co_await forks.write();
  // Already suspended, only session forks can still go; with none, no answer can change.
  if (registry->session_forks.empty() && (registry->always_on_forks.empty() || registry->suspended)) co_return;
  // Collected before the flag is set, because from then on each lookup gives nothing. The cameras
  // listed here all lose their answer, so each gets one bump.
  std::vector<std::string> answered;
  for (const std::string& camera : known_cameras(*registry)) {
    if (live_fork_lookup(*registry, camera)) answered.push_back(camera);
  }
  registry->session_forks.clear();
  registry->suspended = true;
  for (const std::string& camera : answered) live_fork_bump(*registry, camera);
}

asio::awaitable<void> live_fork_resume(LiveForks& forks) {
  auto registry = co_await forks.write();
  if (!registry->suspended) co_return;
  registry->suspended = false;
  // While suspended these cameras had no answer and now they have one, so no comparison is needed.
  // Forks added during the suspension are included.
  for (const std::string& camera : known_cameras(*registry)) live_fork_bump(*registry, camera);
}

asio::awaitable<std::optional<LiveFork>> lumetra_live_fork(LiveForks& forks, std::string camera_id) {
  auto registry = co_await forks.read();
  const auto found = registry->session_forks.find(camera_id);
  if (found == registry->session_forks.end()) co_return std::nullopt;
  co_return found->second;
}

}  // namespace corvane::lumetra
