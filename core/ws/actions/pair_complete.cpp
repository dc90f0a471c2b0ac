#include "core/ws/actions/pair_complete.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "core/base/hash.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/config/config_store.hpp"
#include "core/env/identity.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/ws/actions/action_params.hpp"
#include "core/ws/backend_url.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/grant_audits.hpp"
#include "core/ws/pairing.hpp"
#include "core/ws/pairing_state.hpp"
#include "core/ws/tokens.hpp"

namespace corvane::ws {
namespace {

const logging::Logger kLog{"corvane_core::ws::pair_complete"};

constexpr std::size_t kSlotLabelChars = 120;
constexpr std::string_view kCloudSectionInUse =
    "本机云配置（supabase_url / supabase_anon_key）正由其他站点的绑定使用，未覆盖，未落册";

std::string_view state_text(BindingState state) {
  switch (state) {
    case BindingState::kPending: return "pending";
    case BindingState::kActive: return "active";
    case BindingState::kRevoking: return "revoking";
  }
  return "pending";
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(ms.count(), 0));
}

WsReply bad_request(const WsRequest& request, std::string_view message) {
  return error_reply(request.id, ErrorCode::kBadRequest, std::string(message));
}

}  // namespace

std::size_t max_browser_slots(hub::HubState& state) {
  const std::optional<std::uint64_t> limit = state.pairing().browser_slot_limit.get();
  if (limit && *limit > 0) return static_cast<std::size_t>(std::min<std::uint64_t>(*limit, kBrowserSlotCap));
  return kDefaultBrowserSlots;
}

