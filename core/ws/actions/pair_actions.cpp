#include "core/ws/actions/pair_actions.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/config/config_store.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/ws/actions/pair_complete.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/dispatcher.hpp"
#include "core/ws/grant_audits.hpp"
#include "core/ws/local_confirm.hpp"
#include "core/ws/pairing.hpp"
#include "core/ws/pairing_state.hpp"
#include "core/ws/tokens.hpp"

namespace corvane::ws {
namespace {

const logging::Logger kLog{"corvane_core::ws::pair"};

// Characters (Unicode scalar values) of a slot label that are kept.
constexpr std::size_t kGrantLabelChars = 120;

constexpr std::string_view kNewSchemeMessage =
    "这台 Hub 已改用新配对方式：请刷新网页，在页头 Corvane 面板或设备中心里重新配对。";
constexpr std::string_view kWrongCodeMessage = "配对码不正确，请查看托盘图标上的配对码";
constexpr std::string_view kBeginNoOriginMessage = "缺少 origin：在场凭据必须绑定来源 origin（D139 §5）";
constexpr std::string_view kOriginMismatchMessage = "origin 与连接 Origin 不一致";
constexpr std::string_view kGrantNoOriginMessage = "缺少 origin：补授必须绑定来源 origin（配对合一稿 §3.1）";
constexpr std::string_view kNoBindingMessage = "本机没有该站点已完成的绑定，无法补授；请先用配对码完成绑定";
constexpr std::string_view kAmbiguousMessage = "本机同站点有多个组织的绑定，补授须指定 org_id";
constexpr std::string_view kNoProofMessage = "缺少 proof（在场凭据）；或改走 via=local_confirm 本地确认";
constexpr std::string_view kBadProofMessage = "在场凭据无效或已过期，请重新输入配对码";
constexpr std::string_view kBusyMessage = "Hub 上已有一枚待确认的启用请求，请先在 Hub 界面处理";
constexpr std::string_view kTooFrequentMessage = "确认请求过于频繁，请稍后再试";
constexpr std::string_view kDeniedMessage = "已在 Hub 本地界面拒绝本次启用请求";
constexpr std::string_view kClosedMessage = "本地确认通道已关闭，本次启用请求未获批准";
constexpr std::string_view kTimeoutMessage = "Hub 本地界面 60 秒内无人确认，本次启用请求已自动拒绝";
constexpr std::string_view kConfirmCredentialMessage = "本地确认凭据签发异常，请重试";
constexpr std::string_view kEntryGoneMessage = "绑定条目已不存在，无法补授；请先完成绑定";

WsReply failure(const ActionCall& call, ErrorCode code, std::string_view message) {
  return error_reply(call.request.id, code, std::string(message));
}

// The lock's real remaining time (whole minutes rounded up, seconds under a minute), and the way out
// that does not wait.
WsReply locked_reply(const ActionCall& call, std::chrono::nanoseconds left) {
  const auto seconds = std::max<std::int64_t>(std::chrono::ceil<std::chrono::seconds>(left).count(), 1);
  const std::string wait = seconds < 60 ? fmt::format("{} 秒", seconds) : fmt::format("{} 分钟", (seconds + 59) / 60);
  return error_reply(call.request.id, ErrorCode::kInvalidCode,
                     fmt::format("配对尝试过于频繁，已锁定，{}后可再试；在 Hub 窗口重新生成配对码可立即解锁", wait));
}

// A string member of `params` as sent; absent, non-string or no parameters: none.
std::optional<std::string> raw_param(const ActionCall& call, std::string_view name) {
  const auto& params = call.request.params;
  if (!params || !params->is_object()) return std::nullopt;
  const auto it = params->find(name);
  if (it == params->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Trimmed; absent, non-string and blank alike read as empty.
std::string trimmed_param(const ActionCall& call, std::string_view name) {
  const auto raw = raw_param(call, name);
  return raw ? std::string(text::trim_white(*raw)) : std::string();
}

std::optional<std::string> origin_param(const ActionCall& call) {
  std::string origin = trimmed_param(call, "origin");
  if (origin.empty()) return std::nullopt;
  return origin;
}

}  // namespace

// ---- binding choice ----

std::expected<const BindingEntry*, GrantBindingError> choose_grant_binding(std::span<const BindingEntry> entries,
                                                                           std::string_view origin,
                                                                           std::string_view org_id,
                                                                           const std::optional<std::string>& hint) {
  const auto present = [](const std::optional<std::string>& text) { return text && !text->empty(); };
  std::vector<const BindingEntry*> candidates;
  for (const BindingEntry& entry : entries) {
    if (entry.origin == origin && entry.state == BindingState::kActive && !entry.credential_missing &&
        present(entry.hub_row_id) && present(entry.device_token_hash)) {
      candidates.push_back(&entry);
    }
  }
  const auto with_org = [&](std::string_view org) -> const BindingEntry* {
    const auto it = std::ranges::find_if(candidates, [&](const BindingEntry* e) { return e->org_id == org; });
    return it == candidates.end() ? nullptr : *it;
  };
  if (!org_id.empty()) {
    if (const BindingEntry* chosen = with_org(org_id)) return chosen;
    return std::unexpected(GrantBindingError::kNoBinding);
  }
  if (hint) {
    if (const BindingEntry* chosen = with_org(*hint)) return chosen;
  }
  if (candidates.size() == 1) return candidates.front();
  if (candidates.empty()) return std::unexpected(GrantBindingError::kNoBinding);
  return std::unexpected(GrantBindingError::kAmbiguous);
}

// ---- hub.pair ----

boost::asio::awaitable<WsReply> handle_hub_pair(ActionCall& call) {
  hub::HubState& state = *call.state;
  const std::optional<std::string>& header = call.connection.origin;
  {
    auto config = co_await state.config.read();
    if (config->format_version != 0 && header) {
      co_return failure(call, ErrorCode::kBadRequest, kNewSchemeMessage);
    }
  }
  const std::string key = header ? *header : std::string("local");
  // Counted before the code is judged: concurrent wrong codes cannot pass the limit.
  const PairAttemptStart started = state.pairing().pair_attempts.begin_pair_attempt(key);
  if (!started.judged()) {
    kLog.warn("配对被拒：失败次数过多已锁定（D139 §10.2）");
    co_return locked_reply(call, *started.locked_for);
  }
  const std::string code = raw_param(call, "code").value_or("");

  auto config = co_await state.config.write();
  if (!pairing_code_accepted(config->hub, code, state.clock().wall_now())) {
    kLog.warn("配对失败：配对码不正确，已拒绝本次配对请求");
    co_return failure(call, ErrorCode::kInvalidCode, kWrongCodeMessage);
  }
  state.pairing().pair_attempts.pair_attempt_succeeded(key, started);
  std::string token = generate_local_token();
  const std::string token_hash = hash_token(config->hub.token_salt, token);
  config::HubConfig& live = *config;
  const codec::Sealer* sealer = state.sealer();
  // A failed save puts the earlier hash back: the token is not handed out, so the earlier one must
  // keep matching, as the file still says.
  auto save = [&live, sealer, &token_hash] {
    return config::change_and_save(live, sealer, [&token_hash](config::HubConfig& changed) -> Status {
      changed.hub.token_hash = token_hash;
      return ok();
    });
  };
  const Status saved = co_await runtime::run_blocking(save);
  if (!saved) {
    kLog.error("配对成功但保存失败: {}", saved.error().text);
    co_return error_reply(call.request.id, ErrorCode::kInternal,
                          fmt::format("保存配对信息失败: {}", saved.error().text));
  }
  kLog.info("配对成功，已下发 token");
  co_return ok_reply(call.request.id, nlohmann::json{{"token", std::move(token)}});
}

// ---- hub.pair_begin ----

boost::asio::awaitable<WsReply> handle_pair_begin(ActionCall& call) {
  hub::HubState& state = *call.state;
  const auto resolved = resolve_request_origin(call.connection.origin, origin_param(call));
  if (!resolved) co_return failure(call, ErrorCode::kBadRequest, kOriginMismatchMessage);
  if (!*resolved) co_return failure(call, ErrorCode::kBadRequest, kBeginNoOriginMessage);
  const std::string origin = **resolved;

  const PairAttemptStart started = state.pairing().pair_attempts.begin_pair_attempt(origin);
  if (!started.judged()) {
    kLog.warn("pair_begin 被拒：失败次数过多已锁定（D139 §10.2）");
    co_return locked_reply(call, *started.locked_for);
  }
  config::HubSection hub;
  {
    auto config = co_await state.config.read();
    hub = config->hub;
  }
  const std::string code = raw_param(call, "code").value_or("");
  if (!pairing_code_accepted(hub, code, state.clock().wall_now())) {
    kLog.warn("pair_begin 失败：配对码不正确，已拒绝");
    co_return failure(call, ErrorCode::kInvalidCode, kWrongCodeMessage);
  }
  state.pairing().pair_attempts.pair_attempt_succeeded(origin, started);
  std::string proof = state.pairing().presence_credentials.issue_presence_credential(origin);
  kLog.info("pair_begin 成功：已签发在场凭据（origin={}）", origin);
  co_return ok_reply(call.request.id, nlohmann::json{{"proof", std::move(proof)}});
}

// ---- hub.pair_browser ----

boost::asio::awaitable<WsReply> handle_pair_browser(ActionCall& call) {
  const std::shared_ptr<hub::HubState> state_ptr = call.state;
  hub::HubState& state = *state_ptr;
  const auto resolved = resolve_request_origin(call.connection.origin, origin_param(call));
  if (!resolved) co_return failure(call, ErrorCode::kBadRequest, kOriginMismatchMessage);
  if (!*resolved) co_return failure(call, ErrorCode::kBadRequest, kGrantNoOriginMessage);
  const std::string origin = **resolved;

  const std::string org_id = trimmed_param(call, "org_id");
  const bool local_confirm = trimmed_param(call, "via") == kGrantViaLocalConfirm;
  const std::string operator_text = trimmed_param(call, "operator");
  const std::optional<std::string> operator_name =
      operator_text.empty() ? std::nullopt : std::optional<std::string>(operator_text);
  const std::optional<std::string> hint = state.pairing().last_paired_org_id.get();

  BindingEntry chosen;
  {
    auto file = co_await state.roster().file().read();
    const auto choice = choose_grant_binding(file->entries, origin, org_id, hint);
    if (!choice) {
      const bool ambiguous = choice.error() == GrantBindingError::kAmbiguous;
      co_return ambiguous ? failure(call, ErrorCode::kBadRequest, kAmbiguousMessage)
                          : failure(call, ErrorCode::kGrantNoBinding, kNoBindingMessage);
    }
    chosen = **choice;
  }
  const std::string key = *chosen.hub_row_id;

  std::string_view via = kGrantViaPairCode;
  if (local_confirm) {
    const LocalConfirmStart start = begin_local_confirm(state, origin, chosen.org_id, chosen.org_name);
    switch (start.verdict) {
      case LocalConfirmVerdict::kAccepted: break;
      case LocalConfirmVerdict::kBusy: co_return failure(call, ErrorCode::kGrantBusy, kBusyMessage);
      case LocalConfirmVerdict::kWait:
        co_return error_reply(call.request.id, ErrorCode::kGrantBusy,
                              fmt::format("确认请求过于频繁，请 {} 秒后再试", start.wait_seconds));
      case LocalConfirmVerdict::kTooFrequent: co_return failure(call, ErrorCode::kGrantBusy, kTooFrequentMessage);
    }
    const GrantAnswer answer = co_await await_local_confirm_answer(state_ptr, origin, start.requested_at);
    switch (answer) {
      case GrantAnswer::kAllow: break;
      case GrantAnswer::kDeny: co_return failure(call, ErrorCode::kGrantDenied, kDeniedMessage);
      case GrantAnswer::kClosed: co_return failure(call, ErrorCode::kGrantDenied, kClosedMessage);
      case GrantAnswer::kTimeout: co_return failure(call, ErrorCode::kGrantTimeout, kTimeoutMessage);
    }
    const std::string credential = state.pairing().presence_credentials.issue_presence_credential(origin);
    if (!state.pairing().presence_credentials.consume_presence_credential(origin, credential)) {
      co_return failure(call, ErrorCode::kInternal, kConfirmCredentialMessage);
    }
    via = kGrantViaLocalConfirm;
  } else {
    const std::string proof = trimmed_param(call, "proof");
    if (proof.empty()) co_return failure(call, ErrorCode::kBadRequest, kNoProofMessage);
    if (!state.pairing().presence_credentials.consume_presence_credential(origin, proof)) {
      co_return failure(call, ErrorCode::kInvalidToken, kBadProofMessage);
    }
  }

  std::string salt;
  {
    auto config = co_await state.config.read();
    salt = config->hub.token_salt;
  }
  std::string token = generate_local_token();
  BrowserSlot slot;
  slot.slot_id = uuid_v4();
  slot.token_hash = hash_token(salt, token);
  slot.label = std::string(text::first_chars(trimmed_param(call, "label"), kGrantLabelChars));
  slot.issued_at = state.clock().wall_now();

  SlotUpsert upserted;
  {
    auto file = co_await state.roster().file().write();
    // What the entry held before, so that a failed save leaves memory as the file on disk is.
    std::optional<BindingEntry> before;
    if (const BindingEntry* entry = find_binding_index(*file, key)) before = *entry;
    auto stored = upsert_browser_slot(*file, key, slot, max_browser_slots(state));
    if (!stored) {
      if (BindingEntry* entry = find_binding_index(*file, key); entry != nullptr && before) {
        entry->browser_slots = std::move(before->browser_slots);
        entry->local_token_hash = std::move(before->local_token_hash);
      }
      kLog.error("pair_browser 槽位签发落盘失败: {}", stored.error().text);
      co_return error_reply(call.request.id, ErrorCode::kInternal,
                            fmt::format("补授落盘失败: {}", stored.error().text));
    }
    if (!*stored) co_return failure(call, ErrorCode::kGrantNoBinding, kEntryGoneMessage);
    upserted = std::move(**stored);
  }

  BindingsStore& store = state.roster();
  PendingGrantAudit issued = new_grant_issued_audit(via, origin, operator_name, upserted.slot, state.clock());
  co_await enqueue_grant_audit(store, key, std::move(issued));
  for (const BrowserSlot& evicted : upserted.evicted) {
    PendingGrantAudit revoked = new_grant_revoked_audit(kRevokeEvictedLru, origin, evicted, state.clock());
    co_await enqueue_grant_audit(store, key, std::move(revoked));
    kLog.info("pair_browser 满槽 LRU 淘汰：origin={} slot={}（配对合一稿 §5.2）", origin, evicted.slot_id);
  }

  logging::ChainContext chain = logging::new_chain_context();
  chain.org = chosen.org_id;
  chain.hub = key;
  logging::log_chain_step("pair_grant", chain, std::nullopt, "ok", std::nullopt,
                          fmt::format("补授本地直授完成（origin={}，多槽签发 slot={}，淘汰 {} 槽）", origin,
                                      upserted.slot.slot_id, upserted.evicted.size()));
  kLog.info("pair_browser 补授成功：origin={} via={}", origin, via);
  nlohmann::json data = {
      {"token", std::move(token)},
      {"hub_row_id", key},
      {"org_name", chosen.org_name},
      {"slot_id", upserted.slot.slot_id},
  };
  co_return ok_reply(call.request.id, std::move(data));
}

// ---- registration ----

Status register_pairing_actions(hub::HubState& state) {
  ActionRegistry& registry = state.actions();
  if (auto s = registry.register_action("hub.pair", handle_hub_pair); !s) return s;
  if (auto s = registry.register_action("hub.pair_begin", handle_pair_begin); !s) return s;
  return registry.register_action("hub.pair_browser", handle_pair_browser);
}

}  // namespace corvane::ws
