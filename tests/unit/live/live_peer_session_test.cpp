// The peer session's rules with the scripted stack, a test clock and the session's real loopback
// socket: its events in order, the frame clock, the ring reading, deadlines and the owner leaving.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base/clock.hpp"
#include "core/live/live_peer_session.hpp"
#include "core/live/webrtc/dtls_srtp.hpp"
#include "tests/fakes/fake_rtc_stack.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/rtc_test_peer.hpp"

namespace corvane::live {
namespace {

using corvane::testing::eventually;
using corvane::testing::FakeRtcScript;
using namespace std::chrono_literals;
using webrtc::RtcEvent;
using webrtc::TransportAddress;

constexpr const char* kOffer =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\na=recvonly\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n";

std::vector<std::uint8_t> tagged_idr_unit(std::uint8_t tag) { return {0, 0, 0, 1, 0x65, 0x88, tag}; }
std::vector<std::uint8_t> p_unit(std::uint8_t tag) { return {0, 0, 0, 1, 0x41, 0x9a, tag}; }
std::string text_of(const std::vector<std::uint8_t>& unit) { return std::string(unit.begin(), unit.end()); }

std::string describe_event(const LivePeerEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, peer_event::Answer>) return "Answer";
        if constexpr (std::is_same_v<E, peer_event::Connected>) return "Connected";
        if constexpr (std::is_same_v<E, peer_event::BytesSent>) return fmt::format("BytesSent {}", e.total);
        if constexpr (std::is_same_v<E, peer_event::Diag>) return "Diag";
        if constexpr (std::is_same_v<E, peer_event::Error>) return "Error " + e.message;
        if constexpr (std::is_same_v<E, peer_event::Closed>) return "Closed";
      },
      event);
}

// One session on its own thread with the scripted stack; the test is its owner.
class SessionRun {
 public:
  explicit SessionRun(std::uint32_t fps = 15, std::shared_ptr<LiveFrameRing> ring = std::make_shared<LiveFrameRing>())
      : ring(std::move(ring)), fps_(fps) {
    knobs.peer_offer_wait_secs = 30;
    knobs.peer_connect_deadline_secs = 20;
    knobs.peer_disconnect_grace_secs = 7;
    deps.clock = clock;
    deps.params = [this] {
      ++params_reads;
      return knobs;
    };
    deps.make_stack = script->factory();
    deps.probe_outgoing = [] { return std::optional<TransportAddress>(); };
    deps.resolve = [](const std::string&, std::uint16_t) { return std::optional<TransportAddress>(); };
  }
  ~SessionRun() {
    signals.reset();
    events.reset();
    if (thread_.joinable()) thread_.join();
  }

  void start() {
    auto channels = make_live_peer_channels();
    signals.emplace(std::move(channels.signal_tx));
    events.emplace(std::move(channels.event_rx));
    thread_ = std::thread([this, rx = std::move(channels.signal_rx), tx = std::move(channels.event_tx)]() mutable {
      live_peer_session(ring, fps_, std::move(rx), std::move(tx), deps);
      ended_.set_value();
    });
  }

  void send(LivePeerSignal signal) { signals->send(std::move(signal)); }
  void offer() { send(peer_signal::Offer{kOffer}); }

  // The next event; "none" when none came in a generous time, "end" when the session is gone.
  std::string next() {
    auto got = events->recv_blocking_for(30s);
    if (!got) return got.error() == runtime::ChannelError::kClosed ? "end" : "none";
    if (auto* d = std::get_if<peer_event::Diag>(&*got)) last_diag = d->diag;
    return describe_event(*got);
  }
  // As next, passing over the byte totals.
  std::string next_but_bytes() {
    for (;;) {
      auto e = next();
      if (!e.starts_with("BytesSent")) return e;
    }
  }
  std::vector<std::string> rest() {
    std::vector<std::string> all;
    for (;;) {
      auto e = next();
      if (e == "end" || e == "none") return all;
      all.push_back(e);
    }
  }

