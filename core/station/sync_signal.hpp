#pragma once
// The sync-signal subscription set: the (organisation, hub row) pairs whose signal rows this
// station listens for. They come from the live bindings of bindings.toml and from the enabled
// `cloud` section of config.toml.
//
// Locks: collect_sync_subscriptions reads the roster, then the configuration, each under its own
// read lock and never both at once.
#include <map>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config/hub_config.hpp"
#include "core/hub/hub_state.hpp"
#include "core/ws/bindings.hpp"

namespace corvane::station {

struct SyncSubscription {
  std::string org_id;
  std::string hub_row_id;
  // By organisation, then hub row, comparing the bytes of the texts.
  auto operator<=>(const SyncSubscription&) const = default;
};

// Sorted, without repeats; equal sets have the same pairs in the same order.
using SyncSubscriptionSet = std::vector<SyncSubscription>;

// One pair per binding that is not revoking and has a non-empty row id, plus the `cloud` section's
// pair when it is enabled and has a non-empty row id; sorted and without repeats.
SyncSubscriptionSet sync_subscription_set_for_tests(std::span<const ws::BindingEntry> entries,
                                                    const config::CloudSection& cloud);

// The set for the hub's roster and configuration as they are now.
boost::asio::awaitable<SyncSubscriptionSet> collect_sync_subscriptions(hub::HubState& hub);

// Hub row id to organisation id; where a row appears under two organisations, the later pair of
// the set wins.
std::map<std::string, std::string, std::less<>> sync_hub_map(const SyncSubscriptionSet& set);

}  // namespace corvane::station
