#pragma once
// The root record of config.toml and its hub, cloud, edge console and standalone sections.
// Every key of these sections is optional: an absent key keeps the member initialiser below, and
// an absent section reads like an empty table. Secrets (`claim_token`, `device_private_key`, the
// RTSP passwords) are sealed by the store's sealer when written.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/secret_text.hpp"
#include "core/base/toml_codec.hpp"
#include "core/config/camera_secrets.hpp"
#include "core/config/dimensioning_section.hpp"
#include "core/config/lumetra_section.hpp"
#include "core/config/printer_scale_entries.hpp"
#include "core/config/vision_sections.hpp"

namespace corvane::config {

// [hub]: identity, pairing code and start-up switches.
struct HubSection {
  std::string token_salt;  // 32 lower-case hex digits when made here; filled in by the store when empty
  std::optional<std::string> token_hash;
  std::string pairing_code;  // 6 digits 2-9 when made here; filled in by the store when empty
  std::optional<std::string> pairing_code_prev;
  std::optional<WallTime> pairing_code_prev_expires_at;
  std::optional<WallTime> pairing_code_rotated_at;
  std::optional<std::string> display_name;
  bool setup_done = false;
  bool lan_mode = false;
  std::string hub_id;         // lower-case UUID v4 when made here; filled in by the store when empty
  bool debug_logging = true;  // the only key whose absence means true
  std::optional<std::string> brand;
  std::optional<std::string> last_run_version;

  bool operator==(const HubSection&) const = default;
};

// [cloud]: the single cloud slot. No built-in backend address or key.
struct CloudSection {
  bool enabled = false;
  std::string supabase_url;
  std::string supabase_anon_key;  // stays plain: the update service reads it
  std::string organization_id;
  std::optional<std::string> warehouse_id;
  std::optional<std::string> hub_row_id;
  std::optional<std::string> intended_organization_id;
  std::optional<std::string> api_base;
  std::optional<std::string> org_name;
  std::optional<std::string> warehouse_name;
  // Domains a backend URL from a pairing or `hub.cloud_bind` may name besides the build's brand
  // backend domains (the domain and its subdomains); written by hand, never by a page.
  std::vector<std::string> extra_backend_domains;

  bool operator==(const CloudSection&) const = default;
};

// [edge_console.network]
struct EdgeNetworkIntent {
  bool intent_set = false;
  bool dhcp = true;
  std::optional<std::string> ip;
  std::optional<std::string> netmask;
  std::optional<std::string> gateway;
  std::optional<std::string> dns;

  bool operator==(const EdgeNetworkIntent&) const = default;
};

// [edge_console]: kept and written back; nothing in the hub acts on it.
struct EdgeConsoleSection {
  std::uint16_t port = 8080;
  std::string admin_salt;
  std::optional<std::string> admin_password_hash;
  std::optional<std::string> tenant_locale;
  std::optional<std::string> claim_serial;
  std::optional<SecretText> claim_token;  // sealed at rest
  std::optional<WallTime> claimed_at;
  std::optional<SecretText> device_private_key;  // sealed at rest
  std::optional<std::string> device_public_key;
  std::optional<std::string> pair_code;
  std::optional<WallTime> pair_code_expires_at;
  EdgeNetworkIntent network;

  bool operator==(const EdgeConsoleSection&) const = default;
};

// [standalone]: settings of the Lumetra standalone mode.
struct StandaloneSection {
  bool enabled = false;
  std::string supabase_url;
  std::string supabase_anon_key;
  std::optional<std::string> api_base;
  std::string station_name;
  std::string scan_timing_mode = "seal_scan";  // free text; an empty text stays empty
  std::uint16_t lan_retrieval_port = 18444;
  std::optional<std::string> organization_id;
  std::optional<std::string> hub_row_id;
  std::optional<std::string> device_token_hash;
  std::optional<std::int64_t> heartbeat_db_throttle_minutes;  // negative values kept as written

