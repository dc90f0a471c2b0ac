// A live peer session served as the product serves one, for a browser test: a lavfi camera
// recorded by Debian's ffmpeg with the recorder's own command line (live tap on), the live ingest
// filling the camera's ring from the tap, and live_peer_session answering on a thread of its own.
// Signals come in on standard input and events go out on standard output, one JSON object a line:
//   in:  {"offer": "<sdp>"}  {"candidate": "<line>"}  {"close": true}
//   out: {"event": "ready", "frames": N}  {"event": "answer", "sdp": ...}  {"event": "connected"}
//        {"event": "bytes_sent", "total": N}  {"event": "diag", ...}  {"event": "error", "message": ...}
//        {"event": "closed"}
// "ready" is written once the ring holds frames. Every host candidate is 127.0.0.1 (no interface
// probe), so nothing leaves the machine. It ends when the session does, stopping the recorder.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/config/lumetra_section.hpp"
#include "core/framepipe/ffmpeg_exec.hpp"
#include "core/framepipe/recorder_args.hpp"
#include "core/live/live_frame_ring.hpp"
#include "core/live/live_ingest.hpp"
#include "core/live/live_peer_session.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/task_runtime.hpp"

namespace {

using nlohmann::json;
namespace live = corvane::live;

void emit(const json& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << line.dump() << std::endl;
}

bool tcp_port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return free;
}

json event_json(const live::LivePeerEvent& event) {
  return std::visit(
      [](const auto& e) -> json {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, live::peer_event::Answer>) return {{"event", "answer"}, {"sdp", e.sdp}};
        if constexpr (std::is_same_v<E, live::peer_event::Connected>) return {{"event", "connected"}};
        if constexpr (std::is_same_v<E, live::peer_event::BytesSent>) return {{"event", "bytes_sent"}, {"total", e.total}};
        if constexpr (std::is_same_v<E, live::peer_event::Diag>) {
          return {{"event", "diag"},
                  {"text", live::format_peer_diag(e.diag)},
                  {"ice_connected", e.diag.ice_connected},
                  {"received", e.diag.received},
                  {"added", e.diag.added},
                  {"inbound_packets", e.diag.inbound_packets}};
        }
        if constexpr (std::is_same_v<E, live::peer_event::Error>) return {{"event", "error"}, {"message", e.message}};
        if constexpr (std::is_same_v<E, live::peer_event::Closed>) return {{"event", "closed"}};
      },
      event);
}

int fail(const std::string& why) {
  emit({{"event", "harness_failed"}, {"why", why}});
  return 1;
}

}  // namespace

int main() {
  corvane::runtime::TaskRuntime tasks(1, "harness");
  auto ffmpeg = tasks.block_on(corvane::framepipe::validate_ffmpeg_binary());
  if (!ffmpeg) return fail("no working ffmpeg");

  corvane::config::LumetraSection camera;
  camera.source_type = "lavfi";
  camera.live_enabled = true;
  camera.segment_seconds = 60;
  for (int n = 0; n < 1000 && !camera.camera_id; ++n) {
    const std::string id = "live-peer-" + std::to_string(::getpid()) + "-" + std::to_string(n);
    if (tcp_port_free(corvane::framepipe::live_ingest_tap_helper(id))) camera.camera_id = id;
  }
  if (!camera.camera_id) return fail("no camera id with a free tap port");
  std::string folder = (std::filesystem::temp_directory_path() / "corvane-live-peer-XXXXXX").string();
  if (!::mkdtemp(folder.data())) return fail("no temporary folder");
  corvane::framepipe::CaptureInputConfig capture;
  capture.width = 1280;
  capture.height = 720;
  capture.fps = 30;
  auto args = corvane::framepipe::build_recorder_ffmpeg_args(camera, folder, capture);
  if (!args) return fail(args.error().text);
  corvane::platform::Command record;
  record.program = ffmpeg->string();
  record.args = std::move(*args);
  record.std_in = corvane::platform::Input::null();
  record.std_out = corvane::platform::Output::discard();
  record.std_err = corvane::platform::Output::discard();
  auto child = corvane::platform::spawn(record);
  if (!child) return fail("the recorder did not start");

  auto ring = std::make_shared<live::LiveFrameRing>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  live::LiveIngestTiming timing;
  timing.connect_retry = std::chrono::milliseconds(50);
  tasks.spawn(live::run_live_ingest(*camera.camera_id, ring, stop, timing));

  auto channels = live::make_live_peer_channels();
  live::LivePeerState peer_state;
  live::LivePeerDeps deps;
  deps.make_stack = peer_state.stack_factory();
  deps.probe_outgoing = [] { return std::optional<live::webrtc::TransportAddress>(); };
  std::thread session([ring, rx = std::move(channels.signal_rx), tx = std::move(channels.event_tx),
                       deps = std::move(deps)]() mutable {
    live::live_peer_session(ring, 30, std::move(rx), std::move(tx), std::move(deps));
  });

  // Signals from standard input; the end of input closes the signal channel.
  std::thread reader([tx = std::move(channels.signal_tx)]() mutable {
    std::string line;
    while (std::getline(std::cin, line)) {
      const auto j = json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      if (j.contains("offer")) tx.send(live::peer_signal::Offer{j["offer"].get<std::string>()});
      if (j.contains("candidate")) tx.send(live::peer_signal::RemoteCandidate{j["candidate"].get<std::string>()});
      if (j.contains("close")) tx.send(live::peer_signal::Close{});
    }
  });
  reader.detach();

  // "ready" once the tap has given frames; the session meanwhile waits for its offer.
  std::thread ready([ring] {
    for (int i = 0; i < 6000 && !ring->first_frame_from(0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    emit({{"event", "ready"}, {"frames", ring->oldest_frame_seq()}});
  });

  for (;;) {
    auto got = channels.event_rx.recv_blocking_for(std::chrono::hours(1));
    if (!got) {
      if (got.error() == corvane::runtime::ChannelError::kClosed) break;
      continue;
    }
    emit(event_json(*got));
  }
  session.join();
  ready.join();
  stop->store(true);
  (void)child->kill_tree();
  (void)child->wait_for(std::chrono::seconds(30));
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::cout.flush();
  std::_Exit(0);  // the reader thread may still block on standard input
}
