#include "core/station/sync_signal.hpp"

#include <algorithm>
#include <utility>

#include "core/ws/bindings_store.hpp"

namespace corvane::station {

namespace {

void add_binding_pairs(SyncSubscriptionSet& set, std::span<const ws::BindingEntry> entries) {
  for (const auto& entry : entries) {
    if (entry.state == ws::BindingState::kRevoking) continue;
    if (!entry.hub_row_id || entry.hub_row_id->empty()) continue;
    set.push_back({entry.org_id, *entry.hub_row_id});
  }
}

void add_cloud_pair(SyncSubscriptionSet& set, const config::CloudSection& cloud) {
  if (cloud.enabled && cloud.hub_row_id && !cloud.hub_row_id->empty()) {
    set.push_back({cloud.organization_id, *cloud.hub_row_id});
  }
}

void sort_unique(SyncSubscriptionSet& set) {
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
}

}  // namespace

SyncSubscriptionSet sync_subscription_set_for_tests(std::span<const ws::BindingEntry> entries,
                                                    const config::CloudSection& cloud) {
  SyncSubscriptionSet set;
  add_binding_pairs(set, entries);
  add_cloud_pair(set, cloud);
  sort_unique(set);
  return set;
}

boost::asio::awaitable<SyncSubscriptionSet> collect_sync_subscriptions(hub::HubState& hub) {
  SyncSubscriptionSet set;
  {
    auto roster = co_await hub.roster().file().read();
    add_binding_pairs(set, roster->entries);
  }
  {
    auto config = co_await hub.config.read();
    add_cloud_pair(set, config->cloud);
  }
  sort_unique(set);
  co_return set;
}

std::map<std::string, std::string, std::less<>> sync_hub_map(const SyncSubscriptionSet& set) {
  std::map<std::string, std::string, std::less<>> map;
  for (const auto& pair : set) map.insert_or_assign(pair.hub_row_id, pair.org_id);
  return map;
}

}  // namespace corvane::station