std::optional<std::string> extract_binding_state(const nlohmann::json& receipt) {
  const nlohmann::json* object = &receipt;
  if (receipt.is_object()) {
    if (const auto data = receipt.find("data"); data != receipt.end()) object = &*data;
  }
  if (!object->is_object()) return std::nullopt;
  auto member = object->find("bindingState");
  if (member == object->end()) member = object->find("binding_state");
  if (member == object->end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

boost::asio::awaitable<std::optional<std::string>> apply_binding_activate_reply(hub::HubState& state, std::string key,
                                                                                nlohmann::json receipt) {
  const std::optional<std::string> reported = extract_binding_state(receipt);
  const WallTime now = state.clock().wall_now();
  auto file = co_await state.roster().file().write();
  // Store errors are not reported: the entry stays as it was and the sync round tries again.
  if (!reported) {
    (void)set_binding_state(*file, key, BindingState::kActive);
    (void)set_binding_cloud_row(*file, key, now);
    co_return std::nullopt;
  }
  if (*reported == "active") {
    (void)mark_binding_cloud_active(*file, key, now);
    co_return std::nullopt;
  }
  (void)update_binding_cloud_state(*file, key, *reported, now);
  co_return reported;
}

namespace {

// The parameter readers below are named with ws:: because a unity build may put another file's
// helper of the same name in this anonymous namespace, which would hide them.

// What the page handed over, checked.
struct PairClaim {
  std::string origin;
  std::string org_id;
  std::string hub_row_id;
  std::string device_proof;  // sha256 of the device token
  std::string brand;
  std::string api_base;
  std::optional<BackendCoordinates> backend;
  config::CloudSection cloud_before;  // the cloud section the backend check saw
};

// The origin, the presence proof (spent here, whatever happens next) and the cloud's coordinates;
// the refusal's reply when one of them does not hold.
boost::asio::awaitable<std::expected<PairClaim, WsReply>> read_pair_claim(ActionCall& call,
                                                                          const nlohmann::json& params) {
  hub::HubState& state = *call.state;
  const WsRequest& request = call.request;
  using Refusal = std::unexpected<WsReply>;
  PairClaim claim;

  std::optional<std::string> origin_param;
  if (std::string text = ws::trimmed_param(params, "origin"); !text.empty()) origin_param = std::move(text);
  const auto resolved = resolve_request_origin(call.connection.origin, origin_param);
  if (!resolved) co_return Refusal(bad_request(request, "origin 与连接 Origin 不一致（D139 §5 丙段校验）"));
  if (!*resolved || (*resolved)->empty()) co_return Refusal(bad_request(request, "缺少 origin（D139 §5 丙段）"));
  claim.origin = **resolved;

  const std::string proof = ws::trimmed_param(params, "proof");
  if (proof.empty()) co_return Refusal(bad_request(request, "缺少 proof（在场凭据）"));
  if (!state.pairing().presence_credentials.consume_presence_credential(claim.origin, proof)) {
    co_return Refusal(error_reply(request.id, ErrorCode::kInvalidToken, "在场凭据无效或已过期，请重新输入配对码"));
  }

  claim.org_id = ws::trimmed_param(params, "org_id");
  claim.hub_row_id = ws::trimmed_param(params, "hub_row_id");
  const std::string device_token = ws::trimmed_param(params, "device_token");
  if (claim.org_id.empty() || claim.hub_row_id.empty() || device_token.empty()) {
    co_return Refusal(bad_request(request, "org_id / hub_row_id / device_token 必填（乙段签发结果，D139 §5）"));
  }
  claim.device_proof = sha256_hex(device_token);
  claim.brand = ws::trimmed_param(params, "brand");
  const std::optional<std::string> api_base = env::normalize_api_base(ws::trimmed_param(params, "api_base"));
  if (!api_base) {
    co_return Refusal(bad_request(request, "api_base 未通过校验（须为四品牌域名且 https，localhost 除外）"));
  }
  claim.api_base = *api_base;
  const std::optional<std::string_view> brand_opt =
      claim.brand.empty() ? std::nullopt : std::optional<std::string_view>(claim.brand);
  if (!env::api_base_matches_brand(brand_opt, claim.api_base)) {
    kLog.event(logging::Level::warn, "pair_complete 拒绝落册：api_base 与绑定品牌不一致（D139 §4.5 按条目校验）",
               {logging::field("code", "PAIR_API_BASE_BRAND_MISMATCH"), logging::field("brand", claim.brand),
                logging::field("api_base", claim.api_base)});
    co_return Refusal(bad_request(request, "api_base 与绑定品牌不一致，未落册（D139 §4.5 按条目校验）"));
  }

  // backend coordinates, taken only when both are strings
  const std::optional<std::string> supabase_url = ws::string_param(params, "supabase_url");
  const std::optional<std::string> supabase_key = ws::string_param(params, "supabase_anon_key");
  if (!supabase_url || !supabase_key) co_return claim;
  claim.cloud_before = (co_await state.config.read())->cloud;
  auto checked = check_backend_coordinates(*supabase_url, *supabase_key, claim.cloud_before.extra_backend_domains);
  if (!checked && checked.error() == BackendUrlRefusal::kForeignHost) {
    kLog.event(logging::Level::warn, "pair_complete 拒绝落册：supabase_url 的主机不在品牌后端域名内",
               {logging::field("code", "PAIR_BACKEND_HOST_NOT_ALLOWED"), logging::field("origin", claim.origin)});
    co_return Refusal(bad_request(request, "supabase_url 的主机不在品牌后端域名内，未落册"));
  }
  if (!checked) {
    co_return Refusal(bad_request(request, "supabase_url 未通过校验（须为 https，localhost 除外），未落册"));
  }
  claim.backend = std::move(*checked);

  // the cloud section another site's binding relies on is not taken over
  BackendUsers users;
  {
    auto file = co_await state.roster().file().read();
    users = backend_users(*file, claim.origin);
  }
  if (backend_coordinates_taken(claim.cloud_before, users, *claim.backend)) {
    kLog.event(logging::Level::warn, "pair_complete 拒绝落册：云配置正由其他站点的绑定使用，未覆盖",
               {logging::field("code", "PAIR_CLOUD_SECTION_IN_USE"), logging::field("origin", claim.origin)});
    co_return Refusal(bad_request(request, std::string(kCloudSectionInUse)));
  }
  co_return claim;
}

// Stores the entry with the fresh local token and clears credential-less shells of the same row.
boost::asio::awaitable<Result<BindingEntry>> store_pair_binding(hub::HubState& state, const PairClaim& claim,
                                                                const nlohmann::json& params,
                                                                const std::string& local_token) {
  const std::string salt = (co_await state.config.read())->hub.token_salt;
  const BindingKind kind =
      is_standalone_kind_text(ws::trimmed_param(params, "kind")) ? BindingKind::kStandalone : BindingKind::kWeb;
  BindingEntry entry = create_binding_from_claim(claim.hub_row_id, claim.origin, claim.brand, claim.org_id,
                                                 ws::trimmed_param(params, "org_name"), kind, state.clock());
  entry.local_token_hash = hash_token(salt, local_token);
  entry.device_token_hash = claim.device_proof;
  entry.api_base = claim.api_base;
  if (std::string warehouse = ws::trimmed_param(params, "warehouse_name"); !warehouse.empty()) {
    entry.warehouse_name = std::move(warehouse);
  }
  auto file = co_await state.roster().file().write();
  Result<BindingEntry> upserted = upsert_binding(*file, std::move(entry));
  if (upserted) (void)prune_binding_entries(*file, binding_key(*upserted), claim.hub_row_id);
  co_return upserted;
}

// The binding's first browser slot and its grant audits; a failure is only logged (the binding
// stays stored and the token check falls back to its hash).
boost::asio::awaitable<void> register_first_slot(hub::HubState& state, const PairClaim& claim,
                                                 const BindingEntry& stored, const nlohmann::json& params) {
  BrowserSlot slot;
  slot.slot_id = uuid_v4();
  slot.token_hash = stored.local_token_hash;
  slot.label = std::string(text::first_chars(ws::trimmed_param(params, "label"), kSlotLabelChars));
  slot.issued_at = state.clock().wall_now();
  const std::string slot_key = stored.hub_row_id.value_or(claim.hub_row_id);
  const std::size_t slot_max = max_browser_slots(state);
  Result<std::optional<SlotUpsert>> slot_result = std::optional<SlotUpsert>();
  {
    auto file = co_await state.roster().file().write();
    slot_result = upsert_browser_slot(*file, slot_key, slot, slot_max);
  }
  if (!slot_result) {
    kLog.warn("pair_complete 槽位登记落盘失败（绑定已落册、验签走 legacy 镜像兜底）: {}", slot_result.error().text);
    co_return;
  }
  if (!*slot_result) {
    kLog.warn("pair_complete 槽位登记：条目已不存在（落册后被删），槽位缺报待核");
    co_return;
  }
  BindingsStore& store = state.roster();
  PendingGrantAudit issued =
      new_grant_issued_audit(kGrantViaPairComplete, claim.origin, std::nullopt, (*slot_result)->slot, state.clock());
  co_await enqueue_grant_audit(store, slot_key, std::move(issued));
  for (const BrowserSlot& evicted : (*slot_result)->evicted) {
    PendingGrantAudit revoked = new_grant_revoked_audit(kRevokeEvictedLru, claim.origin, evicted, state.clock());
    co_await enqueue_grant_audit(store, slot_key, std::move(revoked));
  }
}

// Backend coordinates go to the configuration before any cloud call; the refusal's reply when they
// cannot.
boost::asio::awaitable<std::optional<WsReply>> save_backend_coordinates(hub::HubState& state, const WsRequest& request,
                                                                        const PairClaim& claim) {
  auto config = co_await state.config.write();
  // Changed since the check: what another binding wrote in between is not overwritten.
  const config::CloudSection& live_cloud = config->cloud;
  const bool moved = live_cloud.supabase_url != claim.cloud_before.supabase_url ||
                     live_cloud.supabase_anon_key != claim.cloud_before.supabase_anon_key;
  if (moved && backend_coordinates_taken(live_cloud, BackendUsers{.other_origin_binding = true}, *claim.backend)) {
    kLog.event(logging::Level::warn, "pair_complete 云坐标未落盘：云配置在校验后已被其他绑定改写，未覆盖",
               {logging::field("code", "PAIR_CLOUD_SECTION_IN_USE"), logging::field("origin", claim.origin)});
    co_return bad_request(request, "本机云配置在配对期间已被其他绑定改写，云坐标未覆盖（绑定已落册，未激活）");
  }
  auto save = [&] {
    return config::change_and_save(*config, state.sealer(), [&](config::HubConfig& live) -> Status {
      live.cloud.supabase_url = claim.backend->supabase_url;
      live.cloud.supabase_anon_key = claim.backend->supabase_anon_key;
      live.cloud.enabled = true;
      return ok();
    });
  };
  if (Status saved = co_await runtime::run_blocking(save); !saved) {
    co_return error_reply(request.id, ErrorCode::kInternal, "保存云配置失败: " + saved.error().text);
  }
  kLog.info("pair_complete 云坐标已落盘（activate 前）");
  co_return std::nullopt;
}

// The activation receipt, or the last attempt's error: one retry after a short pause.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> activate_hub_row(hub::HubState& state, HubApi& api,
                                                                                    const PairClaim& claim) {
  const std::string anon_key = (co_await state.config.read())->cloud.supabase_anon_key;
  std::string last_error;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (attempt == 2) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kActivateRetryPause);
      co_await timer.async_wait(boost::asio::use_awaitable);
      kLog.info("pair_complete activate 短退避后重试（第 2 次）");
    }
    HubRowTarget target{claim.api_base, anon_key, claim.hub_row_id, claim.device_proof};
    std::string action = "activate";
    Result<nlohmann::json> result = co_await api.post_hub_row_receipt(std::move(target), std::move(action));
    if (result) co_return std::move(*result);
    last_error = result.error().text;
  }
  co_return std::unexpected(std::move(last_error));
}

}  // namespace

