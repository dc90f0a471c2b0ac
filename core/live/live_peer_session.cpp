#include "core/live/live_peer_session.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <system_error>
#include <utility>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/exception_text.hpp"
#include "core/base/text.hpp"
#include "core/live/live_debug.hpp"
#include "core/live/webrtc/dtls_srtp.hpp"
#include "core/logging/logging.hpp"

namespace corvane::live {

namespace {

using webrtc::Instant;
using webrtc::TransportAddress;

const logging::Logger kLog{"corvane_core::live_peer"};

constexpr std::size_t kMaxEarlyCandidates = 32;
constexpr std::size_t kMaxHostCandidates = 8;  // besides 127.0.0.1
constexpr std::size_t kReceiveBuffer = 4096;
constexpr std::size_t kQuotedCandidateChars = 200;
constexpr auto kOfferWaitStep = std::chrono::milliseconds(200);
// Signals (a close, a remote candidate) are looked at between waits: at least this often.
constexpr auto kMaxSocketWait = std::chrono::milliseconds(50);
constexpr auto kMinSocketWait = std::chrono::milliseconds(1);
constexpr auto kBytesSentEvery = std::chrono::seconds(5);
// Without the ring's wake-up (no eventfd), an empty ring is looked at again this soon.
constexpr auto kEmptyRingRetry = std::chrono::milliseconds(5);
// How far a reader may fall behind the ring's newest frame before it skips to the newest IDR.
constexpr auto kMaxLag = std::chrono::seconds(1);
// How far a viewer's first picture may lie behind the ring's newest: the lag a reader may have, and
// the second between the tap's key frames.
constexpr auto kMaxStartLag = kMaxLag + std::chrono::seconds(1);

// How far `frame` lies behind `newest`: by arrival (a reader that fell behind) or by when the
// pictures were made (pictures that waited for a reader and arrived in one rush).
std::chrono::steady_clock::duration lag_behind(const RingFrame& newest, const RingFrame& frame) {
  return std::max(newest.arrival - frame.arrival, newest.made - frame.made);
}

std::string os_error_text(int error) { return std::system_category().message(error); }

// The product's stack behind the session's interface.
class RtcPeerStack final : public PeerStack {
 public:
  explicit RtcPeerStack(std::unique_ptr<webrtc::RtcStack> stack) : stack_(std::move(stack)) {}

  Status add_local_candidate(const TransportAddress& address, std::string_view protocol) override {
    return stack_->add_local_candidate(address, protocol);
  }
  Result<webrtc::SdpOffer> parse_offer(std::string_view text) override { return webrtc::parse_offer(text); }
  Result<std::string> accept_offer(const webrtc::SdpOffer& offer) override {
    auto answer = stack_->accept_offer(offer);
    if (!answer) return std::unexpected(answer.error());
    return answer->to_sdp();
  }
  Result<webrtc::IceCandidate> parse_candidate(std::string_view line) override { return webrtc::parse_candidate(line); }
  Status add_remote_candidate(const webrtc::IceCandidate& candidate) override {
    return stack_->add_remote_candidate(candidate);
  }
  Result<webrtc::RtcOutput> poll_output() override { return stack_->poll_output(); }
  Status handle_tick(Instant now) override { return stack_->handle_input(webrtc::RtcTick{now}); }
  bool knows_datagram(std::string_view contents) const override {
    return webrtc::classify_datagram(contents).has_value();
  }
  Status handle_datagram(const webrtc::RtcReceive& receive) override { return stack_->handle_input(receive); }
  bool knows_remote(const TransportAddress& address) const override { return stack_->knows_remote(address); }
  std::optional<PeerMedia> media(std::string_view mid) override {
    auto writer = stack_->writer(mid);
    if (!writer) return std::nullopt;
    return PeerMedia{writer->payload_params(), writer->payload_types()};
  }
  Status write_frame(std::string_view mid, int payload_type, Instant wall, std::uint32_t media_time,
                     std::string_view access_unit) override {
    auto writer = stack_->writer(mid);
    if (!writer) return fail("no writer for the media");
    return writer->write(payload_type, wall, media_time, access_unit);
  }

