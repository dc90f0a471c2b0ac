#include "core/live/relay_push.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <initializer_list>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/capture/input_list.hpp"
#include "core/live/live_debug.hpp"
#include "core/live/live_path_commands.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/shared_state/live_fork_registry.hpp"
#include "core/net/url.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/task_handle.hpp"

namespace corvane::live {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const logging::Logger kLog{"corvane_core::live_gateway"};

// After the child's end its error output is read to the end (its write side is closed by then),
// so the last line, which usually names the failure, is not lost; the bound covers a descendant
// that kept the pipe open.
constexpr std::chrono::seconds kStderrDrainLimit{2};

bool has_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

bool has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// `None`, or `Some("class")`.
std::string debug_class(const std::optional<RelayClass>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

PushEvidence exit_evidence(std::optional<RelayClass> relay_class) {
  PushEvidence evidence;
  evidence.relay_class = relay_class;
  evidence.exits = 1;
  evidence.flags.dtls_timeout = relay_class == relay_class::dtls_handshake_failed;
  evidence.flags.muxer_missing = relay_class == relay_class::muxer_missing;
  evidence.flags.tls_failure = relay_class == relay_class::tls_verify_failed;
  return evidence;
}

void record_evidence(LiveGateway& gateway, std::string_view session_id, const PushEvidence& evidence) {
  (void)gateway.record_push_health(session_id, evidence);
  gateway.record_relay_evidence(session_id, evidence);
}

// A line cut at the cap may end inside a character: that is not a decoding error.
bool valid_line(std::string_view line, bool cut) {
  if (text::is_valid_utf8(line)) return true;
  if (!cut) return false;
  for (std::size_t drop = 1; drop <= 3 && drop < line.size(); ++drop) {
    if (text::is_valid_utf8(line.substr(0, line.size() - drop))) return true;
  }
  return false;
}

// Waits the pause; true when a stop came first.
asio::awaitable<bool> stopped_during_pause(PushStopReceiver& stop, std::chrono::milliseconds length) {
  asio::steady_timer pause(co_await asio::this_coro::executor, length);
  auto first = co_await runtime::race(pause.async_wait(asio::use_awaitable), stop.wait());
  co_return first.index() == 1;
}

// The media server's read login leaves the command line for a list file each run holds.
Result<platform::Command> push_command(const std::string& program, const std::vector<std::string>& args) {
  platform::Command command;
  command.program = program;
  command.args = args;
  command.std_in = platform::Input::null();
  command.std_out = platform::Output::discard();
  command.std_err = platform::Output::pipe();
  if (auto hidden = capture::hide_input_logins(command); !hidden) return std::unexpected(std::move(hidden.error()));
  return command;
}

}  // namespace

std::string local_camera_rtsp_url(const LiveGateway& gateway, std::string_view camera_id) {
  return lumetra::local_relay_rtsp_url(gateway.endpoints().rtsp_port, camera_id, gateway.mediamtx_read_userinfo());
}

std::string local_camera_publish_url(const LiveGateway& gateway, std::string_view camera_id) {
  return lumetra::local_relay_rtsp_url(gateway.endpoints().rtsp_port, camera_id, gateway.mediamtx_publish_userinfo());
}

std::vector<std::string> build_push_args(std::string_view input, std::string_view session_id,
                                         std::string_view relay_base, std::string_view token) {
  while (relay_base.ends_with('/')) relay_base.remove_suffix(1);
  std::string whip = fmt::format("{}/live/{}/whip?token={}", encode_relay_base(relay_base),
                                 net::percent_encode(session_id), net::percent_encode(token));
  return {"-loglevel", "warning", "-rtsp_transport", "tcp", "-i", std::string(input), "-c", "copy",
          "-f",        "whip",    std::move(whip)};
}

std::optional<RelayClass> classify_push_error_text(std::string_view line) {
  const std::string lower = text::ascii_lower(line);
  if (has_any(lower, {"unknown muxer", "suitable output format", "no such muxer"})) return relay_class::muxer_missing;
  if (has(lower, "fork/exec")) return relay_class::hook_exec_failed;
  if (!has_any(lower, {"error", "failed", "exited", "exit status", "unknown", "timed out", "timeout", "could not"})) {
    return std::nullopt;
  }
  if (has(lower, "dtls")) return relay_class::dtls_handshake_failed;
  if (has_any(lower, {"certificate verify failed", "ssl routines"})) return relay_class::tls_verify_failed;
  if (has(lower, "whip")) return relay_class::whip_push_failed;
  if (has_any(lower, {"runonready", "run_on_ready"})) return relay_class::run_on_ready_failed;
  if (has_any(lower, {"could not write header", "connection refused", "connection timed out"})) {
    return relay_class::push_connect_failed;
  }
  return relay_class::push_error;
}

LogTail read_log_tail(const fs::path& file, std::uint64_t from_offset) {
  std::ifstream in(file, std::ios::binary);
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (!in || ec) return {};
  const std::uint64_t length = size;
  std::uint64_t start = std::min(from_offset, length);
  if (length - start > kPushLogReadLimit) start = length - kPushLogReadLimit;
  in.seekg(static_cast<std::streamoff>(start));
  if (!in) return {{}, length};
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(length - start));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file that grew meanwhile is read up to the length taken before.
  if (in.bad()) return {{}, length};
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return {text::to_valid_utf8(bytes), length};
}

