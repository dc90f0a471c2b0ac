#include "core/lumetra/sessions/relay_protocol.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"

namespace corvane::lumetra {
namespace {

constexpr std::uint64_t kMaxRunningSessions = 6;
constexpr auto kConnectGrace = std::chrono::seconds{60};

}  // namespace

RelayControl parse_relay_control(std::string_view text) {
  using Kind = RelayControl::Kind;
  auto parsed = codec::parse_json(text);
  if (!parsed || !parsed->is_object()) return {};
  const nlohmann::json& message = *parsed;
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return {};
  const std::string& word = type->get_ref<const std::string&>();
  if (word == "peer_joined") return {.kind = Kind::kPeerJoined};
  if (word == "peer_gone") return {.kind = Kind::kPeerGone};
  if (word == "end_ack") return {.kind = Kind::kEndAck};
  if (word == "seek") {
    // Only a whole number that fits; a negative, fractional or larger one means the start.
    const auto offset = message.find("byte_offset");
    std::uint64_t at = 0;
    if (offset != message.end()) {
      if (offset->is_number_unsigned()) {
        at = offset->get<std::uint64_t>();
      } else if (offset->is_number_integer() && offset->get<std::int64_t>() >= 0) {
        at = static_cast<std::uint64_t>(offset->get<std::int64_t>());
      }
    }
    return {.kind = Kind::kSeek, .byte_offset = at};
  }
  if (word == "error") {
    const auto code = message.find("code");
    std::string given = code != message.end() && code->is_string() ? code->get<std::string>() : std::string();
    if (given == "peer_timeout") return {.kind = Kind::kPeerTimeout};
    return {.kind = Kind::kError, .code = std::move(given)};
  }
  return {};
}

std::string peer_timeout_text() { return "观看端一直没有连上，这次下载没能开始，请重新发起。"; }

std::vector<std::string> claim_modes(std::uint64_t running, bool download_barred) {
  if (running >= kMaxRunningSessions) return {};
  if (download_barred) return {"stream"};
  return {"stream", "download"};
}

std::optional<std::string> stale_request_error(std::string_view status, bool is_served, WallTime created_at,
                                               WallTime now) {
  if (is_served) return std::nullopt;
  if (status == "active") return "播放已中断（这台电脑上的播放服务已停止）";
  if (status == "connecting" && now - created_at > kConnectGrace) {
    return "连接超时：观看端点了播放，但这台电脑没有收到开始播放的请求，请重新打开播放再试一次";
  }
  return std::nullopt;
}

}  // namespace corvane::lumetra
