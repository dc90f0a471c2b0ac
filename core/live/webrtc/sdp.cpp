/*
 * Turns a viewer's SDP offer into plain structs, chooses the section that can carry H.264 video
 * and writes the matching answer text. parse_offer walks the text line by line and fills an
 * SdpOffer; pick_video_section and offer_fingerprint_sha256 read that struct, and render_answer
 * combines it with the caller's AnswerParams. The functions share no state, so the caller carries
 * the offer and the picked index from one step to the next. That index must refer to the same
 * offer, because the answer repeats its sections in order.
 */
#include "core/live/webrtc/sdp.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/core.h>

#include "core/base/text.hpp"

namespace corvane::live::webrtc {
namespace {

// The views point into `text`, so they are valid only while its characters live. Runs of spaces
// and tabs count as one separator, and leading or trailing ones give no empty token.
std::vector<std::string_view> split_ws(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    const auto start = at;
    while (at < text.size() && text[at] != ' ' && text[at] != '\t') ++at;
    if (at > start) out.push_back(text.substr(start, at - start));
  }
  return out;
}

// The whole text must be one number: "90" gives 90, while "90x", " 90" and a value too large for T
// give nothing. A signed T accepts a minus sign, which is why the component, port and payload type
// checks below also test the lower bound.
template <class T>
std::optional<T> to_number(std::string_view text) {
  T value{};
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads pairs of hex digits joined by colons into raw bytes: "AB:0C" becomes 0xAB and 0x0C. An
// empty text gives an empty string, so the caller has to check the length.
std::optional<std::string> hex_colon_bytes(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    if (at + 2 > text.size()) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 2, value, 16);
    // from_chars stops at the first character that is not a hex digit, so comparing `end` catches
    // a pair such as "A:" where only one digit was read.
    if (ec != std::errc() || end != text.data() + at + 2) return std::nullopt;
    out.push_back(static_cast<char>(value));
    at += 2;
    if (at < text.size()) {
      if (text[at] != ':') return std::nullopt;
      ++at;
      if (at == text.size()) return std::nullopt;
    }
  }
  return out;
}

}  // namespace

// Fields are taken by position, and tokens after the eighth are ignored. The size limit applies to
// the line as received, before trimming and prefix removal.
Result<IceCandidate> parse_candidate(std::string_view line) {
  if (line.size() > kMaxCandidateLine) return fail("candidate line too long");
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (line.starts_with("candidate:")) line.remove_prefix(10);
  // Line ends at the tail are already gone, so a CR or LF found here has something after it. Tabs
  // pass because split_ws treats them as separators.
  for (const char ch : line) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return fail("candidate line has control characters");
  }
  const auto tokens = split_ws(line);
  if (tokens.size() < 8) return fail("candidate line has too few fields");
  IceCandidate c;
  c.foundation = std::string(tokens[0]);
  const auto component = to_number<int>(tokens[1]);
  if (!component || *component < 1 || *component > 256) return fail("bad candidate component");
  c.component = *component;
  c.transport = text::ascii_lower(tokens[2]);
  if (c.transport != "udp") return fail("candidate transport is not UDP");
  const auto priority = to_number<std::uint32_t>(tokens[3]);
  if (!priority) return fail("bad candidate priority");
  c.priority = *priority;
  const auto port = to_number<std::uint32_t>(tokens[5]);
  // The port is parsed as 32 bits so that 65536 is seen as out of range here instead of being cut
  // to 0 by the cast below.
  if (!port || *port > 65535) return fail("bad candidate port");
  const auto address = TransportAddress::from_ip(tokens[4], static_cast<std::uint16_t>(*port));
  if (!address) return fail("candidate address is not an IP address");
  c.address = *address;
  if (tokens[6] != "typ") return fail("candidate has no type");
  c.type = std::string(tokens[7]);
  return c;
}

// The transport is written as a fixed udp, whatever c.transport holds. The "a=" prefix is left to
// render_answer.
std::string format_candidate(const IceCandidate& c) {
  return fmt::format("candidate:{} {} udp {} {} {} typ {}", c.foundation, c.component, c.priority, c.address.ip_text(),
                     c.address.port, c.type);
}

