#include "core/diag/diag_identity.hpp"

#include <string_view>
#include <utility>

#include "core/base/text.hpp"
#include "core/cloud/identity.hpp"
#include "core/diag/diag_access.hpp"
#include "core/env/identity.hpp"
#include "core/hub/live_report_state.hpp"
#include "core/live/live_report.hpp"
#include "core/logging/logging.hpp"
#include "core/net/header_value.hpp"
#include "core/ws/bindings_store.hpp"

namespace corvane::diag {

std::string diag_brand(const config::HubConfig& config) {
  return config.hub.brand ? *config.hub.brand : std::string("quillory");
}

namespace {

const logging::Logger kLog{"corvane_core::diag::diag_identity"};

struct HubFacts {
  std::string hub_local_id;
  std::string brand;
};

HubFacts hub_facts(const config::HubConfig& config) { return HubFacts{config.hub.hub_id, diag_brand(config)}; }

// The roster path: the snapshot's identity with its organisation's active binding.
boost::asio::awaitable<std::optional<DiagUploadContext>> roster_context(std::shared_ptr<hub::HubState> hub,
                                                                        const HubFacts& facts) {
  const cloud::IdentitySnapshot snapshot = co_await cloud::resolve_identity_snapshot(hub);
  if (!snapshot.identity || !snapshot.from_roster) co_return std::nullopt;
  const cloud::CloudContext& identity = *snapshot.identity;
  const std::string org(text::trim_white(identity.org_id));
  if (org.empty()) co_return std::nullopt;
  if (text::trim_white(identity.anon_key).empty()) co_return std::nullopt;
  if (!identity.hub_row_id) co_return std::nullopt;
  const std::string row(text::trim_white(*identity.hub_row_id));
  if (row.empty()) co_return std::nullopt;

  std::optional<std::string> binding_base;
  std::optional<std::string> binding_brand;
  {
    auto roster = co_await hub->roster().file().read();
    for (const ws::BindingEntry& entry : roster->entries) {
      if (entry.state != ws::BindingState::kActive || text::trim_white(entry.org_id) != org) continue;
      binding_base = entry.api_base;
      if (!text::trim_white(entry.brand).empty()) binding_brand = entry.brand;
      break;
    }
  }
  std::optional<std::string_view> brand;
  if (binding_brand) brand = *binding_brand;
  std::optional<std::string> base = pick_hub_web_base(binding_base, identity.api_base, brand);
  if (!base) co_return std::nullopt;
  co_return DiagUploadContext{std::move(*base), identity.anon_key, org, facts.hub_local_id, facts.brand, row};
}

std::optional<DiagUploadContext> legacy_context(const config::HubConfig& config, const HubFacts& facts) {
  const config::CloudSection& cloud = config.cloud;
  if (!cloud.enabled || !cloud.api_base) return std::nullopt;
  std::optional<std::string> base = env::normalize_api_base(*cloud.api_base);
  if (!base || cloud.supabase_anon_key.empty() || cloud.organization_id.empty()) return std::nullopt;
  return DiagUploadContext{std::move(*base), cloud.supabase_anon_key, cloud.organization_id, facts.hub_local_id,
                           facts.brand,      cloud.hub_row_id};
}

void show_reporting(hub::HubState& hub, bool disabled) {
  if (auto report = hub.live_report.get()) {
    if (disabled) {
      live::mark_diag_reporting_disabled(*report);
    } else {
      live::mark_diag_reporting_enabled(*report);
    }
  }
}

}  // namespace

std::vector<records::DiagBundleRequest> DiagPart::bundle_requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void DiagPart::set_bundle_requests(std::vector<records::DiagBundleRequest> requests) {
  std::lock_guard lock(mutex_);
  requests_ = std::move(requests);
}

std::optional<records::DiagBundleRequest> DiagPart::find_bundle_request(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const records::DiagBundleRequest& request : requests_) {
    if (request.id == id) return request;
  }
  return std::nullopt;
}

std::size_t DiagPart::remove_bundle_requests(std::string_view id) {
  std::lock_guard lock(mutex_);
  return std::erase_if(requests_, [id](const records::DiagBundleRequest& request) { return request.id == id; });
}

std::optional<MonoTime> DiagPart::latched_at() const {
  std::lock_guard lock(mutex_);
  return latched_at_;
}

void DiagPart::set_latch(std::optional<MonoTime> at) {
  std::lock_guard lock(mutex_);
  latched_at_ = at;
}

bool DiagPart::exchange_identity_warned(bool warned) {
  std::lock_guard lock(mutex_);
  return std::exchange(identity_warned_, warned);
}

bool DiagPart::latch_poll_failure(const std::string& hub_row_id) {
  std::lock_guard lock(mutex_);
  return poll_failures_.insert(hub_row_id).second;
}

void DiagPart::clear_poll_failure(const std::string& hub_row_id) {
  std::lock_guard lock(mutex_);
  poll_failures_.erase(hub_row_id);
}

std::shared_ptr<DiagPart> diag_part(hub::HubState& hub) {
  return hub.diag.get_or_make([] { return std::make_shared<DiagPart>(); });
}

void latch_diag_reporting_off(hub::HubState& hub) {
  diag_part(hub)->set_latch(hub.clock().mono_now());
  show_reporting(hub, true);
}

bool diag_stop_latch_active(hub::HubState& hub) {
  const std::optional<MonoTime> at = diag_part(hub)->latched_at();
  if (!at) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(hub.clock().mono_now() - *at);
  return elapsed < kDiagStopLatchFor;
}

void release_diag_stop_latch(hub::HubState& hub) {
  diag_part(hub)->set_latch(std::nullopt);
  show_reporting(hub, false);
}

boost::asio::awaitable<std::optional<DiagUploadContext>> prepare_diag_upload_context(
    std::shared_ptr<hub::HubState> hub) {
  if (diag_stop_latch_active(*hub)) co_return std::nullopt;
  const std::shared_ptr<DiagPart> part = diag_part(*hub);
  if (part->latched_at()) {
    release_diag_stop_latch(*hub);
    kLog.info("诊断上报停发闩到期，解闩复查服务端开关");
  }
  HubFacts facts;
  {
    auto config = co_await hub->config.read();
    facts = hub_facts(*config);
  }
  std::optional<DiagUploadContext> context = co_await roster_context(hub, facts);
  if (!context) {
    auto config = co_await hub->config.read();
    context = legacy_context(*config, facts);
  }
  if (context) {
    part->exchange_identity_warned(false);
    co_return context;
  }
  if (!part->exchange_identity_warned(true)) {
    kLog.warn(
        "diag 上报身份解析无结果：名册与 legacy 单槽均无可用坐标，诊断事件暂存本地队列待身份恢复后补发（后续同类不再重复 warn，解析恢复后复位）");
  }
  co_return std::nullopt;
}

Result<net::HttpHeaders> diag_request_headers(const DiagUploadContext& context) {
  if (!net::is_field_value(context.bearer)) return fail("通道凭证头非法");
  net::HttpHeaders headers;
  headers.emplace_back("Authorization", "Bearer " + context.bearer);
  headers.emplace_back("Content-Type", "application/json");
  const std::string& id =
      context.hub_row_id && !context.hub_row_id->empty() ? *context.hub_row_id : context.hub_local_id;
  if (net::is_field_value(id)) headers.emplace_back("x-hub-id", id);
  return headers;
}

}  // namespace corvane::diag
