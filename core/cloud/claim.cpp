#include "core/cloud/claim.hpp"

#include <initializer_list>
#include <utility>

#include "core/base/hash.hpp"
#include "core/base/text.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/env/brand.hpp"
#include "core/env/identity.hpp"
#include "core/logging/logging.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/brand_origin.hpp"
#include "core/ws/tokens.hpp"

namespace corvane::cloud {
namespace detail {
// The CORVANE_DEFAULT_API_BASE build setting (generated from default_api_base.cpp.in).
extern const std::string_view kDefaultApiBaseSetting;
}  // namespace detail

namespace {

using nlohmann::json;

const logging::Logger kLog{"corvane_core::cloud"};

constexpr std::string_view kClaimPath = "api/corvanes/claim";

// A trimmed, non-empty text under the camelCase key, or (only when that key is missing) under the
// snake_case one.
std::optional<std::string> delivery_text(const json& element, const char* camel, const char* snake) {
  auto it = element.find(camel);
  if (it == element.end()) it = element.find(snake);
  if (it == element.end() || !it->is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim_white(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

struct ClaimInputs {
  std::string hub_id;
  std::string pairing_code;
  std::string token_salt;
  std::string anon_key;
};

// Reports the entry to the cloud and, on success, makes it active and stamps it seen.
boost::asio::awaitable<Status> activate(hub::HubState& hub, ws::HubApi& api, const std::string& api_base,
                                        const std::string& anon_key, const std::string& binding_id,
                                        const std::string& proof) {
  Status sent = co_await api.send_hub_row_action(
      ws::HubRowTarget{.api_base = api_base, .token = anon_key, .row_id = binding_id, .device_proof = proof},
      "activate");
  if (!sent) co_return sent;
  auto file = co_await hub.roster().file().write();
  // A failed save leaves the change in memory; the next pass settles the entry.
  (void)ws::set_binding_state(*file, binding_id, ws::BindingState::kActive);
  (void)ws::set_binding_cloud_row(*file, binding_id, hub.clock().wall_now());
  co_return ok();
}

}  // namespace

Result<std::vector<ClaimDelivery>> read_claim_deliveries(const json& reply) {
  const json* holder = &reply;
  if (reply.is_object()) {
    if (const auto data = reply.find("data"); data != reply.end()) holder = &*data;
  }
  if (!holder->is_object()) return fail("claim 响应缺 deliveries 数组");
  const auto list = holder->find("deliveries");
  if (list == holder->end() || !list->is_array()) return fail("claim 响应缺 deliveries 数组");

  std::vector<ClaimDelivery> out;
  for (const json& element : *list) {
    if (!element.is_object()) {
      kLog.warn("claim 交付行缺必填字段（bindingId/organizationId/deviceToken），跳过该行");
      continue;
    }
    std::optional<std::string> binding_id = delivery_text(element, "bindingId", "binding_id");
    std::optional<std::string> organization_id = delivery_text(element, "organizationId", "organization_id");
    std::optional<std::string> device_token = delivery_text(element, "deviceToken", "device_token");
    if (!binding_id || !organization_id || !device_token) {
      kLog.warn("claim 交付行缺必填字段（bindingId/organizationId/deviceToken），跳过该行");
      continue;
    }
    out.push_back(ClaimDelivery{.binding_id = std::move(*binding_id),
                                .organization_id = std::move(*organization_id),
                                .device_token = std::move(*device_token),
                                .warehouse_name = delivery_text(element, "warehouseName", "warehouse_name"),
                                .org_name = delivery_text(element, "orgName", "org_name")});
  }
  return out;
}

std::string without_secrets(std::string text, std::initializer_list<std::string_view> secrets) {
  for (const std::string_view secret : secrets) {
    if (secret.size() < 4) continue;
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
      text.replace(pos, secret.size(), "***");
    }
  }
  return text;
}

std::string origin_of_url(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  const std::string_view scheme = url.substr(0, sep);
  std::string_view host = url.substr(sep + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (scheme.empty() || host.empty()) return {};
  return std::string(url.substr(0, sep + 3 + host.size()));
}

std::string built_in_default_api_base() {
  if (!detail::kDefaultApiBaseSetting.empty()) return std::string(detail::kDefaultApiBaseSetting);
  const std::optional<std::string_view> domain = env::brand_web_domain(env::build_brand_id());
  return domain ? "https://" + std::string(*domain) : std::string();
}

std::optional<std::string> api_base_or_default(const hub::HubState& hub, std::optional<std::string_view> /*brand*/) {
  const std::shared_ptr<CloudPart> part = hub.cloud.get();
  if (!part) return std::nullopt;
  return env::normalize_api_base(part->default_api_base());
}

boost::asio::awaitable<std::optional<std::string>> resolve_claim_api_base(std::shared_ptr<hub::HubState> hub) {
  std::optional<std::string> configured;
  std::optional<std::string> brand;
  {
    auto config = co_await hub->config.read();
    configured = config->cloud.api_base;
    brand = config->hub.brand;
  }
  std::vector<std::string> entry_bases;
  {
    auto file = co_await hub->roster().file().read();
    entry_bases.reserve(file->entries.size());
    for (const ws::BindingEntry& entry : file->entries) entry_bases.push_back(entry.api_base);
  }
  for (const std::string& base : entry_bases) {
    if (std::optional<std::string> normalized = env::normalize_api_base(base)) co_return normalized;
  }
  if (configured) {
    if (std::optional<std::string> normalized = env::normalize_api_base(*configured)) co_return normalized;
  }
  co_return api_base_or_default(*hub, brand);
}

boost::asio::awaitable<void> claim_hub_deliveries(std::shared_ptr<hub::HubState> hub, std::shared_ptr<ws::HubApi> api) {
  ClaimInputs in;
  {
    auto config = co_await hub->config.read();
    in = ClaimInputs{.hub_id = config->hub.hub_id,
                     .pairing_code = config->hub.pairing_code,
                     .token_salt = config->hub.token_salt,
                     .anon_key = config->cloud.supabase_anon_key};
  }
  if (in.hub_id.empty() || in.pairing_code.empty()) {
    kLog.debug("claim 跳过：hub_local_id 或配对码未就绪");
    co_return;
  }
  const std::optional<std::string> api_base = co_await resolve_claim_api_base(hub);
  if (!api_base) {
    kLog.debug("claim 跳过：无可用 api_base（从未绑定、无品牌上下文）");
    co_return;
  }

  json body = json::object();
  body["hub_local_id"] = in.hub_id;
  body["pairing_code"] = in.pairing_code;
  Result<json> reply =
      co_await api->post_hub_row_action_json(*api_base, in.anon_key, std::string(kClaimPath), std::move(body));
  Result<std::vector<ClaimDelivery>> deliveries =
      reply ? read_claim_deliveries(*reply) : Result<std::vector<ClaimDelivery>>(std::unexpected(reply.error()));
  reply = json();  // the reply holds the device tokens
  if (!deliveries) {
    kLog.warn("claim 认领拉取失败（只记日志，下轮重试）: {}",
              without_secrets(deliveries.error().text, {in.pairing_code, in.anon_key}));
    co_return;
  }
  if (deliveries->empty()) co_return;

  // Only the proofs are kept.
  std::vector<std::string> proofs;
  proofs.reserve(deliveries->size());
  for (ClaimDelivery& delivery : *deliveries) {
    proofs.push_back(sha256_hex(delivery.device_token));
    delivery.device_token.clear();
  }

  const std::string origin = origin_of_url(*api_base);
  const std::string brand = ws::brand_for_origin(origin).value_or("");

  for (std::size_t i = 0; i < deliveries->size(); ++i) {
    const ClaimDelivery& delivery = (*deliveries)[i];
    const std::string& proof = proofs[i];
    const std::string& binding_id = delivery.binding_id;

    std::optional<ws::BindingEntry> found;
    {
      auto file = co_await hub->roster().file().read();
      if (const ws::BindingEntry* entry = ws::find_binding_by_row_id(*file, binding_id)) found = *entry;
    }

    if (found && found->state == ws::BindingState::kActive) continue;

    if (found && found->state == ws::BindingState::kPending) {
      // A new credential for a binding not activated yet: only the proof changes.
      found->device_token_hash = proof;
      Result<ws::BindingEntry> stored = fail("");
      {
        auto file = co_await hub->roster().file().write();
        stored = ws::upsert_binding(*file, std::move(*found));
      }
      if (!stored) {
        kLog.warn("claim 刷新 pending 条目凭证失败（binding {}）: {}", binding_id, stored.error().text);
        continue;
      }
      Status activated = co_await activate(*hub, *api, *api_base, in.anon_key, binding_id, proof);
      if (!activated) {
        kLog.warn("claim activate 重试未成（保持 pending 下轮再试）: {}", activated.error().text);
        continue;
      }
      kLog.info("claim 转正（凭证刷新后重试）：hub_row_id={} 已 active", binding_id);
      continue;
    }

    // No entry yet, or one being revoked: a new binding.
    ws::BindingEntry entry =
        ws::create_binding_from_claim(binding_id, origin, brand, delivery.organization_id,
                                      delivery.org_name.value_or(""), ws::BindingKind::kWeb, hub->clock());
    // The binding's own local token is never handed out here: only its digest exists.
    entry.local_token_hash = ws::hash_token(in.token_salt, ws::generate_local_token());
    entry.device_token_hash = proof;
    entry.api_base = *api_base;
    entry.warehouse_name = delivery.warehouse_name;
    Result<ws::BindingEntry> stored = fail("");
    {
      auto file = co_await hub->roster().file().write();
      stored = ws::upsert_binding(*file, std::move(entry));
    }
    if (!stored) {
      kLog.warn("claim 落册失败（binding {}，逐条隔离不影响其他交付）: {}", binding_id, stored.error().text);
      continue;
    }
    kLog.info("claim 落册：hub_row_id={}（state=pending，待 activate 转正）", binding_id);
    Status activated = co_await activate(*hub, *api, *api_base, in.anon_key, binding_id, proof);
    if (!activated) {
      kLog.warn("claim activate 未成（保持 pending 待重试）: {}", activated.error().text);
      continue;
    }
    kLog.info("claim 转正：hub_row_id={} 已 active", binding_id);
  }
}

}  // namespace corvane::cloud
