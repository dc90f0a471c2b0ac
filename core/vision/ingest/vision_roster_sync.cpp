#include "core/vision/ingest/vision_roster_sync.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "core/base/hash.hpp"
#include "core/base/text.hpp"
#include "core/cloud/left_out_rows.hpp"
#include "core/config/camera_secrets.hpp"
#include "core/logging/logging.hpp"
#include "core/net/url.hpp"
#include "core/platform/free_memory.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/vision/ingest/ring_writer.hpp"
#include "core/vision/ingest/vision_clock_audit.hpp"
#include "core/vision/ingest/vision_ingest_supervisor.hpp"

namespace corvane::vision {
namespace {

namespace asio = boost::asio;
using capture::RtspCredentials;
using capture::VisionSourceEntry;

const logging::Logger kLog{"corvane_core::vision::vision_ingest"};

// Salts the login part of a fingerprint; not a secret.
constexpr std::string_view kFingerprintSalt = "plinth-cord";

// Rows that held this much once parsed leave enough freed memory to give back.
constexpr std::size_t kReleaseAfterBytes = 8 * 1024 * 1024;

constexpr std::string_view kRosterColumns =
    "id,source_type,adapter_code,nvr_host,channel_no,source_ref,stream_sub,stream_main,status,credential_set,name,"
    "warehouse_id,zone_id,station_id,point_kind,detect_config";

// The byte stream a fingerprint hashes: a text ends with 0xFF, an optional value starts with its
// presence as a 64-bit little-endian 0 or 1, numbers are little-endian.
class FingerprintStream {
 public:
  void text(std::string_view value) {
    bytes_.append(value);
    bytes_.push_back('\xFF');
  }
  void present(bool yes) { little_endian(yes ? 1 : 0, 8); }
  void optional_text(const std::optional<std::string>& value) {
    present(value.has_value());
    if (value) text(*value);
  }
  void little_endian(std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  std::string hex() const { return fmt::format("{:016x}", siphash13(bytes_)); }

 private:
  std::string bytes_;
};

std::string roster_query(std::string_view hub_row_id) {
  // Never more rows than a reply's rows are kept.
  return fmt::format("?hub_id=eq.{}&status=neq.disabled&select={}&order=created_at.asc&limit={}",
                     net::percent_encode(hub_row_id), kRosterColumns, cloud::kMaxCloudRows);
}

std::string row_filter(std::string_view row_id, std::string_view org_id) {
  return "?id=eq." + net::percent_encode(row_id) + "&organization_id=eq." + net::percent_encode(org_id);
}

// The supervisor starts on its own turn of the executor, never inside the registry hold that
// spawned it (a spawn may otherwise run its first step at once, on this thread).
asio::awaitable<void> start_later(asio::awaitable<void> task) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await std::move(task);
}

// What a pass takes from the configuration under one read lock.
struct StoredLogins {
  std::unordered_map<std::string, RtspCredentials> credentials;
  std::unordered_map<std::string, bool> known;
  config::VisionSection vision;
};

StoredLogins stored_logins(const config::HubConfig& config, const std::vector<VisionCameraRow>& rows) {
  StoredLogins out;
  for (const VisionCameraRow& row : rows) {
    // A later row with the same id replaces an earlier one in both tables.
    if (auto login = config::lookup_rtsp_credentials(config, row.id, row.nvr_host)) {
      out.credentials.insert_or_assign(row.id, RtspCredentials{std::move(login->username), std::move(login->password)});
    } else {
      out.credentials.erase(row.id);
    }
    out.known.insert_or_assign(row.id, config::camera_credential_known(config, row.id, row.nvr_host));
  }
  out.vision = config.vision;
  return out;
}

// Brings the cloud's `credential_set` of every row in line with the vault, one request at a time.
asio::awaitable<void> back_fill_credential_flags(const cloud::RestClient& client, const cloud::CloudContext& context,
                                                 const std::vector<VisionCameraRow>& rows,
                                                 const std::unordered_map<std::string, bool>& known,
                                                 const Clock& clock) {
  for (const VisionCameraRow& row : rows) {
    const auto it = known.find(row.id);
    const bool truth = it != known.end() && it->second;
    if (truth == row.credential_set) continue;
    const nlohmann::json body{{"credential_set", truth}, {"updated_at", cloud::now_rfc3339_millis(clock)}};
    auto patched =
        co_await cloud::postgrest_request(client, "PATCH", "vision_cameras", row_filter(row.id, context.org_id), body);
    if (patched) {
      kLog.info("vision: 已回填源 {} 的 credential_set 为 {}（与本地保险库事实对齐）", row.id, truth);
    } else {
      kLog.warn("vision credential_set 回填失败（下轮重试）: {}", patched.error().text);
    }
  }
}

}  // namespace

VisionSourceEntry vision_source_from_row(const VisionCameraRow& row, std::optional<RtspCredentials> credentials) {
  VisionSourceEntry entry;
  entry.id = row.id;
  entry.source_type = row.source_type;
  entry.adapter_code =
      text::trim_white(row.adapter_code).empty() ? std::string(kGenericOnvifRtspCode) : row.adapter_code;
  entry.source_ref = row.source_ref.value_or("");
  entry.nvr_host = row.nvr_host;
  entry.stream_sub = row.stream_sub;
  entry.stream_main = row.stream_main;
  entry.credentials = std::move(credentials);
  entry.channel_no = row.channel_no;
  return entry;
}

std::string vision_source_fingerprint(const VisionSourceEntry& entry, const RingSettings& settings) {
  FingerprintStream s;
  s.text(entry.id);
  s.text(entry.source_type);
  s.text(entry.adapter_code);
  s.optional_text(entry.nvr_host);
  s.present(entry.channel_no.has_value());
  if (entry.channel_no) s.little_endian(static_cast<std::uint32_t>(*entry.channel_no), 4);
  s.text(entry.source_ref);
  s.optional_text(entry.stream_sub);
  s.optional_text(entry.stream_main);
  if (entry.credentials) {
    std::string login = entry.credentials->username;
    login.push_back('\0');
    login += entry.credentials->password;
    s.text(token_hash(kFingerprintSalt, login));
  } else {
    s.text("none");
  }
  s.little_endian(settings.segment_seconds, 4);
  s.little_endian(settings.ring_seconds, 8);
  for (const auto& part : settings.ring_root.lexically_normal()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    s.text(name);
  }
  return s.hex();
}

std::string analysis_input_note(const VisionRingState&) { return std::string(kAnalysisInputNote); }

std::vector<std::string> select_supervisors_to_stop(const SupervisorTable& supervisors, const DesiredSources& desired) {
  std::vector<std::string> out;
  for (const auto& [id, handle] : supervisors) {
    const auto wanted = desired.find(id);
    if (wanted == desired.end() || wanted->second.fingerprint != handle.fingerprint) out.push_back(id);
  }
  return out;
}

std::vector<std::string> select_finished_supervisors(const SupervisorTable& supervisors,
                                                     const DesiredSources& desired) {
  std::vector<std::string> out;
  for (const auto& [id, handle] : supervisors) {
    if (handle.task.finished() && desired.contains(id)) out.push_back(id);
  }
  return out;
}

asio::awaitable<void> sync_vision_roster(std::shared_ptr<hub::HubState> state, cloud::CloudContext context,
                                         RosterSyncOptions options) {
  if (!context.hub_row_id || context.hub_row_id->empty()) co_return;
  // A hub state built without the vision part has nothing to ingest into.
  const std::shared_ptr<VisionRingState> ring = state->vision_ring.get();
  if (!ring) co_return;
  const auto executor = co_await asio::this_coro::executor;
  const cloud::RestClient client = cloud::new_rest_client(context.url, context.anon_key, context.org_id);

  auto list = co_await cloud::postgrest_row_list(client, "vision_cameras", roster_query(*context.hub_row_id));
  if (!list) {
    kLog.warn("vision 云端源拉取失败（下轮重试）: {}", list.error().text);
    co_return;
  }
  co_await cloud::report_left_out_rows(*state, kLog, "vision_roster", "vision_cameras", *list, *options.left_out, true);
  const std::size_t held = list->value_bytes;
  nlohmann::json answer = std::move(list->rows);
  const std::vector<VisionCameraRow> rows = parse_vision_camera_rows(answer);

  StoredLogins stored;
  {
    auto config = co_await state->config.read();
    stored = stored_logins(*config, rows);
  }
  co_await back_fill_credential_flags(client, context, rows, stored.known, *options.clock);

  ring->vision_enabled.store(stored.vision.enabled);
  ring->dev_sources_enabled.store(stored.vision.dev_sources_enabled);
  {
    auto settings = co_await ring->settings.write();
    settings->ring_seconds = effective_ring_seconds(stored.vision.ring_seconds);
    settings->segment_seconds = stored.vision.segment_seconds;
  }
  ring->with_registry([&](IngestRegistry& registry) { registry.credentials.swap(stored.credentials); });
  {
    auto reporter =
        std::make_shared<const ClockReporter>(report_camera_clock(executor, client, context.org_id, options.clock));
    auto slot = co_await ring->clock_reporter.write();
    *slot = std::move(reporter);
  }
  const RingSettings snapshot = co_await ring->settings.copy();
  const bool enabled = ring->vision_enabled.load();

  // Stopped handles are dropped after the registry is released.
  std::vector<IngestSupervisorHandle> stopped;
  ring->with_registry([&](IngestRegistry& registry) {
    registry.rows = rows;
    DesiredSources desired;
    if (enabled) {
      for (const VisionCameraRow& row : rows) {
        if (row.status == "disabled" || row.credential_refusal) continue;
        std::optional<RtspCredentials> login;
        if (const auto it = registry.credentials.find(row.id); it != registry.credentials.end()) login = it->second;
        VisionSourceEntry entry = vision_source_from_row(row, std::move(login));
        std::string fingerprint = vision_source_fingerprint(entry, snapshot);
        desired.insert_or_assign(row.id, DesiredSource{std::move(entry), std::move(fingerprint)});
      }
    }
    const auto stop = [&](const std::string& id) {
      auto node = registry.supervisors.extract(id);
      if (!node) return;
      node.mapped().stop->store(true);
      node.mapped().task.abort();
      stopped.push_back(std::move(node.mapped()));
    };
    for (const std::string& id : select_supervisors_to_stop(registry.supervisors, desired)) stop(id);
    for (const std::string& id : select_finished_supervisors(registry.supervisors, desired)) stop(id);

    for (auto& [id, wanted] : desired) {
      if (registry.supervisors.contains(id)) continue;
      IngestStatus initial;
      initial.source_id = id;
      initial.adapter_code = wanted.entry.adapter_code;
      initial.ring_dir = text::to_valid_utf8(camera_ring_dir(snapshot.ring_root, id).string());
      initial.analysis_note = analysis_input_note(*ring);
      auto status = std::make_shared<runtime::RwValue<IngestStatus>>(std::move(initial));
      auto stop_flag = std::make_shared<std::atomic<bool>>(false);
      runtime::TaskHandle task = runtime::TaskHandle::spawn(
          executor, start_later(run_ingest_supervisor(wanted.entry, snapshot, ring, status, stop_flag,
                                                      options.ingest_timing, options.clock)));
      registry.supervisors.emplace(id, IngestSupervisorHandle{std::move(wanted.fingerprint), std::move(stop_flag),
                                                              std::move(task), std::move(status)});
    }
  });
  // A dropped supervisor leaves its status as it was; the camera is stopped all the same.
  for (const IngestSupervisorHandle& handle : stopped) {
    auto held = co_await handle.status->write();
    held->state = IngestState::kStopped;
    held->status_text = std::string(kIngestStoppedText);
  }
  stopped.clear();

  {
    nlohmann::json rows = std::move(answer);
    if (options.pass) co_await options.pass(state, client, context, std::move(rows), stored.vision.enabled);
  }
  // The rows are gone with the pass; so are the pages they took, however many.
  if (held >= kReleaseAfterBytes) co_await runtime::run_blocking([] { platform::release_free_memory(); });
}

}  // namespace corvane::vision
