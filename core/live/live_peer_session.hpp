#pragma once
// The hub as a remote viewer's WebRTC peer: one session per directly served live session, a
// synchronous loop on an operating-system thread of its own that owns one UDP socket, drives the
// WebRTC stack (sans-I/O, behind PeerStack) and sends the camera's H.264 access units from its
// frame ring. It talks to its owner only through two channels: signals in (unbounded, the session
// waits on them) and events out (64 entries, the session waits while they are full).
//
// Beside it: the outcome classification applied when a session ends and the one-line diagnostic
// text of a session. (The claimed live session record is records::ClaimedLiveSession.)
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/config/hub_config.hpp"
#include "core/live/live_frame_ring.hpp"
#include "core/live/webrtc/rtc_stack.hpp"
#include "core/runtime/channel.hpp"

namespace corvane::live {

// The session's ICE diagnostic snapshot.
struct LivePeerDiag {
  std::string_view last_ice_state;  // "", "connected", "completed", "disconnected", "other" (static texts)
  std::uint64_t inbound_packets = 0;
  std::uint32_t received = 0;
  std::uint32_t added = 0;
  std::uint32_t resolved_local = 0;
  std::uint32_t dropped = 0;
  bool ice_connected = false;

  bool operator==(const LivePeerDiag&) const = default;
};

namespace peer_signal {
struct Offer {
  std::string sdp;
  bool operator==(const Offer&) const = default;
};
struct RemoteCandidate {
  std::string candidate;
  bool operator==(const RemoteCandidate&) const = default;
};
struct Close {
  bool operator==(const Close&) const = default;
};
}  // namespace peer_signal
using LivePeerSignal = std::variant<peer_signal::Offer, peer_signal::RemoteCandidate, peer_signal::Close>;

namespace peer_event {
struct Answer {
  std::string sdp;
  bool operator==(const Answer&) const = default;
};
struct Connected {
  bool operator==(const Connected&) const = default;
};
struct BytesSent {
  std::uint64_t total = 0;
  bool operator==(const BytesSent&) const = default;
};
struct Diag {
  LivePeerDiag diag;
  bool operator==(const Diag&) const = default;
};
struct Error {
  std::string message;  // a whole sentence for the viewer
  bool operator==(const Error&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};
}  // namespace peer_event
using LivePeerEvent = std::variant<peer_event::Answer, peer_event::Connected, peer_event::BytesSent, peer_event::Diag,
                                   peer_event::Error, peer_event::Closed>;

inline constexpr std::size_t kLivePeerEventCapacity = 64;

// Both channels of one session; the owner keeps signal_tx and event_rx, the session takes the rest.
struct LivePeerChannels {
  runtime::UnboundedSender<LivePeerSignal> signal_tx;
  runtime::UnboundedReceiver<LivePeerSignal> signal_rx;
  runtime::BoundedSender<LivePeerEvent> event_tx;
  runtime::BoundedReceiver<LivePeerEvent> event_rx;
};
LivePeerChannels make_live_peer_channels();

// The sending side of the accepted media: its payload parameters and the media's payload types.
struct PeerMedia {
  std::vector<webrtc::PayloadParams> params;
  std::vector<int> payload_types;
};

// The stack operations the session uses. Lives on the session's thread.
class PeerStack {
 public:
  virtual ~PeerStack() = default;
  virtual Status add_local_candidate(const webrtc::TransportAddress& address, std::string_view protocol) = 0;
  virtual Result<webrtc::SdpOffer> parse_offer(std::string_view text) = 0;
  // The answer as SDP text.
  virtual Result<std::string> accept_offer(const webrtc::SdpOffer& offer) = 0;
  virtual Result<webrtc::IceCandidate> parse_candidate(std::string_view line) = 0;
  virtual Status add_remote_candidate(const webrtc::IceCandidate& candidate) = 0;
  virtual Result<webrtc::RtcOutput> poll_output() = 0;
  virtual Status handle_tick(webrtc::Instant now) = 0;
  // Whether the stack knows what the datagram is (STUN, DTLS, RTP).
  virtual bool knows_datagram(std::string_view contents) const = 0;
  virtual Status handle_datagram(const webrtc::RtcReceive& receive) = 0;
  // Whether `address` is the far end of one of the session's candidate pairs.
  virtual bool knows_remote(const webrtc::TransportAddress& address) const = 0;
  // None: no writer for that media id.
  virtual std::optional<PeerMedia> media(std::string_view mid) = 0;
  virtual Status write_frame(std::string_view mid, int payload_type, webrtc::Instant wall, std::uint32_t media_time,
                             std::string_view access_unit) = 0;
};

using PeerStackFactory = std::function<Result<std::unique_ptr<PeerStack>>(webrtc::Instant now)>;
// The product's stack (defaults, H.264 enabled), signing with `identity` (null: one made per stack).
PeerStackFactory rtc_stack_factory(std::shared_ptr<const webrtc::DtlsIdentity> identity);

// The live area's peer state: the one DTLS certificate every session signs with, made at the first
// session and kept for the program's life. Any thread.
class LivePeerState {
 public:
  // Null when no certificate could be made (each stack then tries its own).
  std::shared_ptr<const webrtc::DtlsIdentity> identity();
  PeerStackFactory stack_factory();

