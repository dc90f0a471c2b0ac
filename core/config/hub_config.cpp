/*
 * Maps the structs of config.toml to its keys, and turns a whole document into a HubConfig and
 * back. Each describe overload pairs key texts with member pointers in a table built on its first
 * call; the Tag argument carries no data and only selects the overload. The read and write
 * functions at the end hand the work to the codec, with HubConfig as the root record and the
 * sections as its branches. Defaults come from the member initialisers, so a default is changed in
 * the struct, not here.
 */
#include "core/config/hub_config.hpp"

#include <vector>

#include <fmt/core.h>

#include "core/logging/logging.hpp"

namespace corvane::config {

// The key text and the member pointer are independent. Renaming a member leaves existing files
// readable, but changing a text means the old key no longer matches and the member falls back to
// its initialiser. A [hub] table holding only display_name reads with setup_done false,
// debug_logging true, and token_salt, pairing_code and hub_id empty until the store fills them in.
const codec::RecordInfo& describe(codec::Tag<HubSection>) {
  // Built once, on the first call; C++ makes threads that arrive meanwhile wait until it is
  // complete. The other overloads rely on the same rule.
  static const codec::RecordInfo info =
      codec::record<HubSection>("HubSection", codec::kDefault)
          .field("token_salt", &HubSection::token_salt)
          .field("token_hash", &HubSection::token_hash)
          .field("pairing_code", &HubSection::pairing_code)
          .field("pairing_code_prev", &HubSection::pairing_code_prev)
          .field("pairing_code_prev_expires_at", &HubSection::pairing_code_prev_expires_at)
          .field("pairing_code_rotated_at", &HubSection::pairing_code_rotated_at)
          .field("display_name", &HubSection::display_name)
          .field("setup_done", &HubSection::setup_done)
          .field("lan_mode", &HubSection::lan_mode)
          .field("hub_id", &HubSection::hub_id)
          .field("debug_logging", &HubSection::debug_logging)
          .field("brand", &HubSection::brand)
          .field("last_run_version", &HubSection::last_run_version);
  // Returning a reference works because the table has static storage and outlives the call.
  return info;
}

// Absent and blank differ for the optional keys: a missing warehouse_id is nullopt, a blank one is
// an empty text. For plain strings such as organization_id both give an empty text. With
// kOmitEmpty, extra_backend_domains appears in a written file only once it holds a domain.
const codec::RecordInfo& describe(codec::Tag<CloudSection>) {
  static const codec::RecordInfo info =
      codec::record<CloudSection>("CloudSection", codec::kDefault)
          .field("enabled", &CloudSection::enabled)
          .field("supabase_url", &CloudSection::supabase_url)
          .field("supabase_anon_key", &CloudSection::supabase_anon_key)
          .field("organization_id", &CloudSection::organization_id)
          .field("warehouse_id", &CloudSection::warehouse_id)
          .field("hub_row_id", &CloudSection::hub_row_id)
          .field("intended_organization_id", &CloudSection::intended_organization_id)
          .field("api_base", &CloudSection::api_base)
          .field("org_name", &CloudSection::org_name)
          .field("warehouse_name", &CloudSection::warehouse_name)
          .field("extra_backend_domains", &CloudSection::extra_backend_domains, codec::kOmitEmpty);
  return info;
}

// An empty table reads as intent_set false, dhcp true and no addresses, so dhcp being true does
// not by itself show that anyone chose it; intent_set has to be read with it.
const codec::RecordInfo& describe(codec::Tag<EdgeNetworkIntent>) {
  static const codec::RecordInfo info = codec::record<EdgeNetworkIntent>("EdgeNetworkIntent", codec::kDefault)
                                            .field("intent_set", &EdgeNetworkIntent::intent_set)
                                            .field("dhcp", &EdgeNetworkIntent::dhcp)
                                            .field("ip", &EdgeNetworkIntent::ip)
                                            .field("netmask", &EdgeNetworkIntent::netmask)
                                            .field("gateway", &EdgeNetworkIntent::gateway)
                                            .field("dns", &EdgeNetworkIntent::dns);
  return info;
}

// No flag here marks claim_token and device_private_key as sealed; their SecretText type sets them
// apart, so changing that type also changes how they are stored. The network member is a record of
// its own and goes through the EdgeNetworkIntent table.
const codec::RecordInfo& describe(codec::Tag<EdgeConsoleSection>) {
  static const codec::RecordInfo info = codec::record<EdgeConsoleSection>("EdgeConsoleSection", codec::kDefault)
                                            .field("port", &EdgeConsoleSection::port)
                                            .field("admin_salt", &EdgeConsoleSection::admin_salt)
                                            .field("admin_password_hash", &EdgeConsoleSection::admin_password_hash)
                                            .field("tenant_locale", &EdgeConsoleSection::tenant_locale)
                                            .field("claim_serial", &EdgeConsoleSection::claim_serial)
                                            .field("claim_token", &EdgeConsoleSection::claim_token)
                                            .field("claimed_at", &EdgeConsoleSection::claimed_at)
                                            .field("device_private_key", &EdgeConsoleSection::device_private_key)
                                            .field("device_public_key", &EdgeConsoleSection::device_public_key)
                                            .field("pair_code", &EdgeConsoleSection::pair_code)
                                            .field("pair_code_expires_at", &EdgeConsoleSection::pair_code_expires_at)
                                            .field("network", &EdgeConsoleSection::network);
  return info;
}

// Unlike in [cloud], organization_id is optional here, so code that handles both sections must
// test for absence as well as for empty text. A missing lan_retrieval_port reads as 18444, while a
// missing heartbeat_db_throttle_minutes stays nullopt, which is not the same as 0.
const codec::RecordInfo& describe(codec::Tag<StandaloneSection>) {
  static const codec::RecordInfo info =
      codec::record<StandaloneSection>("StandaloneSection", codec::kDefault)
          .field("enabled", &StandaloneSection::enabled)
          .field("supabase_url", &StandaloneSection::supabase_url)
          .field("supabase_anon_key", &StandaloneSection::supabase_anon_key)
          .field("api_base", &StandaloneSection::api_base)
          .field("station_name", &StandaloneSection::station_name)
          .field("scan_timing_mode", &StandaloneSection::scan_timing_mode)
          .field("lan_retrieval_port", &StandaloneSection::lan_retrieval_port)
          .field("organization_id", &StandaloneSection::organization_id)
          .field("hub_row_id", &StandaloneSection::hub_row_id)
          .field("device_token_hash", &StandaloneSection::device_token_hash)
          .field("heartbeat_db_throttle_minutes", &StandaloneSection::heartbeat_db_throttle_minutes);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<LiveDebugParams>) {
  using P = LiveDebugParams;
  // Units are carried by the key names alone: signal_poll_interval_ms and
  // mediamtx_probe_timeout_ms are milliseconds, signal_poll_max_failures is a count, and the keys
  // ending in _secs are seconds. Defaults apply key by key: a table holding only
  // verdict_deadline_secs = 200 still reads with peer_offer_wait_secs 90 and
  // signal_poll_interval_ms 500.
  static const codec::RecordInfo info = codec::record<P>("LiveDebugParams", codec::kDefault)
                                            .field("claim_poll_interval_secs", &P::claim_poll_interval_secs)
                                            .field("live_log_level", &P::live_log_level)
                                            .field("peer_offer_wait_secs", &P::peer_offer_wait_secs)
                                            .field("peer_connect_deadline_secs", &P::peer_connect_deadline_secs)
                                            .field("peer_disconnect_grace_secs", &P::peer_disconnect_grace_secs)
                                            .field("signal_poll_interval_ms", &P::signal_poll_interval_ms)
                                            .field("signal_poll_max_failures", &P::signal_poll_max_failures)
                                            .field("meter_report_interval_secs", &P::meter_report_interval_secs)
                                            .field("peer_diag_drain_timeout_secs", &P::peer_diag_drain_timeout_secs)
                                            .field("tap_read_timeout_secs", &P::tap_read_timeout_secs)
                                            .field("ingest_idle_grace_secs", &P::ingest_idle_grace_secs)
                                            .field("fork_frame_probe_delay_secs", &P::fork_frame_probe_delay_secs)
                                            .field("stream_health_first_delay_secs", &P::stream_health_first_delay_secs)
                                            .field("stream_health_recheck_secs", &P::stream_health_recheck_secs)
                                            .field("relay_health_first_delay_secs", &P::relay_health_first_delay_secs)
                                            .field("relay_health_recheck_secs", &P::relay_health_recheck_secs)
                                            .field("no_push_evidence_grace_secs", &P::no_push_evidence_grace_secs)
                                            .field("relay_idle_autostop_secs", &P::relay_idle_autostop_secs)
                                            .field("mediamtx_api_timeout_secs", &P::mediamtx_api_timeout_secs)
                                            .field("mediamtx_probe_timeout_ms", &P::mediamtx_probe_timeout_ms)
                                            .field("mediamtx_start_wait_secs", &P::mediamtx_start_wait_secs)
                                            .field("mediamtx_program_probe_secs", &P::mediamtx_program_probe_secs)
                                            .field("verdict_deadline_secs", &P::verdict_deadline_secs)
                                            .field("log_pull_process_timeout_secs", &P::log_pull_process_timeout_secs)
                                            .field("claim_fallback_interval_secs", &P::claim_fallback_interval_secs)
                                            .field("sync_fallback_interval_secs", &P::sync_fallback_interval_secs);
  return info;
}

// One line per root key, in the file's key order.
const codec::RecordInfo& describe(codec::Tag<HubConfig>) {
  // A member without a line here is neither read nor written, yet the defaulted operator== still
  // compares it, so a config that was saved and loaded could differ from the original. The lists
  // marked kOmitEmpty vanish from the file when empty and read back as empty lists.
  // live_debug_last_effective is optional, so nullopt means that no set was recorded, which
  // differs from a set of default values.
  static const codec::RecordInfo info =
      codec::record<HubConfig>("HubConfig", codec::kDefault)
          .field("format_version", &HubConfig::format_version)
          .field("hub", &HubConfig::hub)
          .field("printers", &HubConfig::printers)
          .field("scales", &HubConfig::scales)
          .field("cloud", &HubConfig::cloud)
          .field("lumetra", &HubConfig::lumetra)
          .field("frame_pipeline", &HubConfig::frame_pipeline)
          .field("lumetra_rtsp_secrets", &HubConfig::lumetra_rtsp_secrets, codec::kOmitEmpty)
          .field("vision", &HubConfig::vision)
          .field("vision_rtsp_secrets", &HubConfig::vision_rtsp_secrets, codec::kOmitEmpty)
          .field("edge_console", &HubConfig::edge_console)
          .field("vision_nvr_rtsp_secrets", &HubConfig::vision_nvr_rtsp_secrets, codec::kOmitEmpty)
          .field("standalone", &HubConfig::standalone)
          .field("camera_identity_map", &HubConfig::camera_identity_map, codec::kOmitEmpty)
          .field("dimensioning", &HubConfig::dimensioning)
          .field("live_debug_last_effective", &HubConfig::live_debug_last_effective);
  return info;
}

// Decodes text already in memory. A secret that cannot be opened is reported through a separate
// list rather than as the error of the Result, so callers learn of it only from the log.
Result<HubConfig> read_hub_config_toml(std::string_view text, const codec::Sealer* sealer) {
  std::vector<codec::UnopenedSecret> unopened;
  // The result is held, not returned at once, so that the list can be logged first.
  auto config = codec::read_toml<HubConfig>(text, sealer, &unopened);
  // Logged whether or not the rest of the file reads; the line names the key and the cause only.
  for (const auto& secret : unopened) {
    // The message says that the encrypted value of the named key could not be opened, gives the
    // cause in brackets, and adds that the value is kept as it is and treated as not set. Two such
    // secrets give two warnings.
    logging::log_event(
        logging::Level::warn, "corvane_core::config",
        fmt::format("配置项 `{}` 的加密值无法解开（{}），原样保留并按未设置处理", secret.path, secret.cause));
  }
  // Passes on the codec's value or error unchanged; the warnings above do not turn a success into
  // a failure.
  return config;
}

// Produces the text only; storing it is the caller's part. Nothing is logged here, so a failure is
// visible only in the returned Result.
Result<std::string> write_hub_config_toml(const HubConfig& config, const codec::Sealer* sealer) {
  return codec::write_toml(config, sealer);
}

}  // namespace corvane::config
