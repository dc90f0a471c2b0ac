// The in-process rows of the live path: 19, 25a, 25b and 28.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bench/inproc/harness.hpp"
#include "core/base/clock.hpp"
#include "core/live/live_frame_ring.hpp"
#include "core/live/live_peer_session.hpp"
#include "core/live/ts_h264_demuxer.hpp"
#include "core/live/webrtc/dtls_srtp.hpp"
#ifdef CORVANE_BENCH_FAKE_CLOUD
#include "tests/support/fake_cloud.hpp"
#include "tests/support/live_glass_rig.hpp"
#endif
#include "tests/support/rtc_test_peer.hpp"
#include "tests/support/tap_recorder.hpp"

namespace corvane::bench::inproc {

// ---- row 19: the live tap's transport stream cut into access units ----

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The tap's bytes as the ingest reads them, whole packets, and the access units they hold.
struct TapRecording {
  std::vector<std::uint8_t> stream;
  std::size_t units = 0;  // counted while it was recorded
};

// `wanted` access units off the live tap of the recorder's own command line for a 720p lavfi camera
// (30 frames a second) whose tap port nobody holds, read as they come.
TapRecording record_live_tap(std::size_t wanted) {
  TapRecording out;
  auto recorder = corvane::testing::TapRecorder::start("bench-tap-");
  expect(recorder.has_value(), recorder ? "" : recorder.error().text);
  const auto socket = (*recorder)->tap_socket();
  int fd = -1;
  for (auto until = Clock::now() + std::chrono::seconds(60); fd < 0 && Clock::now() < until;) {
    fd = corvane::testing::connect_tap_socket(socket).release();
    if (fd >= 0) {
      const timeval limit{30, 0};  // reads give up after 30 s of silence
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    if (fd < 0) ::usleep(20'000);
  }
  corvane::live::TsH264Demuxer counter;
  std::vector<corvane::live::AccessUnit> counted;
  std::vector<std::uint8_t> buffer(65536);
  while (fd >= 0 && out.units < wanted) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    out.stream.insert(out.stream.end(), buffer.begin(), buffer.begin() + n);
    counter.push_bytes(corvane::live::ByteView(buffer.data(), static_cast<std::size_t>(n)), counted);
    out.units += counted.size();
    counted.clear();
  }
  if (fd >= 0) ::close(fd);
  recorder->reset();
  expect(out.units >= wanted, "the tap gave too few access units");
  // Whole packets only: both paths see the same bytes.
  out.stream.resize(out.stream.size() - out.stream.size() % corvane::live::kTsPacketSize);
  return out;
}

Paths ts_demux(bool short_run) {
  struct State {
    std::vector<std::uint8_t> stream;            // the tap's bytes as the ingest reads them
    std::size_t units = 0;                       // in the stream, counted while it was recorded
    std::vector<corvane::live::AccessUnit> out;  // every unit of one pass, for the check
    std::vector<corvane::live::AccessUnit> batch;
    std::deque<corvane::live::AccessUnit> window;  // the units the frame ring would still hold
    std::size_t hub_units = 0;
    std::uint64_t floor_bad = 0;
    std::vector<std::uint8_t> floor_payloads;  // the floor's one buffer
    std::size_t floor_copied = 0;
  };
  auto state = std::make_shared<State>();
  // 30 s of video at 30 frames a second (the short run: 2 s).
  auto recorded = record_live_tap(short_run ? 60 : 900);
  state->stream = std::move(recorded.stream);
  state->units = recorded.units;
  state->floor_payloads.resize(state->stream.size());

  Paths paths;
  // The ingest's path in its steady state: the stream in reads of 64 KiB, then the flush at its end;
  // each unit kept in a window of the frame ring's size, the oldest past it freed, as the ring
  // frees it once no reader holds it.
  paths.hub = [state] {
    corvane::live::TsH264Demuxer demuxer;
    auto& window = state->window;
    const auto keep = [&] {
      for (auto& unit : state->batch) window.push_back(std::move(unit));
      state->batch.clear();
      while (window.size() > corvane::live::LiveFrameRing::kCapacity) window.pop_front();
    };
    const corvane::live::ByteView all(state->stream);
    std::size_t units = 0;
    for (std::size_t at = 0; at < all.size(); at += 65536) {
      demuxer.push_bytes(all.subspan(at, std::min<std::size_t>(65536, all.size() - at)), state->batch);
      units += state->batch.size();
      keep();
    }
    demuxer.flush(state->batch);
    units += state->batch.size();
    keep();
    state->hub_units = units;
    g_sink = g_sink + units;
  };
  // One pass over the same packets copying every payload (the adaptation field skipped) into one
  // buffer sized once: the bytes the demuxer moves, without its tables, PES headers and start codes.
  paths.floor = [state] {
    std::uint64_t bad = 0;
    std::size_t copied = 0;
    const std::uint8_t* p = state->stream.data();
    std::uint8_t* into = state->floor_payloads.data();
    for (std::size_t at = 0; at + corvane::live::kTsPacketSize <= state->stream.size();
         at += corvane::live::kTsPacketSize) {
      const std::uint8_t* packet = p + at;
      bad += packet[0] != 0x47;
      const unsigned control = (packet[3] >> 4) & 3;
      if ((control & 1) == 0) continue;
      const std::size_t from = (control & 2) != 0 ? 5 + std::size_t{packet[4]} : 4;
      if (from >= corvane::live::kTsPacketSize) continue;
      std::memcpy(into + copied, packet + from, corvane::live::kTsPacketSize - from);
      copied += corvane::live::kTsPacketSize - from;
    }
    state->floor_bad = bad;
    state->floor_copied = copied;
    g_sink = g_sink + copied + into[copied / 2];
  };
  // The units of one whole pass, untimed: the timed pass gave as many, and its window holds the last.
  paths.check = [state] {
    corvane::live::TsH264Demuxer demuxer;
    state->out.clear();
    demuxer.push_bytes(corvane::live::ByteView(state->stream), state->out);
    demuxer.flush(state->out);
    expect(state->hub_units == state->out.size(), "the timed pass gave every unit");
    // The window holds the last units of the passes so far, as the ring holds the newest frames.
    const auto n = static_cast<std::ptrdiff_t>(std::min(state->window.size(), state->out.size()));
    expect(n > 0 && std::equal(state->window.end() - n, state->window.end(), state->out.end() - n),
           "the timed pass's last units are those of the whole pass");
    expect(state->floor_bad == 0, "every packet of the tap starts with its sync byte");
    std::size_t unit_bytes = 0;
    for (const auto& unit : state->out) unit_bytes += unit.size();
    expect(state->floor_copied >= unit_bytes / 2, "the floor copied the stream's payloads");
    expect(state->out.size() >= state->units, "every access unit of the stream came out");
    bool idr = false;
    for (const auto& unit : state->out) {
      expect(unit.size() > 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1,
             "Annex B with 4-byte codes");
      idr = idr || corvane::live::has_idr_slice(unit);
    }
    expect(idr, "the stream holds key frames");
  };
  return paths;
}

// ---- row 25: the live peer session's send path ----

// The viewer's end for the send path: one UDP socket on 127.0.0.1 served by its own thread. Against
// a session it is an RtcTestPeer (checks, DTLS, SRTP, reassembly) and keeps every RTP datagram it
// got, grouped by frame; against the bare sender it counts datagrams. Either way it notes when the
// first and the last expected frame were complete.
class SendPathViewer {
 public:
  // `frames` expected; `bare_sizes` the datagram count of each frame for the bare sender, empty for a
  // session. `cpu` (when set) is read at the first and the last frame.
  SendPathViewer(std::size_t frames, std::vector<std::size_t> bare_sizes)
      : frames_(frames), bare_sizes_(std::move(bare_sizes)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    expect(fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "viewer socket");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (bare_sizes_.empty()) peer_.emplace(corvane::live::webrtc::TransportAddress::v4(127, 0, 0, 1, port_));
  }
  ~SendPathViewer() {
    stop();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  corvane::testing::RtcTestPeer& peer() { return *peer_; }
  void start(std::optional<clockid_t> cpu) {
    cpu_ = cpu;
    thread_ = std::thread([this] { run(); });
  }
  // Ends the viewer's thread: what it kept may be read only after this.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits at most two minutes for every frame.
  bool wait_all() {
    std::unique_lock lock(mutex_);
    return done_cv_.wait_for(lock, std::chrono::minutes(2), [&] { return done_; });
  }

  double first_to_last_ms() const { return std::chrono::duration<double, std::milli>(last_at_ - first_at_).count(); }
  double cpu_ms() const { return static_cast<double>(cpu_last_ - cpu_first_) / 1e6; }
  const std::vector<std::vector<std::string>>& frame_datagrams() const { return by_frame_; }
  std::uint64_t bare_bytes() const { return bare_bytes_; }

 private:
  static std::int64_t cpu_now(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }
  void frame_done(std::size_t count) {
    if (count == 1) {
      first_at_ = Clock::now();
      if (cpu_) cpu_first_ = cpu_now(*cpu_);
    }
    if (count == frames_) {
      last_at_ = Clock::now();
      if (cpu_) cpu_last_ = cpu_now(*cpu_);
      std::lock_guard lock(mutex_);
      done_ = true;
      done_cv_.notify_all();
    }
  }
  void run() {
    std::vector<char> buffer(65536);
    std::size_t datagrams = 0;
    std::size_t complete = 0;
    std::size_t next_frame_end = bare_sizes_.empty() ? 0 : bare_sizes_[0];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 5);
      const auto now = Clock::now();
      if (ready > 0) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        const std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
        if (!peer_) {
          ++datagrams;
          bare_bytes_ += bytes.size();
          while (complete < bare_sizes_.size() && datagrams >= next_frame_end) {
            frame_done(++complete);
            if (complete < bare_sizes_.size()) next_frame_end += bare_sizes_[complete];
          }
          continue;
        }
        keep_rtp(bytes);
        corvane::live::webrtc::TransportAddress source;
        std::memcpy(source.ip.data(), &from.sin_addr, 4);
        source.port = ntohs(from.sin_port);
        peer_->handle(now, source, bytes);
        while (complete < peer_->access_units().size()) frame_done(++complete);
      }
      if (peer_) {
        peer_->tick(now);
        while (auto t = peer_->poll_transmit()) {
          sockaddr_in to = loopback(t->destination.port);
          std::memcpy(&to.sin_addr, t->destination.ip.data(), 4);
          ::sendto(fd_, t->bytes.data(), t->bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
      }
    }
  }
  // RTP (not RTCP) datagrams by their timestamp, frames in the order they began.
  void keep_rtp(std::string_view bytes) {
    if (bytes.size() < 12 || (static_cast<std::uint8_t>(bytes[0]) & 0xC0) != 0x80) return;
    const auto type = static_cast<std::uint8_t>(bytes[1]);
    if (type >= 192 && type <= 223) return;
    const std::uint32_t ts = (std::uint32_t{static_cast<std::uint8_t>(bytes[4])} << 24) |
                             (std::uint32_t{static_cast<std::uint8_t>(bytes[5])} << 16) |
                             (std::uint32_t{static_cast<std::uint8_t>(bytes[6])} << 8) |
                             static_cast<std::uint8_t>(bytes[7]);
    if (by_frame_.empty() || last_ts_ != ts) by_frame_.emplace_back();
    last_ts_ = ts;
    by_frame_.back().emplace_back(bytes);
  }

  std::size_t frames_;
  std::vector<std::size_t> bare_sizes_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::optional<corvane::testing::RtcTestPeer> peer_;
  std::optional<clockid_t> cpu_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  Clock::time_point first_at_{};
  Clock::time_point last_at_{};
  std::int64_t cpu_first_ = 0;
  std::int64_t cpu_last_ = 0;
  std::vector<std::vector<std::string>> by_frame_;
  std::uint32_t last_ts_ = 0;
  std::uint64_t bare_bytes_ = 0;
};

struct SendPathRun {
  double first_to_last_ms = 0;
  double cpu_per_frame_ms = 0;
};

class SendPathBench {
 public:
  static constexpr unsigned kFps = 60;

  explicit SendPathBench(bool short_run) {
    const std::size_t frames = short_run ? 60 : 600;
    auto recorded = record_live_tap(frames + 60);  // room for a start at the first key frame
    corvane::live::TsH264Demuxer demuxer;
    std::vector<corvane::live::AccessUnit> all;
    demuxer.push_bytes(corvane::live::ByteView(recorded.stream), all);
    demuxer.flush(all);
    auto first_idr =
        std::find_if(all.begin(), all.end(), [](const auto& u) { return corvane::live::has_idr_slice(u); });
    expect(first_idr != all.end(), "the tap holds a key frame");
    for (auto it = first_idr; it != all.end() && units_.size() < frames; ++it) units_.push_back(*it);
    expect(units_.size() == frames, "enough access units after the first key frame");
  }

  // One connected session sending every unit, fed into its ring at the frame rate.
  SendPathRun session() {
    namespace live = corvane::live;
    auto ring = std::make_shared<live::LiveFrameRing>();
    auto channels = live::make_live_peer_channels();
    live::LivePeerDeps deps;
    deps.make_stack = peer_state_.stack_factory();
    deps.host_addresses = [] { return std::vector<live::webrtc::TransportAddress>(); };
    std::thread thread([ring, rx = std::move(channels.signal_rx), tx = std::move(channels.event_tx),
                        deps = std::move(deps)]() mutable {
      live::live_peer_session(ring, kFps, std::move(rx), std::move(tx), std::move(deps));
    });
    clockid_t cpu{};
    expect(::pthread_getcpuclockid(thread.native_handle(), &cpu) == 0, "the session thread's clock");
    SendPathViewer viewer(units_.size(), {});
    const auto next_event = [&]() -> live::LivePeerEvent {
      auto got = channels.event_rx.recv_blocking_for(std::chrono::minutes(1));
      expect(got.has_value(), "the session's next event");
      return std::move(*got);
    };
    channels.signal_tx.send(live::peer_signal::Offer{viewer.peer().offer()});
    auto answer = next_event();
    auto* a = std::get_if<live::peer_event::Answer>(&answer);
    expect(a != nullptr, "the session answers");
    expect(viewer.peer().set_answer(a->sdp).has_value(), "the viewer takes the answer");
    viewer.start(cpu);
    for (;;) {
      auto e = next_event();
      if (std::holds_alternative<live::peer_event::Connected>(e)) break;
      expect(std::holds_alternative<live::peer_event::BytesSent>(e), "the session connects");
    }
    std::atomic<bool> stop_feed{false};
    std::thread feeder([&] {
      const auto interval = std::chrono::microseconds(1'000'000 / kFps);
      const auto start = Clock::now();
      for (std::size_t i = 0; i < units_.size() && !stop_feed; ++i) {
        std::this_thread::sleep_until(start + i * interval);
        ring->push_frame(units_[i]);
      }
    });
    const bool all = viewer.wait_all();
    stop_feed = true;
    feeder.join();
    channels.signal_tx.send(live::peer_signal::Close{});
    for (;;) {
      auto got = channels.event_rx.recv_blocking_for(std::chrono::minutes(1));
      if (!got) break;
    }
    thread.join();
    viewer.stop();
    expect(all, "every frame reached the viewer");
    const auto& got = viewer.peer().access_units();
    const auto& stamps = viewer.peer().timestamps();
    for (std::size_t i = 0; i < units_.size(); ++i) {
      expect(got[i] == std::string(units_[i].begin(), units_[i].end()),
             "frame " + std::to_string(i) + " arrived whole");
      // The viewer groups datagrams by timestamp, as a browser's receiver does.
      expect(i == 0 || stamps[i] != stamps[i - 1], "frame " + std::to_string(i) + " has a timestamp of its own");
    }
    expect(viewer.frame_datagrams().size() >= units_.size(), "the viewer kept the datagrams of every frame");
    last_datagrams_ = viewer.frame_datagrams();
    last_datagrams_.resize(units_.size());
    return SendPathRun{viewer.first_to_last_ms(), viewer.cpu_ms() / static_cast<double>(units_.size() - 1)};
  }

  // The same datagrams, frame by frame at the same pacing, from one UDP socket of a bare thread.
  SendPathRun bare() {
    expect(!last_datagrams_.empty(), "a session ran first");
    std::vector<std::size_t> sizes;
    std::uint64_t bytes = 0;
    for (const auto& frame : last_datagrams_) {
      sizes.push_back(frame.size());
      for (const auto& d : frame) bytes += d.size();
    }
    SendPathViewer viewer(last_datagrams_.size(), sizes);
    viewer.start(std::nullopt);
    double cpu_ms = 0;
    std::thread sender([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in to = loopback(viewer.port());
      const auto interval = std::chrono::microseconds(1'000'000 / kFps);
      timespec a{}, b{};
      const auto start = Clock::now();
      for (std::size_t i = 0; i < last_datagrams_.size(); ++i) {
        std::this_thread::sleep_until(start + i * interval);
        if (i == 0) ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        for (const auto& d : last_datagrams_[i]) {
          ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
      }
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
      cpu_ms = static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e6;
      ::close(fd);
    });
    const bool all = viewer.wait_all();
    sender.join();
    viewer.stop();
    expect(all && viewer.bare_bytes() == bytes, "every datagram of the bare sender arrived");
    return SendPathRun{viewer.first_to_last_ms(), cpu_ms / static_cast<double>(last_datagrams_.size() - 1)};
  }

 private:
  std::vector<corvane::live::AccessUnit> units_;
  corvane::live::LivePeerState peer_state_;  // one certificate for every run
  std::vector<std::vector<std::string>> last_datagrams_;
};

// Both rows share one recording and one certificate.
std::shared_ptr<SendPathBench> send_path_bench(bool short_run) {
  static std::shared_ptr<SendPathBench> bench;
  if (!bench) bench = std::make_shared<SendPathBench>(short_run);
  return bench;
}

Paths send_path(bool short_run, bool cpu) {
  auto bench = send_path_bench(short_run);
  Paths paths;
  paths.hub_value = [bench, cpu] {
    const auto run = bench->session();
    return cpu ? run.cpu_per_frame_ms : run.first_to_last_ms;
  };
  paths.floor_value = [bench, cpu] {
    const auto run = bench->bare();
    return cpu ? run.cpu_per_frame_ms : run.first_to_last_ms;
  };
  paths.check = [] {};  // each run checks that every frame's bytes arrived
  return paths;
}

#ifdef CORVANE_BENCH_FAKE_CLOUD
// ---- rows 28 and 28b: glass to glass through the live path (test support code: the camera and viewer) ----

// One rig for both sides: the numbered camera decoded through tap, ring and peer session by the
// WebRTC viewer (hub) and straight from RTSP by the same viewer (floor), at the same time.
Paths glass_to_glass(bool short_run, unsigned fps) {
  using namespace std::chrono_literals;
  using corvane::testing::GlassFrame;
  auto rig = std::make_shared<corvane::testing::LiveGlassRig>(fps);
  // Pictures that stop coming through the hub say where they stopped.
  const auto hub_next = [rig](std::chrono::milliseconds limit) {
    auto frame = rig->next_hub(limit);
    if (!frame) {
      expect(false, "a frame through the hub\n" + rig->recorder_and_ingest_text() + "\nthe viewer said:\n" +
                        rig->viewer_text());
    }
    return frame;
  };
  const auto floor_next = [rig](std::chrono::milliseconds limit) {
    auto frame = rig->next_floor(limit);
    expect(frame.has_value(), "a frame straight from RTSP");
    return frame;
  };
  // What the warm-up read: the first fresh picture's age and the ages of the settling pictures.
  auto warm = std::make_shared<json>();
  Paths p;
  // As the live view's test warms up: a first picture under a second old (a busy machine delays the
  // start), then two seconds of pictures that settle the encoders, the decoders and any backlog the
  // start left, on both sides. The floor's viewer starts after the hub's first picture, and the
  // camera serves a new client then: the two seconds are read from both viewers after that, over
  // the same seconds, so that no picture decoded while the floor's viewer started is a sample.
  // The short run walks the path and judges no time: any first picture will do, however late a
  // loaded machine shows it.
  p.warm_up = [rig, fps, warm, hub_next, floor_next, short_run] {
    const auto first = [short_run](const auto& next, std::chrono::steady_clock::time_point by) {
      if (short_run) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(by - std::chrono::steady_clock::now());
        const auto frame = next(std::max(left, std::chrono::milliseconds(1)));
        expect(frame.has_value(), "a first picture");
        return frame->age_ms;
      }
      const auto found = corvane::testing::first_fresh_frame(next, by);
      expect(found.fresh.has_value(),
             "a picture under a second old; the youngest seen was " + std::to_string(found.youngest_ms) + " ms old");
      return found.fresh->age_ms;
    };
    const auto settle = [fps](const auto& next) {
      const auto ages = corvane::testing::glass_ages(next, 2 * fps, std::chrono::steady_clock::now() + 1min);
      expect(ages.size() == 2 * fps, "two seconds of pictures");
      return ages;
    };
    (*warm)["hub"]["first_fresh_ms"] = first(hub_next, rig->connected_at() + 60s);
    (*warm)["floor"]["first_fresh_ms"] = first(floor_next, std::chrono::steady_clock::now() + 60s);
    rig->skip_to_now();
    (*warm)["hub"]["settling_ms"] = settle(hub_next);
    (*warm)["floor"]["settling_ms"] = settle(floor_next);
    // A decoder's first pictures before its first key frame fail their check bits: refused while
    // warming up, they are no samples' fault.
    (*warm)["refused"] = {{"hub", rig->hub_refused().total()}, {"floor", rig->floor_refused().total()}};
  };
  // The timed pictures in the order they came, [number, age] each, hub and floor: which pictures
  // were late (the camera makes a key frame every second) and where in the run they fell.
  auto in_order = std::make_shared<json>(json{{"hub", json::array()}, {"floor", json::array()}});
  const auto kept = [in_order](const char* side, const GlassFrame& frame) {
    (*in_order)[side].push_back({frame.number, frame.age_ms});
    return frame.age_ms;
  };
  p.hub_value = [hub_next, kept] { return kept("hub", *hub_next(1min)); };
  p.floor_value = [floor_next, kept] { return kept("floor", *floor_next(1min)); };
  p.check = [] {};
  p.report = [rig, warm, in_order] {
    const auto refused = [](const corvane::testing::GlassRefusals& r) {
      return json{{"misread", r.misread}, {"impossible_age", r.impossible_age}};
    };
    const auto at_warm_up = [&](const char* side) { return warm->at("refused").at(side).get<std::size_t>(); };
    // The timed samples' refusals: the measuring faults the row reports beside its verdict.
    const std::size_t timed =
        rig->hub_refused().total() - at_warm_up("hub") + rig->floor_refused().total() - at_warm_up("floor");
    return json{{"misread", timed},
                {"refused", {{"hub", refused(rig->hub_refused())}, {"floor", refused(rig->floor_refused())}}},
                {"warm_up", *warm},
                {"in_order_ms", *in_order}};
  };
  return p;
}
#endif

}  // namespace corvane::bench::inproc
