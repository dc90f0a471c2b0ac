/*
 * Resolves which organisation and hub row the cloud loops act as, trying two sources in a fixed
 * order. resolve_identity_snapshot copies the configuration into a context, then lets
 * pick_roster_identity choose among the stored bindings, and falls back to the legacy section when
 * the roster gives no single answer. A roster pick replaces the context's organisation and row id,
 * whereas the fallback returns a context built elsewhere. Every outcome sets or clears one shared
 * latch, which limits the warning to one for each run of failures.
 */
#include "core/cloud/identity.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include <fmt/core.h>

#include "core/base/debug_text.hpp"
#include "core/base/text.hpp"
#include "core/env/identity.hpp"
#include "core/logging/logging.hpp"
#include "core/ws/bindings_store.hpp"

namespace corvane::cloud {

namespace asio = boost::asio;

namespace {

const logging::Logger kLog{"corvane_core::cloud"};

// Set by the first warning of a failure episode, cleared by every call that finds an identity.
// process-wide: an episode of the one machine identity; the log is the process's
std::atomic<bool> g_identity_warned{false};

// Text of white space alone counts as absent, just like an unset optional.
bool present(const std::optional<std::string>& text) { return text && !text::is_blank(*text); }

const char* yes_no(bool value) { return value ? "true" : "false"; }

}  // namespace

// Groups the usable entries by organisation and picks only where a group has one distinct row id.
// With "a " and "a" both on row r1 and "b" on r2, a configured "a" gives (a, r1), while a blank
// one gives nothing because two groups remain.
std::optional<RosterPick> pick_roster_identity(std::span<const ws::BindingEntry> entries,
                                               std::string_view configured_org_id) {
  struct Group {
    std::string org;
    std::vector<std::string> rows;  // distinct, untrimmed, in order of first appearance
  };
  std::vector<Group> groups;
  for (const ws::BindingEntry& entry : entries) {
    if (entry.state != ws::BindingState::kActive || !present(entry.device_token_hash) || text::is_blank(entry.org_id) ||
        !present(entry.hub_row_id)) {
      continue;
    }
    const std::string org(text::trim_white(entry.org_id));
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.org == org; });
    // insert may reallocate the vector, so the iterator it returns has to replace the old one
    // before the rows are touched.
    if (group == groups.end()) group = groups.insert(groups.end(), Group{org, {}});
    // Several bindings may name the same row; counting it once keeps duplicates from looking like
    // an ambiguity.
    if (std::find(group->rows.begin(), group->rows.end(), *entry.hub_row_id) == group->rows.end()) {
      group->rows.push_back(*entry.hub_row_id);
    }
  }
  const std::string_view configured = text::trim_white(configured_org_id);
  if (!configured.empty()) {
    const auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.org == configured; });
    // A configured organisation that is absent or holds several rows doesn't end the search: the
    // rule below may still pick a sole organisation of another name.
    if (group != groups.end() && group->rows.size() == 1) return RosterPick{group->org, group->rows.front()};
  }
  if (groups.size() == 1 && groups.front().rows.size() == 1)
    return RosterPick{groups.front().org, groups.front().rows.front()};
  return std::nullopt;
}

void warn_identity_unresolved(std::string_view reason, std::string_view detail) {
  // exchange sets the latch and reads its old value in one step, so of several tasks failing
  // together just one writes the warning.
  if (g_identity_warned.exchange(true)) return;
  kLog.warn(
      "lumetra 身份解析无结果：{}；{}——发现上报整轮跳过，网页 Cameras 将保持 0，请查本地绑定条目与云配对状态（后续同类只入 diag 通道，解析恢复后复位）",
      reason, detail);
}

asio::awaitable<IdentitySnapshot> resolve_identity_snapshot(std::shared_ptr<hub::HubState> hub) {
  CloudContext base;
  std::string hub_id;
  {
    const auto config = co_await hub->config.read();
    const config::CloudSection& cloud = config->cloud;
    base.url = cloud.supabase_url;
    base.anon_key = cloud.supabase_anon_key;
    base.org_id = cloud.organization_id;  // the configured organisation until a pick replaces it
    base.warehouse_id = cloud.warehouse_id;
    if (cloud.api_base) base.api_base = env::normalize_api_base(*cloud.api_base);
    base.printers = config->printers;
    base.scales = config->scales;
    hub_id = config->hub.hub_id;
  }
  base.hub_name = context_hub_name(hub_id);
  base.platform = platform_name();
  std::string reason = "名册段未跑（后端坐标不全）";

  if (base.url.empty() || base.anon_key.empty()) {
    logging::log_diag_info(fmt::format("lm-snap: 后端坐标不全（url 空={}、anon 空={}），名册段跳过",
                                       yes_no(base.url.empty()), yes_no(base.anon_key.empty())));
  } else {
    // The entries are copied because the read result is a temporary that ends with this statement,
    // while the loops and the pick below still need them.
    const std::vector<ws::BindingEntry> entries = (co_await hub->roster().file().read())->entries;
    std::size_t active = 0;
    std::size_t with_row = 0;
    std::size_t with_hash = 0;
    // These counts serve the log only. They are taken separately and ignore the organisation, so 2
    // active, 2 with a row and 2 with a hash can still end without a pick.
    for (const ws::BindingEntry& entry : entries) {
      if (entry.state != ws::BindingState::kActive) continue;
      ++active;
      if (present(entry.hub_row_id)) ++with_row;
      if (present(entry.device_token_hash)) ++with_hash;
    }
    std::optional<RosterPick> pick = pick_roster_identity(entries, base.org_id);
    // Built before the pick is moved from below, and kept because the warnings after a failed
    // fallback quote it.
    reason =
        fmt::format("名册 Active {} 条（带行 id {}、带 token hash {}），单槽 org 提示{}，lm_roster_identity={}", active,
                    with_row, with_hash, text::is_blank(base.org_id) ? "为空" : "在位", debug_optional_pair(pick));
    logging::log_diag_info(fmt::format("lm-snap: {}", reason));
    if (pick) {
      g_identity_warned.store(false);
      base.org_id = std::move(pick->first);
      base.hub_row_id = std::move(pick->second);
      co_return IdentitySnapshot{.identity = std::move(base), .from_roster = true};
    }
  }

  // Reached both when the backend coordinates are missing and when the roster gave no pick.
  std::optional<CloudContext> legacy = co_await cloud_context_from_config(hub);
  if (!legacy) {
    logging::log_diag_info("lm-snap: legacy cloud_ready=None，本轮无 LM 身份");
    warn_identity_unresolved(reason, "legacy cloud_ready=None");
    co_return IdentitySnapshot{};
  }
  // A legacy context without a row id counts as unresolved, so a caller that receives an identity
  // from this branch also has a row to address.
  if (!legacy->hub_row_id || legacy->hub_row_id->empty()) {
    logging::log_diag_info("lm-snap: legacy 快照在位但无行 id，本轮无 LM 身份");
    warn_identity_unresolved(reason, "legacy 快照在位但无行 id");
    co_return IdentitySnapshot{};
  }
  g_identity_warned.store(false);
  logging::log_diag_info(fmt::format("lm-snap: legacy 回落命中行 id {}", *legacy->hub_row_id));
  co_return IdentitySnapshot{.identity = std::move(legacy), .from_roster = false};
}

}  // namespace corvane::cloud
