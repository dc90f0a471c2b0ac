#include "core/live/live_plane_upkeep.hpp"

#include <utility>

#include "core/base/json_reader.hpp"
#include "core/base/text.hpp"
#include "core/live/live_claim_support.hpp"
#include "core/live/mediamtx_api.hpp"
#include "core/live/relay_push.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/shared_state/live_fork_registry.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/vision/ingest/vision_ingest.hpp"

namespace corvane::live {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

const logging::Logger kLog{"corvane_core::live_gateway"};

// The reply's first row when the request succeeded and gave a non-empty array.
asio::awaitable<std::optional<json>> first_row(const cloud::RestClient& rest, std::string table, std::string query) {
  auto reply = co_await cloud::postgrest_rows(rest, std::move(table), std::move(query));
  if (!reply || !reply->is_array() || reply->empty()) co_return std::nullopt;
  co_return std::move(reply->front());
}

// The first row's `value`, when there is one.
asio::awaitable<std::optional<json>> platform_value(const cloud::RestClient& rest, std::string key) {
  auto row = co_await first_row(rest, "platform_config", "?key=eq." + key + "&select=value");
  if (!row || !row->is_object()) co_return std::nullopt;
  const auto value = row->find("value");
  if (value == row->end()) co_return std::nullopt;
  co_return *value;
}

std::vector<std::string> text_elements(const json& array) {
  std::vector<std::string> out;
  for (const json& element : array) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

asio::awaitable<std::optional<std::vector<std::string>>> read_always_on(const cloud::RestClient& rest) {
  auto reply = co_await cloud::postgrest_rows(rest, "pack_cameras", "?always_on=eq.true&select=id");
  if (reply && reply->is_array()) {
    std::vector<std::string> ids;
    for (const json& row : *reply) {
      if (!row.is_object()) continue;
      const auto id = row.find("id");
      if (id != row.end() && id->is_string()) ids.push_back(id->get<std::string>());
    }
    co_return ids;
  }
  auto value = co_await platform_value(rest, "vision_live.always_on_cameras");
  if (!value) co_return std::nullopt;
  co_return always_on_from_config_value(*value);
}

// The plane by the switch: the media server and the splits of the configured cameras.
asio::awaitable<void> apply_switch(const LiveClaimContext& context, bool on,
                                   const std::vector<std::string>& camera_ids) {
  LiveGateway& gateway = *context.wiring.gateway;
  lumetra::LiveForks& forks = *context.wiring.forks;
  if (on) {
    if (!gateway.mediamtx_plane_up()) {
      const MediamtxStart started = co_await ensure_media_server(context);
      if (!started) {
        kLog.warn("live: 分发面常驻拉起失败（kind={}），本轮继续（领取路径仍会兜底 ensure）：{}",
                  kind_name(started.error().kind), started.error().message);
      }
    }
    if (!gateway.mediamtx_plane_up()) {
      co_await lumetra::lumetra_suspend_live_forks(forks);
      co_return;
    }
    co_await lumetra::live_fork_resume(forks);
  }
  for (const std::string& camera_id : camera_ids) co_await lumetra::live_fork_want_always_on(forks, camera_id, on);
}

}  // namespace

std::vector<std::string> always_on_from_config_value(const json& value) {
  if (value.is_array()) return text_elements(value);
  if (!value.is_string()) return {};
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() > kAlwaysOnTextCap) return {};
  const auto parsed = codec::parse_json(text);
  if (!parsed || !parsed->is_array()) return {};
  return text_elements(*parsed);
}

asio::awaitable<LivePlane> refresh_live_distribution_plane(const LiveClaimContext& context, cloud::RestClient rest,
                                                           std::vector<std::string> camera_ids) {
  LiveGateway& gateway = *context.wiring.gateway;
  LivePlane plane;

  std::optional<bool> read;
  if (auto value = co_await platform_value(rest, "lumetra.live_enabled"); value && value->is_boolean()) {
    read = value->get<bool>();
  }
  if (context.lumetra) {
    if (read) co_await context.lumetra->set_live_enabled_cache(*read);
    plane.live_enabled = co_await context.lumetra->live_enabled_cache();
  } else {
    plane.live_enabled = read;
  }
  if (plane.live_enabled) co_await apply_switch(context, *plane.live_enabled, camera_ids);

  if (auto value = co_await platform_value(rest, "vision_live.relay_url"); value && value->is_string()) {
    plane.relay_url = std::string(text::trim_white(value->get_ref<const std::string&>()));
  }

  plane.always_on = co_await read_always_on(rest);
  if (plane.always_on) {
    for (const auto& [camera_id, session_id] : gateway.set_always_on_cameras(*plane.always_on)) {
      kLog.info("live: 相机 {} 已移出常开集，摘除驱动账（会话 {} 不再保持/重驱）", camera_id, session_id);
    }
  }

  apply_live_idle_policy(gateway);

  if (live_state_take_idle_flag(gateway)) {
    auto names = co_await list_mediamtx_paths(gateway);
    if (names) {
      for (const std::string& name : *names) {
        if (name.size() <= 5 || !name.starts_with("live/")) continue;
        const std::string id = name.substr(5);
        if (gateway.is_tracked(id)) continue;
        co_await delete_mediamtx_path(gateway, id);
        kLog.info("live: 闲时清扫删除残留会话 path live/{}", id);
      }
    }
  }
  co_return plane;
}

asio::awaitable<void> clear_live_requests_after_media_exit(const LiveClaimContext& context) {
  if (context.wiring.gateway->mediamtx_plane_up()) co_return;
  lumetra::LiveForks& forks = *context.wiring.forks;
  bool had_requests = false;
  {
    auto registry = co_await forks.read();
    had_requests = !registry->session_forks.empty() || (!registry->suspended && !registry->always_on_forks.empty());
  }
  co_await lumetra::lumetra_suspend_live_forks(forks);
  if (had_requests) kLog.warn("live: mediamtx 已退出，已清直播请求（录像回无分流参数）");
  if (context.wiring.vision) {
    context.wiring.vision->with_registry([](vision::IngestRegistry& registry) { registry.live_splits.clear(); });
  }
}

}  // namespace corvane::live
