#pragma once
// Local playback of one recorded segment to a paired page (`lumetra.play.start`). The handler
// checks the viewing session in the cloud (this hub's, still open, a stream session), reads its
// packing window, finds the asked-for segment inside the padded window and takes the hub's single
// playback slot; a reader task then sends the file from the start byte as raw binary frames on the
// page's connection, keeping the session row's status in step ("connecting", "active", "ended"
// with the end reason), until the file ends, the page stops or leaves, or the cloud ends the
// session.
//
// Threading: the handler runs in the requesting connection's task; the reader is a detached task
// on the same executor whose file work runs on the blocking pool. The playback slot is locked only
// to fill or empty it; the rate follows the connection's bounded outgoing queue.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/lumetra/cloud_api/lumetra_cloud.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/ws/dispatcher.hpp"

namespace corvane::lumetra {

inline constexpr std::size_t kPlaybackReadSize = 262144;
inline constexpr std::chrono::seconds kPlaybackRecheckInterval{5};

inline constexpr std::string_view kPlaybackEndedText = "播放结束";
inline constexpr std::string_view kPlaybackOpenFailedText = "播放失败：录像片段读取不了";
inline constexpr std::string_view kPlaybackSeekFailedText = "播放失败：录像片段定位不了";
inline constexpr std::string_view kPlaybackReadFailedText = "播放失败：录像片段读取中断";
inline constexpr std::string_view kPlaybackStoppedText = "用户已关闭播放";
inline constexpr std::string_view kPlaybackViewerGoneText = "观看端已断开";

// The start position: the first of `offsetBytes`, `rangeStart`, `range.start` that is a JSON
// non-negative integer; 0 when none is.
std::uint64_t playback_start_position(const nlohmann::json& params);

// The `lumetra.play.start` handler: the complete reply.
boost::asio::awaitable<ws::WsReply> play_lumetra_segment(ws::ActionCall& call);

// What one reader owns.
struct PlaybackJob {
  LumetraRestClient rest;
  std::string hub_row_id;
  std::string session_id;
  std::string stream_id;
  SegmentFile entry;
  std::shared_ptr<LumetraRuntime> shared;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<ws::ConnectionOutbox> outgoing;
  std::uint64_t start = 0;
};

// Sends the file and reports to the session row; empties the slot of its stream id at the end.
boost::asio::awaitable<void> lumetra_playback_reader(PlaybackJob job);

}  // namespace corvane::lumetra
