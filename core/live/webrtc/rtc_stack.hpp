#pragma once
// The hub's WebRTC stack: answers a viewer's offer with one sendonly H.264 track and carries it over
// ICE (host candidates), DTLS-SRTP and RTP. Sans-I/O: it owns no socket, thread or clock; the owner
// feeds received datagrams and time-out ticks with the current instant and polls what to send.
// An instance lives on its owner's thread.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/result.hpp"
#include "core/live/webrtc/ice_agent.hpp"
#include "core/live/webrtc/sdp.hpp"
#include "core/live/webrtc/transport_address.hpp"

namespace corvane::live::webrtc {

class DtlsIdentity;
class DtlsSession;
class SrtpSession;
class H264Packetizer;

struct RtcConfig {
  bool h264 = false;
  IceTiming ice;
  // Wall-clock time of the instant the stack is built with; the sender reports' NTP times count from it.
  std::chrono::system_clock::time_point wall_at_build = std::chrono::system_clock::now();
  // Null: a certificate is made when the stack is built.
  std::shared_ptr<const DtlsIdentity> identity;

  static RtcConfig defaults() { return RtcConfig{}; }
  RtcConfig& enable_h264() {
    h264 = true;
    return *this;
  }
};

struct RtcEvent {
  enum class Kind { kConnected, kIceStateChanged, kMediaAdded };
  Kind kind = Kind::kConnected;
  IceState ice_state = IceState::kNew;  // kIceStateChanged
  std::string mid;                      // kMediaAdded
};

struct RtcTimeout {
  Instant at;
};

using RtcOutput = std::variant<RtcTimeout, Transmit, RtcEvent>;

// Datagram kinds on the shared port, told apart by their first byte.
enum class DatagramKind { kStun, kDtls, kRtp };
std::optional<DatagramKind> classify_datagram(std::string_view contents);

struct RtcReceive {
  Instant now;
  TransportAddress source;
  TransportAddress destination;
  std::string_view contents;
};

struct RtcTick {
  Instant now;
};

struct PayloadParams {
  std::string codec;
  int payload_type = 0;
};

struct RtcAnswer {
  std::string sdp;
  const std::string& to_sdp() const { return sdp; }
};

class RtcStack;

// The sending side of the accepted video media; a handle valid while its stack lives.
class MediaWriter {
 public:
  std::vector<PayloadParams> payload_params() const;
  std::vector<int> payload_types() const;
  // One access unit (Annex B). `wall` is the frame's instant, `media_time` in 90 kHz units.
  // Fails before the connection is established or for a payload type not negotiated; while the
  // viewer's consent is lost the unit is accepted and not sent.
  Status write(int payload_type, Instant wall, std::uint32_t media_time, std::string_view access_unit);

 private:
  friend class RtcStack;
  explicit MediaWriter(RtcStack* stack) : stack_(stack) {}
  RtcStack* stack_;
};

struct RtcCounters {
  std::uint64_t rtp_packets = 0;
  std::uint64_t rtp_payload_octets = 0;
  std::uint64_t retransmitted = 0;
  std::uint64_t rtcp_dropped = 0;
};

class RtcStack {
 public:
  static Result<std::unique_ptr<RtcStack>> create(RtcConfig config, Instant now);
  ~RtcStack();
  RtcStack(const RtcStack&) = delete;
  RtcStack& operator=(const RtcStack&) = delete;

  // A host candidate on the owner's socket; only protocol "udp", no unspecified address.
  Status add_local_candidate(const TransportAddress& address, std::string_view protocol);
  Result<RtcAnswer> accept_offer(const SdpOffer& offer);
  Status add_remote_candidate(const IceCandidate& candidate);

  // The next thing to do: a datagram to send, an event, or the instant of the next tick. An error
  // (DTLS failure, certificate mismatch) is given once; the stack is then unusable.
  Result<RtcOutput> poll_output();
  Status handle_input(const RtcTick& tick);
  Status handle_input(const RtcReceive& receive);
  // Whether `remote` is the far end of one of the ICE agent's pairs.
  bool knows_remote(const TransportAddress& remote) const;

  std::optional<MediaWriter> writer(std::string_view mid);

  const std::string& certificate_fingerprint() const;
  const RtcCounters& counters() const { return counters_; }
  std::uint32_t ssrc() const { return ssrc_; }

 private:
  friend class MediaWriter;
  RtcStack() = default;
  void on_time(Instant now);
  void take_ice_output();
  void feed_dtls(Instant now, std::string_view datagram);
  void release_pending_dtls(Instant now);
  void handle_rtcp(std::string_view packet);
  void send_media(std::string packet, const TransportAddress& to);
  void maybe_send_report(Instant now);
  void set_error(std::string text);

  RtcConfig config_;
  Instant built_at_{};
  Instant now_{};
  IceAgent ice_;
  std::unique_ptr<DtlsSession> dtls_;
  std::unique_ptr<SrtpSession> srtp_;
  std::unique_ptr<H264Packetizer> packetizer_;
  bool accepted_ = false;
  bool connected_ = false;
  std::string mid_;
  std::vector<SdpPayload> payloads_;
  std::uint32_t ssrc_ = 0;
  std::string cname_;
  std::deque<std::pair<TransportAddress, std::string>> pending_dtls_;
  std::deque<std::pair<std::uint16_t, std::string>> history_;
  std::deque<Transmit> out_;
  std::deque<RtcEvent> events_;
  std::optional<Error> error_;
  bool failed_ = false;
  std::optional<Instant> next_report_;
  std::optional<Instant> last_write_;
  std::uint32_t last_media_time_ = 0;
  std::uint32_t packets_sent_ = 0;
  std::uint32_t octets_sent_ = 0;
  RtcCounters counters_;
};

}  // namespace corvane::live::webrtc
