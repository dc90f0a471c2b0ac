#pragma once
// What the frame pipe shares with the rest of the hub (hub::HubState::framepipe): the cloud frame
// roster the roster loop stores, the status the live status report reads, the board where any task
// asks for an out-of-turn picture of a camera, and the last success and failure of every camera.
// It sits below the areas that write or read it; the frame pipe task itself lives in core/frame_pipe/.
//
// A camera key is "<origin>:<camera_id>".
//
// Threading: any thread. The roster, the status and the board each sit behind a plain mutex held
// only for one copy or one small update, never across a wait; the capture status map sits behind
// an async lock (taken with co_await). No operation holds two of these at once.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/config/vision_sections.hpp"
#include "core/runtime/locked.hpp"
#include "core/runtime/rw_lock.hpp"

namespace corvane::frame_pipe {

// A camera may get one out-of-turn picture per window of this length.
inline constexpr std::chrono::seconds kPushWindow{5};

std::string camera_key(std::string_view origin, std::string_view camera_id);

struct CloudFrameRoster {
  std::vector<config::FrameCameraEntry> cameras;
  WallTime synced_at{};
  bool enabled = false;

  bool operator==(const CloudFrameRoster&) const = default;
};

struct FramePipeStatus {
  bool enabled = false;
  std::string roster_source;  // "cloud" or "local"; empty before the first tick
  std::uint64_t roster_count = 0;
  std::optional<WallTime> last_roster_sync_at;
  std::optional<WallTime> last_flush_ok_at;

  bool operator==(const FramePipeStatus&) const = default;
};

struct PushRequest {
  std::string reason;
  WallTime requested_at{};
};

struct FramePush {
  std::string origin;
  std::string camera_id;
  std::string reason;

  bool operator==(const FramePush&) const = default;
};

struct CameraFrameStatus {
  std::optional<WallTime> last_ok_at;
  std::optional<WallTime> last_err_at;
  std::optional<std::string> last_err_code;

  bool operator==(const CameraFrameStatus&) const = default;
};

using FrameStatusMap = std::map<std::string, CameraFrameStatus, std::less<>>;

class FramePipeShared {
 public:
  explicit FramePipeShared(std::shared_ptr<const Clock> clock, std::chrono::seconds push_window = kPushWindow);

  const Clock& clock() const { return *clock_; }

  // ---- cloud roster (none until the roster loop stores one; never removed) ----
  void framepipe_store_cloud_roster(CloudFrameRoster roster);
  std::optional<CloudFrameRoster> framepipe_cloud_roster() const;

  // ---- status ----
  void framepipe_set_roster_status(bool enabled, std::string roster_source, std::uint64_t roster_count);
  void framepipe_mark_roster_synced(WallTime at);
  void framepipe_mark_flush_ok(WallTime at);
  FramePipeStatus status() const;

  // ---- push request board ----
  // Keeps one request per camera key, the newest reason.
  void request_frame_push(std::string_view origin, std::string_view camera_id, std::string reason);
  // The pending requests of cameras whose last taken request is a whole push window old or more
  // (or that never had one); each taken key splits at its first ":" (a key without one yields
  // nothing). Order: by camera key.
  std::vector<FramePush> take_due_push_requests();

  // ---- capture status map ----
  runtime::RwValue<FrameStatusMap>& frame_status_map() { return frame_status_; }
  // Sets the camera's last failure; its last success stays.
  boost::asio::awaitable<void> record_frame_error(std::string origin, std::string camera_id, std::string code,
                                                  WallTime at);
  // Sets the camera's last success and clears its failure code; the failure's time stays.
  boost::asio::awaitable<void> record_frame_ok(std::string origin, std::string camera_id, WallTime at);
  // A copy of the map as (camera key, status) pairs in ascending key order.
  boost::asio::awaitable<std::vector<std::pair<std::string, CameraFrameStatus>>> frame_status_entries_for_tests();

 private:
  struct Board {
    std::map<std::string, PushRequest, std::less<>> pending;
    std::map<std::string, WallTime, std::less<>> last_push;
  };

  std::shared_ptr<const Clock> clock_;
  std::chrono::seconds push_window_;
  runtime::Locked<std::optional<CloudFrameRoster>> cloud_roster_;
  runtime::Locked<FramePipeStatus> status_;
  runtime::Locked<Board> board_;
  runtime::RwValue<FrameStatusMap> frame_status_;
};

}  // namespace corvane::frame_pipe
