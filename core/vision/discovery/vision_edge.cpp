#include "core/vision/discovery/vision_edge.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "core/base/base64.hpp"
#include "core/base/ed25519.hpp"
#include "core/base/secure_compare.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/config/hub_config.hpp"
#include "core/env/identity.hpp"
#include "core/hub/hub_state.hpp"
#include "core/net/http_client.hpp"

namespace corvane::vision::discovery {
namespace {

constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

// A strict DER reader over one buffer: definite minimal lengths only, no reading past the end.
class DerReader {
 public:
  explicit DerReader(std::string_view bytes) : bytes_(bytes) {}

  bool at_end() const { return pos_ == bytes_.size(); }
  std::optional<std::uint8_t> peek_tag() const {
    if (at_end()) return std::nullopt;
    return static_cast<std::uint8_t>(bytes_[pos_]);
  }

  // The content of the next element when its tag is `tag`.
  std::optional<std::string_view> element(std::uint8_t tag) {
    if (peek_tag() != tag) return std::nullopt;
    std::size_t at = pos_ + 1;
    if (at >= bytes_.size()) return std::nullopt;
    const auto first = static_cast<std::uint8_t>(bytes_[at++]);
    std::size_t length = 0;
    if (first < 0x80) {
      length = first;
    } else {
      const std::size_t count = first & 0x7f;
      if (count == 0 || count > 2 || at + count > bytes_.size()) return std::nullopt;  // indefinite or huge
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<std::uint8_t>(bytes_[at++]);
      // Minimal form: a long form only for 128 and up, without a leading zero byte.
      if (length < 0x80 || (count == 2 && length < 0x100)) return std::nullopt;
    }
    if (length > bytes_.size() - at) return std::nullopt;
    pos_ = at + length;
    return bytes_.substr(at, length);
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kOid = 0x06;
constexpr std::uint8_t kAttributes = 0xa0;  // [0] IMPLICIT SET, constructed
constexpr std::uint8_t kPublicKey = 0x81;   // [1] IMPLICIT BIT STRING, primitive
constexpr std::string_view kEd25519Oid = "\x2b\x65\x70";  // 1.3.101.112

// Reads a OneAsymmetricKey version 2 document for Ed25519 into its seed and public key.
bool read_ed25519_pkcs8_v2(std::string_view der, Ed25519Seed& seed, Ed25519PublicKey& public_key) {
  DerReader outer(der);
  const auto body = outer.element(kSequence);
  if (!body || !outer.at_end()) return false;
  DerReader fields(*body);
  if (fields.element(kInteger) != std::string_view("\x01", 1)) return false;
  const auto algorithm = fields.element(kSequence);
  if (!algorithm) return false;
  DerReader algorithm_fields(*algorithm);
  if (algorithm_fields.element(kOid) != kEd25519Oid || !algorithm_fields.at_end()) return false;
  const auto private_key = fields.element(kOctetString);
  if (!private_key) return false;
  DerReader private_fields(*private_key);
  const auto seed_bytes = private_fields.element(kOctetString);
  if (!seed_bytes || seed_bytes->size() != seed.size() || !private_fields.at_end()) return false;
  if (fields.peek_tag() == kAttributes && !fields.element(kAttributes)) return false;
  const auto public_bits = fields.element(kPublicKey);
  if (!public_bits || public_bits->size() != 1 + public_key.size() || (*public_bits)[0] != '\0') return false;
  if (!fields.at_end()) return false;
  std::memcpy(seed.data(), seed_bytes->data(), seed.size());
  std::memcpy(public_key.data(), public_bits->data() + 1, public_key.size());
  return true;
}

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
    auto parsed = nlohmann::json::parse(result->body, nullptr, false);
    if (!parsed.is_discarded()) reply.body = std::move(parsed);
  }
  co_return reply;
}

}  // namespace corvane::vision::discovery
