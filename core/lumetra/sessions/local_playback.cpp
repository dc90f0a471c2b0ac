/*
 * Answers a page's request to play one recorded segment and streams that file to it. The handler
 * goes from cheap checks to costly ones: parameters, cloud binding, session row, window row, then
 * the files on disk. It claims the playback slot last, so an earlier refusal has nothing to undo.
 * From there a detached reader owns the job, and the two share the cancel flag, the connection's
 * outbox and the runtime. The reader leaves its loop with a reason text or silently, and both ways
 * meet at the end, where the slot is given back.
 */
#include "core/lumetra/sessions/local_playback.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/base/instant.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/base/unique_fd.hpp"
#include "core/config/env_inputs.hpp"
#include "core/config/hub_config.hpp"
#include "core/hub/hub_state.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cloud_api/lumetra_hub_api.hpp"
#include "core/lumetra/cloud_api/session_claims.hpp"
#include "core/net/url.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/ws/actions/action_params.hpp"

namespace corvane::lumetra {

namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

const logging::Logger kLog{"corvane_core::lumetra"};

constexpr std::string_view kMissingParamsText = "缺少 sessionId 或 fileName";
constexpr std::string_view kPlaybackNotBoundText = "这台电脑还没有完成云端绑定，暂时不能播放录像";
constexpr std::string_view kSessionReadFailedText = "读取播放会话失败，请稍后重试";
constexpr std::string_view kNoSessionText = "这个播放会话不存在或不属于这台电脑";
constexpr std::string_view kSessionOverText = "这个播放会话已经结束";
constexpr std::string_view kStreamOnlyText = "这一版先支持在线播放，下载功能随后开放";
constexpr std::string_view kNoWindowIdText = "这个播放会话缺少录像窗口";
constexpr std::string_view kWindowReadFailedText = "读取录像窗口失败，请稍后重试";
constexpr std::string_view kNoWindowText = "找不到这个打包窗口";
constexpr std::string_view kNoOpenedAtText = "这个打包窗口缺少开始时间，无法播放";
constexpr std::string_view kOutsideWindowText = "只能播放这个订单录像窗口内的片段";
constexpr std::string_view kFileMissingText = "这个片段已经不在这台电脑上了（可能已被清理）";
constexpr std::string_view kBeyondSizeText = "起播位置超出了这个片段的大小";
constexpr std::string_view kBusyText = "这台电脑正在给另一个窗口播放录像，请先关掉那边的播放再试";

ws::WsReply refuse(const ws::ActionCall& call, ws::ErrorCode code, std::string_view text) {
  return ws::error_reply(call.request.id, code, std::string(text));
}

// Accepts JSON integers from 0 up. A string "5", a fraction 5.0, a negative -1 or a parent that is
// not an object all give nullopt, so the caller can try its next source.
std::optional<std::uint64_t> position_member(const json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // Parsed non-negative numbers are unsigned; built ones may be signed.
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Decides whether playback may start. A missing or non-string status counts as closed.
bool session_open(const json& row) {
  const auto status = row.find("status");
  if (status == row.end() || !status->is_string()) return false;
  const std::string& text = status->get_ref<const std::string&>();
  return text == "active" || text == "connecting" || text == "awaiting_hub";
}

// Narrower than session_open: "awaiting_hub" is left out, because by the time the reader asks, the
// handler has already sent "connecting" and the reader "active".
bool still_playing(const json& row) {
  const auto status = row.find("status");
  if (status == row.end() || !status->is_string()) return false;
  const std::string& text = status->get_ref<const std::string&>();
  return text == "active" || text == "connecting";
}

// The file the reader sends, owned by the blocking pool's calls one at a time.
struct OpenedSegment {
  // Held through a shared_ptr that the pool calls capture too, so the descriptor stays open as
  // long as a call may still use it.
  UniqueFd fd;
};

enum class ReadEnd : std::uint8_t { kData, kEnd, kError };

}  // namespace

// An unusable value falls through instead of failing the request: {"offsetBytes": -1,
// "rangeStart": 500} gives 500.
std::uint64_t playback_start_position(const json& params) {
  if (auto offset = position_member(params, "offsetBytes")) return *offset;
  if (auto start = position_member(params, "rangeStart")) return *start;
  if (params.is_object()) {
    const auto range = params.find("range");
    if (range != params.end()) {
      if (auto start = position_member(*range, "start")) return *start;
    }
  }
  return 0;
}

asio::awaitable<ws::WsReply> play_lumetra_segment(ws::ActionCall& call) {
  const json params = call.request.params.value_or(json::object());
  const std::string session_id = ws::text_param(params, "sessionId");
  const std::string file_name = ws::text_param(params, "fileName");
  if (session_id.empty() || file_name.empty()) co_return refuse(call, ws::ErrorCode::kBadRequest, kMissingParamsText);
  const std::uint64_t start = playback_start_position(params);

  // Works on a copy, so the cloud calls below see one set of settings even if the configuration
  // changes while they wait.
  const config::HubConfig config = *co_await call.state->config.read();
  const config::CloudSection& cloud = config.cloud;
  if (!cloud.hub_row_id || text::trim_white(*cloud.hub_row_id).empty() || cloud.supabase_url.empty() ||
      cloud.supabase_anon_key.empty() || cloud.organization_id.empty()) {
    co_return refuse(call, ws::ErrorCode::kUnsupported, kPlaybackNotBoundText);
  }
  const std::string hub_row_id = *cloud.hub_row_id;
  const LumetraRestClient rest =
      lumetra_http_client(cloud.supabase_url, cloud.supabase_anon_key, cloud.organization_id);

  // Two layers come back: an outer error means the read failed, while an empty inner value means
  // that no row matched this session and hub.
  auto session = co_await fetch_pack_video_requests(rest, session_id, hub_row_id);
  if (!session) {
    kLog.warn("lumetra: 读取播放会话 {} 失败：{}", session_id, session.error().text);
    co_return refuse(call, ws::ErrorCode::kInternal, kSessionReadFailedText);
  }
  if (!*session || !(*session)->is_object()) co_return refuse(call, ws::ErrorCode::kUnauthorized, kNoSessionText);
  const json& row = **session;
  if (!session_open(row)) co_return refuse(call, ws::ErrorCode::kUnauthorized, kSessionOverText);
  // Only a string other than "stream" is refused here; a row with no mode, or with null, goes on.
  if (const auto mode = row.find("mode"); mode != row.end() && mode->is_string() && *mode != "stream") {
    co_return refuse(call, ws::ErrorCode::kUnsupported, kStreamOnlyText);
  }
  const auto window_member = row.find("window_id");
  if (window_member == row.end() || !window_member->is_string()) {
    co_return refuse(call, ws::ErrorCode::kUnauthorized, kNoWindowIdText);
  }
  const std::string window_id = window_member->get<std::string>();

  // The id is percent-encoded so that a character such as & in it cannot add a second condition to
  // the query.
  auto windows = co_await lumetra_rest_call(rest, "GET", "pack_video_windows",
                                            "?id=eq." + net::percent_encode(window_id) + "&select=opened_at,closed_at",
                                            std::nullopt, std::nullopt);
  if (!windows) {
    kLog.warn("lumetra: 读取录像窗口 {} 失败：{}", window_id, windows.error().text);
    co_return refuse(call, ws::ErrorCode::kInternal, kWindowReadFailedText);
  }
  if (!windows->is_array() || windows->empty()) co_return refuse(call, ws::ErrorCode::kUnauthorized, kNoWindowText);
  const json& window = windows->front();
  std::optional<WallTime> opened_at;
  std::optional<WallTime> closed_at;
  if (window.is_object()) {
    if (const auto it = window.find("opened_at"); it != window.end()) opened_at = keyframe_job_time(*it);
    if (const auto it = window.find("closed_at"); it != window.end()) closed_at = keyframe_job_time(*it);
  }
  if (!opened_at) co_return refuse(call, ws::ErrorCode::kUnauthorized, kNoOpenedAtText);

  const std::shared_ptr<LumetraRuntime> shared = call.state->lumetra_runtime.get();
  if (!shared) co_return refuse(call, ws::ErrorCode::kInternal, kSessionReadFailedText);
  const WallTime now = shared->clock().wall_now();
  const std::uint32_t segment_seconds = config.lumetra.segment_seconds;
  const std::filesystem::path folder = config::lumetra_data_dir(config.lumetra);
  // A window that has not closed yet runs up to the present moment.
  const WallTime window_end = closed_at.value_or(now);
  // Listing the folder touches the disk, hence the pool. Capturing by reference is fine because
  // this coroutine stays suspended, with its locals alive, until the lookup returns.
  const WindowSegmentLookup found = co_await runtime::run_blocking([&] {
    const std::vector<SegmentFile> kept = usable_segments(list_segments_sorted(folder), now, segment_seconds);
    return find_window_segment(kept, segments_in_padded_window(kept, *opened_at, window_end, segment_seconds),
                               file_name);
  });
  if (std::holds_alternative<OutsideWindow>(found)) {
    co_return refuse(call, ws::ErrorCode::kUnauthorized, kOutsideWindowText);
  }
  if (std::holds_alternative<SegmentMissing>(found))
    co_return refuse(call, ws::ErrorCode::kFileMissing, kFileMissingText);
  const SegmentFile entry = std::get<SegmentFile>(found);
  // A start equal to the size is allowed: for 1000 bytes, 1000 passes and the reader meets the end
  // at once, while 1001 is refused.
  if (start > entry.size) co_return refuse(call, ws::ErrorCode::kBadRequest, kBeyondSizeText);

  PlaySession playback{.stream_id = uuid_v4(), .session_id = session_id};
  // The slot comes before the status update, so a request refused as busy leaves its session row
  // untouched.
  if (!co_await shared->try_begin_play_session(playback)) co_return refuse(call, ws::ErrorCode::kHubBusy, kBusyText);
  co_await update_pack_video_request(rest, session_id, hub_row_id, json{{"status", "connecting"}});

  // totalBytes is the whole file, not what is left to send: with 1000000 bytes and a start of
  // 262144, the page receives 737856.
  const json data{{"streamId", playback.stream_id},
                  {"fileName", entry.name},
                  {"totalBytes", entry.size},
                  {"startByte", start},
                  {"mime", "video/mp4"}};
  // The reader is detached and outlives this call, so the job carries its own values and shared
  // pointers and nothing that refers to the handler's locals.
  PlaybackJob job{rest,  hub_row_id, session_id,      playback.stream_id,
                  entry, shared,     playback.cancel, call.connection.outgoing,
                  start};
  asio::co_spawn(co_await asio::this_coro::executor, lumetra_playback_reader(std::move(job)), asio::detached);
  call.connection.play_session_slot = session_id;
  co_return ws::ok_reply(call.request.id, data);
}

asio::awaitable<void> lumetra_playback_reader(PlaybackJob job) {
  // This reason stands when the file simply runs out; the other exits replace it.
  std::string_view reason = kPlaybackEndedText;
  bool silent = false;
  auto file = std::make_shared<OpenedSegment>();

  // errno belongs to the thread that made the call, so it is picked up inside the pool function
  // and returned as a value.
  const int open_error = co_await runtime::run_blocking([file, path = job.entry.path] {
    file->fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return file->fd ? 0 : errno;
  });
  if (open_error != 0) {
    kLog.warn("lumetra: 读片打开片段 {} 失败：{}", job.entry.name, std::strerror(open_error));
    reason = kPlaybackOpenFailedText;
  } else if (job.start != 0 && !co_await runtime::run_blocking([file, start = job.start] {
               // Reached just for a non-zero start, since a new descriptor already stands at 0.
               // Landing anywhere but on the asked position counts as a failure.
               return ::lseek(file->fd.get(), static_cast<off_t>(start), SEEK_SET) == static_cast<off_t>(start);
             })) {
    reason = kPlaybackSeekFailedText;
  } else {
    co_await update_pack_video_request(job.rest, job.session_id, job.hub_row_id, json{{"status", "active"}});
    // One buffer serves the whole file because reads never overlap. From 0, a file of 1000000
    // bytes gives three full reads of 262144, one of 213568, and then an empty one that ends the
    // loop.
    auto buffer = std::make_shared<std::vector<char>>(kPlaybackReadSize);
    const Clock& clock = job.shared->clock();
    MonoTime last_check = clock.mono_now();
    for (;;) {
      // Looked at once per round, so a stop that arrives during a read or a push still lets that
      // frame out.
      if (job.cancel->load()) {
        reason = kPlaybackStoppedText;
        break;
      }
      const auto [end, count, error] = co_await runtime::run_blocking([file, buffer] {
        for (;;) {
          const ssize_t n = ::read(file->fd.get(), buffer->data(), buffer->size());
          // The returns must agree on one tuple type, which is why the count is cast to size_t and
          // the zeros are spelled out.
          if (n > 0) return std::tuple{ReadEnd::kData, static_cast<std::size_t>(n), 0};
          if (n == 0) return std::tuple{ReadEnd::kEnd, std::size_t{0}, 0};
          // An interrupted read is simply repeated; any other error ends the playback.
          if (errno != EINTR) return std::tuple{ReadEnd::kError, std::size_t{0}, errno};
        }
      });
      if (end == ReadEnd::kError) {
        kLog.warn("lumetra: 读片读取片段失败：{}", std::strerror(error));
        reason = kPlaybackReadFailedText;
        break;
      }
      if (end == ReadEnd::kEnd) break;
      // The bytes are copied into the message, so the buffer can be refilled while the frame is
      // still queued. A false result means the connection takes no more.
      if (!co_await job.outgoing->push(ws::OutgoingMessage{std::string(buffer->data(), count), true})) {
        reason = kPlaybackViewerGoneText;
        break;
      }
      // Measured on the monotonic clock, so setting the computer's time does not disturb it. After
      // a check at 0 s, a frame at 4.9 s skips the check and one at 5 s makes it.
      if (clock.mono_now() - last_check < kPlaybackRecheckInterval) continue;
      last_check = clock.mono_now();
      auto row = co_await fetch_pack_video_requests(job.rest, job.session_id, job.hub_row_id);
      // A failed read says nothing about the session, so sending goes on; the time stamp has
      // already moved, which puts the next try 5 s away.
      if (!row) continue;
      if (!*row || !(*row)->is_object() || !still_playing(**row)) {
        // The cloud has already closed or removed the session, and writing "ended" now would
        // overwrite its own outcome.
        silent = true;
        break;
      }
    }
  }

  // Failures to open, seek or read also end as "ended"; the error member tells them apart and is
  // filled even after a normal finish.
  if (!silent) {
    co_await update_pack_video_request(
        job.rest, job.session_id, job.hub_row_id,
        json{{"status", "ended"},
             {"error", std::string(reason)},
             {"completed_at", format_rfc3339(job.shared->clock().wall_now(), TimeForm::kOffset)}});
  }
  // Runs for silent exits too, and after the final status, so the slot is not free for another
  // playback until that update has returned.
  co_await job.shared->end_play_session(job.stream_id);
}

}  // namespace corvane::lumetra