PushEvidence classify_mediamtx_log(const fs::path& log_file, std::string_view session_id, std::uint64_t from_offset) {
  const std::string path_name = fmt::format("live/{}", session_id);
  LogTail tail = read_log_tail(log_file, from_offset);
  PushEvidence evidence;
  evidence.log_offset = tail.length;
  std::string_view rest = tail.text;
  while (!rest.empty()) {
    const std::size_t feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    rest = feed == std::string_view::npos ? std::string_view{} : rest.substr(feed + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string lower = text::ascii_lower(line);
    if (has(lower, "dtls") && has(lower, "timeout")) evidence.flags.dtls_timeout = true;
    if (has_any(lower, {"certificate verify failed", "ssl routines"})) evidence.flags.tls_failure = true;
    if (has_any(lower, {"unable to find a suitable output format", "unknown muxer"})) {
      evidence.flags.muxer_missing = true;
    }
    if (!has(line, path_name)) continue;
    // The media server names its ready hook "runOnReady" in these lines; older texts said
    // "runOnAvailable". Both count.
    const bool hook_line = has_any(lower, {"runonavailable", "runonready"});
    if (hook_line && has(lower, "started")) evidence.flags.push_started = true;
    if (hook_line && has(lower, "exited")) ++evidence.exits;
    if (!evidence.relay_class) evidence.relay_class = classify_push_error_text(line);
  }
  return evidence;
}

std::optional<RelayClass> relay_failure_class_name(const PushHealth& health, MonoTime now) {
  if (!health.last_evidence_at) return std::nullopt;
  if (elapsed_secs(*health.last_evidence_at, now) > kRelayClassWindowSecs) return std::nullopt;
  const bool seen = health.exits > 0;
  const auto first_is = [&](RelayClass name) { return health.first_class == name; };
  if (first_is(relay_class::hook_exec_failed)) return relay_class::hook_exec_failed;
  if (first_is(relay_class::spawn_failed)) return relay_class::spawn_failed;
  if (first_is(relay_class::muxer_missing)) return relay_class::muxer_missing;
  if (health.flags.muxer_missing && seen) return relay_class::muxer_missing;
  if (first_is(relay_class::tls_verify_failed) || (health.flags.tls_failure && seen)) {
    return relay_class::tls_verify_failed;
  }
  if (health.flags.dtls_timeout && seen) return relay_class::dtls_handshake_failed;
  for (RelayClass name :
       {relay_class::dtls_handshake_failed, relay_class::whip_push_failed, relay_class::push_connect_failed}) {
    if (first_is(name)) return name;
  }
  if (health.exits >= 2) return relay_class::run_on_ready_failed;
  return std::nullopt;
}

asio::awaitable<void> push_stderr_reader(UniqueFd stream, std::shared_ptr<DirectPushStatus> status) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  pipe.assign(stream.get(), ec);
  if (ec) co_return;
  (void)stream.release();

  std::array<char, 4096> buffer{};
  std::string line;
  bool cut = false;
  bool partial = false;
  // False when the line ends the reader.
  auto finish_line = [&]() -> bool {
    if (line.ends_with('\r')) line.pop_back();
    if (!valid_line(line, cut)) return false;
    if (const auto named = classify_push_error_text(line)) {
      status->update([&](DirectPushStatusValue& value) { value.last_class = named; });
    }
    line.clear();
    cut = false;
    partial = false;
    return true;
  };
  for (;;) {
    auto [read_error, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (read_error) {
      if (read_error == asio::error::eof && partial) (void)finish_line();
      co_return;
    }
    std::string_view chunk(buffer.data(), n);
    while (!chunk.empty()) {
      const std::size_t feed = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, feed);
      const std::size_t room = kPushStderrLineCap - line.size();
      if (piece.size() > room) cut = true;
      line.append(piece.substr(0, room));
      partial = true;
      if (feed == std::string_view::npos) break;
      if (!finish_line()) co_return;
      chunk.remove_prefix(feed + 1);
    }
  }
}