// Until the first m= line, attributes describe the session; after it they belong to the latest
// section. Line kinds other than v, m and a are checked for form and then skipped. When an
// attribute with a single value is repeated at the same level, the last one stays.
Result<SdpOffer> parse_offer(std::string_view text) {
  if (text.size() > kMaxOfferBytes) return fail("offer larger than 64 KiB");
  SdpOffer offer;
  bool first = true;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(at, end - at);
    // For a last line without a newline, `end` is text.size(), so `at` becomes one past it and the
    // loop stops.
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') return fail("malformed SDP line");
    const char kind = line[0];
    const auto value = line.substr(2);
    // The first line that is not blank has to be exactly v=0. `first` is still true after the loop
    // when the text held nothing but blank lines, which gives the "empty SDP" failure.
    if (first) {
      if (kind != 'v' || value != "0") return fail("SDP does not start with v=0");
      first = false;
      continue;
    }
    // Looked up again for each line, because push_back on offer.media can move the sections and
    // leave an older pointer dangling.
    SdpMedia* media = offer.media.empty() ? nullptr : &offer.media.back();
    if (kind == 'm') {
      if (offer.media.size() == kMaxMediaSections) return fail("offer has more than 16 media sections");
      const auto tokens = split_ws(value);
      if (tokens.size() < 4) return fail("malformed m= line");
      // The port may carry a count after a slash: "9/2" is read as 9. Without a slash, find gives
      // npos and substr keeps the whole token.
      const auto port = to_number<int>(tokens[1].substr(0, tokens[1].find('/')));
      if (!port || *port < 0 || *port > 65535) return fail("malformed m= port");
      SdpMedia m;
      m.media = std::string(tokens[0]);
      m.port = *port;
      m.proto = std::string(tokens[2]);
      for (std::size_t i = 3; i < tokens.size(); ++i) m.formats.emplace_back(tokens[i]);
      offer.media.push_back(std::move(m));
      continue;
    }
    if (kind != 'a') continue;
    const auto colon = value.find(':');
    const auto name = value.substr(0, colon);
    const auto arg = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
    if (name == "candidate") {
      // parse_candidate has the same limit, but its failures are dropped below, so this check is
      // what makes an overlong line refuse the whole offer.
      if (line.size() > kMaxCandidateLine) return fail("candidate line too long");
      if (!media) continue;
      // Candidates that are not usable here (host names, TCP) are skipped, not fatal.
      if (auto c = parse_candidate(value)) media->candidates.push_back(*c);
    } else if (name == "ice-ufrag") {
      (media ? media->ice_ufrag : offer.ice_ufrag) = std::string(arg);
    } else if (name == "ice-pwd") {
      (media ? media->ice_pwd : offer.ice_pwd) = std::string(arg);
    } else if (name == "fingerprint") {
      (media ? media->fingerprint : offer.fingerprint) = std::string(arg);
    } else if (name == "setup") {
      (media ? media->setup : offer.setup) = std::string(arg);
    } else if (!media) {
      continue;
    } else if (name == "mid") {
      media->mid = std::string(arg);
    } else if (name == "sendrecv" || name == "sendonly" || name == "recvonly" || name == "inactive") {
      media->direction = std::string(name);
    } else if (name == "rtcp-mux") {
      media->rtcp_mux = true;
    } else if (name == "rtpmap") {
      const auto tokens = split_ws(arg);
      if (tokens.size() != 2) return fail("malformed rtpmap");
      const auto pt = to_number<int>(tokens[0]);
      const auto slash = tokens[1].find('/');
      if (!pt || *pt < 0 || *pt > 127 || slash == std::string_view::npos) return fail("malformed rtpmap");
      // For "111 opus/48000/2" the codec is opus, `rest` is "48000/2" and the clock rate is 48000;
      // the channel count is dropped.
      const auto rest = tokens[1].substr(slash + 1);
      const auto clock = to_number<int>(rest.substr(0, rest.find('/')));
      if (!clock) return fail("malformed rtpmap clock rate");
      media->payloads.push_back(SdpPayload{*pt, std::string(tokens[1].substr(0, slash)), *clock, {}});
    } else if (name == "fmtp") {
      const auto space = arg.find(' ');
      if (space == std::string_view::npos) continue;
      const auto pt = to_number<int>(arg.substr(0, space));
      if (!pt) continue;
      // Parameters attach only to payloads already in the list, so an fmtp line takes effect only
      // when it follows the rtpmap line of its payload type.
      for (auto& p : media->payloads) {
        if (p.payload_type == *pt) p.fmtp = std::string(arg.substr(space + 1));
      }
    }
  }
  if (first) return fail("empty SDP");
  return offer;
}

// A payload must have an rtpmap entry and also appear among the formats of the m= line; an rtpmap
// for a number the section does not list is passed over.
std::vector<SdpPayload> h264_mode1_payloads(const SdpMedia& media) {
  std::vector<SdpPayload> out;
  for (const auto& p : media.payloads) {
    if (!text::ascii_iequal(p.codec, "H264") || p.clock_rate != 90000) continue;
    if (std::find(media.formats.begin(), media.formats.end(), std::to_string(p.payload_type)) == media.formats.end()) {
      continue;
    }
    bool mode1 = false;
    std::size_t at = 0;
    // An empty fmtp gets one pass with an empty item, and `at` ends at size + 1, past the last
    // item. Items are compared whole, so "packetization-mode=10" does not match.
    while (at <= p.fmtp.size()) {
      auto end = p.fmtp.find(';', at);
      if (end == std::string::npos) end = p.fmtp.size();
      auto item = std::string_view(p.fmtp).substr(at, end - at);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      if (text::ascii_iequal(item, "packetization-mode=1")) mode1 = true;
      at = end + 1;
    }
    if (mode1) out.push_back(p);
  }
  return out;
}