  // Offer sent, Answer read and the running loop entered (so its instants are taken).
  void until_running() {
    offer();
    ASSERT_EQ(next(), "Answer");
    ASSERT_TRUE(eventually([&] { return script->record().polls > 0; }));
  }
  void until_connected() {
    until_running();
    script->push_connected();
    ASSERT_EQ(next(), "Connected");
  }
  // Every scripted output taken and two more loop passes made (a whole pass saw the present instant).
  void settle() {
    ASSERT_TRUE(eventually([&] { return script->record().pending == 0; }));
    const auto polls = script->record().polls;
    ASSERT_TRUE(eventually([&] { return script->record().polls >= polls + 2; }));
  }
  bool ended() { return ended_future_.wait_for(30s) == std::future_status::ready; }
  std::uint16_t local_port() {
    std::uint16_t port = 0;
    EXPECT_TRUE(eventually([&] {
      const auto r = script->record();
      if (r.local_candidates.empty()) return false;
      port = r.local_candidates.back().port;
      return true;
    }));
    return port;
  }

  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::shared_ptr<FakeRtcScript> script = FakeRtcScript::make();
  std::shared_ptr<LiveFrameRing> ring;
  config::LiveDebugParams knobs;
  std::atomic<int> params_reads{0};
  LivePeerDeps deps;
  std::optional<runtime::UnboundedSender<LivePeerSignal>> signals;
  std::optional<runtime::BoundedReceiver<LivePeerEvent>> events;
  std::optional<LivePeerDiag> last_diag;

 private:
  std::uint32_t fps_;
  std::promise<void> ended_;
  std::future<void> ended_future_ = ended_.get_future();
  std::thread thread_;
};