asio::awaitable<void> relay_push_supervisor(std::shared_ptr<LiveGateway> gateway, std::string session_id,
                                            std::string camera_id, std::string program, std::vector<std::string> args,
                                            std::shared_ptr<DirectPushStatus> status, PushStopReceiver stop) {
  struct NotRunningAtEnd {
    DirectPushStatus& status;
    ~NotRunningAtEnd() {
      status.update([](DirectPushStatusValue& value) { value.running = false; });
    }
  } at_end{*status};
  const auto executor = co_await asio::this_coro::executor;
  bool first = true;
  for (;;) {
    if (!first) {
      if (!gateway->is_tracked(session_id)) {
        kLog.info("live: 会话 {} 已离 tracker，监督式直推退出（相机 {}）", session_id, camera_id);
        co_return;
      }
      if (co_await stopped_during_pause(stop, gateway->push_restart_pause())) co_return;
    }
    first = false;
    status->update([](DirectPushStatusValue& value) { value.last_class.reset(); });

    Result<platform::Command> command = push_command(program, args);
    auto spawned = command ? platform::spawn(*command) : Result<platform::Child>(std::unexpected(command.error()));
    command = std::unexpected(Error{});  // its list file goes with the child alone
    if (!spawned) {
      status->update([](DirectPushStatusValue& value) {
        value.last_class = relay_class::spawn_failed;
        value.running = false;
        value.start_failed = true;
      });
      PushEvidence evidence;
      evidence.relay_class = relay_class::spawn_failed;
      evidence.exits = 1;
      record_evidence(*gateway, session_id, evidence);
      kLog.warn("live: 会话 {} 监督式直推 spawn 失败（相机 {}）：{}", session_id, camera_id, spawned.error().text);
      co_return;
    }
    platform::Child child = std::move(*spawned);
    status->update([](DirectPushStatusValue& value) { value.running = true; });
    gateway->mark_push_started(session_id);
    runtime::TaskHandle reader;
    if (UniqueFd pipe = child.take_stderr_pipe()) {
      reader = runtime::TaskHandle::spawn(executor, push_stderr_reader(std::move(pipe), status));
    }

    // A stop wins by cancelling the exit wait, which kills the child's group and reaps it.
    auto first_event = co_await runtime::race(platform::await_exit(child), stop.wait());
    if (first_event.index() == 1) {
      reader.abort();
      co_return;
    }
    // The exit status is not looked at; an error of the wait counts as an exit too.
    (void)co_await reader.wait_ended(kStderrDrainLimit);
    reader.abort();
    std::optional<RelayClass> relay_class;
    status->update([&](DirectPushStatusValue& value) {
      value.running = false;
      ++value.exits;
      relay_class = value.last_class;
    });
    record_evidence(*gateway, session_id, exit_evidence(relay_class));
    kLog.warn("live: 会话 {} 转推件退出（相机 {}，class={}），监督式直推 ≤1s 退避重启", session_id, camera_id,
              debug_class(relay_class));
  }
}

bool start_direct_push(const std::shared_ptr<LiveGateway>& gateway, const asio::any_io_executor& executor,
                       std::string_view session_id, std::string_view camera_id, std::string_view relay_base,
                       std::string_view token) {
  gateway->stop_direct_push(session_id);
  const std::optional<std::string> program = gateway->resolve_push_program();
  if (!program) {
    auto status = std::make_shared<DirectPushStatus>();
    status->update([](DirectPushStatusValue& value) {
      value.last_class = relay_class::muxer_missing;
      value.start_failed = true;
    });
    gateway->register_direct_push_status(session_id, std::move(status));
    PushEvidence evidence;
    evidence.relay_class = relay_class::muxer_missing;
    gateway->record_relay_evidence(session_id, evidence);
    return false;
  }
  auto status = std::make_shared<DirectPushStatus>();
  auto [sender, receiver] = make_push_stop_channel();
  gateway->register_direct_push(session_id, std::move(sender), status);
  auto args = build_push_args(local_camera_rtsp_url(*gateway, camera_id), session_id, relay_base, token);
  (void)runtime::TaskHandle::spawn(
      executor, relay_push_supervisor(gateway, std::string(session_id), std::string(camera_id), *program,
                                      std::move(args), std::move(status), std::move(receiver)));
  return true;
}

void prune_untracked_direct_pushes(LiveGateway& gateway, const std::vector<std::string>& tracked_session_ids) {
  std::vector<std::string> leaving;
  for (std::string& session : gateway.direct_push_sessions()) {
    if (std::find(tracked_session_ids.begin(), tracked_session_ids.end(), session) == tracked_session_ids.end()) {
      leaving.push_back(std::move(session));
    }
  }
  for (const std::string& session : leaving) {
    kLog.info("live: 会话 {} 已离 tracker，停监督式直推（prune 兜底）", session);
    gateway.stop_direct_push(session);
  }
}

void apply_live_idle_policy(LiveGateway& gateway) {
  // The knob store's lock is taken before the gateway's, never under it.
  const std::uint64_t autostop = current_live_debug_params().relay_idle_autostop_secs;
  const LiveGateway::IdleStep step = gateway.step_idle_policy(autostop);
  if (step.first_notice) kLog.info("live: 无观看超过闲置窗，分发面保持常驻，仅清残留会话 path");
}

}  // namespace corvane::live
