#include "core/station/sync_table_signal.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "core/base/json_reader.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/cloud/realtime_channel.hpp"
#include "core/hub/live_report_state.hpp"
#include "core/hub/lumetra_state.hpp"
#include "core/hub/sync_signal_state.hpp"
#include "core/hub/upgrade_commands.hpp"
#include "core/logging/logging.hpp"
#include "core/net/url.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/run_on.hpp"
#include "core/runtime/timers.hpp"
#include "core/station/reconcile.hpp"

namespace corvane::station {

namespace asio = boost::asio;
using nlohmann::json;
using runtime::next_tick;
using runtime::pause_for;
using runtime::sleep_until;

namespace {

const logging::Logger kLog{"corvane_core::sync_table_signal"};

constexpr std::string_view kTable = "corvane_sync_signals";
constexpr std::string_view kTopic = "realtime:corvane_sync_signals";
// A signal frame is small; anything longer ends the connection as a read error.
constexpr std::size_t kMaxFrameBytes = 1024 * 1024;
constexpr std::size_t kRejectionChars = 500;

using runtime::SteadyTime;

// ---- Signal rows ----

// The member as a string, or nothing (absent or another JSON type).
const std::string* string_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const json* object_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> kept(const std::string* value) {
  if (!value) return std::nullopt;
  return *value;
}

std::optional<std::string> kept_unless_blank(const std::string* value) {
  if (!value || text::trim_white(*value).empty()) return std::nullopt;
  return *value;
}

struct DomainRow {
  std::string_view domain;
  bool with_change;
  std::string_view ending;
  void (*wake)(hub::HubState&);
};

void wake_upgrade(hub::HubState& hub) {
  if (const auto part = hub.upgrade_commands.get()) part->upgrade_wake.notify_one();
}
void wake_log_pull(hub::HubState& hub) {
  if (const auto part = hub.sync_signals.get()) part->log_pull_wake->notify_one();
}
void wake_vision_live(hub::HubState& hub) {
  if (const auto part = hub.sync_signals.get()) part->vision_session_wake.notify_one();
}
void wake_edge_manifest(hub::HubState& hub) {
  if (const auto part = hub.sync_signals.get()) part->edge_manifest_wake.notify_one();
}

constexpr std::array<DomainRow, 6> kDomains{{
    {"hub.upgrade", false, "，已唤醒远程升级领取轮（全量拉未决指令）", wake_upgrade},
    {"hub.log_pull", false, "，已唤醒 Hub 日志拉取领取轮（拉 pending 明细）", wake_log_pull},
    {"vision.session", true, "，已唤醒 Vision 直播领取轮（即刻 claim）", wake_vision_live},
    {"lumetra.session", true, "，已唤醒实况领取轮（live manager 即刻 claim）", wake_live_notify},
    {"lumetra.registry", true, "，已唤醒 Lumetra 名册/发现轮（全量对账）", wake_sync_notify},
    {"vision.distribution", true, "，已唤醒 Edge 包清单对账轮（即刻拉取清单）", wake_edge_manifest},
}};

// Each of these loops runs one round right after every join; the log pull is left out.
void wake_after_join(hub::HubState& hub) {
  wake_sync_notify(hub);
  wake_upgrade(hub);
  wake_live_notify(hub);
  wake_vision_live(hub);
  wake_edge_manifest(hub);
}

// ---- Frames ----

std::string heartbeat_frame(std::uint64_t ref) {
  return json{{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", json::object()}, {"ref", std::to_string(ref)}}
      .dump();
}

bool has_event(const json& value, std::string_view event) {
  const std::string* text = string_member(value, "event");
  return text && *text == event;
}

// ---- Health ----

asio::awaitable<void> submit(hub::HubState& hub, std::optional<records::DiagEvent> event) {
  if (!event) co_return;
  const auto part = hub.cloud.get();
  if (!part || !part->submit_diagnostic()) co_return;
  co_await part->submit_diagnostic()(std::move(*event));
}

asio::awaitable<void> set_live(hub::HubState& hub, bool live) {
  const auto part = hub.sync_signals.get();
  if (!part) co_return;
  const bool before = part->signals_live.exchange(live);
  co_await submit(hub, live_wake_transition(before, live));
}

// ---- One subscription ----

// The failure text for a message that ends the subscription, or nothing; a signal it carries is
// dispatched.
std::optional<std::string> handle_message(hub::HubState& hub,
                                          const std::map<std::string, std::string, std::less<>>& rows,
                                          const net::WebSocketClient::Message& message) {
  switch (message.kind) {
    case net::WebSocketClient::MessageKind::ended: return std::string("信号表连接关闭");
    case net::WebSocketClient::MessageKind::error: return fmt::format("信号表读取失败: {}", message.error);
    case net::WebSocketClient::MessageKind::binary:
    case net::WebSocketClient::MessageKind::control: return std::nullopt;
    case net::WebSocketClient::MessageKind::text: break;
  }
  const auto value = codec::parse_json(message.data);
  if (!value) return std::nullopt;
  const auto signal = parse_sync_signal(*value);
  if (!signal) return std::nullopt;
  const auto org = rows.find(signal->hub_id);
  if (org == rows.end()) return std::nullopt;
  dispatch_sync_signal(hub, org->second, *signal);
  return std::nullopt;
}

}  // namespace

// ---- Signals ----

std::optional<SyncSignal> parse_sync_signal(const json& message) {
  if (!has_event(message, "postgres_changes")) return std::nullopt;
  const json* payload = object_member(message, "payload");
  const json* data = payload ? object_member(*payload, "data") : nullptr;
  if (!data) return std::nullopt;
  const std::string* type = string_member(*data, "type");
  if (!type || *type != "INSERT") return std::nullopt;
  const json* record = object_member(*data, "record");
  if (!record) return std::nullopt;
  const std::string* hub_id = string_member(*record, "hub_id");
  const std::string* domain = string_member(*record, "domain");
  if (!hub_id || !domain) return std::nullopt;

  SyncSignal signal;
  signal.hub_id = *hub_id;
  signal.domain = *domain;
  signal.trace_id = kept_unless_blank(string_member(*record, "trace_id"));
  if (const json* inner = object_member(*record, "payload")) {
    signal.change = kept(string_member(*inner, "change"));
    signal.camera_id = kept(string_member(*inner, "camera_id"));
    signal.session_id = kept_unless_blank(string_member(*inner, "session_id"));
  }
  return signal;
}

void note_live_requested(hub::HubState& hub, std::string_view hub_row_id, std::string_view session_id) {
  if (const auto report = hub.live_report.get()) {
    report->mark_live_session_signalled(hub_row_id, session_id, hub.clock().mono_now());
  }
}

void wake_live_notify(hub::HubState& hub) {
  if (const auto lumetra = hub.lumetra.get()) lumetra->lumetra_live_wake.notify_one();
}

void dispatch_sync_signal(hub::HubState& hub, std::string_view org_id, const SyncSignal& signal) {
  logging::ChainContext context{
      .trace = signal.trace_id ? *signal.trace_id : uuid_v4(),
      .org = std::string(org_id),
      .hub = signal.hub_id,
      .dev = signal.camera_id,
  };
  const auto row =
      std::find_if(kDomains.begin(), kDomains.end(), [&](const DomainRow& r) { return r.domain == signal.domain; });
  if (row == kDomains.end()) {
    logging::log_chain_step("sync_table_signal", context, std::nullopt, "info", "unknown_domain",
                            fmt::format("收到未登记 domain={} 的信号行，不动作（新域须先登记消费）", signal.domain));
    return;
  }
  row->wake(hub);
  if (row->domain == "vision.session" && signal.change == "live_requested" && signal.session_id) {
    note_live_requested(hub, signal.hub_id, *signal.session_id);
  }
  std::string detail = fmt::format("收到信号表事件 domain={}", signal.domain);
  if (row->with_change) detail += fmt::format(" change={}", signal.change.value_or(""));
  detail += row->ending;
  logging::log_chain_step("sync_table_signal", context, std::nullopt, "ok", std::nullopt, detail);
}

// ---- Join and health ----

std::string describe_join_rejection(const json& reply) {
  const json* payload = object_member(reply, "payload");
  std::string text = "（无 payload）";
  if (payload) {
    const json* response = object_member(*payload, "response");
    text = (response ? *response : *payload).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  const std::string_view head = text::first_chars(text, kRejectionChars);
  if (head.size() == text.size()) return text;
  return std::string(head) + "…（已截断）";
}

std::optional<records::DiagEvent> live_wake_transition(bool before, bool after) {
  if (before == after) return std::nullopt;
  if (after) {
    return records::diag_event_warning("live_wake_health", "LIVE_WAKE_HEALTHY",
                                       "领取面信号通道变迁：healthy=false→true（订阅 join 成功，双领取轮切兜底档）");
  }
  return records::diag_event_warning(
      "live_wake_health", "LIVE_WAKE_UNHEALTHY",
      "领取面信号通道变迁：healthy=true→false（信号通道降级，双领取轮回落 claim_poll 原节奏）");
}

json sync_signal_join_frame(const SyncSubscriptionSet& set) {
  json changes = json::array();
  for (const auto& pair : set) {
    changes.push_back({{"event", "INSERT"},
                       {"schema", "public"},
                       {"table", kTable},
                       {"filter", "hub_id=eq." + net::percent_encode(pair.hub_row_id)}});
  }
  return {{"topic", kTopic},
          {"event", "phx_join"},
          {"ref", "1"},
          {"join_ref", "1"},
          {"payload",
           {{"config",
             {{"broadcast", {{"ack", false}, {"self", false}}},
              {"presence", {{"key", ""}}},
              {"postgres_changes", std::move(changes)}}}}}};
}

namespace {

// The reply of a join that met the connection's end.
JoinReply join_ended(net::WebSocketClient::Message ending) {
  if (ending.kind == net::WebSocketClient::MessageKind::error) {
    return {JoinReply::Kind::read_error, std::move(ending.error)};
  }
  return {JoinReply::Kind::closed, {}};
}

}  // namespace

asio::awaitable<JoinReply> await_join_reply(net::WebSocketClient& connection) {
  for (;;) {
    auto message = co_await connection.next_message();
    switch (message.kind) {
      case net::WebSocketClient::MessageKind::ended:
      case net::WebSocketClient::MessageKind::error: co_return join_ended(std::move(message));
      case net::WebSocketClient::MessageKind::binary:
      case net::WebSocketClient::MessageKind::control: continue;
      case net::WebSocketClient::MessageKind::text: break;
    }
    const auto value = codec::parse_json(message.data);
    // Topic and ref are not compared: the first reply answers the join.
    if (!value || !has_event(*value, "phx_reply")) continue;
    const json* payload = object_member(*value, "payload");
    const std::string* status = payload ? string_member(*payload, "status") : nullptr;
    if (status && *status == "ok") co_return JoinReply{JoinReply::Kind::joined, {}};
    co_return JoinReply{JoinReply::Kind::refused, describe_join_rejection(*value)};
  }
}

namespace {

std::string join_failure(const JoinReply& join) {
  switch (join.kind) {
    case JoinReply::Kind::joined: break;
    case JoinReply::Kind::refused: return fmt::format("信号表订阅被拒绝（topic {}）: {}", kTopic, join.text);
    case JoinReply::Kind::closed: return "信号表连接在 join 阶段关闭";
    case JoinReply::Kind::read_error: return fmt::format("信号表读取失败: {}", join.text);
  }
  return {};
}

}  // namespace

asio::awaitable<Status> sync_signal_subscriber(std::shared_ptr<hub::HubState> hub, std::string url,
                                               std::string anon_key, SyncSubscriptionSet set, SyncSignalTiming timing) {
  const auto address = cloud::realtime_target(url, anon_key);
  // The refusal names no key; its reason goes under this channel's wording.
  if (!address) co_return failf("信号表连接失败: {}", address.error().text);
  auto connected = co_await net::WebSocketClient::connect_tls(
      net::WebSocketClient::TlsTarget{address->host, address->port, address->target, kMaxFrameBytes},
      timing.real(timing.connect_limit));
  if (!connected.client) {
    if (connected.failure == net::WebSocketClient::ConnectFailure::timeout) co_return fail("信号表连接超时");
    co_return failf("信号表连接失败: {}", connected.error);
  }
  net::WebSocketClient& ws = *connected.client;

  const auto rows = sync_hub_map(set);
  if (const Status sent = co_await ws.send_text(sync_signal_join_frame(set).dump()); !sent) {
    // A connection dropped as the frame went out: its ending names the cause.
    if (auto ending = co_await ws.end_within()) co_return fail(join_failure(join_ended(std::move(*ending))));
    co_return failf("信号表 join 发送失败: {}", sent.error().text);
  }

  asio::steady_timer join_timer(co_await asio::this_coro::executor);
  join_timer.expires_after(timing.real(timing.join_limit));
  auto reply = co_await runtime::race(await_join_reply(ws), join_timer.async_wait(asio::use_awaitable));
  if (reply.index() == 1) co_return fail("信号表订阅超时");
  const JoinReply& join = std::get<0>(reply);
  if (join.kind != JoinReply::Kind::joined) co_return fail(join_failure(join));

  co_await set_live(*hub, true);
  wake_after_join(*hub);
  // Last: whoever reads the line finds the join's wake-ups already given.
  kLog.info("信号表订阅成功：{} 条 Hub 行（云端注册/启停变更将立即唤醒）", set.size());

  // Heartbeats, set re-checks and frames take turns, so none of them starves the others.
  enum Source : int { kHeartbeat = 0, kRecheck = 1, kFrame = 2 };
  const auto heartbeat_period = timing.real(timing.heartbeat);
  const auto recheck_period = timing.real(timing.recheck);
  SteadyTime heartbeat_at = std::chrono::steady_clock::now();
  SteadyTime recheck_at = heartbeat_at;
  std::uint64_t heartbeat_ref = 1;
  int turn = kHeartbeat;
  for (;;) {
    std::optional<int> served;
    for (int i = 0; i < 3 && !served; ++i) {
      const int source = (turn + i) % 3;
      const auto now = std::chrono::steady_clock::now();
      if (source == kHeartbeat && heartbeat_at <= now) {
        heartbeat_at = next_tick(heartbeat_at, heartbeat_period);
        ++heartbeat_ref;
        if (!co_await ws.send_text(heartbeat_frame(heartbeat_ref))) co_return fail("信号表心跳发送失败");
        served = source;
      } else if (source == kRecheck && recheck_at <= now) {
        recheck_at = next_tick(recheck_at, recheck_period);
        auto fresh = co_await collect_sync_subscriptions(*hub);
        if (fresh != set) {
          kLog.info("信号表订阅集变化（{} → {} 条），重建订阅", set.size(), fresh.size());
          co_return ok();
        }
        served = source;
      } else if (source == kFrame) {
        if (auto message = ws.try_next_message()) {
          if (auto ended = handle_message(*hub, rows, *message)) co_return fail(std::move(*ended));
          served = source;
        }
      }
    }
    if (served) {
      turn = (*served + 1) % 3;
      continue;
    }
    auto next = co_await runtime::race(ws.next_message(), sleep_until(std::min(heartbeat_at, recheck_at)));
    if (next.index() == 1) continue;
    if (auto ended = handle_message(*hub, rows, std::get<0>(next))) co_return fail(std::move(*ended));
    turn = kFrame + 1;
  }
}

namespace {

asio::awaitable<void> sync_signal_loop(std::shared_ptr<hub::HubState> hub, SyncSignalTiming timing,
                                       std::function<void()> on_idle) {
  double backoff = timing.backoff_start;
  for (;;) {
    auto set = co_await collect_sync_subscriptions(*hub);
    std::string url;
    std::string key;
    {
      auto config = co_await hub->config.read();
      url = config->cloud.supabase_url;
      key = config->cloud.supabase_anon_key;
    }
    if (set.empty() || url.empty() || key.empty()) {
      if (on_idle) on_idle();
      co_await pause_for(timing.real(timing.idle));
      continue;
    }
    const Status ended = co_await sync_signal_subscriber(hub, std::move(url), std::move(key), std::move(set), timing);
    co_await set_live(*hub, false);
    if (ended) {
      backoff = timing.backoff_start;
      continue;
    }
    kLog.warn("信号表通道中断: {}；{}s 后重连（30s 轮询兜底不受影响）", ended.error().text,
              static_cast<long long>(backoff));
    co_await pause_for(timing.real(backoff));
    backoff = std::min(backoff * 2, timing.backoff_max);
  }
}

}  // namespace

asio::awaitable<void> run_sync_signal_loop(std::shared_ptr<hub::HubState> hub, SyncSignalTiming timing,
                                           std::function<void()> on_idle) {
  // A strand of its own: the loop races frames against its timers.
  co_await runtime::on_own_strand(sync_signal_loop(std::move(hub), timing, std::move(on_idle)));
}

}  // namespace corvane::station
