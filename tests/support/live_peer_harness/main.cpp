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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/live/live_frame_ring.hpp"
#include "core/live/live_ingest.hpp"
#include "core/live/live_peer_session.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/support/json_lines.hpp"
#include "tests/support/tap_recorder.hpp"

namespace {

using nlohmann::json;
namespace live = corvane::live;

using corvane::testing::emit_json_line;
using corvane::testing::harness_failed;

json event_json(const live::LivePeerEvent& event) {
  return std::visit(
      [](const auto& e) -> json {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, live::peer_event::Answer>) return {{"event", "answer"}, {"sdp", e.sdp}};
        if constexpr (std::is_same_v<E, live::peer_event::Connected>) return {{"event", "connected"}};
        if constexpr (std::is_same_v<E, live::peer_event::BytesSent>)
          return {{"event", "bytes_sent"}, {"total", e.total}};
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

}  // namespace

int main() {
  auto recorder = corvane::testing::TapRecorder::start("live-peer-");
  if (!recorder) return harness_failed(recorder.error().text);
  corvane::runtime::TaskRuntime tasks(1, "harness");

  auto ring = std::make_shared<live::LiveFrameRing>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  live::LiveIngestTiming timing;
  timing.connect_retry = std::chrono::milliseconds(50);
  tasks.spawn(live::run_live_ingest((*recorder)->camera_id(), ring, stop, timing));

  auto channels = live::make_live_peer_channels();
  live::LivePeerState peer_state;
  live::LivePeerDeps deps;
  deps.make_stack = peer_state.stack_factory();
  deps.host_addresses = [] { return std::vector<live::webrtc::TransportAddress>(); };
  std::thread session(
      [ring, rx = std::move(channels.signal_rx), tx = std::move(channels.event_tx), deps = std::move(deps)]() mutable {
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
    emit_json_line({{"event", "ready"}, {"frames", ring->oldest_frame_seq_for_tests()}});
  });

  for (;;) {
    auto got = channels.event_rx.recv_blocking_for(std::chrono::hours(1));
    if (!got) {
      if (got.error() == corvane::runtime::ChannelError::kClosed) break;
      continue;
    }
    emit_json_line(event_json(*got));
  }
  session.join();
  ready.join();
  stop->store(true);
  recorder->reset();
  std::cout.flush();
  std::_Exit(0);  // the reader thread may still block on standard input
}
