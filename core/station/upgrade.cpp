#include "core/station/upgrade.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/base/json_reader.hpp"
#include "core/base/text.hpp"
#include "core/config/config_store.hpp"
#include "core/env/identity.hpp"
#include "core/logging/logging.hpp"
#include "core/net/http_status.hpp"
#include "core/net/url.hpp"
#include "core/records/upgrade_receipts.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/station/hub_api_client.hpp"
#include "core/station/upgrade_policy.hpp"
#include "core/station/upgrade_receipt_delivery.hpp"
#include "core/ws/bindings_store.hpp"

namespace corvane::station {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

const logging::Logger kLog{"corvane_core::station::upgrade"};

constexpr std::chrono::seconds kRequestLimit{15};
constexpr std::size_t kUpgradeMaxReplyBytes = 1024 * 1024;

// The configuration folder, which holds the receipt queue and the updater's state file.
Result<fs::path> data_folder() { return config::config_dir(); }

// POSTs one receipt body to the target (blocking). A reply whose head came but whose body broke
// off still counts by its status; its text is then empty.
Result<ReceiptReply> post_receipt(const UpgradeTarget& target, const std::string& body) {
  auto client = build_upgrade_http_client();
  if (!client) return std::unexpected(std::move(client.error()));
  auto headers = build_hub_auth_headers(target.anon_key, target.hub_row_id, target.device_token_hash);
  if (!headers) return std::unexpected(std::move(headers.error()));
  net::HttpRequest request =
      client->request("POST", upgrade_call_url(target, "upgrade-receipt"), std::move(*headers), body);
  request.cut_body_at_cap = true;  // only the first characters of a refusal are shown
  auto reply = net::http_request(request);
  if (!reply) {
    if (reply.error().head_arrived) return ReceiptReply{.status = reply.error().status, .body = {}};
    return failf("upgrade-receipt 请求失败: {}", reply.error().text);
  }
  // A peer echoing the request must not carry the credentials into the log.
  return ReceiptReply{.status = reply->status,
                      .body = reply_body_shown(reply->body, target.anon_key, target.device_token_hash)};
}

// The manifest's facts; empty ones when anything fails (nothing is logged).
asio::awaitable<ManifestFacts> fetch_manifest_facts(std::string url) {
  auto client = build_upgrade_http_client();
  if (!client) co_return ManifestFacts{};
  net::HttpRequest request = client->request("GET", std::move(url), {});
  auto reply = co_await net::http_send(std::move(request));
  if (!reply) co_return ManifestFacts{};
  auto manifest = codec::parse_json(reply->body);
  if (!manifest) co_return ManifestFacts{};
  co_return parse_manifest_facts(*manifest);
}

asio::awaitable<Result<json>> fetch_upgrade_commands(const UpgradeTarget& target) {
  auto client = build_upgrade_http_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto headers = build_hub_auth_headers(target.anon_key, target.hub_row_id, target.device_token_hash);
  if (!headers) co_return std::unexpected(std::move(headers.error()));
  net::HttpRequest request = client->request("GET", upgrade_call_url(target, "upgrade-commands"), std::move(*headers));
  auto reply = co_await net::http_send(std::move(request));
  if (!reply) {
    if (reply.error().head_arrived) co_return failf("upgrade-commands 响应读取失败: {}", reply.error().text);
    co_return failf("upgrade-commands 请求失败: {}", reply.error().text);
  }
  if (!net::is_2xx(reply->status)) {
    co_return failf("upgrade-commands 被拒 {}: {}", net::status_display(reply->status),
                    reply_body_shown(reply->body, target.anon_key, target.device_token_hash));
  }
  auto parsed = codec::parse_json(reply->body);
  if (!parsed) co_return failf("upgrade-commands JSON 解析失败: {}", parsed.error().text);
  co_return std::move(*parsed);
}

// The round's facts with the reply's blocked versions added, each once.
ManifestFacts facts_for_target(const ManifestFacts& round, const std::vector<std::string>& blocked) {
  ManifestFacts facts = round;
  for (const std::string& version : blocked) {
    if (std::ranges::find(facts.blocked_versions, version) == facts.blocked_versions.end()) {
      facts.blocked_versions.push_back(version);
    }
  }
  return facts;
}

asio::awaitable<void> judge_commands(std::shared_ptr<hub::HubState> hub, cloud::UpgradeCommands& state,
                                     const UpgradeTarget& target, const UpgradeCommandReply& reply,
                                     const ManifestFacts& round_facts, const UpgradeCheckContext& context,
                                     const fs::path& queue_path) {
  const ManifestFacts facts = facts_for_target(round_facts, reply.blocked_versions);
  for (const UpgradeCommand& command : reply.commands) {
    if (const auto verdict = validate_upgrade_command(command, facts, context)) {
      const std::string stage = *verdict == "expired" ? "expired" : "failed";
      kLog.warn("远程升级指令 {} 校验不过（{}），回执 {}", command.id, *verdict, stage);
      co_await upgrade_receipt_task(hub, target.hub_row_id, command.id, stage,
                                    json{{"reason_code", *verdict}, {"target_version", command.target_version}});
      continue;
    }
    const cloud::RemoteUpgradeHandoff handoff{.id = command.id,
                                              .kind = command.kind,
                                              .target_version = command.target_version,
                                              .origin = command.origin,
                                              .hub_row_id = target.hub_row_id,
                                              .force = command.force};
    const bool stored = co_await runtime::run_blocking(
        [&] { return claim_remote_upgrade(state, queue_path, handoff, target.hub_row_id, hub->clock()); });
    if (!stored) {
      kLog.warn("远程升级指令 {} 执行槽被占，本轮跳过（不发 acked、下轮重试）", command.id);
      continue;
    }
    state.set_remote_upgrade_stage(command.id, "acked");
    co_await flush_upgrade_receipts(hub);
  }
}

asio::awaitable<void> upgrade_round(std::shared_ptr<hub::HubState> hub, cloud::UpgradeCommands& state) {
  const std::vector<UpgradeTarget> targets = co_await collect_upgrade_targets(hub);
  if (targets.empty()) co_return;

  const ManifestFacts round_facts = co_await fetch_manifest_facts(upgrade_manifest_url(state));

  std::optional<std::string> brand;
  {
    auto config = co_await hub->config.read();
    brand = config->hub.brand;
  }
  const Result<fs::path> folder = data_folder();
  if (!folder) {
    // Without the folder no receipt can be queued, so nothing is judged or handed over.
    kLog.warn("远程升级领取轮跳过（配置目录不可用）: {}", folder.error().text);
    co_return;
  }
  const UpgradeCheckContext context =
      co_await runtime::run_blocking([&] { return load_upgrade_check_context(*folder, brand, hub->clock()); });
  const fs::path queue_path = records::receipt_queue_path(*folder);

  for (const UpgradeTarget& target : targets) {
    co_await resend_upgrade_receipts(hub, target);
    Result<json> reply = co_await fetch_upgrade_commands(target);
    if (!reply) {
      kLog.warn("远程升级指令拉取失败（下轮再试）: {}", reply.error().text);
      continue;
    }
    co_await judge_commands(hub, state, target, parse_upgrade_commands(*reply), round_facts, context, queue_path);
  }
}

}  // namespace

