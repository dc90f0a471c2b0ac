#include "core/live/live_path_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/text.hpp"
#include "core/net/url.hpp"

namespace corvane::live {

namespace {

void append_encoded(std::string& out, std::string_view bytes) {
  for (const char c : bytes) fmt::format_to(std::back_inserter(out), "%{:02X}", static_cast<unsigned char>(c));
}

bool needs_encoding(const text::Utf8Step& step) {
  if (!step.valid) return true;
  const char32_t cp = step.cp;
  return cp == U'"' || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || text::is_white_space(cp);
}

}  // namespace

std::string live_path_rtsp_url(const LiveGateway& gateway, std::string_view session_id) {
  return fmt::format("rtsp://{}127.0.0.1:{}/live/{}", gateway.mediamtx_read_userinfo(), gateway.endpoints().rtsp_port,
                     net::percent_encode(session_id));
}

std::string live_path_publish_url(const LiveGateway& gateway, std::string_view session_id) {
  return fmt::format("rtsp://{}127.0.0.1:{}/live/{}", gateway.mediamtx_publish_userinfo(),
                     gateway.endpoints().rtsp_port, net::percent_encode(session_id));
}

std::string camera_path_name(std::string_view camera_id) { return fmt::format("cam/{}", camera_id); }
std::string session_path_name(std::string_view session_id) { return fmt::format("live/{}", session_id); }

std::string encode_relay_base(std::string_view base) {
  std::string out;
  out.reserve(base.size());
  std::size_t pos = 0;
  while (pos < base.size()) {
    const auto step = text::decode_utf8(base, pos);
    const std::string_view piece = base.substr(pos, step.len);
    if (needs_encoding(step)) {
      append_encoded(out, piece);
    } else {
      out.append(piece);
    }
    pos += step.len;
  }
  return out;
}

std::string run_on_ready_command(const LiveGateway& gateway, std::string_view session_id, std::string_view relay_base,
                                 std::string_view token) {
  while (relay_base.ends_with('/')) relay_base.remove_suffix(1);
  const std::string push_url = fmt::format("{}/live/{}/whip?token={}", encode_relay_base(relay_base),
                                           net::percent_encode(session_id), net::percent_encode(token));
  return fmt::format("{} -loglevel warning -rtsp_transport tcp -i {} -c copy -f whip \"{}\"",
                     gateway.push_program_text(), live_path_rtsp_url(gateway, session_id), push_url);
}

nlohmann::json pull_path_body(const LiveGateway& gateway, std::string_view session_id, std::string_view source_url,
                              std::string_view relay_base, std::string_view token) {
  return nlohmann::json{
      {"source", std::string(source_url)},
      {"sourceProtocol", "tcp"},
      {"runOnReady", run_on_ready_command(gateway, session_id, relay_base, token)},
      {"runOnReadyRestart", true},
  };
}

nlohmann::json fan_out_path_body(const LiveGateway& gateway, std::string_view session_id,
                                 std::string_view driving_session_id, std::string_view relay_base,
                                 std::string_view token) {
  return pull_path_body(gateway, session_id, live_path_rtsp_url(gateway, driving_session_id), relay_base, token);
}

std::string first_non_empty_trimmed(std::string_view first, std::string_view second) {
  const std::string_view a = text::trim_white(first);
  if (!a.empty()) return std::string(a);
  return std::string(text::trim_white(second));
}

}  // namespace corvane::live
