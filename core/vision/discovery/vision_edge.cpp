#include "core/vision/discovery/vision_edge.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/base/base64.hpp"
#include "core/base/ed25519.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/secure_compare.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/config/hub_config.hpp"
#include "core/env/identity.hpp"
#include "core/hub/hub_state.hpp"
#include "core/net/http_client.hpp"
#include "core/vision/discovery/device_key.hpp"

namespace corvane::vision::discovery {
namespace {

constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

std::int64_t wall_millis(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
}

}  // namespace

std::optional<std::string> vision_edge_api_base(const config::HubConfig& config, std::string_view default_api_base) {
  if (config.cloud.api_base) {
    if (auto base = env::normalize_api_base(*config.cloud.api_base)) return base;
  }
  return env::normalize_api_base(default_api_base);
}

std::string device_signing_text(std::string_view label, std::string_view hub_row_id, std::int64_t timestamp_ms) {
  std::string text;
  text.reserve(label.size() + hub_row_id.size() + 22);
  text.append(label).append("\n").append(hub_row_id).append("\n").append(std::to_string(timestamp_ms));
  return text;
}

std::optional<std::string> sign_device_message(const config::HubConfig& config, std::string_view text) {
  const auto& key = config.edge_console.device_private_key;
  if (!key) return std::nullopt;
  const auto plain = key->plain();  // an unsealable key counts as absent
  if (!plain) return std::nullopt;
  auto der = base64_decode(*plain);
  if (!der) return std::nullopt;
  Ed25519Seed seed{};
  Ed25519PublicKey public_key{};
  std::optional<Ed25519Signature> signature;
  if (read_ed25519_pkcs8_v2(*der, seed, public_key)) signature = ed25519_sign(seed, public_key, text);
  cleanse_bytes(der->data(), der->size());
  cleanse_bytes(seed.data(), seed.size());
  if (!signature) return std::nullopt;
  return base64_encode(std::string_view(reinterpret_cast<const char*>(signature->data()), signature->size()));
}

boost::asio::awaitable<HubReplyResult> vision_edge_post(std::shared_ptr<hub::HubState> state, nlohmann::json body,
                                                        std::string label, std::string path,
                                                        VisionEdgeOptions options) {
  // The whole configuration is copied under the read lock; nothing below runs under it.
  const config::HubConfig config = co_await state->config.copy();
  const auto& hub_row_id = config.cloud.hub_row_id;
  if (!hub_row_id || hub_row_id->empty()) co_return std::unexpected(std::string(kMissingHubRowId));
  const auto cloud = state->cloud.get();
  const auto api_base = vision_edge_api_base(config, cloud ? std::string_view(cloud->default_api_base()) : "");
  if (!api_base) co_return std::unexpected(std::string(kNoApiBase));
  const std::int64_t timestamp = wall_millis(state->clock());
  const auto signature = sign_device_message(config, device_signing_text(label, *hub_row_id, timestamp));
  if (!signature) co_return std::unexpected(std::string(kNoDeviceKey));

  net::HttpRequest request;
  request.method = "POST";
  request.url = *api_base + path;
  request.headers = {{"x-hub-id", *hub_row_id},
                     {"x-device-ts", std::to_string(timestamp)},
                     {"x-device-signature", *signature},
                     {"Content-Type", "application/json"}};
  // Device names come from the network: invalid UTF-8 is replaced rather than thrown on.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.total_timeout = options.total_timeout;
  request.follow_redirects = false;
  request.max_body_bytes = kMaxReplyBytes;
  request.cut_body_at_cap = true;
  auto result = co_await net::http_send(std::move(request));
  if (!result) co_return std::unexpected(std::move(result.error().text));

  HubReply reply;
  reply.status = static_cast<std::uint16_t>(std::clamp(result->status, 0, 0xffff));
  if (!result->body_cut) {
    if (auto parsed = codec::parse_json(result->body)) reply.body = std::move(*parsed);
  }
  co_return reply;
}

}  // namespace corvane::vision::discovery