 private:
  std::unique_ptr<webrtc::RtcStack> stack_;
};

std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  const auto white = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && white(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !white(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

// A decimal port of at most 65535 with an optional leading '+'.
std::optional<std::uint16_t> candidate_port(std::string_view token) {
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty() || token.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool ends_with_local(std::string_view address) {
  while (!address.empty() && (address.front() == ' ' || address.front() == '\t')) address.remove_prefix(1);
  while (!address.empty() && (address.back() == ' ' || address.back() == '\t')) address.remove_suffix(1);
  return text::ascii_iends_with(address, ".local");
}

// The first `limit` characters of UTF-8 text (a cut sequence at the end is left out); control
// characters are shown escaped so that the viewer's text stays on one log line.
std::string quoted_prefix(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size() && chars < limit) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) break;
    if (len == 1 && (b < 0x20 || b == 0x7f)) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
    ++chars;
  }
  return out;
}

std::optional<TransportAddress> lookup(LocalNameCache& cache, const std::string& host, std::uint16_t port) {
  if (const auto found = cache.names.find(host); found != cache.names.end()) return found->second;
  auto resolved = cache.resolve ? cache.resolve(host, port) : resolve_host_ipv4(host, port);
  cache.names.emplace(host, resolved);
  return resolved;
}

std::optional<TransportAddress> from_sockaddr(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    TransportAddress out;
    std::memcpy(out.ip.data(), &in.sin_addr, 4);
    out.port = ntohs(in.sin_port);
    return out;
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    TransportAddress out;
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      // A dual-stack socket sees IPv4 peers as ::ffff:a.b.c.d; the stack knows them as IPv4.
      std::memcpy(out.ip.data(), reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr) + 12, 4);
      out.port = ntohs(in6.sin6_port);
      return out;
    }
    out.v6 = true;
    std::memcpy(out.ip.data(), &in6.sin6_addr, 16);
    out.port = ntohs(in6.sin6_port);
    return out;
  }
  return std::nullopt;
}

