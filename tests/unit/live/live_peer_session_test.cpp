// The peer session's rules with the scripted stack, a test clock and the session's real loopback
// socket: its events in order, the frame clock, the ring reading, deadlines and the owner leaving.
#include "core/live/live_peer_session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "core/live/webrtc/dtls_srtp.hpp"
#include "tests/fakes/fake_rtc_stack.hpp"
#include "tests/fakes/test_clock.hpp"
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

// The session parses this text even with the scripted stack, so it has to stay a well-formed offer
// with CRLF line ends. Its mid "0" is the key under which the payload type test sets the media,
// and 96 is its H264 payload type.
constexpr const char* kOffer =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\na=recvonly\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n";

// An Annex B start code, then the NAL header: 0x65 & 0x1f is 5, an IDR slice, and in p_unit 0x41 &
// 0x1f is 1, a non-IDR slice. The tag in the last byte lets a test tell which unit was written.
corvane::live::AccessUnit tagged_idr_unit(std::uint8_t tag) { return {0, 0, 0, 1, 0x65, 0x88, tag}; }
corvane::live::AccessUnit p_unit(std::uint8_t tag) { return {0, 0, 0, 1, 0x41, 0x9a, tag}; }
std::string text_of(const corvane::live::AccessUnit& unit) { return std::string(unit.begin(), unit.end()); }

// Turns an event into text so that whole sequences can be compared as string vectors. The contents
// of a Diag are left out here; SessionRun::next keeps them in last_diag.
std::string describe_event(const LivePeerEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        // The tests have to be if constexpr: total and message exist in one alternative each, and
        // with a plain if the lambda would not compile for the others.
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
  // Starts no thread, so a test can still replace members of deps, script a failure or fill the
  // ring before it calls start(). The three knobs are the limits the tests step the clock against:
  // 30 s for an offer, 20 s to connect and 7 s of disconnect.
  explicit SessionRun(std::uint32_t fps = 15, std::shared_ptr<LiveFrameRing> ring = std::make_shared<LiveFrameRing>())
      : ring(std::move(ring)), fps_(fps) {
    knobs.peer_offer_wait_secs = 30;
    knobs.peer_connect_deadline_secs = 20;
    knobs.peer_disconnect_grace_secs = 7;
    deps.clock = clock;
    // Runs on the session's thread, which is why params_reads is atomic. knobs has no such
    // protection and must not be changed after start().
    deps.params = [this] {
      ++params_reads;
      return knobs;
    };
    deps.make_stack = script->factory();
    deps.host_addresses = [] { return std::vector<TransportAddress>(); };
    deps.resolve = [](const std::string&, std::uint16_t) { return std::optional<TransportAddress>(); };
    // The tests step the clock to say when the session looks at the ring.
    deps.wake_on_push = false;
  }
  // Both channel ends go before the join: losing its owner is what ends a session still running,
  // for example after a failed ASSERT, and joining first could wait forever. A run that was never
  // started has no joinable thread.
  ~SessionRun() {
    signals.reset();
    events.reset();
    if (thread_.joinable()) thread_.join();
  }

  // The test keeps the sending end for signals and the receiving end for events; the other two
  // move into the thread. The lambda is mutable because rx and tx are moved on from its captures.
  void start() {
    auto channels = make_live_peer_channels();
    signals.emplace(std::move(channels.signal_tx));
    events.emplace(std::move(channels.event_rx));
    thread_ = std::thread([this, rx = std::move(channels.signal_rx), tx = std::move(channels.event_tx)]() mutable {
      live_peer_session(ring, fps_, std::move(rx), std::move(tx), deps);
      // Set after the session function has returned, so ended() can wait for that with a time
      // limit, which join() cannot.
      ended_.set_value();
    });
  }

  void send(LivePeerSignal signal) { signals->send(std::move(signal)); }
  void offer() { send(peer_signal::Offer{kOffer}); }

  // The next event; "none" when none came in a generous time, "end" when the session is gone.
  std::string next() {
    // The limit is real time, not the test clock: stepping the clock neither shortens nor uses up
    // this wait.
    auto got = events->recv_blocking_for(30s);
    if (!got) return got.error() == runtime::ChannelError::kClosed ? "end" : "none";
    if (auto* d = std::get_if<peer_event::Diag>(&*got)) last_diag = d->diag;
    return describe_event(*got);
  }
  // As next, passing over the byte totals.
  std::string next_but_bytes() {
    // "end" and "none" do not start with BytesSent and are returned, so the loop stops when the
    // session is gone or silent.
    for (;;) {
      auto e = next();
      if (!e.starts_with("BytesSent")) return e;
    }
  }
  // The two stop words are not in the result, so an empty vector means no event came. A test that
  // has to know the session ended rather than fell silent also checks ended().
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
    // The first poll of the stack shows that the loop has started. A clock step made earlier could
    // fall before the connect deadline is taken and move it. The ASSERT macros need a void
    // function, and a failure in one leaves this helper, not the calling test.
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
    // Two more polls are needed, not one: the pass behind the next poll may have read the clock
    // before the caller's step. If the count is 10, the pass that leads to poll 12 began after the
    // step for certain.
    const auto polls = script->record().polls;
    ASSERT_TRUE(eventually([&] { return script->record().polls >= polls + 2; }));
  }
  bool ended() { return ended_future_.wait_for(30s) == std::future_status::ready; }
  // Waits because the session's thread fills the record. The last candidate is the loopback one,
  // and the candidates all carry the port of the one socket, so this is the port to send to.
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
  // Written by the session's thread and read by the test's.
  std::atomic<int> params_reads{0};
  LivePeerDeps deps;
  // Optional so that a test can reset either end while the session runs, which is how the owner
  // leaving is played.
  std::optional<runtime::UnboundedSender<LivePeerSignal>> signals;
  std::optional<runtime::BoundedReceiver<LivePeerEvent>> events;
  std::optional<LivePeerDiag> last_diag;

 private:
  std::uint32_t fps_;
  std::promise<void> ended_;
  // Has to stay declared after ended_, since members are initialised in declaration order and this
  // takes its future from that promise.
  std::future<void> ended_future_ = ended_.get_future();
  std::thread thread_;
};

