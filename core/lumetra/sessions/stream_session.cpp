/*
 * Plays one claimed session to a viewer through the relay and reports its progress to the hub API.
 * run_remote_stream_session builds a StreamSession and awaits run(), which works in a fixed order:
 * connect, wait for the viewer, pick segment files, send the meta frame, post the active status,
 * stream, close. A step that fails ends the run early and returns control to
 * run_remote_stream_session, which then takes the id out of the running set. A session without
 * relay data is only watched through the local playback slot in LumetraRuntime.
 */
#include "core/lumetra/sessions/stream_session.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "core/base/exception_text.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/record_codec.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cloud_api/session_status.hpp"
#include "core/lumetra/segments/window_math.hpp"
#include "core/lumetra/sessions/relay_protocol.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/lumetra/shared_state/session_registry.hpp"
#include "core/net/url.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/run_on.hpp"
#include "core/runtime/timers.hpp"

namespace corvane::lumetra {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using MessageKind = net::WebSocketClient::MessageKind;

namespace {

const logging::Logger kLog{"corvane_core::lumetra::stream_session"};

constexpr const char* kNoTimeText = "这段录像的时间信息不完整，播放没能开始，请重新发起。";
constexpr const char* kRelayFailedText = "远程观看通道连接失败，请检查网络后重新打开。";
constexpr const char* kExpiredText = "远程通道的凭证已过期，这次播放没能开始，请重新打开。";
constexpr const char* kNotJoinedText = "观看端一直没有连上，这次播放没能开始，请重新打开试试。";
constexpr const char* kGoneText = "这段时间的录像已经不在了（可能已被清理），无法播放。";
// Compared with the close code seen while waiting for the viewer: 4401 picks kExpiredText, while
// another code, or no close frame, picks kNotJoinedText.
constexpr std::uint16_t kExpiredCloseCode = 4401;

// How the wait for the viewer ended.
struct JoinOutcome {
  bool joined = false;
  std::optional<std::uint16_t> close_code;  // a close frame came (0: without a code)
};

// Lives in the coroutine frame of run_remote_stream_session. The member coroutines use the fields
// after they resume, so the object has to outlive them, which the co_await on run() ensures.
class StreamSession {
 public:
  StreamSession(HubApiTarget target, std::shared_ptr<LumetraRuntime> shared, fs::path folder,
                std::uint32_t segment_seconds, ClaimedSession session, StreamSessionOptions options)
      : target_(std::move(target)),
        shared_(std::move(shared)),
        folder_(std::move(folder)),
        segment_seconds_(segment_seconds),
        session_(std::move(session)),
        options_(std::move(options)),
        id_(session_.session_id) {}

  asio::awaitable<void> run() {
    if (!session_.relay) co_return co_await watch_local_playback();
    const auto start = parse_optional_rfc3339(session_.window_opened_at);
    // An end time that gives no value falls back to now. A missing start has no such fallback and
    // fails the session before a relay connection is opened.
    const WallTime end = parse_optional_rfc3339(session_.window_closed_at).value_or(clock().wall_now());
    if (!start) co_return co_await report_session_failed(target_, id_, kNoTimeText);

    auto connected = co_await connect_relay(relay_address(*session_.relay), options_.timing.relay, true);
    if (!connected) {
      // The error text can carry the relay token, so it is redacted first and goes to the log
      // only; the hub receives a fixed text.
      kLog.warn("lumetra: 批三 stream {} 连中继失败：{}", id_, net::redact_relay_token(connected.error().text));
      co_return co_await report_session_failed(target_, id_, kRelayFailedText);
    }
    std::unique_ptr<RelayLink> link = websocket_relay_link(std::move(*connected), options_.timing.send_limit);
    if (options_.wrap_link) link = options_.wrap_link(std::move(link));

    const JoinOutcome join = co_await wait_for_viewer(*link);
    if (!join.joined) {
      // A viewer watching this session on the hub itself needs no failure report.
      if (co_await shared_->current_play_session_id() == id_) co_return;
      const bool expired = join.close_code == kExpiredCloseCode;
      co_return co_await report_session_failed(target_, id_, expired ? kExpiredText : kNotJoinedText);
    }

    const WallTime now = clock().wall_now();
    // Listing reads the disk, so it runs on the blocking pool and leaves the strand free. The
    // lambda holds its own copy of the folder.
    auto listed = co_await runtime::run_blocking([folder = folder_] { return list_segments_sorted(folder); });
    const std::vector<SegmentFile> usable = usable_segments(listed, now, segment_seconds_);
    std::vector<SegmentFile> chosen;
    for (const SegmentFile* file : segments_in_padded_window(usable, *start, end, segment_seconds_)) {
      chosen.push_back(*file);
    }
    // Past this check there is at least one file, which files.front() in the meta frame relies on.
    // When the error frame cannot be sent, the hub still gets the failure report.
    if (chosen.empty()) {
      const nlohmann::json frame = {
          {"code", "file_missing"}, {"message", "这段时间的录像已经不在了"}, {"type", "error"}};
      (void)co_await link->send_text(codec::json_text(frame));
      co_return co_await report_session_failed(target_, id_, kGoneText);
    }
    const StreamSelection selection = make_stream_selection(std::move(chosen));

    nlohmann::json items = nlohmann::json::array();
    for (const SegmentItem& item : build_segment_items(selection.files, segment_seconds_)) {
      items.push_back(codec::to_json_value(item));
    }
    const nlohmann::json meta = {{"file_name", selection.files.front().name},
                                 {"mime", "video/mp4"},
                                 {"mime_type", "video/mp4"},
                                 {"segments", std::move(items)},
                                 {"total_bytes", selection.total_bytes},
                                 {"type", "meta"}};
    // A failed send is taken as the viewer having left, so the session is posted as ended with
    // user_closed rather than as failed.
    if (!co_await link->send_text(codec::json_text(meta))) {
      co_return co_await post_session_status_discarding(std::string("user_closed"));
    }
    // Streaming starts only after this post returns true; on false no segment is sent.
    if (!co_await post_session_status(target_, id_, "active", std::nullopt, selection.total_bytes, 0)) co_return;

    co_await run_relay_stream_loop(*link, selection, target_, id_, clock(), options_.timing.loop);
    co_await link->close();
  }