std::optional<std::size_t> pick_video_section(const SdpOffer& offer) {
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const auto& m = offer.media[i];
    if (m.media != "video" || m.port == 0) continue;
    // The direction is the viewer's, so recvonly means the hub may send. A section without a
    // direction line keeps the default sendrecv and passes.
    if (m.direction != "recvonly" && m.direction != "sendrecv") continue;
    // Secure RTP with feedback over UDP: DTLS-SRTP's profile, or the older name browsers used for it.
    if (m.proto != "UDP/TLS/RTP/SAVPF" && m.proto != "RTP/SAVPF") continue;
    if (!h264_mode1_payloads(m).empty()) return i;
  }
  return std::nullopt;
}

std::optional<std::string> offer_fingerprint_sha256(const SdpOffer& offer, const SdpMedia& media) {
  // A section's own fingerprint hides the session's even when it is unusable: with a sha-1 value
  // in the section the result is empty, and the session level is not tried.
  const auto& text = media.fingerprint ? media.fingerprint : offer.fingerprint;
  if (!text) return std::nullopt;
  const auto tokens = split_ws(*text);
  if (tokens.size() != 2 || !text::ascii_iequal(tokens[0], "sha-256")) return std::nullopt;
  auto bytes = hex_colon_bytes(tokens[1]);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return bytes;
}

// Each offered section gets one m= line at the same position, since SDP matches offer and answer
// sections by order. p.video_index must be valid for this offer, or at() throws std::out_of_range.
std::string render_answer(const SdpOffer& offer, const AnswerParams& p) {
  const auto& video = offer.media.at(p.video_index);
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += "\r\n";
  };
  line("v=0");
  line(fmt::format("o=- {} 2 IN IP4 127.0.0.1", p.session_id));
  line("s=-");
  line("t=0 0");
  line(fmt::format("a=group:BUNDLE {}", video.mid));
  line(fmt::format("a=msid-semantic: WMS {}", p.stream_id));
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const auto& m = offer.media[i];
    if (i != p.video_index) {
      // An m= line needs at least one format, so "0" fills the place when the section listed none.
      line(fmt::format("m={} 0 {} {}", m.media, m.proto, m.formats.empty() ? std::string("0") : m.formats.front()));
      line("c=IN IP4 0.0.0.0");
      if (!m.mid.empty()) line(fmt::format("a=mid:{}", m.mid));
      if (m.media != "application") line("a=inactive");
      continue;
    }
    std::string pts;
    for (const auto& payload : p.payloads) pts += fmt::format(" {}", payload.payload_type);
    // The answer keeps the offer's transport (RFC 3264).
    line(fmt::format("m=video 9 {}{}", m.proto, pts));
    line("c=IN IP4 0.0.0.0");
    line("a=rtcp:9 IN IP4 0.0.0.0");
    line(fmt::format("a=ice-ufrag:{}", p.ice_ufrag));
    line(fmt::format("a=ice-pwd:{}", p.ice_pwd));
    line(fmt::format("a=fingerprint:sha-256 {}", p.fingerprint_sha256));
    // Passive leaves the viewer to start the DTLS handshake as the client.
    line("a=setup:passive");
    line(fmt::format("a=mid:{}", m.mid));
    line("a=sendonly");
    line("a=rtcp-mux");
    line(fmt::format("a=msid:{} {}", p.stream_id, p.track_id));
    // Codec and clock rate are written as fixed text, so p.payloads should hold only entries like
    // those h264_mode1_payloads returns.
    for (const auto& payload : p.payloads) {
      line(fmt::format("a=rtpmap:{} H264/90000", payload.payload_type));
      line(fmt::format("a=rtcp-fb:{} nack", payload.payload_type));
      if (!payload.fmtp.empty()) line(fmt::format("a=fmtp:{} {}", payload.payload_type, payload.fmtp));
    }
    line(fmt::format("a=ssrc:{} cname:{}", p.ssrc, p.cname));
    line(fmt::format("a=ssrc:{} msid:{} {}", p.ssrc, p.stream_id, p.track_id));
    for (const auto& c : p.candidates) line("a=" + format_candidate(c));
    line("a=end-of-candidates");
  }
  return out;
}

}  // namespace corvane::live::webrtc