// A UDP socket on 127.0.0.1 standing in for the viewer's end.
class LoopbackPeer {
 public:
  // Binds to port 0, so the system picks a free port and parallel test runs do not collide;
  // getsockname then reads it back for address().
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
  // Waits up to 30 s for one datagram and gives nullopt on a timeout or an error. An empty
  // datagram would be an empty string, not nullopt.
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

TEST(LivePeerFrameClock, TheRateIsClampedToOneToSixty) {
  const struct {
    std::uint32_t fps;
    std::int64_t interval_us;
    std::uint32_t step;
  } cases[] = {{0, 1'000'000, 90'000}, {25, 40'000, 3'600}, {100, 16'666, 1'500},
               {1, 1'000'000, 90'000}, {60, 16'666, 1'500}, {15, 66'666, 6'000}};
  // Both values are whole-number divisions after the clamp: 1,000,000 / 60 gives 16,666 µs with
  // the remainder cut, and 90,000 / 15 gives 6,000. A rate of 0 is raised to 1, so nothing divides
  // by zero, and 100 is treated as 60.
  for (const auto& c : cases) {
    const auto clock = frame_clock_for(c.fps);
    EXPECT_EQ(clock.interval.count(), c.interval_us) << c.fps;
    EXPECT_EQ(clock.rtp_step, c.step) << c.fps;
  }
}

TEST(LivePeerSession, KeepsTheFirst32EarlyCandidatesAndAddsThemInOrderBeforeTheAnswer) {
  SessionRun run;
  run.start();
  std::vector<std::string> expected;
  // One more than the session keeps. Number 33 arrives when 32 are held and is the one left out,
  // so the oldest are kept and not the newest.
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
  // The candidate beyond the limit leaves no trace in the counters: it is neither received nor
  // dropped, as it was never tried on the stack.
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
    // A candidate held before the offer changes nothing in the ending. No Diag comes first,
    // because no stack was built that it could describe.
    EXPECT_EQ(run.rest(), std::vector<std::string>{"Closed"});
    EXPECT_TRUE(run.ended());
    EXPECT_FALSE(run.script->record().built);
  }
  {
    SCOPED_TRACE("signal channel closed");
    SessionRun run;
    run.start();
    // Losing the owner differs from Close at this stage: the session ends without any event, while
    // after the answer the same loss is reported as Diag and Closed.
    run.signals.reset();
    EXPECT_EQ(run.rest(), std::vector<std::string>{});
    EXPECT_TRUE(run.ended());
  }
  {
    SCOPED_TRACE("offer deadline");
    SessionRun run;
    run.start();
    // Wait for the first read of the parameters before moving the clock, so that the 30 s are
    // measured from the instant the test steps from.
    ASSERT_TRUE(eventually([&] { return run.params_reads > 0; }));
    run.clock->advance(29s);
    // Sent one second before the limit to show that a candidate does not prolong the wait: 29 s
    // plus 1 s still ends it.
    run.send(peer_signal::RemoteCandidate{"candidate:1 1 udp 1 10.0.0.1 5000 typ host"});
    run.clock->advance(1s);
    EXPECT_EQ(run.rest(), std::vector<std::string>{"Error " + std::string(peer_text::kNoOffer)});
    EXPECT_FALSE(run.script->record().built);
  }
}

TEST(LivePeerSession, SetUpFailuresEndWithTheirSentence) {
  const struct {
    const char* name;
    // Applied before start(), while no session thread exists that could be reading deps or the
    // script.
    std::function<void(SessionRun&)> arrange;
    std::string offer;
    std::vector<std::string> events;
  } cases[] = {
      {"bind fails",
       [](SessionRun& r) { r.deps.bind_socket = [] { return Result<int>(fail("Address already in use")); }; },
       kOffer,
       {"Error " + std::string(peer_text::kBindFailed)}},
      {"offer unparsable", [](SessionRun&) {}, "this is not an offer", {"Error " + std::string(peer_text::kBadOffer)}},
      {"offer refused",
       [](SessionRun& r) { r.script->fail_accept(); },
       kOffer,
       {"Error " + std::string(peer_text::kOfferRefused)}},
      {"stack cannot be built",
       [](SessionRun& r) { r.script->fail_build("no certificate"); },
       kOffer,
       {"Error " + std::string(peer_text::kInternal)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRun run;
    c.arrange(run);
    ::testing::internal::CaptureStderr();
    // Capturing has to begin before the thread starts, as a failed bind is reported on stderr as
    // soon as the session reaches it.
    run.start();
    run.send(peer_signal::Offer{c.offer});
    // These endings have no Diag before the Error, unlike a failure after the answer.
    EXPECT_EQ(run.rest(), c.events);
    EXPECT_TRUE(run.ended());
    const auto err = ::testing::internal::GetCapturedStderr();
    if (std::string(c.name) == "bind fails") {
      EXPECT_EQ(err, "[live] udp bind failed: Address already in use\n");
      // The socket is bound before the stack is made, so a failed bind leaves the factory
      // uncalled.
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
  // The message given to the stack error does not reach the owner; the event carries the general
  // sentence, after a Diag.
  EXPECT_EQ(run.rest(), (std::vector<std::string>{"Diag", "Error " + std::string(peer_text::kInternal)}));
}

TEST(LivePeerSession, AnEscapedExceptionIsLoggedAndEndsTheSessionAsAnInternalError) {
  auto log = corvane::testing::LogCapture::of_target("corvane_core::live_peer");
  SessionRun run;
  // Throws where the "stack cannot be built" case returns a failure. The returned one ends with
  // the Error alone; a throw passes through the catch for the whole session, which sends a Diag
  // first even though no answer was made.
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
  // One second short of the 20 s. After settle() a whole pass has seen this instant, so an ending
  // that came too early would already be in the channel.
  run.clock->advance(19s);
  run.settle();
  // Empties the channel without waiting. How many byte totals are there depends on how the passes
  // fell, so their text is checked and not their number.
  for (auto early = run.events->try_recv(); early; early = run.events->try_recv()) {
    EXPECT_EQ(describe_event(*early), "BytesSent 0");
  }
  run.clock->advance(1s);
  EXPECT_EQ(run.next_but_bytes(), "Diag");
  EXPECT_EQ(run.next_but_bytes(), "Error " + std::string(peer_text::kConnectTimeout));
  ASSERT_TRUE(run.last_diag);
  EXPECT_FALSE(run.last_diag->ice_connected);
  // No ICE state was reported, and the snapshot keeps that as an empty string; "none" appears only
  // in the formatted text.
  EXPECT_EQ(run.last_diag->last_ice_state, "");
}

TEST(LivePeerSession, ADisconnectLastingTheGraceEndsItAndACompletedStateClearsIt) {
  SessionRun run;
  run.start();
  run.until_connected();
  // Settles after each state so that it is handled at the present instant. Without that, the next
  // clock step could come first and the grace would start later than the test reckons.
  const auto state = [&](webrtc::IceState s) {
    run.script->push_event(RtcEvent{RtcEvent::Kind::kIceStateChanged, s, ""});
    run.settle();
  };
  // Timeline in test seconds: disconnected at 0, completed at 6, checking at 9, disconnected again
  // at 17, reported again at 20, ended at 24. That is 17 + 7; a grace restarted by the second
  // report would last until 27. The 20 s connect deadline passes on the way and does not matter
  // once connected.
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
  // Reads until the session is gone. If the grace were still running, next() would return "none"
  // after its wait and the two expected events would be missing.
  for (auto e = run.next(); e != "end" && e != "none"; e = run.next()) seen.push_back(e);
  std::vector<std::string> ends;
  for (const auto& e : seen) {
    if (!e.starts_with("BytesSent")) ends.push_back(e);
  }
  EXPECT_EQ(ends, (std::vector<std::string>{"Diag", "Error " + std::string(peer_text::kDisconnected)}));
  ASSERT_TRUE(run.last_diag);
  // ice_connected says that a connection was once made and stays true after its loss;
  // last_ice_state holds the present state.
  EXPECT_TRUE(run.last_diag->ice_connected);
  EXPECT_EQ(run.last_diag->last_ice_state, "disconnected");
}

TEST(LivePeerSession, AViewerStartsAtTheNewestIdrAndItsMediaClockFollowsTheFramesArrival) {
  // Arrival times come from the real steady clock and have no relation to the test clock. This
  // works because media times are taken from differences between frames.
  const auto base = std::chrono::steady_clock::now();
  {
    SCOPED_TRACE("the newest IDR of a full ring, then what follows it");
    SessionRun run(25);
    // Three of these five are never sent: the viewer starts at the IDR tagged 3, since a decoder
    // can begin there and anything older would just be delay.
    run.ring->push_frame(p_unit(0), base);
    run.ring->push_frame(tagged_idr_unit(1), base + 100ms);
    run.ring->push_frame(p_unit(2), base + 200ms);
    run.ring->push_frame(tagged_idr_unit(3), base + 300ms);
    run.ring->push_frame(p_unit(4), base + 400ms);
    run.start();
    run.until_connected();
    ASSERT_TRUE(eventually([&] { return run.script->record().writes.size() == 1; }));
    // Kept as the origin for the later wall times, which have to move with the arrival times: 100
    // ms and 450 ms on, although the test clock moves just 45 ms in this block.
    const auto first_wall = run.script->record().writes[0].wall;
    run.clock->advance(frame_clock_for(25).interval);  // the one waiting frame goes out within an interval
    ASSERT_TRUE(eventually([&] { return run.script->record().writes.size() == 2; }));
    // A camera slower than the configured rate: its frame 350 ms later plays 350 ms later.
    run.ring->push_frame(p_unit(5), base + 750ms);
    run.clock->advance(5ms);
    ASSERT_TRUE(eventually([&] { return run.script->record().writes.size() == 3; }));
    const auto writes = run.script->record().writes;
    EXPECT_EQ(writes[0].bytes, text_of(tagged_idr_unit(3)));
    EXPECT_EQ(writes[0].media_time, 0u);
    EXPECT_EQ(writes[1].bytes, text_of(p_unit(4)));
    EXPECT_EQ(writes[1].media_time, 9'000u);  // 100 ms in 90 kHz
    EXPECT_EQ(writes[1].wall, first_wall + 100ms);
    EXPECT_EQ(writes[2].bytes, text_of(p_unit(5)));
    // 750 ms less the 300 ms of the first sent frame is 450 ms, times 90 ticks per ms is 40,500. A
    // fixed step of 3,600 per frame would give 7,200 and play a slow camera too fast.
    EXPECT_EQ(writes[2].media_time, 40'500u);
    EXPECT_EQ(writes[2].wall, first_wall + 450ms);
  }
  {
    SCOPED_TRACE("a ring that holds no IDR waits for the next one");
    SessionRun run(25);
    run.ring->push_frame(p_unit(1), base);
    run.ring->push_frame(p_unit(2), base + 40ms);
    run.start();
    run.until_connected();
    run.settle();
    // Far longer than a frame interval, so the P units are shown to be held back by the missing
    // IDR and not by pacing.
    run.clock->advance(1s);
    run.settle();
    EXPECT_TRUE(run.script->record().writes.empty());
    run.ring->push_frame(tagged_idr_unit(3), base + 80ms);
    run.clock->advance(5ms);  // the session looks again 5 ms after finding none
    ASSERT_TRUE(eventually([&] { return run.script->record().writes.size() == 1; }));
    EXPECT_EQ(run.script->record().writes[0].bytes, text_of(tagged_idr_unit(3)));
  }
  {
    SCOPED_TRACE("a ring that has dropped its first frames");
    SessionRun run(25);
    // Every unit is an IDR, so the one chosen shows the position: the reader has to take tag 129,
    // the last, although the oldest entries are gone from the ring.
    for (int i = 0; i < 130; ++i) run.ring->push_frame(tagged_idr_unit(static_cast<std::uint8_t>(i)));
    run.start();
    run.until_connected();
    ASSERT_TRUE(eventually([&] { return run.script->record().writes.size() == 1; }));
    EXPECT_EQ(run.script->record().writes[0].bytes, text_of(tagged_idr_unit(129)));
  }
}

TEST(LivePeerSession, ABurstIsSpreadOverOneIntervalWithAMediaTimeEachAndAReaderOverASecondBehindSkipsToTheNewestIdr) {
  const auto base = std::chrono::steady_clock::now();
  const auto interval = frame_clock_for(25).interval;
  {
    SCOPED_TRACE("five frames arriving at once: the first at once, the others a quarter interval apart");
    SessionRun run(25);
    run.ring->push_frame(tagged_idr_unit(0), base);
    run.start();
    run.until_connected();
    ASSERT_TRUE(eventually([&] { return run.script->record().writes.size() == 1; }));
    // The arrival times are 40 ms apart, but the test clock stands still during the pushes, so the
    // session finds all five in a single look.
    for (std::uint8_t i = 1; i <= 5; ++i) run.ring->push_frame(p_unit(i), base + i * 40ms);
    run.clock->advance(5ms);  // the next look finds the burst
    ASSERT_TRUE(eventually([&] { return run.script->record().writes.size() == 2; }));
    // The first of the five has gone, so frames 3 to 6 in the record are the other four. A quarter
    // of 40 ms is 10 ms: 1 µs before it nothing may go out, and the last microsecond releases
    // exactly one frame.
    for (std::size_t n = 3; n <= 6; ++n) {
      run.clock->advance(interval / 4 - 1us);
      run.settle();
      EXPECT_EQ(run.script->record().writes.size(), n - 1);
      run.clock->advance(1us);
      ASSERT_TRUE(eventually([&] { return run.script->record().writes.size() == n; })) << n;
    }
  }
  {
    SCOPED_TRACE("frames that arrived at the same instant (one read): a media time each, in order");
    SessionRun run(25);
    run.ring->push_frame(tagged_idr_unit(0), base);
    run.start();
    run.until_connected();
    ASSERT_TRUE(eventually([&] { return run.script->record().writes.size() == 1; }));
    // One arrival time for three frames would give them one media time. The first gets 40 ms, or
    // 3,600 ticks, and each later one a tick more, so the times keep rising; in RTP, packets with
    // the same timestamp belong to the same picture.
    for (std::uint8_t i = 1; i <= 3; ++i) run.ring->push_frame(p_unit(i), base + 40ms);
    for (int i = 0; i < 4; ++i) {
      run.clock->advance(interval);
      run.settle();
    }
    const auto writes = run.script->record().writes;
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[1].media_time, 3'600u);
    EXPECT_EQ(writes[2].media_time, 3'601u);
    EXPECT_EQ(writes[3].media_time, 3'602u);
    EXPECT_EQ(writes[3].bytes, text_of(p_unit(3)));
  }
  {
    SCOPED_TRACE("more than a second behind the newest frame");
    SessionRun run(25);
    run.ring->push_frame(tagged_idr_unit(0), base);
    run.start();
    run.until_connected();
    ASSERT_TRUE(eventually([&] { return run.script->record().writes.size() == 1; }));
    // The reader's next frame is at 100 ms and the newest at 1300 ms, so it is 1.2 s behind. It
    // drops the five P units together and goes on at the IDR tagged 6, since resuming at a P unit
    // would lack the pictures it refers to.
    for (std::uint8_t i = 1; i <= 5; ++i) run.ring->push_frame(p_unit(i), base + i * 100ms);
    run.ring->push_frame(tagged_idr_unit(6), base + 1200ms);
    run.ring->push_frame(p_unit(7), base + 1300ms);
    for (int i = 0; i < 4; ++i) {
      run.clock->advance(interval);
      run.settle();
    }
    const auto writes = run.script->record().writes;
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[1].bytes, text_of(tagged_idr_unit(6)));
    // The skipped time stays in the media clock: 1200 ms times 90 is 108,000, so the viewer sees a
    // jump forward and not a slowed picture.
    EXPECT_EQ(writes[1].media_time, 108'000u);
    EXPECT_EQ(writes[2].bytes, text_of(p_unit(7)));
  }
  {
    SCOPED_TRACE("pictures that waited for a reader: arrived together, made seconds apart");
    SessionRun run(25);
    // The third argument is the time the picture was made, apart from when it arrived. Arrival is
    // the same for the whole block, so a lag measured by arrival would be zero and nothing would
    // be skipped.
    run.ring->push_frame(tagged_idr_unit(0), base, base - 4s);
    run.start();
    run.until_connected();
    ASSERT_TRUE(eventually([&] { return run.script->record().writes.size() == 1; }));
    // The first of these was made 3.96 s before base and the newest picture 0.16 s before it. A
    // gap of 3.8 s is over the one second allowed, so the reader goes to the IDR tagged 6.
    for (std::uint8_t i = 1; i <= 5; ++i) run.ring->push_frame(p_unit(i), base, base - 4s + i * 40ms);
    run.ring->push_frame(tagged_idr_unit(6), base, base - 200ms);
    run.ring->push_frame(p_unit(7), base, base - 160ms);
    for (int i = 0; i < 4; ++i) {
      run.clock->advance(interval);
      run.settle();
    }
    const auto writes = run.script->record().writes;
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[1].bytes, text_of(tagged_idr_unit(6)));
    EXPECT_EQ(writes[2].bytes, text_of(p_unit(7)));
  }
  {
    SCOPED_TRACE("a start refuses a key frame over two seconds behind the newest picture and takes the next");
    SessionRun run(25);
    // The key frame was made 3 s before the newest picture, over the two seconds a start accepts.
    // The P unit cannot be a start either, so nothing is written until the IDR tagged 2 arrives.
    run.ring->push_frame(tagged_idr_unit(0), base, base - 3s);
    run.ring->push_frame(p_unit(1), base, base);
    run.start();
    run.until_connected();
    run.settle();
    EXPECT_TRUE(run.script->record().writes.empty());
    run.ring->push_frame(tagged_idr_unit(2), base + 40ms, base + 40ms);
    run.clock->advance(5ms);  // the next look finds it
    ASSERT_TRUE(eventually([&] { return run.script->record().writes.size() == 1; }));
    EXPECT_EQ(run.script->record().writes[0].bytes, text_of(tagged_idr_unit(2)));
  }
}

TEST(LivePeerSession, PicturesThatCameWhileABurstWasSpreadGoAtOnceSoNoQueueOutlivesIt) {
  // A burst held back once, then one or two camera pictures arriving before its spread is over:
  // those are late already. They go out when the spread ends, and every picture after them within
  // one look of its push, never an interval behind it for the rest of the run.
  const auto base = std::chrono::steady_clock::now();
  const auto interval = frame_clock_for(25).interval;
  for (const std::uint8_t during : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << int{during} << " picture(s) came during the spread");
    SessionRun run(25);
    run.ring->push_frame(tagged_idr_unit(0), base);
    run.start();
    run.until_connected();
    ASSERT_TRUE(eventually([&] { return run.script->record().writes.size() == 1; }));
    // Two frames with one arrival time are the smallest burst: the first goes at the next look and
    // the second one interval later.
    run.ring->push_frame(p_unit(1), base + 80ms);
    run.ring->push_frame(p_unit(2), base + 80ms);
    run.clock->advance(5ms);  // the next look finds the burst: p1 now, p2 at the spread's end
    ASSERT_TRUE(eventually([&] { return run.script->record().writes.size() == 2; }));
    std::uint8_t next = 3;
    // Pushed while p2 is still held back, so they queue behind it. Pacing them again by an
    // interval would keep that delay for the rest of the run.
    for (; next < 3 + during; ++next) run.ring->push_frame(p_unit(next), base + next * 40ms);
    run.clock->advance(interval);
    run.settle();
    // The IDR, p1, p2 and the one or two that came meanwhile are all out when the spread ends.
    ASSERT_EQ(run.script->record().writes.size(), 3u + during);
    for (; next < 12; ++next) {
      // The step is split so that the push falls 5 ms before the interval ends, and the look in
      // those last 5 ms has to send it. The two parts add up to one 40 ms camera interval.
      run.clock->advance(interval - 5ms);
      run.settle();
      run.ring->push_frame(p_unit(next), base + next * 40ms);
      run.clock->advance(5ms);  // the session looks again 5 ms after finding none
      run.settle();
      // Pictures are numbered from 0, so with picture n sent there are n + 1 writes. Checking
      // inside the loop catches a queue at the first picture that stays behind.
      ASSERT_EQ(run.script->record().writes.size(), next + 1u) << "picture " << int{next};
    }
    EXPECT_EQ(run.script->record().writes.back().bytes, text_of(p_unit(11)));
  }
}

TEST(LivePeerSession, EachPushWakesTheSenderSoAFrameGoesOutWithoutWaitingOnItsClock) {
  // The clock never moves: only the ring's wake-up can make the session look again.
  const auto base = std::chrono::steady_clock::now();
  SessionRun run(25);
  // SessionRun turns this off for the tests that step the clock; here it is the thing under test.
  run.deps.wake_on_push = true;
  run.ring->push_frame(tagged_idr_unit(0), base);
  run.start();
  run.until_connected();
  ASSERT_TRUE(eventually([&] { return run.script->record().writes.size() == 1; }));
  for (std::uint8_t i = 1; i <= 5; ++i) {
    run.ring->push_frame(p_unit(i), base + i * 40ms);
    // Waiting for each write before the next push means that every frame needs its own wake-up;
    // five pushes in a row could be served by one.
    ASSERT_TRUE(eventually([&] { return run.script->record().writes.size() == i + 1u; })) << "frame " << int{i};
  }
  const auto writes = run.script->record().writes;
  EXPECT_EQ(writes[5].bytes, text_of(p_unit(5)));
  EXPECT_EQ(writes[5].media_time, 18'000u);  // 200 ms after the first, in 90 kHz
}

TEST(LivePeerSession, WithoutAnH264PayloadTypeFramesAreDroppedAndTheSessionGoesOn) {
  const struct {
    const char* name;
    // nullopt stands for a stack with no writer for the media. Otherwise the first list pairs
    // codec names with payload types and the second holds the types the media accepts; H264 has to
    // be in both, which the last row breaks with 96 against {97}.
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
    // The units pushed here are all IDRs, so the rule that a viewer starts at an IDR cannot be
    // what keeps them back.
    run.ring->push_frame(tagged_idr_unit(0));
    run.start();
    run.until_connected();
    run.settle();
    for (std::uint8_t i = 1; i < 3; ++i) {
      run.ring->push_frame(tagged_idr_unit(i));
      run.clock->advance(interval);
      run.settle();
    }
    const auto record = run.script->record();
    EXPECT_TRUE(record.writes.empty());
    // One lookup for the frame pushed before the start and one for each of the two after it. A
    // missing payload type is not remembered, so media that becomes usable later would be found.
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
  EXPECT_EQ(run.script->record().local_candidates,
            std::vector<TransportAddress>{TransportAddress::v4(127, 0, 0, 1, port)});

  auto to_v6 = TransportAddress::from_ip("::1", 9);
  ASSERT_TRUE(to_v6);
  run.script->push_transmit(webrtc::Transmit{*to_v6, std::string(100, 'x')});  // fails on an IPv4 socket
  run.script->push_transmit(webrtc::Transmit{viewer.address(), std::string(50, 'y')});
  // The datagram after the failed send still arrives, so one unreachable address does not stop the
  // queue or end the session.
  EXPECT_EQ(viewer.receive(), std::string(50, 'y'));
  run.settle();
  run.clock->advance(5s);
  // The total is 100 + 50: bytes are counted when sending is tried, not when it succeeds.
  EXPECT_EQ(run.next(), "BytesSent 150");

  // The length has to be given: the text holds zero bytes, and the constructor without it would
  // stop at the first one and make an empty string.
  const std::string stun_like("\x00\x01\x00\x00", 4);
  // Only the pair's far end counts in the diagnostics: a stranger's datagrams go to the stack (it
  // judges them) but are not inbound packets of the session.
  LoopbackPeer stranger;
  stranger.send_to(port, "\xff from nobody the session knows");
  stranger.send_to(port, stun_like);
  // Two datagrams were sent and one is recorded: the one starting with 0xff is not passed on to
  // the stack.
  ASSERT_TRUE(eventually([&] { return run.script->record().datagrams.size() == 1; }));
  EXPECT_EQ(run.script->record().datagrams[0].source, stranger.address());
  // From here on, datagrams from this address count as inbound. The stranger's two came earlier
  // and stay uncounted.
  run.script->know_remote(viewer.address());
  viewer.send_to(port, "\xff not a datagram the stack knows");
  viewer.send_to(port, std::string(5000, '\x80'));  // longer than the receive buffer
  viewer.send_to(port, stun_like);
  ASSERT_TRUE(eventually([&] { return run.script->record().datagrams.size() == 2; }));
  const auto got = run.script->record().datagrams[1];
  // The datagram after the stranger's is the viewer's third, so neither the 0xff one nor the 5000
  // byte one reached the stack. The long one did not end the session or spoil the next read.
  EXPECT_EQ(got.contents, stun_like);
  EXPECT_EQ(got.source, viewer.address());
  EXPECT_TRUE(got.destination.is_unspecified());
  EXPECT_FALSE(got.destination.v6);
  EXPECT_EQ(got.destination.port, port);

  run.clock->advance(5s);
  // The total runs over the whole session and counts what was sent: five more seconds and three
  // received datagrams leave it at 150.
  EXPECT_EQ(run.next(), "BytesSent 150");
  run.send(peer_signal::Close{});
  EXPECT_EQ(run.rest(), (std::vector<std::string>{"Diag", "Closed"}));
  ASSERT_TRUE(run.last_diag);
  // All three of the viewer's datagrams count, also the two the stack never got. The counter tells
  // that the far end is reaching this socket, not that its packets were usable.
  EXPECT_EQ(run.last_diag->inbound_packets, 3u);
  EXPECT_EQ(run.script->record().datagrams.size(), 2u);
}

TEST(LivePeerSession, TheOwnerGoneWhenAnEventIsDueEndsTheSession) {
  {
    SCOPED_TRACE("at the answer");
    SessionRun run;
    run.start();
    // Dropping the receiver wakes nobody. The session learns of it when its next event cannot be
    // delivered, so each block here goes on to make one due.
    run.events.reset();
    run.offer();
    EXPECT_TRUE(run.ended());
    // The failed Answer ends it before the running loop, so the stack is never polled.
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
    // A frame was waiting in the ring, but Connected has to be delivered before any media is
    // written.
    EXPECT_TRUE(run.script->record().writes.empty());
  }
  {
    SCOPED_TRACE("at BytesSent");
    SessionRun run;
    run.start();
    run.until_running();
    run.events.reset();
    // Five seconds is when the next byte total is due, and nothing else is due then: the connect
    // deadline is 20 s.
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
  // Both candidates were sent before this reset and are still handled: received is 2 below, so the
  // queue is emptied before the closed channel counts as Close.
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
  // Compares the identities returned by two calls, so the state has to keep the one it made rather
  // than make another on each call.
  EXPECT_EQ(state.identity(), identity);
  const auto factory = state.stack_factory();
  corvane::testing::RtcTestPeer viewer(TransportAddress::v4(127, 0, 0, 1, 40000));
  // Two stacks stand for two sessions. The fingerprint in the answer is what a viewer checks the
  // DTLS certificate against, so finding the same one in both shows that they share the
  // certificate.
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

TEST(LivePeerHostAddress, OnlyUnicastAddressesBeyondThisPcAndItsLinkAreOfferedOrChecked) {
  const struct {
    const char* ip;
    bool usable;
  } cases[] = {{"192.168.1.20", true}, {"10.0.0.1", true},         {"fd00::2", true},    {"2001:db8::7", true},
               {"0.0.0.0", false},     {"127.0.0.1", false},       {"127.8.9.1", false}, {"::", false},
               {"::1", false},         {"169.254.10.1", false},    {"fe80::1", false},   {"febf::1", false},
               {"224.0.0.251", false}, {"239.255.255.250", false}, {"ff02::fb", false},  {"255.255.255.255", false}};
  for (const auto& c : cases) {
    const auto address = TransportAddress::from_ip(c.ip, 0);
    ASSERT_TRUE(address) << c.ip;
    EXPECT_EQ(usable_host_address(*address), c.usable) << c.ip;
    EXPECT_EQ(usable_remote_address(*address), c.usable) << c.ip;
  }
  // This PC's own interfaces: every one usable, none twice, no port.
  const auto mine = interface_addresses();
  for (const auto& a : mine) {
    EXPECT_TRUE(usable_host_address(a)) << a.to_string();
    // The port stays 0 here because it is not known until the session has bound its socket.
    EXPECT_EQ(a.port, 0);
    EXPECT_EQ(std::count(mine.begin(), mine.end(), a), 1);
  }
}

TEST(LivePeerSession, OffersEveryUsableInterfaceBoundedAndThenLoopback) {
  SessionRun run;
  std::vector<TransportAddress> interfaces;
  for (std::uint8_t i = 1; i <= 12; ++i) interfaces.push_back(TransportAddress::v4(10, 0, 0, i, 0));
  interfaces.insert(interfaces.begin(), *TransportAddress::from_ip("fd00::5", 0));  // IPv6: the socket is dual-stack
  interfaces.insert(interfaces.begin(), *TransportAddress::from_ip("fe80::1", 0));  // link-local: left out
  interfaces.insert(interfaces.begin(), TransportAddress::v4(10, 0, 0, 1, 0));      // twice: once
  run.deps.host_addresses = [interfaces] { return interfaces; };
  run.start();
  run.until_running();
  const auto port = run.local_port();
  auto v6 = *TransportAddress::from_ip("fd00::5", port);
  std::vector<TransportAddress> expected{TransportAddress::v4(10, 0, 0, 1, port), v6};
  for (std::uint8_t i = 2; i <= 7; ++i) expected.push_back(TransportAddress::v4(10, 0, 0, i, port));
  expected.push_back(TransportAddress::v4(127, 0, 0, 1, port));
  EXPECT_EQ(run.script->record().local_candidates, expected);
}

// A viewer that reaches the hub on another interface's address, here this PC's IPv6 one: the one
// socket takes its datagrams and the stack's replies reach it.
TEST(LivePeerSession, TheSocketServesAViewerOnAnIpv6InterfaceToo) {
  const auto mine = interface_addresses();
  const auto v6 = std::find_if(mine.begin(), mine.end(), [](const TransportAddress& a) { return a.v6; });
  if (v6 == mine.end()) GTEST_SKIP() << "no IPv6 interface besides loopback";
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  // Copies the 16 address bytes and leaves the scope id at 0. That is enough because
  // interface_addresses returns no link-local address, the kind that would need one.
  std::memcpy(&addr.sin6_addr, v6->ip.data(), 16);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  TransportAddress viewer = *v6;
  viewer.port = ntohs(addr.sin6_port);

  SessionRun run;
  run.deps.host_addresses = [mine] { return mine; };
  run.start();
  run.until_running();
  const auto port = run.local_port();
  auto offered = *v6;
  offered.port = port;
  const auto locals = run.script->record().local_candidates;
  // Searched for rather than compared with the whole list, whose length and order depend on the
  // machine running the test.
  EXPECT_NE(std::find(locals.begin(), locals.end(), offered), locals.end());

  const std::string stun_like("\x00\x01\x00\x00", 4);
  sockaddr_in6 to = addr;
  to.sin6_port = htons(port);
  ASSERT_EQ(::sendto(fd, stun_like.data(), stun_like.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(stun_like.size()));
  ASSERT_TRUE(eventually([&] { return run.script->record().datagrams.size() == 1; }));
  // The source has to be the viewer's address in the same form the test built, port included,
  // since the stack compares addresses to know its peer.
  EXPECT_EQ(run.script->record().datagrams[0].source, viewer);
  run.script->push_transmit(webrtc::Transmit{viewer, "reply"});
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  char buffer[64];
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(::recv(fd, buffer, sizeof buffer, 0))), "reply");
  ::close(fd);
  run.send(peer_signal::Close{});
  EXPECT_EQ(run.next_but_bytes(), "Diag");
}

// A viewer (or whoever writes into the signalling) names this PC's loopback and a multicast group
// as its candidates: the real stack is never given them, so it sends them no check, while a usable
// candidate of lower priority signalled after them is checked.
TEST(LivePeerSession, RemoteCandidatesOnLoopbackOrMulticastGetNoStun) {
  const auto mine = interface_addresses();
  const auto v4 = std::find_if(mine.begin(), mine.end(), [](const TransportAddress& a) { return !a.v6; });
  if (v4 == mine.end()) GTEST_SKIP() << "no IPv4 interface besides loopback";
  // Opens a UDP socket on the given address with a port picked by the system and returns both; the
  // caller closes it. It uses EXPECT because a function with a return value cannot use ASSERT.
  const auto listen_on = [](const TransportAddress& at) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    std::memcpy(&addr.sin_addr, at.ip.data(), 4);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return std::pair<int, std::uint16_t>{fd, ntohs(addr.sin_port)};
  };
  const auto [hostile_fd, hostile_port] = listen_on(TransportAddress::v4(127, 0, 0, 1, 0));
  const auto [good_fd, good_port] = listen_on(*v4);

  SessionRun run;
  run.deps.make_stack = rtc_stack_factory(nullptr);
  run.deps.clock = system_clock_ptr();  // the agent paces its checks on the session's clock
  corvane::testing::RtcTestPeer viewer(TransportAddress::v4(127, 0, 0, 1, 40000));
  auto log = corvane::testing::LogCapture::of_target("corvane_core::live_peer");
  run.start();
  // These two are sent before the offer and so go through the list of held candidates, while the
  // usable one comes after the answer. Their priorities are far above its 1000, so if the agent
  // had them it would check them first.
  run.send(
      peer_signal::RemoteCandidate{fmt::format("candidate:1 1 udp 2130706431 127.0.0.1 {} typ host", hostile_port)});
  run.send(
      peer_signal::RemoteCandidate{fmt::format("candidate:2 1 udp 2130706430 224.0.0.251 {} typ host", hostile_port)});
  run.send(peer_signal::Offer{viewer.offer()});
  ASSERT_EQ(run.next(), "Answer");
  run.send(
      peer_signal::RemoteCandidate{fmt::format("candidate:3 1 udp 1000 {} {} typ host", v4->ip_text(), good_port)});
  // The good candidate's first check arrives: the agent has run its checks by priority.
  pollfd good{good_fd, POLLIN, 0};
  ASSERT_EQ(::poll(&good, 1, 30000), 1);
  char buffer[2048];
  EXPECT_GT(::recv(good_fd, buffer, sizeof buffer, 0), 0);
  // Does not wait: a check sent to loopback would have gone out before the one just received and
  // would already be in this socket's buffer.
  EXPECT_LT(::recv(hostile_fd, buffer, sizeof buffer, MSG_DONTWAIT), 0);  // nothing came to loopback
  run.send(peer_signal::Close{});
  // This run is on the real clock, so a byte total may have come due in the meantime and is passed
  // over.
  EXPECT_EQ(run.next_but_bytes(), "Diag");
  ASSERT_TRUE(run.last_diag);
  EXPECT_EQ(run.last_diag->received, 1u);  // refused ones are not the viewer's usable candidates
  EXPECT_EQ(run.last_diag->added, 1u);
  EXPECT_EQ(run.last_diag->dropped, 0u);
  // The log is where a refused address can be found, as the counters above leave it out.
  EXPECT_TRUE(log.contains("127.0.0.1")) << log.text();
  EXPECT_TRUE(log.contains("224.0.0.251")) << log.text();
  ::close(hostile_fd);
  ::close(good_fd);
}

}  // namespace
}  // namespace corvane::live
