#pragma once
// The cloud identity snapshot every cloud loop works from (CloudContext): backend coordinates, the
// organisation, the hub's row, its display name and platform, and the printers and scales it
// reports. Built on demand from the configuration's `cloud` section (the legacy single slot) or from
// one binding of the roster, then used read-only; changes reach a loop when it builds a new one.
//
// Locks: the builders copy the configuration under its read lock, then (for a binding) look the
// entry up under the roster's read lock, one at a time and never across a network call.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config/hub_config.hpp"
#include "core/hub/hub_state.hpp"
#include "core/ws/bindings.hpp"

namespace corvane::cloud {

struct CloudContext {
  std::string url;       // supabase_url, verbatim
  std::string anon_key;  // supabase_anon_key, verbatim
  std::string org_id;
  std::string hub_name;  // "{computer name}-{first 8 characters of hub_id}"
  std::string platform;  // platform_name()
  std::vector<config::PrinterEntry> printers;
  std::vector<config::ScaleEntry> scales;
  std::optional<std::string> warehouse_id;
  std::optional<std::string> hub_row_id;
  std::optional<std::string> api_base;  // normalised; none when unset or refused

  bool operator==(const CloudContext&) const = default;
};

// The backend coordinates of one binding, as stored (nothing trimmed or normalised).
struct BindingCloudCoords {
  std::string url;
  std::string anon_key;
  std::string binding_key;  // the entry's hub_row_id
  std::string org_id;
  std::string hub_row_id;
  std::string api_base;
  std::string brand;
  std::string device_token_hash;

  bool operator==(const BindingCloudCoords&) const = default;
};

// A context when the cloud section is enabled, its URL, anon key and organisation id are non-empty
// (white space counts) and the hub is paired (token_hash set); none otherwise.
boost::asio::awaitable<std::optional<CloudContext>> cloud_context_from_config(std::shared_ptr<hub::HubState> hub);

// With a key: resolve_binding_context; without: cloud_context_from_config.
boost::asio::awaitable<std::optional<CloudContext>> resolve_sync_context(std::shared_ptr<hub::HubState> hub,
                                                                         std::optional<std::string> binding_key);

// The context of the first roster entry whose key (hub_row_id, else local_key) equals `key`, when
// that entry is cloud-ready and has coordinates; none otherwise.
boost::asio::awaitable<std::optional<CloudContext>> resolve_binding_context(std::shared_ptr<hub::HubState> hub,
                                                                            std::string key);

// None when the cloud section lacks its URL or anon key, or the entry its row id or device proof.
// The entry's state is not looked at.
std::optional<BindingCloudCoords> binding_cloud_coords(const config::HubConfig& config, const ws::BindingEntry& entry);

// The configuration's URL-independent parts (name, platform, printers, scales, warehouse) with the
// binding's coordinates; its api_base normalised.
CloudContext cloud_context_for_binding(const BindingCloudCoords& coords, const config::HubConfig& config);

// The host name of the hub (COMPUTERNAME, HOSTNAME, the kernel's, "hub"); a set but empty
// variable gives the empty name.
std::string computer_name();

// "{computer name}-{first 8 characters of hub_id}" (the whole id when shorter).
std::string context_hub_name(const std::string& hub_id);

// "linux": the platform the hub reports.
std::string platform_name();

// Active, with a non-empty row id and device proof, and an api_base the normaliser accepts.
bool binding_entry_cloud_ready(const ws::BindingEntry& entry);

// Detaches the configuration from its legacy cloud slot in memory: disabled, organisation id empty,
// row, warehouse, api base and names unset, token_hash unset; URL, anon key and intended
// organisation stay. The caller applies it to the live record under the write lock and saves.
void clear_legacy_slot(config::HubConfig& config);

}  // namespace corvane::cloud
