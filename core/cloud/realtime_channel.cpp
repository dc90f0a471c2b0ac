/*
 * Runs one realtime session from address to failure text, on a single coroutine that does one
 * thing at a time. The address is checked and split, the socket is opened, the join is sent and
 * its reply awaited under a limit; then a catch-up poll runs and the main loop starts. Each pass
 * of the loop does one due task, heartbeat or poll, and only when neither is due waits for a frame
 * or the next due time. Polls also compare ledger digests, and a changed digest leads to a device
 * sync that replaces the mappings used to filter incoming jobs.
 */
#include "core/cloud/realtime_channel.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/base/hash.hpp"
#include "core/base/json_reader.hpp"
#include "core/cloud/cloud_context.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/cloud/device_sync.hpp"
#include "core/logging/logging.hpp"
#include "core/net/url.hpp"
#include "core/net/websocket_client.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/timers.hpp"

namespace corvane::cloud {

namespace asio = boost::asio;
using runtime::next_tick;
using runtime::sleep_until;

namespace {

const logging::Logger kLog{"corvane_core::cloud"};

using runtime::SteadyTime;

std::string_view strip_leading(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// The cast matters where char is signed: bytes of 0x80 and above would be negative there and pass
// for control characters.
bool unsafe_char(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F || c == ' ' || c == '#';
}

// The closing 0xFF marks where a field ends. That byte does not occur in UTF-8, so "ab" then "c"
// digests differently from "a" then "bc".
void feed_text(std::string& bytes, std::string_view text) {
  bytes.append(text);
  bytes.push_back(static_cast<char>(0xFF));
}

// Writes the value in a fixed width, lowest byte first, whatever the machine's byte order: a
// 32-bit 0x0102 gives 02 01 00 00. The fixed width makes a separator unnecessary.
template <class T>
void feed_le(std::string& bytes, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Returns pointers into `entries`, so the vector must outlive the result and stay unchanged
// meanwhile. Entries that share a device id keep their given order, so swapping two such entries
// can change a digest.
template <class Entry>
std::vector<const Entry*> by_device_id(const std::vector<Entry>& entries) {
  std::vector<const Entry*> sorted;
  sorted.reserve(entries.size());
  for (const auto& entry : entries) sorted.push_back(&entry);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Entry* a, const Entry* b) { return a->device_id < b->device_id; });
  return sorted;
}

struct Fingerprints {
  std::uint64_t printers = 0;
  std::uint64_t scales = 0;
  bool operator==(const Fingerprints&) const = default;
};

// The configuration read result lives until both digests are computed, so they describe the same
// state of the ledger.
asio::awaitable<Fingerprints> ledger_fingerprints(hub::HubState& state) {
  auto config = co_await state.config.read();
  co_return Fingerprints{printer_ledger_fingerprint(config->printers), scale_ledger_fingerprint(config->scales)};
}

// The organisation id goes into a filter expression, hence the percent encoding. The subscription
// covers the whole organisation; narrowing it to this hub's printers is left to the loop in
// realtime_client.
nlohmann::json join_message(std::string_view org_id) {
  return {{"topic", "realtime:print_jobs"},
          {"event", "phx_join"},
          {"payload",
           {{"config",
             {{"broadcast", {{"ack", false}, {"self", false}}},
              {"presence", {{"key", ""}}},
              {"postgres_changes",
               nlohmann::json::array({{{"event", "INSERT"},
                                       {"schema", "public"},
                                       {"table", "print_jobs"},
                                       {"filter", "organization_id=eq." + net::percent_encode(org_id)}}})}}}}},
          {"ref", "1"},
          {"join_ref", "1"}};
}

std::string heartbeat_message(std::uint64_t ref) {
  return nlohmann::json{
      {"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", nlohmann::json::object()}, {"ref", std::to_string(ref)}}
      .dump();
}

// A text frame's JSON, or null when it is not JSON.
nlohmann::json parse_frame(const std::string& text) { return codec::parse_json(text).value_or(nullptr); }

// The null that parse_frame gives for bad JSON fails the object test here. After a true result
// callers may therefore use find on the value without testing its type again.
bool has_event(const nlohmann::json& value, std::string_view event) {
  if (!value.is_object()) return false;
  auto it = value.find("event");
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == event;
}

// What a join says that met the connection's end.
std::string join_end_text(const net::WebSocketClient::Message& ending) {
  if (ending.kind == net::WebSocketClient::MessageKind::error)
    return fmt::format("Realtime 读取失败: {}", ending.error);
  return "Realtime 订阅被拒绝";
}

// Done (true: subscribed), or a failure text.

asio::awaitable<std::variant<bool, std::string>> await_join_reply(net::WebSocketClient& ws) {
  // Nothing but the join has been sent at this stage, so the first phx_reply is taken as its
  // answer without comparing refs. Other frames that arrive earlier are dropped. There is no limit
  // in here; the caller races this wait against a timer.
  for (;;) {
    auto message = co_await ws.next_message();
    switch (message.kind) {
      case net::WebSocketClient::MessageKind::error:
      case net::WebSocketClient::MessageKind::ended: co_return join_end_text(message);
      case net::WebSocketClient::MessageKind::binary:
      case net::WebSocketClient::MessageKind::control: continue;
      case net::WebSocketClient::MessageKind::text: {
        const auto value = parse_frame(message.data);
        if (!has_event(value, "phx_reply")) continue;
        const auto payload = value.find("payload");
        bool ok = false;
        if (payload != value.end() && payload->is_object()) {
          auto status = payload->find("status");
          ok = status != payload->end() && status->is_string() && status->get_ref<const std::string&>() == "ok";
        }
        // False means the server answered with something other than "ok", or without a readable
        // status. The caller turns it into the refusal text.
        co_return ok;
      }
    }
  }
}

}  // namespace

Result<RealtimeAddress> realtime_target(std::string_view base_url, std::string_view anon_key) {
  const std::string_view host_part = strip_leading(strip_leading(base_url, "https://"), "http://");
  const bool bad_host = std::any_of(host_part.begin(), host_part.end(), unsafe_char);
  // Besides the characters refused in the host part, a "&" would end the key and begin another
  // query parameter.
  const bool bad_key = std::any_of(anon_key.begin(), anon_key.end(), [](char c) { return unsafe_char(c) || c == '&'; });
  if (bad_host) return fail("地址含非法字符");
  if (bad_key) return fail("apikey 含非法字符");
  RealtimeAddress out;
  out.url = fmt::format("wss://{}/realtime/v1/websocket?apikey={}&vsn=1.0.0", host_part, anon_key);
  // The parser is told to accept any scheme because the address uses wss.
  auto parsed = net::parse_url(out.url, net::UrlParseOptions{.any_scheme = true});
  if (!parsed) return fail(parsed.error().text);
  // A base URL with a user part before the host is refused here, as is one that leaves no host.
  if (parsed->has_userinfo() || !parsed->host || parsed->host->empty()) return fail("地址无效");
  out.host = *parsed->host;
  // "[::1]" becomes "::1", the bare form of an IPv6 address. A bare "[]" is too short and stays as
  // it is.
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  if (parsed->port) {
    // Zero stands for a port that could not be read, so text that stoul rejects and a literal 0
    // fail alike. The range test must come before the cast to 16 bits, which would turn 70000 into
    // 4464.
    unsigned long port = 0;
    try {
      port = std::stoul(*parsed->port);
    } catch (...) {
      port = 0;
    }
    if (port == 0 || port > 65535) return fail("端口无效");
    out.port = static_cast<std::uint16_t>(port);
  }
  // The query holds the key, so the target needs the same care in logs as the whole address.
  out.target = parsed->path + (parsed->query ? "?" + *parsed->query : std::string{});
  return out;
}

Result<RealtimeAddress> realtime_address(std::string_view base_url, std::string_view anon_key) {
  Result<RealtimeAddress> target = realtime_target(base_url, anon_key);
  if (!target) return failf("Realtime 连接失败: {}", target.error().text);
  return target;
}

// Each field fed here is one whose edit makes realtime_client sync the devices again. A new field
// that reaches the cloud rows must be added, or its edits go unnoticed until something else
// changes.
std::uint64_t printer_ledger_fingerprint(const std::vector<config::PrinterEntry>& printers) {
  std::string bytes;
  for (const auto* p : by_device_id(printers)) {
    feed_text(bytes, p->device_id);
    feed_text(bytes, p->name);
    feed_text(bytes, p->kind);
    feed_text(bytes, p->connection);
    feed_text(bytes, p->address);
    // The flag tells a missing model from one that is present but empty.
    feed_le<std::uint64_t>(bytes, p->model ? 1 : 0);
    if (p->model) feed_text(bytes, *p->model);
    if (p->paper) {
      // The sizes enter as their exact bit patterns, so even the smallest change of a value alters
      // the digest.
      feed_le<std::uint32_t>(bytes, std::bit_cast<std::uint32_t>(p->paper->w_in));
      feed_le<std::uint32_t>(bytes, std::bit_cast<std::uint32_t>(p->paper->h_in));
    } else {
      feed_le<std::uint32_t>(bytes, 0);
    }
  }
  return siphash13(bytes);
}

// Built in the same way as the printer digest: text fields carry a terminator, numbers have a
// fixed width.
std::uint64_t scale_ledger_fingerprint(const std::vector<config::ScaleEntry>& scales) {
  std::string bytes;
  for (const auto* s : by_device_id(scales)) {
    feed_text(bytes, s->device_id);
    feed_text(bytes, s->name);
    feed_text(bytes, s->family);
    feed_text(bytes, s->protocol);
    feed_text(bytes, s->port);
    feed_le<std::uint32_t>(bytes, s->baud);
    feed_le<std::uint8_t>(bytes, s->data_bits);
    feed_text(bytes, s->parity);
    feed_le<std::uint8_t>(bytes, s->stop_bits);
    feed_le<std::uint8_t>(bytes, s->is_default ? 1 : 0);
  }
  return siphash13(bytes);
}

asio::awaitable<void> hub_heartbeat_write(RestClient client, std::string hub_row_id) {
  // An empty key would address no row: a live hub would still look stale.
  if (hub_row_id.empty()) co_return;
  nlohmann::json body{{"last_heartbeat_at", now_rfc3339_millis()}};
  (void)co_await postgrest_request(std::move(client), "PATCH", "corvanes", active_hub_row_filter(hub_row_id),
                                   std::move(body));
}

// Sets up the session in order and then loops until the socket fails. `hub_row_id` may be empty at
// the start, in which case the hub row heartbeat is skipped until a sync supplies an id.
// `binding_key` decides which context a sync resolves.
asio::awaitable<std::string> realtime_client(std::shared_ptr<hub::HubState> state, RestClient client,
                                             std::string hub_row_id, std::optional<std::string> binding_key,
                                             std::vector<PrinterCloudMapping> mappings, ChannelTiming timing) {
  // Checked before any network work; the failure text names no key and can be logged.
  const auto address = realtime_address(client.base_url, client.anon_key);
  if (!address) co_return address.error().text;
  // Without a cloud part the hooks are empty, so each is tested before its call. The session still
  // connects and sends heartbeats then.
  const auto hooks = state->cloud.get() ? state->cloud.get()->channel() : ChannelHooks{};

  auto connected = co_await net::WebSocketClient::connect_tls(
      net::WebSocketClient::TlsTarget{address->host, address->port, address->target, kRealtimeFrameMaxBytes},
      timing.real(timing.connect_limit));
  if (!connected.client) {
    if (connected.failure == net::WebSocketClient::ConnectFailure::timeout) co_return std::string("Realtime 连接超时");
    co_return fmt::format("Realtime 连接失败: {}", connected.error);
  }
  net::WebSocketClient& ws = *connected.client;

  if (auto sent = co_await ws.send_text(join_message(client.org_id).dump()); !sent) {
    // A connection dropped as the frame went out: its ending names the cause, as it would have
    // during the wait for the reply.
    if (const auto ending = co_await ws.end_within()) co_return join_end_text(*ending);
    co_return fmt::format("Realtime 发送 join 失败: {}", sent.error().text);
  }

  asio::steady_timer join_timer(co_await asio::this_coro::executor);
  join_timer.expires_after(timing.real(timing.join_limit));
  // Index 0 holds the reply and index 1 means that the timer finished first.
  auto joined = co_await runtime::race(await_join_reply(ws), join_timer.async_wait(asio::use_awaitable));
  // The reply (done, or a failure's text), or the limit.
  if (joined.index() == 1) co_return std::string("Realtime 订阅超时");
  auto& reply = std::get<0>(joined);
  if (auto* text = std::get_if<std::string>(&reply)) co_return std::move(*text);
  if (!std::get<bool>(reply)) co_return std::string("Realtime 订阅被拒绝");
  // Logged only after an accepted join, since the health probe relies on this text. The poll that
  // follows must also come after the join: a job inserted before the subscription is left to the
  // poll, and a later one arrives as a frame.
  kLog.info("{}", kRealtimeSubscribedText);

  // Catch-up for jobs inserted while the channel was down.
  if (hooks.poll_print_jobs) co_await hooks.poll_print_jobs(state, client, mappings);

  const auto heartbeat_period = timing.real(timing.heartbeat);
  const auto poll_period = timing.real(timing.poll);
  // Both times start at now, so the first two passes perform one heartbeat and one poll without
  // waiting.
  SteadyTime heartbeat_at = std::chrono::steady_clock::now();
  SteadyTime poll_at = heartbeat_at;
  // The join used ref 1, and the counter rises before each send, so the first heartbeat carries
  // ref 3.
  std::uint64_t heartbeat_ref = 2;
  // The working copy of the mappings, replaced after each successful sync.
  std::vector<PrinterCloudMapping> own = mappings;
  // The digests that the current mappings are taken to match; a later difference starts a sync.
  Fingerprints kept = co_await ledger_fingerprints(*state);
  // The low bit of the row id's hash decides which task goes first, so hubs don't all begin with
  // the same one.
  bool heartbeat_first = (std::hash<std::string>{}(hub_row_id) & 1) != 0;

  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const bool heartbeat_due = heartbeat_at <= now;
    const bool poll_due = poll_at <= now;
    // Both due at once: take turns, so neither starves the other.
    const bool do_heartbeat = heartbeat_due && (!poll_due || heartbeat_first);
    if (heartbeat_due && poll_due) heartbeat_first = !heartbeat_first;

    if (do_heartbeat) {
      // The next time is set before the awaits below, so it doesn't depend on how long they take.
      heartbeat_at = next_tick(heartbeat_at, heartbeat_period);
      ++heartbeat_ref;
      if (!(co_await ws.send_text(heartbeat_message(heartbeat_ref)))) co_return std::string("Realtime 心跳发送失败");
      // The shared counter spaces out the two cloud writes. Refs 3, 6 and 9 write the hub row and
      // 4, 6 and 8 the device presence; at 25 seconds a heartbeat that is every 75 and every 50
      // seconds.
      if (heartbeat_ref % 3 == 0) co_await hub_heartbeat_write(client, hub_row_id);
      if (heartbeat_ref % 2 == 0) co_await touch_devices_last_seen(client, hub_row_id);
      // Starting over reads the clock again, so a poll that fell due during the awaits runs before
      // any wait for frames.
      continue;
    }
    if (poll_due) {
      poll_at = next_tick(poll_at, poll_period);
      if (hooks.poll_print_jobs) co_await hooks.poll_print_jobs(state, client, own);
      // Taken before the sync and stored only after it succeeds. An edit made while the sync runs
      // then still differs at the next poll, and a failed or skipped sync is tried again there.
      const Fingerprints now_prints = co_await ledger_fingerprints(*state);
      if (now_prints == kept) continue;
      auto context = co_await resolve_sync_context(state, binding_key);
      if (!context) {
        kLog.warn("台账变更重同步跳过：本通道同步上下文未就绪");
        continue;
      }
      auto outcome = co_await device_sync(state, std::move(*context), binding_key.has_value());
      if (!outcome) {
        kLog.warn("台账变更重同步失败，稍后重试: {}", outcome.error().text);
        continue;
      }
      // From here on incoming jobs are matched against the new mappings, so a printer just added
      // is served without a reconnect.
      own = std::move(outcome->printer_mappings);
      // A session that began without a row (degraded) takes the one the sync has made.
      if (hub_row_id.empty()) hub_row_id = std::move(outcome->hub_row_id);
      kept = now_prints;
      kLog.info("检测到打印机台账变更，已重新同步云端");
      continue;
    }

    // Waits for a frame, but no longer than the earlier of the two due times. If the timer wins,
    // the next pass finds the task due.
    auto next = co_await runtime::race(ws.next_message(), sleep_until(std::min(heartbeat_at, poll_at)));
    if (next.index() == 1) continue;
    auto message = std::get<0>(std::move(next));
    switch (message.kind) {
      case net::WebSocketClient::MessageKind::error: co_return fmt::format("Realtime 读取失败: {}", message.error);
      case net::WebSocketClient::MessageKind::ended: co_return std::string("Realtime 连接关闭");
      case net::WebSocketClient::MessageKind::binary:
      case net::WebSocketClient::MessageKind::control: break;
      case net::WebSocketClient::MessageKind::text: {
        const auto value = parse_frame(message.data);
        // Replies to heartbeats and other channel events end here; only database changes go on.
        if (!has_event(value, "postgres_changes")) break;
        // Each level is tested before it is entered, so a frame of unexpected shape is ignored and
        // the session goes on.
        const auto payload = value.find("payload");
        if (payload == value.end() || !payload->is_object()) break;
        const auto data = payload->find("data");
        if (data == payload->end() || !data->is_object()) break;
        const auto record = data->find("record");
        if (record == data->end()) break;
        std::string device_id;
        if (record->is_object()) {
          auto id = record->find("device_id");
          if (id != record->end() && id->is_string()) device_id = id->get<std::string>();
        }
        // The channel delivers inserts for the whole organisation, so a job for a printer outside
        // this hub's mappings is dropped here.
        const auto mapped = std::find_if(own.begin(), own.end(),
                                         [&](const PrinterCloudMapping& m) { return m.cloud_device_id == device_id; });
        if (mapped == own.end()) break;
        // The job is awaited in place: the next frame, heartbeat or poll has its turn only after
        // it returns.
        if (hooks.execute_print_job) co_await hooks.execute_print_job(state, client, own, *record);
        break;
      }
    }
  }
}

}  // namespace corvane::cloud