// Closes the socket when the session ends.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// `dual_stack`: the socket is IPv6 with IPv4 mapped in, so IPv4 destinations go as ::ffff:a.b.c.d.
void send_datagram(int fd, bool dual_stack, const webrtc::Transmit& t) {
  if (t.destination.v6 || dual_stack) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    if (t.destination.v6) {
      std::memcpy(&to.sin6_addr, t.destination.ip.data(), 16);
    } else {
      auto* bytes = reinterpret_cast<std::uint8_t*>(&to.sin6_addr);
      bytes[10] = 0xff;
      bytes[11] = 0xff;
      std::memcpy(bytes + 12, t.destination.ip.data(), 4);
    }
    to.sin6_port = htons(t.destination.port);
    (void)::sendto(fd, t.bytes.data(), t.bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  std::memcpy(&to.sin_addr, t.destination.ip.data(), 4);
  to.sin_port = htons(t.destination.port);
  (void)::sendto(fd, t.bytes.data(), t.bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

bool is_h264(std::string_view codec) {
  return codec.size() == 4 && (codec[0] == 'H' || codec[0] == 'h') && codec.substr(1) == "264";
}

std::uint64_t whole_seconds(std::chrono::steady_clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

class Session {
 public:
  Session(std::shared_ptr<LiveFrameRing> frames, std::uint32_t fps, runtime::UnboundedReceiver<LivePeerSignal>& signals,
          runtime::BoundedSender<LivePeerEvent>& events, LivePeerDeps& deps)
      : frames_(std::move(frames)), fps_(fps), signals_(signals), events_(events), deps_(deps) {
    names_.resolve = deps_.resolve;
  }

  void run() {
    auto offer = await_offer();
    if (!offer) return;
    if (!set_up(*offer)) return;
    running();
  }

  // The thread body's last resort: Diag then the internal-error sentence.
  void fail_internal() {
    send_end(peer_event::Diag{diag_});
    send_end(peer_event::Error{std::string(peer_text::kInternal)});
  }

 private:
  Instant now() const { return deps_.clock->mono_now(); }
  config::LiveDebugParams params() const { return deps_.params ? deps_.params() : current_live_debug_params(); }
  // Events sent while ending do not look whether the owner is still there.
  void send_end(LivePeerEvent event) { (void)events_.send_blocking(std::move(event)); }
  // False: the owner has gone.
  bool send(LivePeerEvent event) { return events_.send_blocking(std::move(event)); }

  std::optional<std::string> await_offer() {
    const auto deadline = now() + std::chrono::seconds(params().peer_offer_wait_secs);
    for (;;) {
      auto got = signals_.recv_for(kOfferWaitStep);
      if (!got) {
        if (got.error() == runtime::ChannelError::kClosed) return std::nullopt;
        if (now() >= deadline) {
          send_end(peer_event::Error{std::string(peer_text::kNoOffer)});
          return std::nullopt;
        }
        continue;
      }
      if (auto* c = std::get_if<peer_signal::RemoteCandidate>(&*got)) {
        if (early_.size() < kMaxEarlyCandidates) early_.push_back(std::move(c->candidate));
        continue;
      }
      if (std::holds_alternative<peer_signal::Close>(*got)) {
        send_end(peer_event::Closed{});
        return std::nullopt;
      }
      return std::move(std::get<peer_signal::Offer>(*got).sdp);
    }
  }

  bool set_up(const std::string& offer_text) {
    auto bound = deps_.bind_socket ? deps_.bind_socket() : bind_udp_any();
    if (!bound) {
      const std::string line = "[live] udp bind failed: " + bound.error().text + "\n";
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
      send_end(peer_event::Error{std::string(peer_text::kBindFailed)});
      return false;
    }
    socket_.emplace(*bound);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(socket_->get(), reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      if (const auto address = from_sockaddr(local)) local_port_ = address->port;
      dual_stack_ = local.ss_family == AF_INET6;
    }
    auto stack = deps_.make_stack ? deps_.make_stack(now()) : rtc_stack_factory(nullptr)(now());
    if (!stack || !*stack) {
      kLog.error("lm-live: WebRTC 协议栈没能建立: {}", stack ? std::string("null") : stack.error().text);
      send_end(peer_event::Error{std::string(peer_text::kInternal)});
      return false;
    }
    stack_ = std::move(*stack);

    // Every usable interface, so a viewer on any of them (a second NIC, a VPN) can connect, then
    // 127.0.0.1 for a viewer on this PC. An IPv6 address needs the dual-stack socket.
    std::vector<TransportAddress> hosts;
    for (const auto& address : deps_.host_addresses ? deps_.host_addresses() : interface_addresses()) {
      if (!usable_host_address(address) || (address.v6 && !dual_stack_)) continue;
      if (std::find(hosts.begin(), hosts.end(), address) == hosts.end()) hosts.push_back(address);
      if (hosts.size() >= kMaxHostCandidates) break;
    }
    hosts.push_back(TransportAddress::v4(127, 0, 0, 1, 0));
    for (auto host : hosts) {
      host.port = local_port_;
      (void)stack_->add_local_candidate(host, "udp");
    }

    auto offer = stack_->parse_offer(offer_text);
    if (!offer) {
      send_end(peer_event::Error{std::string(peer_text::kBadOffer)});
      return false;
    }
    auto answer = stack_->accept_offer(*offer);
    if (!answer) {
      send_end(peer_event::Error{std::string(peer_text::kOfferRefused)});
      return false;
    }
    for (const auto& line : early_) add_remote_candidate(*stack_, line, diag_, names_);
    early_.clear();
    return send(peer_event::Answer{std::move(*answer)});
  }

  void running() {
    const FrameClock clock = frame_clock_for(fps_);
    const Instant start = now();
    const Instant connect_deadline = start + std::chrono::seconds(params().peer_connect_deadline_secs);
    Instant last_bytes_sent = start;
    Instant next_frame = start;
    std::array<char, kReceiveBuffer> buffer{};

    for (;;) {
      // 2. Signals waiting now.
      for (;;) {
        auto got = signals_.try_recv();
        if (!got) {
          if (got.error() == runtime::ChannelError::kClosed) return end_closed();
          break;
        }
        if (auto* c = std::get_if<peer_signal::RemoteCandidate>(&*got)) {
          add_remote_candidate(*stack_, c->candidate, diag_, names_);
        } else if (std::holds_alternative<peer_signal::Close>(*got)) {
          return end_closed();
        }
      }

      // 3. The stack's output.
      Instant tick_at{};
      for (;;) {
        auto out = stack_->poll_output();
        if (!out) return end_error(peer_text::kInternal);
        if (auto* t = std::get_if<webrtc::Transmit>(&*out)) {
          send_datagram(socket_->get(), dual_stack_, *t);
          bytes_ += t->bytes.size();
          continue;
        }
        if (auto* e = std::get_if<webrtc::RtcEvent>(&*out)) {
          if (!on_event(*e)) return;
          continue;
        }
        tick_at = std::get<webrtc::RtcTimeout>(*out).at;
        break;
      }

      // 4. Deadlines.
      Instant t = now();
      if (!connected_ && t >= connect_deadline) return end_error(peer_text::kConnectTimeout);
      if (disconnected_since_ && whole_seconds(t - *disconnected_since_) >= params().peer_disconnect_grace_secs) {
        return end_error(peer_text::kDisconnected);
      }

      // 5. Video. A frame written is sent at once (3.), not after the next wait.
      if (connected_ && mid_ && t >= next_frame) {
        const std::uint64_t before = written_;
        next_frame = write_video(clock, t);
        if (written_ != before) continue;
      }

      // 6. The byte total.
      if (t - last_bytes_sent >= kBytesSentEvery) {
        last_bytes_sent = t;
        if (!send(peer_event::BytesSent{bytes_})) return;
      }

      // 7. One datagram, or a tick.
      auto wait = std::min<std::chrono::steady_clock::duration>(tick_at - t, kMaxSocketWait);
      if (connected_) wait = std::min<std::chrono::steady_clock::duration>(wait, next_frame - t);
      if (receive_one(buffer, std::max<std::chrono::steady_clock::duration>(wait, kMinSocketWait)) && awaiting_push_) {
        next_frame = t;
      }
    }
  }

  // False: the session has ended.
  bool on_event(const webrtc::RtcEvent& e) {
    switch (e.kind) {
      case webrtc::RtcEvent::Kind::kConnected:
        diag_.ice_connected = true;
        diag_.last_ice_state = "connected";
        if (!connected_) {
          if (!send(peer_event::Connected{})) return false;
          disconnected_since_.reset();
          connected_ = true;
        }
        return true;
      case webrtc::RtcEvent::Kind::kIceStateChanged:
        switch (e.ice_state) {
          case webrtc::IceState::kConnected:
            diag_.last_ice_state = "connected";
            disconnected_since_.reset();
            break;
          case webrtc::IceState::kCompleted:
            diag_.last_ice_state = "completed";
            disconnected_since_.reset();
            break;
          case webrtc::IceState::kDisconnected:
            diag_.last_ice_state = "disconnected";
            if (!disconnected_since_) disconnected_since_ = now();
            break;
          default: diag_.last_ice_state = "other"; break;
        }
        return true;
      case webrtc::RtcEvent::Kind::kMediaAdded:
        if (!mid_) mid_ = e.mid;
        return true;
    }
    return true;
  }

  // Returns the next frame instant. A viewer gets the newest picture: the first frame written is
  // the newest one a decoder can start from (an IDR) within kMaxStartLag of the ring's newest,
  // later frames go out as they arrive, and a reader more than kMaxLag behind the ring's newest
  // frame (by arrival or by when the pictures were made) skips ahead to its newest IDR: pictures
  // that old are dropped, never played late. The media clock follows the frames' own arrival, so
  // the camera's true rate plays.
  Instant write_video(const FrameClock& clock, Instant t) {
    if (!wakeup_ && deps_.wake_on_push) wakeup_.emplace(frames_);
    awaiting_push_ = false;
    std::optional<RingFrame> frame;
    if (!started_) {
      frame = frames_->newest_idr_frame();
      // No IDR held yet: the next one decides the start. One already taken (and dropped for want of
      // an H.264 payload type) is not taken again, nor one that lies too far behind the newest.
      if (!frame || frame->seq < next_seq_) return wait_for_push(t);
      if (const auto newest = frames_->newest_frame(); newest && lag_behind(*newest, *frame) > kMaxStartLag) {
        return wait_for_push(t);
      }
    } else {
      frame = frames_->first_frame_from(next_seq_);
      if (!frame) return wait_for_push(t);
      if (const auto newest = frames_->newest_frame(); newest && lag_behind(*newest, *frame) > kMaxLag) {
        if (auto idr = frames_->newest_idr_frame(); idr && idr->seq > frame->seq) {
          kLog.info("lm-live: 观看端落后 {} ms，跳到最新关键帧 seq={}",
                    std::chrono::duration_cast<std::chrono::milliseconds>(lag_behind(*newest, *frame)).count(),
                    idr->seq);
          frame = std::move(idr);
        }
      }
    }
    next_seq_ = frame->seq + 1;
    if (!payload_type_) {
      if (auto media = stack_->media(*mid_)) {
        for (const auto& p : media->params) {
          if (is_h264(p.codec) && std::find(media->payload_types.begin(), media->payload_types.end(), p.payload_type) !=
                                      media->payload_types.end()) {
            payload_type_ = p.payload_type;
            break;
          }
        }
      }
    }
    if (payload_type_) {
      if (!started_) {
        first_arrival_ = frame->arrival;
        first_wall_ = t;
      }
      const auto since_first = frame->arrival - first_arrival_;
      const auto wall = first_wall_ + since_first;
      std::int64_t ticks = std::chrono::duration_cast<std::chrono::microseconds>(since_first).count() * 90 / 1000;
      // Frames that reached the hub within one 90 kHz tick (a burst out of one read) still get a
      // timestamp each: a receiver takes every packet of one timestamp for one picture.
      if (started_ && ticks <= last_ticks_) ticks = last_ticks_ + 1;
      const auto media_time = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ticks));
      const std::string_view unit(reinterpret_cast<const char*>(frame->unit->data()), frame->unit->size());
      if (stack_->write_frame(*mid_, *payload_type_, wall, media_time, unit)) {
        ++written_;
        started_ = true;
        last_ticks_ = ticks;
      }
    }
    // Frames already waiting (a burst) are spread over at most one interval; none waiting: look
    // again shortly. Frames still waiting once the spread is over came while it ran and are late
    // already: they go at once until none waits. Pacing them over a fresh interval would keep a
    // queue of a picture or two, each one interval later than it arrived, for the whole run.
    const std::uint64_t pushed = frames_->next_push_seq();
    const std::uint64_t waiting = pushed - std::min(next_seq_, pushed);
    if (waiting == 0) {
      burst_end_.reset();
      return wait_for_push(t);
    }
    if (!burst_end_) burst_end_ = t + clock.interval;
    if (*burst_end_ <= t) return t;
    return t + (*burst_end_ - t) / static_cast<std::int64_t>(waiting);
  }

  // Nothing to write: the next push wakes the loop, or (without a wake-up) a short retry.
  Instant wait_for_push(Instant t) {
    if (!wakeup_ || wakeup_->fd() < 0) return t + kEmptyRingRetry;
    awaiting_push_ = true;
    return t + std::chrono::hours(1);
  }

  // Waits to the nanosecond: rounding each wait up to whole milliseconds would make every frame late.
  // True when the ring was pushed to meanwhile.
  bool receive_one(std::array<char, kReceiveBuffer>& buffer, std::chrono::steady_clock::duration wait) {
    std::array<pollfd, 2> p{pollfd{socket_->get(), POLLIN, 0}, pollfd{wakeup_ ? wakeup_->fd() : -1, POLLIN, 0}};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    const timespec limit{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const int ready = ::ppoll(p.data(), p[1].fd >= 0 ? 2 : 1, &limit, nullptr);
    const bool pushed = ready > 0 && (p[1].revents & POLLIN) != 0;
    if (pushed) wakeup_->clear();
    // An error (an ICMP unreachable) is taken by the read as well, or it would wake every poll.
    receive_datagram(buffer, ready > 0 && (p[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0);
    return pushed;
  }

  void receive_datagram(std::array<char, kReceiveBuffer>& buffer, bool readable) {
    ssize_t n = -1;
    sockaddr_storage from{};
    if (readable) {
      socklen_t len = sizeof from;
      // MSG_TRUNC: the datagram's whole length, so a longer one is seen and left out.
      n = ::recvfrom(socket_->get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                     reinterpret_cast<sockaddr*>(&from), &len);
    }
    if (n < 0) {
      (void)stack_->handle_tick(now());
      return;
    }
    // Only datagrams of the session's own pairs count: anyone may send to the port.
    const auto source = from_sockaddr(from);
    const auto count = [&] {
      if (source && stack_->knows_remote(*source)) ++diag_.inbound_packets;
    };
    if (static_cast<std::size_t>(n) > buffer.size()) return count();
    const std::string_view contents(buffer.data(), static_cast<std::size_t>(n));
    if (!source || !stack_->knows_datagram(contents)) return count();
    TransportAddress destination;  // the unspecified address with the local port
    destination.port = local_port_;
    (void)stack_->handle_datagram(webrtc::RtcReceive{now(), *source, destination, contents});
    count();  // after the stack saw it: an authenticated check from a new address makes a pair
  }

  void end_closed() {
    send_end(peer_event::Diag{diag_});
    send_end(peer_event::Closed{});
  }
  void end_error(std::string_view sentence) {
    send_end(peer_event::Diag{diag_});
    send_end(peer_event::Error{std::string(sentence)});
  }

  std::shared_ptr<LiveFrameRing> frames_;
  std::uint32_t fps_;
  runtime::UnboundedReceiver<LivePeerSignal>& signals_;
  runtime::BoundedSender<LivePeerEvent>& events_;
  LivePeerDeps& deps_;

  std::vector<std::string> early_;
  LivePeerDiag diag_;
  LocalNameCache names_;
  std::optional<Fd> socket_;
  std::uint16_t local_port_ = 0;
  bool dual_stack_ = false;
  std::unique_ptr<PeerStack> stack_;
  bool connected_ = false;
  std::optional<Instant> disconnected_since_;
  std::optional<std::string> mid_;
  std::optional<int> payload_type_;
  std::uint64_t next_seq_ = 0;  // the first ring sequence not taken yet
  std::uint64_t written_ = 0;
  std::chrono::steady_clock::time_point first_arrival_{};  // of the first frame written
  Instant first_wall_{};
  std::int64_t last_ticks_ = 0;       // 90 kHz media time of the last frame written
  std::optional<Instant> burst_end_;  // when the spread under way ends
  bool started_ = false;
  std::uint64_t bytes_ = 0;
  std::optional<RingPushWakeup> wakeup_;  // made when the first frame is looked for
  bool awaiting_push_ = false;            // the loop waits for the ring's next push
};

}  // namespace

LivePeerChannels make_live_peer_channels() {
  auto [signal_tx, signal_rx] = runtime::unbounded_channel<LivePeerSignal>();
  auto [event_tx, event_rx] = runtime::bounded_channel<LivePeerEvent>(kLivePeerEventCapacity);
  return LivePeerChannels{std::move(signal_tx), std::move(signal_rx), std::move(event_tx), std::move(event_rx)};
}

PeerStackFactory rtc_stack_factory(std::shared_ptr<const webrtc::DtlsIdentity> identity) {
  return [identity = std::move(identity)](Instant now) -> Result<std::unique_ptr<PeerStack>> {
    auto config = webrtc::RtcConfig::defaults().enable_h264();
    config.identity = identity;
    auto stack = webrtc::RtcStack::create(std::move(config), now);
    if (!stack) return std::unexpected(stack.error());
    return std::unique_ptr<PeerStack>(std::make_unique<RtcPeerStack>(std::move(*stack)));
  };
}

std::shared_ptr<const webrtc::DtlsIdentity> LivePeerState::identity() {
  std::lock_guard lock(mutex_);
  if (!identity_) {
    if (auto made = webrtc::DtlsIdentity::generate()) {
      identity_ = std::move(*made);
    } else {
      kLog.warn("lm-live: DTLS 证书没能生成: {}", made.error().text);
    }
  }
  return identity_;
}

PeerStackFactory LivePeerState::stack_factory() { return rtc_stack_factory(identity()); }

std::optional<TransportAddress> resolve_host_ipv4(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) return std::nullopt;
  std::optional<TransportAddress> out;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_storage storage{};
      std::memcpy(&storage, a->ai_addr, sizeof(sockaddr_in));
      out = from_sockaddr(storage);
      break;
    }
  }
  ::freeaddrinfo(found);
  return out;
}

void add_remote_candidate(PeerStack& stack, std::string_view text, LivePeerDiag& diag, LocalNameCache& cache) {
  auto parsed = stack.parse_candidate(text);
  // The hub checks every signalled candidate with STUN: one pointing at this PC's loopback, at a
  // group or broadcast address or at a link-local neighbour would turn it into a sender towards
  // those for whoever signals. It is refused before anything is counted; a viewer on this PC still
  // connects through its checks to the hub's 127.0.0.1 candidate (a peer-reflexive pair, made only
  // by a check that carries the session's credentials).
  const auto refused = [&](const TransportAddress& address) {
    if (usable_remote_address(address)) return false;
    kLog.warn("lm-live: 远端候选地址不可用，已拒绝: {}", quoted_prefix(text, kQuotedCandidateChars));
    return true;
  };
  if (parsed && refused(parsed->address)) return;
  ++diag.received;
  if (parsed) {
    (void)stack.add_remote_candidate(*parsed);
    ++diag.added;
    return;
  }
  const auto drop = [&] {
    ++diag.dropped;
    kLog.warn("lm-live: 远端候选解析失败已丢弃（累计丢弃 {}）: {}: {}", diag.dropped, parsed.error().text,
              quoted_prefix(text, kQuotedCandidateChars));
  };
  const auto tokens = split_white(text);
  if (tokens.size() < 6) return drop();
  const auto port = candidate_port(tokens[5]);
  if (!port) return drop();
  if (!ends_with_local(tokens[4])) return drop();
  const auto address = lookup(cache, std::string(tokens[4]), *port);
  if (!address) return drop();
  // The port is written plainly too: the stack's own reader takes no '+'.
  const std::string ip = address->ip_text();
  const std::string port_text = std::to_string(*port);
  std::string rebuilt;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i) rebuilt += ' ';
    rebuilt += i == 4 ? std::string_view(ip) : i == 5 ? std::string_view(port_text) : tokens[i];
  }
  auto again = stack.parse_candidate(rebuilt);
  if (!again) return drop();
  if (refused(again->address)) {
    --diag.received;
    return;
  }
  (void)stack.add_remote_candidate(*again);
  ++diag.added;
  ++diag.resolved_local;
}

