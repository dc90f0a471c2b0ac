#pragma once
// The records of bindings.toml: the hub's pairings with browser pages and cloud organisations, their
// browser slots, queued grant audits and features, the device mappings, the roster epoch and the
// single slot of the older pairing scheme. The update service reads `hub_row_id`,
// `device_token_hash` and `api_base` of every entry with a reader of its own: their names and
// string forms must not change.
//
// Token hashes (`local_token_hash`, `token_hash`, `device_token_hash`) are credential verifiers:
// nothing logs, prints or replies with them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"

namespace corvane::ws {

enum class BindingKind : std::uint8_t { kWeb, kStandalone };
enum class BindingState : std::uint8_t { kPending, kActive, kRevoking };

const codec::EnumInfo& describe(codec::Tag<BindingKind>);
const codec::EnumInfo& describe(codec::Tag<BindingState>);

// "browser_grant_issued": the `action` of an audit that does not name one.
std::string default_grant_audit_action();

// One browser page's access to a binding.
struct BrowserSlot {
  std::string slot_id;
  std::string token_hash;  // verifier of the slot's browser token
  std::string label;
  WallTime issued_at{};
  std::optional<WallTime> last_used_at;

  bool operator==(const BrowserSlot&) const = default;
};

// A browser grant change waiting to be reported to the cloud. `action`, `via` and `reason` are
// kept as whatever text they hold.
struct PendingGrantAudit {
  std::string event_id;
  std::string action = default_grant_audit_action();
  std::string via;
  std::string origin;
  std::optional<std::string> operator_name;  // key `operator`
  std::optional<std::string> slot_id;
  std::optional<std::string> slot_label;
  std::optional<std::string> reason;
  WallTime issued_at{};

  bool operator==(const PendingGrantAudit&) const = default;
};

struct DeviceMapping {
  std::string physical_key;
  std::string binding_key;
  std::string cloud_device_id;

  bool operator==(const DeviceMapping&) const = default;
};

struct LumetraFeature {
  std::optional<std::string> station_id;
  std::vector<std::string> camera_ids;

  bool operator==(const LumetraFeature&) const = default;
};

struct VisionFeature {
  std::vector<std::string> source_ids;

  bool operator==(const VisionFeature&) const = default;
};

struct DimensioningFeature {
  std::optional<std::string> station_id;

  bool operator==(const DimensioningFeature&) const = default;
};

struct BindingFeatures {
  std::optional<LumetraFeature> lumetra;
  std::optional<VisionFeature> vision;
  std::optional<DimensioningFeature> dimensioning;

  bool operator==(const BindingFeatures&) const = default;
};

// One binding. An entry made from a cloud row alone has an empty `origin` and no local
// credentials, so `origin` and `org_id` read as empty text when missing.
struct BindingEntry {
  std::string local_key;
  std::optional<std::string> hub_row_id;
  std::string origin;
  std::string brand;
  std::string org_id;
  std::string org_name;
  std::string local_token_hash;                  // verifier of the binding's local API token
  std::optional<std::string> device_token_hash;  // unsalted SHA-256 of the cloud device token
  std::string api_base;
  BindingKind kind = BindingKind::kWeb;
  WallTime bound_at{};
  std::optional<WallTime> last_seen_at;
  BindingState state = BindingState::kPending;
  std::vector<std::string> pending_revoke_row_ids;
  std::optional<std::string> cloud_missing_note;
  std::optional<std::string> warehouse_name;
  std::optional<std::string> display_name;
  std::optional<WallTime> last_confirmed_at;
  std::optional<std::string> cloud_state;  // "active", "revoked", "suspended" or any other text
  bool credential_missing = false;
  std::vector<PendingGrantAudit> pending_grant_audits;
  std::vector<BrowserSlot> browser_slots;
  std::optional<BindingFeatures> features;

  bool operator==(const BindingEntry&) const = default;
};

// The access slot of the older pairing scheme.
struct LegacyAccessSlot {
  std::string token_hash;  // verifier of the legacy access token
  std::optional<std::string> claimed_origin;
  std::optional<std::string> brand;

  bool operator==(const LegacyAccessSlot&) const = default;
};

// The root table of bindings.toml.
struct BindingsFile {
  std::uint64_t roster_epoch = 0;
  std::optional<LegacyAccessSlot> legacy_slot;
  std::vector<BindingEntry> entries;
  std::vector<DeviceMapping> device_mappings;

  // In memory only, never read or written: the folder saves go to, and whether the file found
  // there could not be loaded, so the next save must move it aside before writing.
  std::filesystem::path folder;
  bool set_aside_on_save = false;

  bool operator==(const BindingsFile&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<BrowserSlot>);
const codec::RecordInfo& describe(codec::Tag<PendingGrantAudit>);
const codec::RecordInfo& describe(codec::Tag<DeviceMapping>);
const codec::RecordInfo& describe(codec::Tag<LumetraFeature>);
const codec::RecordInfo& describe(codec::Tag<VisionFeature>);
const codec::RecordInfo& describe(codec::Tag<DimensioningFeature>);
const codec::RecordInfo& describe(codec::Tag<BindingFeatures>);
const codec::RecordInfo& describe(codec::Tag<BindingEntry>);
const codec::RecordInfo& describe(codec::Tag<LegacyAccessSlot>);
const codec::RecordInfo& describe(codec::Tag<BindingsFile>);

// The text of bindings.toml to the file's records. Any bad value anywhere fails the whole text
// (one bad entry, slot or mapping included): the error names the key and its place.
Result<BindingsFile> read_bindings_toml(std::string_view text);

// The records as bindings.toml text. Fails only for a `roster_epoch` above the TOML integer range
// or text that is not UTF-8.
Result<std::string> write_bindings_toml(const BindingsFile& file);

}  // namespace corvane::ws
