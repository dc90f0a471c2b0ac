#pragma once
// SDP of the hub's peer: reading a viewer's offer and candidate lines, and writing the answer that
// sends one H.264 video track. Pure text functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/live/webrtc/transport_address.hpp"

namespace corvane::live::webrtc {

inline constexpr std::size_t kMaxOfferBytes = 64 * 1024;
inline constexpr std::size_t kMaxMediaSections = 16;
inline constexpr std::size_t kMaxCandidateLine = 1024;

struct IceCandidate {
  std::string foundation;
  int component = 1;
  std::string transport;  // lower case
  std::uint32_t priority = 0;
  TransportAddress address;
  std::string type;  // host, srflx, prflx, relay
};

// One candidate line: "candidate:..." with or without "a=", or the bare fields. Addresses must be
// IP literals; only UDP is taken.
Result<IceCandidate> parse_candidate(std::string_view line);
// "candidate:<foundation> <component> udp <priority> <ip> <port> typ <type>".
std::string format_candidate(const IceCandidate& candidate);

struct SdpPayload {
  int payload_type = 0;
  std::string codec;  // as in rtpmap, e.g. "H264"
  int clock_rate = 0;
  std::string fmtp;  // parameters as offered, empty when none
};

struct SdpMedia {
  std::string media;  // video, audio, application
  int port = 0;
  std::string proto;
  std::vector<std::string> formats;
  std::string mid;
  std::string direction = "sendrecv";
  std::vector<SdpPayload> payloads;
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::optional<std::string> fingerprint;  // "sha-256 AB:CD:..."
  std::optional<std::string> setup;
  std::vector<IceCandidate> candidates;
  bool rtcp_mux = false;
};

struct SdpOffer {
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::optional<std::string> fingerprint;
  std::optional<std::string> setup;
  std::vector<SdpMedia> media;
};

// Reads an offer. Refused: more than 64 KiB, more than 16 m-sections, a candidate line over 1 KiB,
// lines that are not "<letter>=", no "v=0" first, malformed m= or rtpmap lines.
Result<SdpOffer> parse_offer(std::string_view text);

// Index of the first video section the hub can send on (not rejected, the viewer may receive,
// secure RTP profile over UDP, at least one H.264 payload in packetization mode 1).
std::optional<std::size_t> pick_video_section(const SdpOffer& offer);
// The H.264 payloads of a section with packetization-mode=1, in offer order.
std::vector<SdpPayload> h264_mode1_payloads(const SdpMedia& media);

// The offer's sha-256 certificate fingerprint of a section (section level first) as 32 bytes.
std::optional<std::string> offer_fingerprint_sha256(const SdpOffer& offer, const SdpMedia& media);

struct AnswerParams {
  std::size_t video_index = 0;
  std::vector<SdpPayload> payloads;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint_sha256;  // "AB:CD:..."
  std::uint32_t ssrc = 0;
  std::string cname;
  std::string stream_id;
  std::string track_id;
  std::uint64_t session_id = 0;
  std::vector<IceCandidate> candidates;
};

// The answer: the picked video section sendonly with its payloads, every other section rejected
// (port 0, left out of BUNDLE).
std::string render_answer(const SdpOffer& offer, const AnswerParams& params);

}  // namespace corvane::live::webrtc
