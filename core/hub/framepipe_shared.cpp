/*
 * Keeps the frame pipe's shared state behind separate locks, so a writer of one part never blocks
 * a reader of another. The roster and the status are replaced or updated in place and handed out
 * as copies. Picture requests wait on the board until a take finds their camera's window over,
 * which removes them and starts the next window. Capture results go into a map behind an async
 * lock, so those methods are coroutines.
 */
#include "core/hub/framepipe_shared.hpp"

namespace corvane::frame_pipe {

// The origin must hold no colon, since the key is split at its first one; the camera id may: "lan"
// and "a:1" give "lan:a:1", which splits back correctly.
std::string camera_key(std::string_view origin, std::string_view camera_id) {
  std::string key;
  key.reserve(origin.size() + 1 + camera_id.size());
  key.append(origin).append(":").append(camera_id);
  return key;
}

FramePipeShared::FramePipeShared(std::shared_ptr<const Clock> clock, std::chrono::seconds push_window)
    : clock_(clock ? std::move(clock) : system_clock_ptr()), push_window_(push_window) {}

void FramePipeShared::framepipe_store_cloud_roster(CloudFrameRoster roster) { cloud_roster_.set(std::move(roster)); }

std::optional<CloudFrameRoster> FramePipeShared::framepipe_cloud_roster() const { return cloud_roster_.get(); }

// All three fields change under one lock, so a status copy never mixes two rosters; the sync and
// flush times stay.
void FramePipeShared::framepipe_set_roster_status(bool enabled, std::string roster_source, std::uint64_t roster_count) {
  status_.with([&](FramePipeStatus& s) {
    s.enabled = enabled;
    s.roster_source = std::move(roster_source);
    s.roster_count = roster_count;
  });
}

void FramePipeShared::framepipe_mark_roster_synced(WallTime at) {
  status_.with([&](FramePipeStatus& s) { s.last_roster_sync_at = at; });
}

void FramePipeShared::framepipe_mark_flush_ok(WallTime at) {
  status_.with([&](FramePipeStatus& s) { s.last_flush_ok_at = at; });
}

FramePipeStatus FramePipeShared::status() const { return status_.get(); }

void FramePipeShared::request_frame_push(std::string_view origin, std::string_view camera_id, std::string reason) {
  const WallTime now = clock_->wall_now();
  std::string key = camera_key(origin, camera_id);
  board_.with([&](Board& board) { board.pending[std::move(key)] = PushRequest{std::move(reason), now}; });
}

std::vector<FramePush> FramePipeShared::take_due_push_requests() {
  const WallTime now = clock_->wall_now();
  std::vector<FramePush> due;
  board_.with([&](Board& board) {
    for (auto it = board.pending.begin(); it != board.pending.end();) {
      if (const auto last = board.last_push.find(it->first); last != board.last_push.end()) {
        // Whole seconds, truncated toward zero (a clock set back keeps the request waiting).
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - last->second);
        // With a 5 s window, 4.9 s counts as 4 and waits, while 5.0 s is due.
        if (elapsed < push_window_) {
          ++it;
          continue;
        }
      }
      // The window runs from this take, not from the time of the request.
      board.last_push[it->first] = now;
      const std::string& key = it->first;
      if (const auto colon = key.find(':'); colon != std::string::npos) {
        due.push_back(FramePush{key.substr(0, colon), key.substr(colon + 1), it->second.reason});
      }
      // Erasing comes last because key and the reason live in the erased entry.
      it = board.pending.erase(it);
    }
  });
  return due;
}

boost::asio::awaitable<void> FramePipeShared::record_frame_error(std::string origin, std::string camera_id,
                                                                 std::string code, WallTime at) {
  // Parameters are taken by value because the coroutine may suspend here, outliving the caller's
  // arguments.
  auto map = co_await frame_status_.write();
  CameraFrameStatus& entry = (*map)[camera_key(origin, camera_id)];
  entry.last_err_at = at;
  entry.last_err_code = std::move(code);
}

boost::asio::awaitable<void> FramePipeShared::record_frame_ok(std::string origin, std::string camera_id, WallTime at) {
  auto map = co_await frame_status_.write();
  CameraFrameStatus& entry = (*map)[camera_key(origin, camera_id)];
  entry.last_ok_at = at;
  entry.last_err_code.reset();
}

boost::asio::awaitable<std::vector<std::pair<std::string, CameraFrameStatus>>>
FramePipeShared::frame_status_entries_for_tests() {
  auto map = co_await frame_status_.read();
  co_return std::vector<std::pair<std::string, CameraFrameStatus>>(map->begin(), map->end());
}

}  // namespace corvane::frame_pipe