net::HttpRequest UpgradeHttpClient::request(std::string method, std::string url, net::HttpHeaders headers,
                                            std::string body) const {
  return net::bounded_request(std::move(method), std::move(url), std::move(headers), std::move(body), kRequestLimit,
                              kUpgradeMaxReplyBytes);
}

Result<UpgradeHttpClient> build_upgrade_http_client() {
  if (!net::http_client_ready()) return fail("HTTP 客户端构建失败: libcurl 未能初始化");
  return UpgradeHttpClient{};
}

std::optional<std::string> read_command_id(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  if (const auto ok = answer.find("ok"); ok != answer.end() && ok->is_boolean() && !ok->get<bool>())
    return std::nullopt;
  const nlohmann::json* id = nullptr;
  if (const auto top = answer.find("command_id"); top != answer.end()) {
    id = &*top;
  } else if (const auto data = answer.find("data"); data != answer.end()) {
    if (!data->is_object()) return std::nullopt;
    const auto inner = data->find("command_id");
    if (inner == data->end()) return std::nullopt;
    id = &*inner;
  } else {
    return std::nullopt;
  }
  if (!id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  return id->get<std::string>();
}

Status enqueue_upgrade_receipt_in(const std::filesystem::path& folder, std::string_view command_id,
                                  std::string_view status, const nlohmann::json& detail) {
  return records::enqueue_upgrade_receipt(records::receipt_queue_path(folder), command_id, status, detail,
                                          std::nullopt);
}

std::string upgrade_call_url(const UpgradeTarget& target, std::string_view call) {
  return fmt::format("{}/api/corvanes/{}/{}", resolve_upgrade_coords(target), net::percent_encode(target.hub_row_id),
                     call);
}

std::string resolve_upgrade_coords(const UpgradeTarget& target) {
  const std::string brand(text::trim_ascii_space(target.brand));
  if (!text::trim_ascii_space(target.api_base).empty()) {
    if (const auto web = env::web_app_base_for_api_base(target.api_base)) {
      const std::optional<std::string_view> brand_id =
          brand.empty() ? std::nullopt : std::optional<std::string_view>(brand);
      if (env::api_base_matches_brand(brand_id, *web)) return std::string(text::trim_trailing_slashes(*web));
    }
  }
  return std::string(text::trim_trailing_slashes(target.api_base));
}

asio::awaitable<std::vector<UpgradeTarget>> collect_upgrade_targets(std::shared_ptr<hub::HubState> hub) {
  config::HubConfig config;
  {
    auto guard = co_await hub->config.read();
    config = *guard;
  }
  std::vector<ws::BindingEntry> entries;
  {
    auto guard = co_await hub->roster().file().read();
    entries = guard->entries;
  }
  std::vector<UpgradeTarget> targets;
  std::set<std::string, std::less<>> rows;
  for (const ws::BindingEntry& entry : entries) {
    if (entry.state != ws::BindingState::kActive) continue;
    std::optional<UpgradeTarget> coords = cloud::binding_cloud_coords(config, entry);
    if (!coords || !env::normalize_api_base(coords->api_base)) continue;
    if (!rows.insert(coords->hub_row_id).second) continue;  // the first binding of a row wins
    targets.push_back(std::move(*coords));
  }
  co_return targets;
}

asio::awaitable<void> resend_upgrade_receipts(std::shared_ptr<hub::HubState> hub, UpgradeTarget target) {
  const Result<fs::path> folder = data_folder();
  if (!folder) co_return;  // no folder, no queue
  const fs::path queue_path = records::receipt_queue_path(*folder);
  co_await runtime::run_blocking([&] {
    return resend_upgrade_receipts(queue_path, target.hub_row_id,
                                   [&](const std::string& body) { return post_receipt(target, body); });
  });
}

asio::awaitable<void> flush_upgrade_receipts(std::shared_ptr<hub::HubState> hub) {
  for (UpgradeTarget& target : co_await collect_upgrade_targets(hub)) {
    co_await resend_upgrade_receipts(hub, std::move(target));
  }
}

asio::awaitable<void> upgrade_receipt_task(std::shared_ptr<hub::HubState> hub, std::optional<std::string> hub_row_id,
                                           std::string command_id, std::string stage, json detail) {
  const Result<fs::path> folder = data_folder();
  Status queued = ok();
  if (!folder) {
    queued = std::unexpected(folder.error());
  } else {
    const fs::path queue_path = records::receipt_queue_path(*folder);
    queued = co_await runtime::run_blocking([&] {
      return records::enqueue_upgrade_receipt(queue_path, command_id, stage, detail, hub_row_id, hub->clock());
    });
  }
  if (!queued) {
    kLog.error("远程升级回执入队失败（回执可能丢失）: {}", queued.error().text);
    co_return;
  }
  if (const auto state = hub->upgrade_commands.get()) state->set_remote_upgrade_stage(command_id, stage);
  co_await flush_upgrade_receipts(hub);
}

bool claim_remote_upgrade(cloud::UpgradeCommands& state, const fs::path& queue_path,
                          const cloud::RemoteUpgradeHandoff& command, std::optional<std::string> receipt_row_id,
                          const Clock& clock) {
  // The "acked" receipt is queued before the runner can take the command, so the cloud never sees a
  // later stage first.
  return state.try_start_remote_upgrade(command, [&] {
    const json detail{{"kind", command.kind}, {"target_version", command.target_version}};
    const Status queued =
        records::enqueue_upgrade_receipt(queue_path, command.id, "acked", detail, std::move(receipt_row_id), clock);
    if (!queued) kLog.error("远程升级 acked 回执入队失败（执行已提交）: {}", queued.error().text);
  });
}

asio::awaitable<void> upgrade_command_loop(std::shared_ptr<hub::HubState> hub, UpgradeLoopOptions options) {
  const std::shared_ptr<cloud::UpgradeCommands> state = hub->upgrade_commands.get();
  if (!state) {
    kLog.error("远程升级领取轮未启动：hub 状态缺远程升级记录");
    co_return;
  }
  for (;;) {
    // Counted from the end of the previous round, so rounds never overlap.
    if (co_await state->upgrade_wake.wait_for(options.round_wait)) {
      kLog.info("远程升级领取轮被 hub.upgrade 信号唤醒（提前一轮）");
    }
    try {
      co_await upgrade_round(hub, *state);
    } catch (const std::exception& error) {
      kLog.error("远程升级领取轮异常（下轮再试）: {}", error.what());
    }
    if (options.after_round) options.after_round();
  }
}

}  // namespace corvane::station