 private:
  const Clock& clock() const { return shared_->clock(); }

  asio::awaitable<void> post_session_status_discarding(std::string error) {
    (void)co_await post_session_status(target_, id_, "ended", std::move(error), std::nullopt, std::nullopt);
  }

  // Checks at once and then every `watch_check` until the local playback of this session was seen
  // and is gone, or the watch limit has passed.
  asio::awaitable<void> watch_local_playback() {
    const auto& timing = options_.timing;
    // With the default timing the checks fall at about 0, 5, 10 and so on up to 300 seconds. The
    // slot is looked at before the deadline, so even a limit of zero gives one check.
    const MonoTime deadline = clock().mono_now() + timing.watch_limit;
    bool seen = false;
    for (;;) {
      if (co_await shared_->current_play_session_id() == id_) {
        seen = true;
      } else if (seen) {
        co_return;
      }
      if (clock().mono_now() >= deadline) co_return;
      co_await runtime::pause_for(timing.watch_check);
    }
  }

  asio::awaitable<JoinOutcome> wait_for_viewer(RelayLink& link) {
    const MonoTime deadline = clock().mono_now() + options_.timing.join_limit;
    for (;;) {
      // Worked out afresh on each turn from one fixed deadline, so messages that do not settle the
      // wait cannot extend it: with the 75 second limit, a seek arriving after 30 seconds leaves
      // 45.
      const auto left = deadline - clock().mono_now();
      if (left <= std::chrono::steady_clock::duration::zero()) co_return JoinOutcome{};
      auto first = co_await runtime::race(link.next_message(), runtime::pause_for(left));
      // Index 1 is the timer and index 0 the message, so std::get<0> is valid only after this
      // check.
      if (first.index() == 1) co_return JoinOutcome{};
      const auto& message = std::get<0>(first);
      switch (message.kind) {
        case MessageKind::text:
          switch (parse_relay_control(message.data).kind) {
            case RelayControl::Kind::kPeerJoined: co_return JoinOutcome{.joined = true};
            case RelayControl::Kind::kPeerTimeout:
            case RelayControl::Kind::kError: co_return JoinOutcome{};
            // These kinds leave the inner switch, the break after it leaves the outer one, and the
            // loop waits for the next message.
            case RelayControl::Kind::kPeerGone:
            case RelayControl::Kind::kSeek:
            case RelayControl::Kind::kEndAck:
            case RelayControl::Kind::kOther: break;
          }
          break;
        case MessageKind::ended:
          if (message.close_received) co_return JoinOutcome{.close_code = message.close_code.value_or(0)};
          co_return JoinOutcome{};
        // A binary or control message before the viewer has joined ends the wait just as a broken
        // connection does.
        case MessageKind::error:
        case MessageKind::binary:
        case MessageKind::control: co_return JoinOutcome{};
      }
    }
  }

  HubApiTarget target_;
  std::shared_ptr<LumetraRuntime> shared_;
  fs::path folder_;
  std::uint32_t segment_seconds_;
  ClaimedSession session_;
  StreamSessionOptions options_;
  // Initialized from session_, so it has to stay declared after it: members are built in
  // declaration order, not in initializer list order.
  std::string id_;
};

}  // namespace

asio::awaitable<void> run_remote_stream_session(HubApiTarget target, std::shared_ptr<LumetraRuntime> shared,
                                                fs::path data_folder, std::uint32_t segment_seconds,
                                                ClaimedSession session, StreamSessionOptions options) {
  // Copied before session is moved away, since the unmark at the end still needs it. For the same
  // reason shared is passed on as a copy.
  const std::string id = session.session_id;
  // co_await is not allowed inside a catch handler, so the handler only stores the exception; the
  // logging and the awaited unmark follow outside it.
  std::exception_ptr thrown;
  try {
    StreamSession run(std::move(target), shared, std::move(data_folder), segment_seconds, std::move(session),
                      std::move(options));
    co_await run.run();
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) kLog.error("panic: {}（位置 {}）", exception_text(thrown), "lumetra::run_remote_stream_session");
  // Last on every path: until the id leaves the running set, the session cannot be claimed again.
  co_await lumetra_session_unmark_running(*shared, id);
}

// The coroutine takes its arguments by value, so the detached task holds them itself and the
// caller's variables need not outlive this call.
void spawn_remote_stream_session(const asio::any_io_executor& executor, HubApiTarget target,
                                 std::shared_ptr<LumetraRuntime> shared, fs::path data_folder,
                                 std::uint32_t segment_seconds, ClaimedSession session, StreamSessionOptions options) {
  // A strand of its own beside the caller's: the session races relay messages against timers.
  asio::co_spawn(asio::make_strand(runtime::inner_executor(executor)),
                 run_remote_stream_session(std::move(target), std::move(shared), std::move(data_folder),
                                           segment_seconds, std::move(session), std::move(options)),
                 asio::detached);
}

}  // namespace corvane::lumetra