  bool operator==(const StandaloneSection&) const = default;
};

// The live components' tuning values; config.toml keeps the set last in effect.
struct LiveDebugParams {
  std::uint64_t claim_poll_interval_secs = 5;
  std::string live_log_level = "info";
  std::uint64_t peer_offer_wait_secs = 90;
  std::uint64_t peer_connect_deadline_secs = 45;
  std::uint64_t peer_disconnect_grace_secs = 10;
  std::uint64_t signal_poll_interval_ms = 500;
  std::uint64_t signal_poll_max_failures = 120;
  std::uint64_t meter_report_interval_secs = 15;
  std::uint64_t peer_diag_drain_timeout_secs = 2;
  std::uint64_t tap_read_timeout_secs = 2;
  std::uint64_t ingest_idle_grace_secs = 30;
  std::uint64_t fork_frame_probe_delay_secs = 25;
  std::uint64_t stream_health_first_delay_secs = 45;
  std::uint64_t stream_health_recheck_secs = 1800;
  std::uint64_t relay_health_first_delay_secs = 8;
  std::uint64_t relay_health_recheck_secs = 10;
  std::uint64_t no_push_evidence_grace_secs = 25;
  std::uint64_t relay_idle_autostop_secs = 60;
  std::uint64_t mediamtx_api_timeout_secs = 3;
  std::uint64_t mediamtx_probe_timeout_ms = 700;
  std::uint64_t mediamtx_start_wait_secs = 3;
  std::uint64_t mediamtx_program_probe_secs = 2;
  std::uint64_t verdict_deadline_secs = 120;
  std::uint64_t log_pull_process_timeout_secs = 300;
  std::uint64_t claim_fallback_interval_secs = 60;
  std::uint64_t sync_fallback_interval_secs = 30;

  bool operator==(const LiveDebugParams&) const = default;
};

// The whole of config.toml. Members stay in the file's key order; the other sections join at
// their marked places.
struct HubConfig {
  std::uint32_t format_version = 0;  // passed on as read, never acted on
  HubSection hub;
  std::vector<PrinterEntry> printers;
  std::vector<ScaleEntry> scales;
  CloudSection cloud;
  LumetraSection lumetra = default_lumetra_section();
  FramePipelineSection frame_pipeline;
  std::vector<RtspSecretEntry> lumetra_rtsp_secrets;  // left out when empty
  VisionSection vision;
  std::vector<RtspSecretEntry> vision_rtsp_secrets;  // left out when empty
  EdgeConsoleSection edge_console;
  std::vector<RtspSecretEntry> vision_nvr_rtsp_secrets;  // left out when empty
  StandaloneSection standalone;
  std::vector<CameraIdentityEntry> camera_identity_map;  // left out when empty
  DimensioningSection dimensioning;
  std::optional<LiveDebugParams> live_debug_last_effective;

  bool operator==(const HubConfig&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<HubSection>);
const codec::RecordInfo& describe(codec::Tag<CloudSection>);
const codec::RecordInfo& describe(codec::Tag<EdgeNetworkIntent>);
const codec::RecordInfo& describe(codec::Tag<EdgeConsoleSection>);
const codec::RecordInfo& describe(codec::Tag<StandaloneSection>);
const codec::RecordInfo& describe(codec::Tag<LiveDebugParams>);
const codec::RecordInfo& describe(codec::Tag<HubConfig>);

// Record defaults: what an absent or empty table reads as.
inline HubSection default_hub_section_for_tests() { return {}; }
inline EdgeNetworkIntent default_edge_network_intent_for_tests() { return {}; }
inline StandaloneSection default_standalone_section_for_tests() { return {}; }
inline HubConfig default_hub_config() { return {}; }

// The TOML document; errors are the codec's texts (with line and column when reading).
Result<HubConfig> read_hub_config_toml(std::string_view text, const codec::Sealer* sealer);
Result<std::string> write_hub_config_toml(const HubConfig& config, const codec::Sealer* sealer);

}  // namespace corvane::config