boost::asio::awaitable<WsReply> handle_pair_complete(ActionCall& call, std::shared_ptr<HubApi> api) {
  hub::HubState& state = *call.state;
  const WsRequest& request = call.request;
  const nlohmann::json params = request.params.value_or(nlohmann::json());

  std::expected<PairClaim, WsReply> read = co_await read_pair_claim(call, params);
  if (!read) co_return std::move(read.error());
  const PairClaim claim = std::move(*read);
  const std::string& hub_row_id = claim.hub_row_id;

  const std::string local_token = generate_local_token();
  Result<BindingEntry> upserted = co_await store_pair_binding(state, claim, params, local_token);
  if (!upserted) {
    kLog.error("pair_complete 落册失败: {}", upserted.error().text);
    co_return error_reply(request.id, ErrorCode::kInternal, "绑定落册失败: " + upserted.error().text);
  }
  const BindingEntry stored = std::move(*upserted);
  co_await register_first_slot(state, claim, stored, params);

  // remember the organisation and log the stored row
  state.pairing().last_paired_org_id.set(stored.org_id);
  const std::string_view stored_state = state_text(stored.state);
  kLog.info("pair_complete 落册：origin={} hub_row_id={}（state={}）", claim.origin, hub_row_id, stored_state);
  logging::ChainContext chain = logging::new_chain_context();
  chain.org = stored.org_id;
  chain.hub = hub_row_id;
  logging::log_chain_step(
      "pair_save", chain, std::nullopt, "ok", std::nullopt,
      fmt::format("绑定落册完成（state={}，同行再签发不回退 Active 口径见 bindings upsert）", stored_state));

  if (claim.backend) {
    if (std::optional<WsReply> refused = co_await save_backend_coordinates(state, request, claim)) {
      co_return std::move(*refused);
    }
  }

  const auto started = std::chrono::steady_clock::now();
  std::expected<nlohmann::json, std::string> receipt = co_await activate_hub_row(state, *api, claim);

  // outcome
  nlohmann::json data = nlohmann::json::object();
  data["token"] = local_token;
  data["hub_row_id"] = hub_row_id;
  if (receipt) {
    std::optional<std::string> reported = co_await apply_binding_activate_reply(state, hub_row_id, std::move(*receipt));
    if (!reported) {
      kLog.info("pair_complete 转正：hub_row_id={} 已 active", hub_row_id);
      logging::log_chain_step("activate", chain, elapsed_ms(started), "ok", std::nullopt,
                              "pair_complete 内联 activate 转正成功");
    } else {
      logging::log_chain_step(
          "pair_settle", chain, elapsed_ms(started), "ok", "diverged",
          fmt::format("pair_complete activate 回执报云端状态 {}（非 active），只记事实不转正（配对合一稿 §4.3）",
                      *reported));
      data["binding_state"] = *reported;
      if (*reported == "pending") data["activate_pending"] = true;
    }
  } else {
    kLog.warn("pair_complete activate 未成（保持 pending 待重试）: {}", receipt.error());
    logging::log_chain_step(
        "activate", chain, elapsed_ms(started), "fail", "activate_failed",
        fmt::format("pair_complete 内联 activate 两次未成（保持 pending，同步轮第②步重试）: {}", receipt.error()));
    data["activate_pending"] = true;
  }

  // wake the roster sync
  state.pairing().bindings_wake.notify_one();
  co_return ok_reply(request.id, std::move(data));
}

}  // namespace corvane::ws
