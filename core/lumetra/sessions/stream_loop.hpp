#pragma once
// The streaming phase of a remote stream session: the selected segment files go to the viewer as one
// continuous byte sequence in binary frames of at most 262144 bytes, from whatever offset the viewer
// seeks to, with an `end` frame when the data is out, progress reports at a bounded rate and a time
// limit. The caller closes the connection and releases the session id afterwards.
//
// Threading: runs inside the session's task; chunk reads go to the blocking pool. Nothing here is
// shared with other tasks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/net/websocket_client.hpp"

namespace corvane::lumetra {

inline constexpr std::size_t kStreamChunkBytes = 262'144;
inline constexpr std::uint64_t kStreamReportBytes = 1'048'576;

// The relay connection as a session uses it. The default wraps the WebSocket client; tests wrap that
// to make a step fail or throw.
class RelayLink {
 public:
  virtual ~RelayLink() = default;
  virtual boost::asio::awaitable<net::WebSocketClient::Message> next_message() = 0;
  virtual boost::asio::awaitable<Status> send_text(std::string text) = 0;
  virtual boost::asio::awaitable<Status> send_binary(std::string_view bytes) = 0;
  // A close frame without a code.
  virtual boost::asio::awaitable<void> close() = 0;
};

// A viewer that stops reading fails a send after `send_limit`, which ends the connection (and the
// session) instead of holding it past its cap.
std::unique_ptr<RelayLink> websocket_relay_link(std::unique_ptr<net::WebSocketClient> client,
                                                std::chrono::steady_clock::duration send_limit);

// The files to stream in order, with their sizes at listing time.
struct StreamSelection {
  std::vector<SegmentFile> files;
  std::uint64_t total_bytes = 0;
};

StreamSelection make_stream_selection(std::vector<SegmentFile> files);

struct StreamLoopTiming {
  std::chrono::steady_clock::duration tick = std::chrono::seconds(1);         // while nothing is sent
  std::chrono::steady_clock::duration report_pace = std::chrono::seconds(2);  // progress reports
  std::chrono::steady_clock::duration limit = std::chrono::seconds(14'400);   // the whole streaming phase
};

// Fills `buffer` from `offset` on, file after file, up to each file's listed size; each read opens,
// seeks, reads once and closes. The bytes filled; 0 when the offset is at the end, the first file
// yields nothing, or any open, seek or read fails (what was read for this chunk is dropped then).
std::size_t read_stream_chunk(const StreamSelection& selection, std::uint64_t offset, std::span<char> buffer);

// Runs until the viewer acknowledges the end, leaves, the connection ends, a send fails, a progress
// report is refused (409/404) or the time limit passes; every report goes to `target`.
boost::asio::awaitable<void> run_relay_stream_loop(RelayLink& link, const StreamSelection& selection,
                                                   const HubApiTarget& target, const std::string& session_id,
                                                   const Clock& clock, StreamLoopTiming timing);

}  // namespace corvane::lumetra
