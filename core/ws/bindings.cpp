#include "core/ws/bindings.hpp"

#include "core/base/toml_codec.hpp"

namespace corvane::ws {

using codec::kDefault;
using codec::kOmitAbsent;
using codec::kRequired;

// Optional keys may also be left off the end of the array form.
constexpr codec::Flags kOptional = kDefault | kOmitAbsent;

std::string default_grant_audit_action() { return "browser_grant_issued"; }

const codec::EnumInfo& describe(codec::Tag<BindingKind>) {
  static const codec::EnumInfo info = codec::enumeration<BindingKind>(
      "BindingKind", {{BindingKind::kWeb, "web"}, {BindingKind::kStandalone, "standalone"}});
  return info;
}

const codec::EnumInfo& describe(codec::Tag<BindingState>) {
  static const codec::EnumInfo info = codec::enumeration<BindingState>(
      "BindingState",
      {{BindingState::kPending, "pending"}, {BindingState::kActive, "active"}, {BindingState::kRevoking, "revoking"}});
  return info;
}

const codec::RecordInfo& describe(codec::Tag<BrowserSlot>) {
  static const codec::RecordInfo info = codec::record<BrowserSlot>("BrowserSlot")
                                            .field("slot_id", &BrowserSlot::slot_id)
                                            .field("token_hash", &BrowserSlot::token_hash)
                                            .field("label", &BrowserSlot::label, kDefault)
                                            .field("issued_at", &BrowserSlot::issued_at)
                                            .field("last_used_at", &BrowserSlot::last_used_at, kOptional);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<PendingGrantAudit>) {
  static const codec::RecordInfo info = codec::record<PendingGrantAudit>("PendingGrantAudit")
                                            .field("event_id", &PendingGrantAudit::event_id)
                                            .field("action", &PendingGrantAudit::action, kDefault)
                                            .field("via", &PendingGrantAudit::via)
                                            .field("origin", &PendingGrantAudit::origin)
                                            .field("operator", &PendingGrantAudit::operator_name, kOptional)
                                            .field("slot_id", &PendingGrantAudit::slot_id, kOptional)
                                            .field("slot_label", &PendingGrantAudit::slot_label, kOptional)
                                            .field("reason", &PendingGrantAudit::reason, kOptional)
                                            .field("issued_at", &PendingGrantAudit::issued_at);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<DeviceMapping>) {
  static const codec::RecordInfo info = codec::record<DeviceMapping>("DeviceMapping")
                                            .field("physical_key", &DeviceMapping::physical_key)
                                            .field("binding_key", &DeviceMapping::binding_key)
                                            .field("cloud_device_id", &DeviceMapping::cloud_device_id);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<LumetraFeature>) {
  static const codec::RecordInfo info = codec::record<LumetraFeature>("LumetraFeature", kDefault)
                                            .field("station_id", &LumetraFeature::station_id, kOmitAbsent)
                                            .field("camera_ids", &LumetraFeature::camera_ids);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<VisionFeature>) {
  static const codec::RecordInfo info =
      codec::record<VisionFeature>("VisionFeature", kDefault).field("source_ids", &VisionFeature::source_ids);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<DimensioningFeature>) {
  static const codec::RecordInfo info = codec::record<DimensioningFeature>("DimensioningFeature", kDefault)
                                            .field("station_id", &DimensioningFeature::station_id, kOmitAbsent);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<BindingFeatures>) {
  static const codec::RecordInfo info = codec::record<BindingFeatures>("BindingFeatures", kDefault)
                                            .field("lumetra", &BindingFeatures::lumetra, kOmitAbsent)
                                            .field("vision", &BindingFeatures::vision, kOmitAbsent)
                                            .field("dimensioning", &BindingFeatures::dimensioning, kOmitAbsent);
  return info;
}

// One name table for every reader of an entry. Required: `local_key`, `kind`, `bound_at`, `state`;
// a missing `origin` or `org_id` reads as empty text, since one unreadable entry would make the
// whole roster unreadable.
const codec::RecordInfo& describe(codec::Tag<BindingEntry>) {
  static const codec::RecordInfo info = codec::record<BindingEntry>("BindingEntry", kDefault)
                                            .field("local_key", &BindingEntry::local_key, kRequired)
                                            .field("hub_row_id", &BindingEntry::hub_row_id, kOmitAbsent)
                                            .field("origin", &BindingEntry::origin)
                                            .field("brand", &BindingEntry::brand)
                                            .field("org_id", &BindingEntry::org_id)
                                            .field("org_name", &BindingEntry::org_name)
                                            .field("local_token_hash", &BindingEntry::local_token_hash)
                                            .field("device_token_hash", &BindingEntry::device_token_hash, kOmitAbsent)
                                            .field("api_base", &BindingEntry::api_base)
                                            .field("kind", &BindingEntry::kind, kRequired)
                                            .field("bound_at", &BindingEntry::bound_at, kRequired)
                                            .field("last_seen_at", &BindingEntry::last_seen_at, kOmitAbsent)
                                            .field("state", &BindingEntry::state, kRequired)
                                            .field("pending_revoke_row_ids", &BindingEntry::pending_revoke_row_ids)
                                            .field("cloud_missing_note", &BindingEntry::cloud_missing_note, kOmitAbsent)
                                            .field("warehouse_name", &BindingEntry::warehouse_name, kOmitAbsent)
                                            .field("display_name", &BindingEntry::display_name, kOmitAbsent)
                                            .field("last_confirmed_at", &BindingEntry::last_confirmed_at, kOmitAbsent)
                                            .field("cloud_state", &BindingEntry::cloud_state, kOmitAbsent)
                                            .field("credential_missing", &BindingEntry::credential_missing)
                                            .field("pending_grant_audits", &BindingEntry::pending_grant_audits)
                                            .field("browser_slots", &BindingEntry::browser_slots)
                                            .field("features", &BindingEntry::features, kOmitAbsent);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<LegacyAccessSlot>) {
  static const codec::RecordInfo info = codec::record<LegacyAccessSlot>("LegacyAccessSlot")
                                            .field("token_hash", &LegacyAccessSlot::token_hash)
                                            .field("claimed_origin", &LegacyAccessSlot::claimed_origin, kOptional)
                                            .field("brand", &LegacyAccessSlot::brand, kOptional);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<BindingsFile>) {
  static const codec::RecordInfo info = codec::record<BindingsFile>("BindingsFile", kDefault)
                                            .field("roster_epoch", &BindingsFile::roster_epoch)
                                            .field("legacy_slot", &BindingsFile::legacy_slot, kOmitAbsent)
                                            .field("entries", &BindingsFile::entries)
                                            .field("device_mappings", &BindingsFile::device_mappings);
  return info;
}

Result<BindingsFile> read_bindings_toml(std::string_view text) { return codec::read_toml<BindingsFile>(text); }

Result<std::string> write_bindings_toml(const BindingsFile& file) { return codec::write_toml(file); }

}  // namespace corvane::ws