 private:
  std::mutex mutex_;
  std::shared_ptr<const webrtc::DtlsIdentity> identity_;
};

// Host-name resolution of ".local" candidates: the first IPv4 address of the name, none on failure.
using HostResolver =
    std::function<std::optional<webrtc::TransportAddress>(const std::string& host, std::uint16_t port)>;
// Through the system resolver (getaddrinfo); blocks the calling thread.
std::optional<webrtc::TransportAddress> resolve_host_ipv4(const std::string& host, std::uint16_t port);

// The session's resolved names by exact address text; an unresolvable name is kept as none.
struct LocalNameCache {
  HostResolver resolve;  // null: resolve_host_ipv4
  std::map<std::string, std::optional<webrtc::TransportAddress>> names;
};

// Gives one remote candidate line to the stack: as it is, or with a ".local" host name replaced by
// its address; a line that cannot be used is counted as dropped and logged (first 200 characters).
void add_remote_candidate(PeerStack& stack, std::string_view text, LivePeerDiag& diag, LocalNameCache& cache);

// The failure code of an ended session: final status "failed" or "closed", and the Diag snapshot
// when one arrived.
std::optional<std::string> classify_peer_outcome(std::string_view final_status,
                                                 const std::optional<LivePeerDiag>& diag);
std::string format_peer_diag(const LivePeerDiag& diag);

// Whether an interface address is offered besides 127.0.0.1: not unspecified, loopback,
// link-local, multicast or broadcast.
bool usable_host_address(const webrtc::TransportAddress& address);
// Whether a signalled remote candidate may be checked: the same rule (the hub sends STUN to it).
bool usable_remote_address(const webrtc::TransportAddress& address);
// The usable addresses (port 0) of every interface that is up, IPv4 and IPv6, loopback excluded.
std::vector<webrtc::TransportAddress> interface_addresses();

// A UDP socket bound to the unspecified address, port 0 (IPv6 with IPv4 mapped in where the system
// has IPv6, else IPv4): its descriptor, or the OS error text.
using UdpBinder = std::function<Result<int>()>;
Result<int> bind_udp_any();

// What a session reaches outside itself; null members take the product's defaults.
struct LivePeerDeps {
  std::shared_ptr<const Clock> clock;                                     // system clock
  std::function<config::LiveDebugParams()> params;                        // current_live_debug_params
  PeerStackFactory make_stack;                                            // rtc_stack_factory(nullptr)
  UdpBinder bind_socket;                                                  // bind_udp_any
  std::function<std::vector<webrtc::TransportAddress>()> host_addresses;  // interface_addresses
  HostResolver resolve;                                                   // resolve_host_ipv4
  // Off: the ring is looked at every few milliseconds of `clock` instead of at each push (for a
  // test that steps a manual clock and decides when the session may look).
  bool wake_on_push = true;
};

// The frame clock of a frame rate: `fps` clamped to 1..60 (0 counts as 1).
struct FrameClock {
  std::chrono::microseconds interval;
  std::uint32_t rtp_step;
};
FrameClock frame_clock_for(std::uint32_t fps);

// Runs one session on the calling thread until it ends. Catches everything: an escaped exception is
// logged as a panic line and ends the session with Diag and Error.
void live_peer_session(std::shared_ptr<LiveFrameRing> frames, std::uint32_t fps,
                       runtime::UnboundedReceiver<LivePeerSignal> signals, runtime::BoundedSender<LivePeerEvent> events,
                       LivePeerDeps deps = {});

// The viewer sentences of the session's ends.
namespace peer_text {
inline constexpr std::string_view kNoOffer = "观看端没有发来连接请求，实况没能开始，请重新打开实况再试一次。";
inline constexpr std::string_view kBindFailed = "这台电脑的实况通道没能打开，请重启设备服务后再试。";
inline constexpr std::string_view kBadOffer = "观看端发来的连接请求格式不对，实况没能开始，请刷新页面再试。";
inline constexpr std::string_view kOfferRefused = "这台电脑没能接受观看端的连接请求，实况没能开始，请稍后再试。";
inline constexpr std::string_view kInternal = "实况连接内部出错，已结束，请重新打开实况。";
inline constexpr std::string_view kConnectTimeout = "连接超时：没能和观看端建立连接，请检查网络后重新打开实况。";
inline constexpr std::string_view kDisconnected = "观看连接已断开，实况结束。";
}  // namespace peer_text

}  // namespace corvane::live