std::optional<std::string> classify_peer_outcome(std::string_view final_status,
                                                 const std::optional<LivePeerDiag>& diag) {
  if (diag && diag->received > 0 && diag->added == 0) return "ICE_NO_USABLE_REMOTE_CANDIDATE";
  if (diag && diag->dropped > 0) return "ICE_CANDIDATE_DROPPED";
  if (final_status == "failed") return "LIVE_PEER_FAILED";
  if (final_status == "closed") {
    if (!diag || diag->ice_connected) return std::nullopt;
    if (diag->received == 0 && diag->inbound_packets == 0 &&
        (diag->last_ice_state.empty() || diag->last_ice_state == "none")) {
      return std::nullopt;
    }
    return "LIVE_PEER_NEVER_CONNECTED";
  }
  return std::nullopt;
}

std::string format_peer_diag(const LivePeerDiag& diag) {
  return fmt::format(
      "remote_candidates received={} added={} resolved_local={} dropped={} inbound_packets={} ice_connected={} "
      "last_ice_state={}",
      diag.received, diag.added, diag.resolved_local, diag.dropped, diag.inbound_packets, diag.ice_connected,
      diag.last_ice_state.empty() ? std::string_view("none") : diag.last_ice_state);
}

bool usable_host_address(const TransportAddress& address) { return address.is_unicast_beyond_link(); }

