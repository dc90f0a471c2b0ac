#include "core/live/live_session_start.hpp"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/json_optional.hpp"
#include "core/capture/rtsp_url.hpp"
#include "core/frame_pipe/frame_capture.hpp"
#include "core/hub/hub_state.hpp"
#include "core/live/live_claim_support.hpp"
#include "core/live/live_path_commands.hpp"
#include "core/live/live_report.hpp"
#include "core/live/push_selftest.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cloud_api/lumetra_hub_api.hpp"
#include "core/lumetra/shared_state/live_fork_registry.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/vision/ingest/vision_ingest.hpp"
#include "core/vision/ingest/vision_live_stream.hpp"

namespace corvane::live {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

const logging::Logger kLog{"corvane_core::live_gateway"};

constexpr std::array<std::string_view, 7> kNvrFailureNames = {
    "live_nvr_resolve_not_registered_locally",     "live_nvr_resolve_enum_timeout",
    "live_nvr_resolve_channel_unmatched",          "live_nvr_resolve_credential_missing",
    "live_nvr_resolve_stream_unreachable",         "live_nvr_resolve_h265_no_transcode_on_pi",
    "live_nvr_resolve_h265_transcode_unavailable",
};

// The row's text under `key`; anything but a string is the empty text.
std::string text_field(const json& row, const char* key) {
  const auto found = row.find(key);
  return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A text in the form the recorder-state line shows it: None, or Some("...").
std::string debug_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (const char c : *text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

struct RecorderStatus {
  std::string state;
  std::optional<std::string> reason;
};

// The failure outcome of one case; its result is not looked at.
asio::awaitable<void> report(const LiveClaimContext& context, const std::string& hub_row_id,
                             const std::string& session_id, std::string end_reason, std::string fail_code,
                             std::optional<json> detail) {
  if (!context.wiring.hub_api) {
    clear_pending_verdict(*context.report, session_id);
    co_return;
  }
  co_await post_live_session_outcome(*context.report, *context.wiring.hub_api, hub_row_id, session_id,
                                     std::move(end_reason), std::move(fail_code), std::move(detail));
}

asio::awaitable<std::optional<lumetra::LiveFork>> fork_of(const LiveClaimContext& context, const std::string& camera) {
  co_return co_await lumetra::lumetra_live_fork(*context.wiring.forks, camera);
}

std::optional<vision::LiveSplit> split_of(const LiveClaimContext& context, const std::string& camera) {
  if (!context.wiring.vision) return std::nullopt;
  return vision::live_split_source(*context.wiring.vision, camera);
}

// Whether the USB camera can feed the ingest now: sources on, and the camera in the ingest's list,
// not disabled and not kept out by the roster rules.
bool usb_source_available(const LiveClaimContext& context, const std::string& camera_id) {
  if (!context.wiring.vision || !vision_runtime_sources_enabled(*context.wiring.vision)) return false;
  return context.wiring.vision->with_registry([&](vision::IngestRegistry& registry) {
    for (const auto& row : registry.rows) {
      if (row.id == camera_id) return row.status != "disabled" && !row.credential_refusal;
    }
    return false;
  });
}

}  // namespace

LiveClaimContext live_claim_context(const hub::HubState& hub, std::optional<lumetra::HubApiTarget> hub_api) {
  LiveClaimContext context;
  context.lumetra = hub.lumetra_runtime.get();
  context.wiring.gateway = hub.live_gateway.get();
  context.wiring.forks = context.lumetra ? context.lumetra->live_forks() : std::make_shared<lumetra::LiveForks>();
  context.wiring.vision = hub.vision_ring.get();
  context.wiring.hub_api = std::move(hub_api);
  context.report = hub.live_report.get();
  if (!context.report) context.report = std::make_shared<LiveReportState>();
  return context;
}

json mediamtx_failure_detail(const MediamtxStartError& error) {
  json detail{{"stage", "mediamtx_ensure"}, {"kind", kind_name(error.kind)}};
  if (error.exit_code) detail["exit_code"] = *error.exit_code;
  if (error.os_error) detail["os_error"] = *error.os_error;
  return detail;
}

bool vision_runtime_sources_enabled(const vision::VisionRingState& vision) {
  return vision::vision_ingest_enabled(vision);
}

asio::awaitable<MediamtxStart> ensure_media_server(const LiveClaimContext& context) {
  LiveGateway& gateway = *context.wiring.gateway;
  MediamtxStart started = context.mediamtx_search ? co_await ensure_mediamtx(gateway, *context.mediamtx_search)
                                                  : co_await ensure_mediamtx(gateway);
  // Recorders fork always-on cameras to the server in use, with its publish user.
  if (started && context.wiring.forks) {
    co_await lumetra::live_fork_set_publish_userinfo(*context.wiring.forks, gateway.mediamtx_publish_userinfo());
  }
  co_return started;
}

asio::awaitable<void> start_live_session(LiveClaimContext context, std::string hub_row_id, std::string relay_fallback,
                                         json row, std::uint8_t live_enabled) {
  // 1. Row.
  if (!row.is_object()) co_return;
  const auto id_field = row.find("id");
  if (id_field == row.end() || !id_field->is_string()) co_return;
  const std::string session_id = id_field->get<std::string>();
  const std::string camera_source = text_field(row, "camera_source");
  const std::string camera_id = text_field(row, "camera_id");
  const std::string hub_token = text_field(row, "hub_token");
  std::string relay_base = first_non_empty_trimmed(text_field(row, "relay_base_url"), relay_fallback);
  // The relay base becomes the push's output address: anything but a plain https URL counts as none.
  if (!relay_base.empty() && !acceptable_relay_base(relay_base)) relay_base.clear();
  LiveGateway& gateway = *context.wiring.gateway;

  // 2. Relay and token.
  if (relay_base.empty() || hub_token.empty()) {
    kLog.warn("live: 中继地址或会话令牌缺失（relay 配置/行令牌），本轮跳过起流，会话留 starting 待云端收口");
    co_await emit_vision_live_warning(
        gateway,
        fmt::format("Vision 直播会话 {} 跳过起流：relay_empty={} token_empty={}（会话留 starting 待云端收口）",
                    session_id, relay_base.empty(), hub_token.empty()),
        "LIVE_RELAY_OR_TOKEN_MISSING:" + session_id, "LIVE_RELAY_OR_TOKEN_MISSING");
    if (hub_token.empty() && !relay_base.empty()) {
      co_await report(context, hub_row_id, session_id, "start_failed", "LIVE_RELAY_OR_TOKEN_MISSING",
                      json{{"token_empty", true}, {"relay_empty", false}});
    }
    co_return;
  }

  // 3. Source family.
  const bool vision_source = camera_source == "vision";
  const bool pack = camera_source == "pack";
  std::optional<std::string> source_ref;
  bool source_available = true;
  bool usb_hub = false;
  bool nvr_channel = false;
  bool nvr_resolved = false;
  std::optional<RecorderStatus> recorder_status;
  if (vision_source) {
    const std::string source_type = text_field(row, "camera_source_type");
    if (source_type == "direct_rtsp") {
      const auto ref = row.find("camera_source_ref");
      if (ref != row.end() && ref->is_string()) {
        std::string text = ref->get<std::string>();
        // The media server would open whatever the cloud names: only RTSP is taken.
        if (text.empty() || frame_pipe::is_rtsp_url(text)) {
          source_ref = std::move(text);
        } else {
          kLog.warn("live: vision 相机 {} 的 source_ref 不是 rtsp:// 或 rtsps://，按缺失处理", camera_id);
        }
      }
    } else if (source_type == "nvr_channel") {
      nvr_channel = true;
    } else if (source_type == "usb_hub") {
      usb_hub = true;
      source_available = usb_source_available(context, camera_id);
    }
  } else if (pack) {
    if (context.lumetra) {
      for (auto& entry : co_await context.lumetra->lumetra_camera_list()) {
        if (entry.camera_id && *entry.camera_id == camera_id) {
          recorder_status = RecorderStatus{std::move(entry.state), std::move(entry.reason)};
          break;
        }
      }
    }
    if (!recorder_status || recorder_status->state != "recording") {
      source_available = (co_await fork_of(context, camera_id)).has_value();
      if (!source_available) {
        kLog.info("live: pack 相机 {} 未在录（recorder_state={}），分流不可达，闸落 LIVE_SOURCE_NO_FORK", camera_id,
                  debug_text(recorder_status ? std::optional<std::string>(recorder_status->state) : std::nullopt));
      }
    }
  }

  // 4. Always-on driver of the camera, when its fork or split is still its own.
  std::optional<AlwaysOnDriver> driver;
  if (auto candidate = gateway.always_on_driver(camera_id); candidate && candidate->session_id != session_id) {
    std::optional<std::string> owner;
    if (candidate->kind == 1) {
      if (auto split = split_of(context, camera_id)) owner = split->owner;
    } else if (candidate->kind == 0) {
      if (auto fork = co_await fork_of(context, camera_id)) owner = fork->owner;
    }
    if (owner && *owner == candidate->session_id) driver = std::move(candidate);
  }

  // 5. Busy: another session holds the camera's fork or split.
  bool busy = false;
  if (!driver) {
    std::optional<std::string> owner;
    if (pack) {
      if (auto fork = co_await fork_of(context, camera_id)) owner = fork->owner;
    } else if (usb_hub) {
      if (auto split = split_of(context, camera_id)) owner = split->owner;
    }
    busy = owner && *owner != session_id;
  }

  // 6. Gate.
  if (live_enabled != 1) {
    co_await report(context, hub_row_id, session_id, "live_disabled", "LIVE_DISABLED", std::nullopt);
    co_return;
  }
  if (!source_available) {
    std::string sub_reason = pack ? "recorder_not_running" : "fork_unavailable";
    if (recorder_status) sub_reason = recorder_status->reason.value_or("recorder_not_running");
    json detail{{"stage", "gate"},
                {"sub_reason", sub_reason},
                {"source", camera_source},
                {"camera_state", recorder_status ? json(recorder_status->state) : json(nullptr)},
                {"camera_reason", recorder_status ? codec::value_or_null(recorder_status->reason) : json(nullptr)},
                {"camera_permission", "unknown"}};
    co_await report(context, hub_row_id, session_id, "source_no_fork", "LIVE_SOURCE_NO_FORK", std::move(detail));
    co_return;
  }
  if (busy) {
    co_await report(context, hub_row_id, session_id, "box_busy", "LIVE_BOX_BUSY", std::nullopt);
    co_return;
  }
  if (vision_source && !usb_hub && !source_ref && !nvr_channel) {
    kLog.warn("live: vision 相机 {} 缺 source_ref 且非 nvr_channel 解析路，回执 start_failed", camera_id);
    co_await report(context, hub_row_id, session_id, "start_failed", "LIVE_SOURCE_NO_FORK",
                    json{{"stage", "gate"}, {"sub_reason", "source_ref_missing"}, {"source", camera_source}});
    co_return;
  }
  if (vision_source && nvr_channel) {
    std::expected<vision::NvrLiveStream, vision::NvrResolveFailure> resolved =
        std::unexpected(vision::NvrResolveFailure{vision::NvrResolveKind::kNotRegisteredLocally,
                                                  std::string(vision::kLiveNotRegisteredText)});
    if (context.wiring.vision) resolved = co_await vision::resolve_nvr_live_stream(camera_id, *context.wiring.vision);
    if (!resolved) {
      const auto index = static_cast<std::size_t>(resolved.error().kind);
      const std::string name(index < kNvrFailureNames.size() ? kNvrFailureNames[index] : kNvrFailureNames[2]);
      kLog.warn("live: 会话 {} NVR 解析失败（相机 {}，subreason={}）：{}", session_id, camera_id, name,
                resolved.error().message);
      co_await report(context, hub_row_id, session_id, "start_failed", "LIVE_NVR_RESOLVE_FAILED",
                      json{{"subreason", name}, {"camera_id", camera_id}});
      co_return;
    }
    kLog.info("live: 会话 {} NVR 解析成功（相机 {}，role={}，codec={}，cache_hit={}，url={}）", session_id, camera_id,
              resolved->role == vision::StreamRole::kMain ? "main" : "sub", resolved->codec.value_or("unknown"),
              resolved->cache_hit, capture::mask_url_password(resolved->url));
    source_ref = std::move(resolved->url);
    nvr_resolved = true;
  }

  // 7. Media server.
  if (auto started = co_await ensure_media_server(context); !started) {
    const MediamtxStartError& error = started.error();
    kLog.warn("live: mediamtx 拉起失败（{}），回执 {} 带子因: {}", kind_name(error.kind), "LIVE_MEDIAMTX_UNAVAILABLE",
              error.message);
    co_await report(context, hub_row_id, session_id, "start_failed", "LIVE_MEDIAMTX_UNAVAILABLE",
                    mediamtx_failure_detail(error));
    co_return;
  }

  // 8. Active report.
  Result<json> active = fail("机器通道未就绪");
  if (context.wiring.hub_api) {
    active = co_await lumetra::post_live_session_status(*context.wiring.hub_api, session_id, "active", std::nullopt,
                                                        std::nullopt, std::nullopt);
  }
  if (!active) {
    kLog.warn("live: 会话 {} 推进 active 失败，跳过起流: {}", session_id, active.error().text);
    co_await emit_vision_live_warning(
        gateway, fmt::format("直播会话 {} 推进 active 的回执发送失败，本轮跳过起流（子因类别见本机日志）", session_id),
        "LIVE_STATUS_POST_FAILED:" + session_id, "LIVE_STATUS_POST_FAILED");
    co_return;
  }
  mark_live_session_started(*context.report, hub_row_id, session_id, gateway.clock().mono_now());
  gateway.track(session_id);

  // 9. Media wiring.
  co_await wire_live_session_media(context.wiring, session_id, camera_id, camera_source, usb_hub, nvr_resolved,
                                   std::move(source_ref), std::move(relay_base), hub_token, std::move(driver));
}

}  // namespace corvane::live