// A UDP socket on 127.0.0.1 standing in for the viewer's end.
class LoopbackPeer {
 public:
  LoopbackPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackPeer() { ::close(fd_); }
  TransportAddress address() const { return TransportAddress::v4(127, 0, 0, 1, port_); }
  void send_to(std::uint16_t port, const std::string& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::optional<std::string> receive() const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return std::nullopt;
    char buffer[2048];
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(LivePeerFrameClock, TheRateIsClampedAndEveryFrameAdvancesOneStep) {
  const struct {
    std::uint32_t fps;
    std::int64_t interval_us;
    std::uint32_t step;
  } cases[] = {{0, 1'000'000, 90'000}, {25, 40'000, 3'600}, {100, 16'666, 1'500}, {1, 1'000'000, 90'000},
               {60, 16'666, 1'500}, {15, 66'666, 6'000}};
  for (const auto& c : cases) {
    const auto clock = frame_clock_for(c.fps);
    EXPECT_EQ(clock.interval.count(), c.interval_us) << c.fps;
    EXPECT_EQ(clock.rtp_step, c.step) << c.fps;
  }

  for (const std::uint32_t fps : {0u, 25u, 100u}) {
    SCOPED_TRACE(fps);
    const auto clock = frame_clock_for(fps);
    SessionRun run(fps);
    for (std::uint8_t i = 0; i < 4; ++i) run.ring->push_frame(i == 0 ? tagged_idr_unit(i) : p_unit(i));
    run.start();
    run.until_running();
    const auto start = run.clock->mono_now();
    run.script->push_connected();
    ASSERT_EQ(run.next(), "Connected");
    for (std::size_t n = 1; n <= 4; ++n) {
      ASSERT_TRUE(eventually([&] { return run.script->record().writes.size() == n; })) << n;
      if (n < 4) run.clock->advance(clock.interval);
    }
    const auto writes = run.script->record().writes;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(writes[i].wall, start + static_cast<std::int64_t>(i) * clock.interval) << i;
      EXPECT_EQ(writes[i].media_time, i * clock.rtp_step) << i;
      EXPECT_EQ(writes[i].payload_type, 96);
      EXPECT_EQ(writes[i].mid, "0");
      EXPECT_EQ(writes[i].bytes, text_of(i == 0 ? tagged_idr_unit(0) : p_unit(static_cast<std::uint8_t>(i))));
    }
    run.send(peer_signal::Close{});
    EXPECT_EQ(run.next_but_bytes(), "Diag");
    EXPECT_EQ(run.next_but_bytes(), "Closed");
  }
}

TEST(LivePeerSession, KeepsTheFirst32EarlyCandidatesAndAddsThemInOrderBeforeTheAnswer) {
  SessionRun run;
  run.start();
  std::vector<std::string> expected;
  for (int i = 1; i <= 33; ++i) {
    run.send(peer_signal::RemoteCandidate{fmt::format("candidate:{} 1 udp 2122260223 10.0.0.{} 5000 typ host", i, i)});
    if (i <= 32) expected.push_back(fmt::format("candidate:{} 1 udp 2122260223 10.0.0.{} 5000 typ host", i, i));
  }
  run.offer();
  ASSERT_EQ(run.next(), "Answer");
  // Read at the answer: the candidates were given to the stack before it was sent.
  EXPECT_EQ(run.script->record().remote_candidates, expected);
  run.send(peer_signal::Close{});
  EXPECT_EQ(run.rest(), (std::vector<std::string>{"Diag", "Closed"}));
  ASSERT_TRUE(run.last_diag);
  EXPECT_EQ(run.last_diag->received, 32u);
  EXPECT_EQ(run.last_diag->added, 32u);
  EXPECT_EQ(run.last_diag->dropped, 0u);
}

TEST(LivePeerSession, EndsBeforeTheOfferWithOnlyItsOwnEvent) {
  {
    SCOPED_TRACE("Close");
    SessionRun run;
    run.start();
    run.send(peer_signal::RemoteCandidate{"candidate:1 1 udp 1 10.0.0.1 5000 typ host"});
    run.send(peer_signal::Close{});
    EXPECT_EQ(run.rest(), std::vector<std::string>{"Closed"});
    EXPECT_TRUE(run.ended());
    EXPECT_FALSE(run.script->record().built);
  }
  {
    SCOPED_TRACE("signal channel closed");
    SessionRun run;
    run.start();
    run.signals.reset();
    EXPECT_EQ(run.rest(), std::vector<std::string>{});
    EXPECT_TRUE(run.ended());
  }
  {
    SCOPED_TRACE("offer deadline");
    SessionRun run;
    run.start();
    ASSERT_TRUE(eventually([&] { return run.params_reads > 0; }));
    run.clock->advance(29s);
    run.send(peer_signal::RemoteCandidate{"candidate:1 1 udp 1 10.0.0.1 5000 typ host"});
    run.clock->advance(1s);
    EXPECT_EQ(run.rest(), std::vector<std::string>{"Error " + std::string(peer_text::kNoOffer)});
    EXPECT_FALSE(run.script->record().built);
  }
}

TEST(LivePeerSession, SetUpFailuresEndWithTheirSentence) {
  const struct {
    const char* name;
    std::function<void(SessionRun&)> arrange;
    std::string offer;
    std::vector<std::string> events;
  } cases[] = {
      {"bind fails", [](SessionRun& r) { r.deps.bind_socket = [] { return Result<int>(fail("Address already in use")); }; },
       kOffer, {"Error " + std::string(peer_text::kBindFailed)}},
      {"offer unparsable", [](SessionRun&) {}, "this is not an offer", {"Error " + std::string(peer_text::kBadOffer)}},
      {"offer refused", [](SessionRun& r) { r.script->fail_accept(); }, kOffer,
       {"Error " + std::string(peer_text::kOfferRefused)}},
      {"stack cannot be built", [](SessionRun& r) { r.script->fail_build("no certificate"); }, kOffer,
       {"Error " + std::string(peer_text::kInternal)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRun run;
    c.arrange(run);
    ::testing::internal::CaptureStderr();
    run.start();
    run.send(peer_signal::Offer{c.offer});
    EXPECT_EQ(run.rest(), c.events);
    EXPECT_TRUE(run.ended());
    const auto err = ::testing::internal::GetCapturedStderr();
    if (std::string(c.name) == "bind fails") {
      EXPECT_EQ(err, "[live] udp bind failed: Address already in use\n");
      EXPECT_FALSE(run.script->record().built);
    } else {
      EXPECT_EQ(err.find("[live] udp bind failed"), std::string::npos);
    }
  }
}

TEST(LivePeerSession, AStackErrorWhilePollingEndsWithDiagThenTheInternalSentence) {
  SessionRun run;
  run.start();
  run.until_running();
  run.script->push_error("DTLS handshake failed");
  EXPECT_EQ(run.rest(), (std::vector<std::string>{"Diag", "Error " + std::string(peer_text::kInternal)}));
}

TEST(LivePeerSession, AnEscapedExceptionIsLoggedAndEndsTheSessionAsAnInternalError) {
  auto log = corvane::testing::LogCapture::of_target("corvane_core::live_peer");
  SessionRun run;
  run.deps.make_stack = [](webrtc::Instant) -> Result<std::unique_ptr<PeerStack>> { throw std::runtime_error("boom"); };
  run.start();
  run.offer();
  EXPECT_EQ(run.rest(), (std::vector<std::string>{"Diag", "Error " + std::string(peer_text::kInternal)}));
  EXPECT_TRUE(log.contains("lm-live: panic: boom")) << log.text();
}

TEST(LivePeerSession, NoConnectionByTheDeadlineEndsWithTheTimeoutSentence) {
  SessionRun run;
  run.start();
  run.until_running();
  EXPECT_EQ(run.params_reads.load(), 2);  // the offer wait and the answer
  run.clock->advance(19s);
  run.settle();
  for (auto early = run.events->try_recv(); early; early = run.events->try_recv()) {
    EXPECT_EQ(describe_event(*early), "BytesSent 0");
  }
  run.clock->advance(1s);
  EXPECT_EQ(run.next_but_bytes(), "Diag");
  EXPECT_EQ(run.next_but_bytes(), "Error " + std::string(peer_text::kConnectTimeout));
  ASSERT_TRUE(run.last_diag);
  EXPECT_FALSE(run.last_diag->ice_connected);
  EXPECT_EQ(run.last_diag->last_ice_state, "");
}

TEST(LivePeerSession, ADisconnectLastingTheGraceEndsItAndACompletedStateClearsIt) {
  SessionRun run;
  run.start();
  run.until_connected();
  const auto state = [&](webrtc::IceState s) {
    run.script->push_event(RtcEvent{RtcEvent::Kind::kIceStateChanged, s, ""});
    run.settle();
  };
  state(webrtc::IceState::kDisconnected);
  run.clock->advance(6s);
  run.settle();
  state(webrtc::IceState::kCompleted);
  run.clock->advance(3s);  // 9 s after the disconnect: cleared
  run.settle();
  state(webrtc::IceState::kChecking);  // "other" keeps no grace running
  run.clock->advance(8s);
  run.settle();
  state(webrtc::IceState::kDisconnected);
  run.clock->advance(3s);
  run.settle();
  state(webrtc::IceState::kDisconnected);  // a second report does not restart the grace
  run.clock->advance(3s);
  run.settle();
  run.clock->advance(1s);
  std::vector<std::string> seen;
  for (auto e = run.next(); e != "end" && e != "none"; e = run.next()) seen.push_back(e);
  std::vector<std::string> ends;
  for (const auto& e : seen) {
    if (!e.starts_with("BytesSent")) ends.push_back(e);
  }
  EXPECT_EQ(ends, (std::vector<std::string>{"Diag", "Error " + std::string(peer_text::kDisconnected)}));
  ASSERT_TRUE(run.last_diag);
  EXPECT_TRUE(run.last_diag->ice_connected);
  EXPECT_EQ(run.last_diag->last_ice_state, "disconnected");
}

TEST(LivePeerSession, ReadingStartsAtTheOldestFrameAndWaitsForTheFirstIdrOnePerInterval) {
  const auto interval = frame_clock_for(25).interval;
  {
    SCOPED_TRACE("frames before the first IDR");
    SessionRun run(25);
    run.ring->push_frame(p_unit(1));
    run.ring->push_frame(p_unit(2));
    run.ring->push_frame(tagged_idr_unit(3));
    run.ring->push_frame(p_unit(4));
    run.start();
    run.until_running();
    const auto start = run.clock->mono_now();
    run.script->push_connected();
    ASSERT_EQ(run.next(), "Connected");
    run.settle();
    EXPECT_TRUE(run.script->record().writes.empty());  // the first P frame dropped
    run.clock->advance(interval);
    run.settle();
    EXPECT_TRUE(run.script->record().writes.empty());  // the second one a frame later
    run.clock->advance(interval);
    ASSERT_TRUE(eventually([&] { return run.script->record().writes.size() == 1; }));
    run.clock->advance(interval);
    ASSERT_TRUE(eventually([&] { return run.script->record().writes.size() == 2; }));
    const auto writes = run.script->record().writes;
    EXPECT_EQ(writes[0].bytes, text_of(tagged_idr_unit(3)));
    EXPECT_EQ(writes[0].wall, start);  // the clock counts written frames, not dropped ones
    EXPECT_EQ(writes[0].media_time, 0u);
    EXPECT_EQ(writes[1].bytes, text_of(p_unit(4)));
    EXPECT_EQ(writes[1].media_time, 3'600u);
  }
  {
    SCOPED_TRACE("a ring that has dropped its first frames");
    SessionRun run(25);
    for (int i = 0; i < 130; ++i) run.ring->push_frame(tagged_idr_unit(static_cast<std::uint8_t>(i)));
    run.start();
    run.until_connected();
    ASSERT_TRUE(eventually([&] { return run.script->record().writes.size() == 1; }));
    EXPECT_EQ(run.script->record().writes[0].bytes, text_of(tagged_idr_unit(10)));
  }
  {
    SCOPED_TRACE("an empty new ring");
    SessionRun run(25);
    run.start();
    run.until_connected();
    run.settle();
    run.ring->push_frame(tagged_idr_unit(0));
    run.clock->advance(5ms);  // the session looks again 5 ms after finding none
    ASSERT_TRUE(eventually([&] { return run.script->record().writes.size() == 1; }));
    EXPECT_EQ(run.script->record().writes[0].bytes, text_of(tagged_idr_unit(0)));
  }
}

TEST(LivePeerSession, WithoutAnH264PayloadTypeFramesAreDroppedAndTheSessionGoesOn) {
  const struct {
    const char* name;
    std::optional<PeerMedia> media;
  } cases[] = {
      {"no writer", std::nullopt},
      {"only VP8", PeerMedia{{{"VP8", 97}}, {97}}},
      {"H264 outside the media's types", PeerMedia{{{"H264", 96}}, {97}}},
  };
  const auto interval = frame_clock_for(25).interval;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRun run(25);
    run.script->set_media("0", c.media);
    for (int i = 0; i < 3; ++i) run.ring->push_frame(tagged_idr_unit(static_cast<std::uint8_t>(i)));
    run.start();
    run.until_connected();
    run.settle();
    run.clock->advance(interval);
    run.settle();
    run.clock->advance(interval);
    run.settle();
    const auto record = run.script->record();
    EXPECT_TRUE(record.writes.empty());
    EXPECT_EQ(record.media_lookups, 3);  // looked for again with every frame
    run.send(peer_signal::Close{});
    EXPECT_EQ(run.rest(), (std::vector<std::string>{"Diag", "Closed"}));
  }
}

TEST(LivePeerSession, TheSocketCarriesTheStacksDatagramsAndTheByteTotalCountsFailedSends) {
  LoopbackPeer viewer;
  SessionRun run;
  run.start();
  run.until_running();
  const auto port = run.local_port();
  EXPECT_EQ(run.script->record().local_candidates, std::vector<TransportAddress>{TransportAddress::v4(127, 0, 0, 1, port)});

  auto to_v6 = TransportAddress::from_ip("::1", 9);
  ASSERT_TRUE(to_v6);
  run.script->push_transmit(webrtc::Transmit{*to_v6, std::string(100, 'x')});  // fails on an IPv4 socket
  run.script->push_transmit(webrtc::Transmit{viewer.address(), std::string(50, 'y')});
  EXPECT_EQ(viewer.receive(), std::string(50, 'y'));
  run.settle();
  run.clock->advance(5s);
  EXPECT_EQ(run.next(), "BytesSent 150");

  const std::string stun_like("\x00\x01\x00\x00", 4);
  viewer.send_to(port, "\xff not a datagram the stack knows");
  viewer.send_to(port, std::string(5000, '\x80'));  // longer than the receive buffer
  viewer.send_to(port, stun_like);
  ASSERT_TRUE(eventually([&] { return run.script->record().datagrams.size() == 1; }));
  const auto got = run.script->record().datagrams[0];
  EXPECT_EQ(got.contents, stun_like);
  EXPECT_EQ(got.source, viewer.address());
  EXPECT_TRUE(got.destination.is_unspecified());
  EXPECT_FALSE(got.destination.v6);
  EXPECT_EQ(got.destination.port, port);

  run.clock->advance(5s);
  EXPECT_EQ(run.next(), "BytesSent 150");
  run.send(peer_signal::Close{});
  EXPECT_EQ(run.rest(), (std::vector<std::string>{"Diag", "Closed"}));
  ASSERT_TRUE(run.last_diag);
  EXPECT_EQ(run.last_diag->inbound_packets, 3u);
  EXPECT_EQ(run.script->record().datagrams.size(), 1u);
}

TEST(LivePeerSession, TheOwnerGoneWhenAnEventIsDueEndsTheSession) {
  {
    SCOPED_TRACE("at the answer");
    SessionRun run;
    run.start();
    run.events.reset();
    run.offer();
    EXPECT_TRUE(run.ended());
    EXPECT_EQ(run.script->record().polls, 0u);
  }
  {
    SCOPED_TRACE("at Connected");
    SessionRun run;
    run.ring->push_frame(tagged_idr_unit(0));
    run.start();
    run.until_running();
    run.events.reset();
    run.script->push_connected();
    EXPECT_TRUE(run.ended());
    EXPECT_TRUE(run.script->record().writes.empty());
  }
  {
    SCOPED_TRACE("at BytesSent");
    SessionRun run;
    run.start();
    run.until_running();
    run.events.reset();
    run.clock->advance(5s);
    EXPECT_TRUE(run.ended());
  }
}

TEST(LivePeerSession, CandidatesAfterTheAnswerGoToTheStackAndASecondOfferIsIgnored) {
  SessionRun run;
  run.start();
  run.until_running();
  run.send(peer_signal::Offer{"v=0 a second offer"});
  run.send(peer_signal::RemoteCandidate{"candidate:7 1 udp 5 10.1.2.3 6000 typ host"});
  run.send(peer_signal::RemoteCandidate{"candidate:8 1 udp 5 not-an-address 6000 typ host"});
  ASSERT_TRUE(eventually([&] { return run.script->record().remote_candidates.size() == 1; }));
  EXPECT_EQ(run.script->record().remote_candidates[0], "candidate:7 1 udp 5 10.1.2.3 6000 typ host");
  run.signals.reset();  // the owner closing its end counts as Close
  EXPECT_EQ(run.rest(), (std::vector<std::string>{"Diag", "Closed"}));
  ASSERT_TRUE(run.last_diag);
  EXPECT_EQ(run.last_diag->received, 2u);
  EXPECT_EQ(run.last_diag->added, 1u);
  EXPECT_EQ(run.last_diag->dropped, 1u);
}

TEST(LivePeerState, EverySessionSignsWithTheOneCertificateOfTheHub) {
  LivePeerState state;
  const auto identity = state.identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(state.identity(), identity);
  const auto factory = state.stack_factory();
  corvane::testing::RtcTestPeer viewer(TransportAddress::v4(127, 0, 0, 1, 40000));
  for (int i = 0; i < 2; ++i) {
    auto stack = factory(std::chrono::steady_clock::now());
    ASSERT_TRUE(stack) << stack.error().text;
    auto offer = (*stack)->parse_offer(viewer.offer());
    ASSERT_TRUE(offer) << offer.error().text;
    auto answer = (*stack)->accept_offer(*offer);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_NE(answer->find(identity->fingerprint_sha256()), std::string::npos) << *answer;
  }
}

TEST(LivePeerHostAddress, OnlyAnAddressOtherThanUnspecifiedOrLoopbackIsOffered) {
  const struct {
    const char* ip;
    bool usable;
  } cases[] = {{"192.168.1.20", true}, {"10.0.0.1", true}, {"0.0.0.0", false}, {"127.0.0.1", false},
               {"127.8.9.1", false},   {"fe80::1", true},  {"::", false},       {"::1", false}};
  for (const auto& c : cases) {
    const auto address = TransportAddress::from_ip(c.ip, 0);
    ASSERT_TRUE(address) << c.ip;
    EXPECT_EQ(usable_host_address(*address), c.usable) << c.ip;
  }
}

}  // namespace
}  // namespace corvane::live
