#include "core/cloud/cloud_context.hpp"

#include <utility>

#include "core/base/text.hpp"
#include "core/env/identity.hpp"
#include "core/ws/bindings_store.hpp"

namespace corvane::cloud {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kHubIdChars = 8;

std::optional<CloudContext> context_of(const config::HubConfig& config) {
  const config::CloudSection& cloud = config.cloud;
  if (!cloud.enabled || cloud.supabase_url.empty() || cloud.supabase_anon_key.empty() ||
      cloud.organization_id.empty() || !config.hub.token_hash) {
    return std::nullopt;
  }
  CloudContext context;
  context.url = cloud.supabase_url;
  context.anon_key = cloud.supabase_anon_key;
  context.org_id = cloud.organization_id;
  context.hub_name = context_hub_name(config.hub.hub_id);
  context.platform = platform_name();
  context.printers = config.printers;
  context.scales = config.scales;
  context.warehouse_id = cloud.warehouse_id;
  context.hub_row_id = cloud.hub_row_id;
  if (cloud.api_base) context.api_base = env::normalize_api_base(*cloud.api_base);
  return context;
}

}  // namespace

asio::awaitable<std::optional<CloudContext>> cloud_context_from_config(std::shared_ptr<hub::HubState> hub) {
  const auto config = co_await hub->config.read();
  co_return context_of(*config);
}

asio::awaitable<std::optional<CloudContext>> resolve_sync_context(std::shared_ptr<hub::HubState> hub,
                                                                  std::optional<std::string> binding_key) {
  if (binding_key) co_return co_await resolve_binding_context(std::move(hub), std::move(*binding_key));
  co_return co_await cloud_context_from_config(std::move(hub));
}

asio::awaitable<std::optional<CloudContext>> resolve_binding_context(std::shared_ptr<hub::HubState> hub,
                                                                     std::string key) {
  const config::HubConfig config = co_await hub->config.copy();
  const auto roster = co_await hub->roster().file().read();
  for (const ws::BindingEntry& entry : roster->entries) {
    if (ws::binding_key(entry) != key) continue;
    // The first entry with the key decides.
    if (!binding_entry_cloud_ready(entry)) co_return std::nullopt;
    const std::optional<BindingCloudCoords> coords = binding_cloud_coords(config, entry);
    if (!coords) co_return std::nullopt;
    co_return cloud_context_for_binding(*coords, config);
  }
  co_return std::nullopt;
}

std::optional<BindingCloudCoords> binding_cloud_coords(const config::HubConfig& config, const ws::BindingEntry& entry) {
  if (config.cloud.supabase_url.empty() || config.cloud.supabase_anon_key.empty()) return std::nullopt;
  if (!entry.hub_row_id || !entry.device_token_hash) return std::nullopt;
  return BindingCloudCoords{
      .url = config.cloud.supabase_url,
      .anon_key = config.cloud.supabase_anon_key,
      .binding_key = *entry.hub_row_id,
      .org_id = entry.org_id,
      .hub_row_id = *entry.hub_row_id,
      .api_base = entry.api_base,
      .brand = entry.brand,
      .device_token_hash = *entry.device_token_hash,
  };
}

CloudContext cloud_context_for_binding(const BindingCloudCoords& coords, const config::HubConfig& config) {
  CloudContext context;
  context.url = coords.url;
  context.anon_key = coords.anon_key;
  context.org_id = coords.org_id;
  context.hub_name = context_hub_name(config.hub.hub_id);
  context.platform = platform_name();
  context.printers = config.printers;
  context.scales = config.scales;
  context.warehouse_id = config.cloud.warehouse_id;
  context.hub_row_id = coords.hub_row_id;
  context.api_base = env::normalize_api_base(coords.api_base);
  return context;
}

std::string context_hub_name(const std::string& hub_id) {
  return computer_name() + "-" + std::string(text::first_chars(hub_id, kHubIdChars));
}

std::string computer_name() { return env::host_name(); }

std::string platform_name() { return "linux"; }

bool binding_entry_cloud_ready(const ws::BindingEntry& entry) {
  return entry.state == ws::BindingState::kActive && entry.hub_row_id && !entry.hub_row_id->empty() &&
         entry.device_token_hash && !entry.device_token_hash->empty() &&
         env::normalize_api_base(entry.api_base).has_value();
}

void clear_legacy_slot(config::HubConfig& config) {
  config::CloudSection& cloud = config.cloud;
  cloud.enabled = false;
  cloud.organization_id.clear();
  cloud.hub_row_id.reset();
  cloud.warehouse_id.reset();
  cloud.api_base.reset();
  cloud.org_name.reset();
  cloud.warehouse_name.reset();
  config.hub.token_hash.reset();
}

}  // namespace corvane::cloud