// The stack refuses them too (candidates in the offer's SDP never pass through here); the session
// refuses them first so that they are logged and not counted as the viewer's candidates.
bool usable_remote_address(const TransportAddress& address) { return address.is_unicast_beyond_link(); }

std::vector<TransportAddress> interface_addresses() {
  std::vector<TransportAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
    sockaddr_storage storage{};
    std::memcpy(&storage, i->ifa_addr, i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    auto address = from_sockaddr(storage);
    if (!address) continue;
    address->port = 0;
    if (usable_host_address(*address) && std::find(out.begin(), out.end(), *address) == out.end()) {
      out.push_back(*address);
    }
  }
  ::freeifaddrs(list);
  return out;
}

Result<int> bind_udp_any() {
  // Dual stack first, so IPv6 host candidates work; IPv4 alone where IPv6 is switched off.
  if (const int fd6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0); fd6 >= 0) {
    const int off = 0;
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    if (::setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
        ::bind(fd6, reinterpret_cast<const sockaddr*>(&any6), sizeof any6) == 0) {
      return fd6;
    }
    ::close(fd6);
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_text(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(os_error_text(error));
  }
  return fd;
}

FrameClock frame_clock_for(std::uint32_t fps) {
  const std::uint32_t clamped = std::clamp<std::uint32_t>(fps, 1, 60);
  return FrameClock{std::chrono::microseconds(1'000'000 / clamped), 90'000 / clamped};
}

void live_peer_session(std::shared_ptr<LiveFrameRing> frames, std::uint32_t fps,
                       runtime::UnboundedReceiver<LivePeerSignal> signals, runtime::BoundedSender<LivePeerEvent> events,
                       LivePeerDeps deps) {
  if (!deps.clock) deps.clock = system_clock_ptr();
  std::optional<Session> session;
  try {
    session.emplace(std::move(frames), fps, signals, events, deps);
    session->run();
  } catch (...) {
    try {
      kLog.error("lm-live: panic: {}", exception_text(std::current_exception()));
      if (session) {
        session->fail_internal();
      } else {
        (void)events.send_blocking(peer_event::Diag{LivePeerDiag{}});
        (void)events.send_blocking(peer_event::Error{std::string(peer_text::kInternal)});
      }
    } catch (...) {
      // Nothing left to report with.
    }
  }
}

}  // namespace corvane::live
