#include "core/live/live_claim_support.hpp"

#include <exception>
#include <source_location>
#include <utility>

#include "core/base/text.hpp"
#include "core/logging/logging.hpp"
#include "core/records/diag_journal.hpp"
#include "core/runtime/join_all.hpp"
#include "core/runtime/race.hpp"

namespace corvane::live {

namespace asio = boost::asio;

namespace {

const logging::Logger kLog{"corvane_core::live_gateway"};

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }
bool not_blank(const std::optional<std::string>& text) { return text && !text::trim_white(*text).empty(); }

}  // namespace

std::optional<std::string> pick_live_hub_row_id(const std::optional<std::string>& configured,
                                                const std::optional<std::string>& resolved) {
  if (present(resolved)) return resolved;
  if (present(configured)) return configured;
  return std::nullopt;
}

std::optional<std::string> pick_live_device_proof(const std::optional<std::string>& preferred,
                                                  const std::optional<std::string>& configured_hub_row_id,
                                                  std::string_view hub_row_id,
                                                  const std::optional<std::string>& configured_proof) {
  if (not_blank(preferred)) return preferred;
  if (configured_hub_row_id && text::trim_white(*configured_hub_row_id) == hub_row_id) {
    if (not_blank(configured_proof)) return configured_proof;
  }
  return std::nullopt;
}

lumetra::HubApiTarget with_device_proof(lumetra::HubApiTarget target, const std::optional<std::string>& proof) {
  target.device_proof = not_blank(proof) ? proof : std::nullopt;
  return target;
}

bool live_diag_due(LiveGateway& gateway, std::string_view key) { return gateway.diag_due(key, kLiveDiagWindow); }

asio::awaitable<void> submit_live_event(const LiveGateway& gateway, records::DiagEvent event) {
  const SubmitDiagnostic& submit = gateway.submit_diagnostic();
  if (!submit) co_return;
  const std::string code = event.error_code.value_or("");
  try {
    co_await submit(std::move(event));
  } catch (const std::exception& error) {
    kLog.warn("live: 诊断事件入队失败（{}）: {}", code, error.what());
  }
}

asio::awaitable<bool> emit_vision_live_warning(LiveGateway& gateway, std::string message, std::string dedupe_key,
                                               std::string code) {
  if (!live_diag_due(gateway, dedupe_key)) co_return false;
  co_await submit_live_event(gateway, records::diag_event_warning("vision_live", std::move(code), std::move(message)));
  co_return true;
}

bool live_state_take_idle_flag(LiveGateway& gateway) { return gateway.take_idle_flag(); }

CameraGroups group_claimed_rows_by_camera(const std::vector<nlohmann::json>& rows) {
  CameraGroups groups;
  std::vector<std::string> keys;
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const nlohmann::json& row = rows[index];
    std::string key;
    if (row.is_object()) {
      const auto found = row.find("camera_id");
      if (found != row.end() && found->is_string()) key = found->get<std::string>();
    }
    std::size_t at = 0;
    while (at < keys.size() && keys[at] != key) ++at;
    if (at == keys.size()) {
      keys.push_back(std::move(key));
      groups.emplace_back();
    }
    groups[at].push_back(index);
  }
  return groups;
}

asio::awaitable<void> start_camera_group_sessions(std::vector<std::size_t> group,
                                                  const std::vector<nlohmann::json>& rows, const LiveStartArgs& args) {
  for (const std::size_t index : group) {
    co_await start_live_session(args.context, args.hub_row_id, args.relay_fallback, rows[index], args.live_enabled);
  }
}

asio::awaitable<void> start_claimed_sessions(const std::vector<nlohmann::json>& rows, const LiveStartArgs& args) {
  const CameraGroups groups = group_claimed_rows_by_camera(rows);
  std::vector<asio::awaitable<void>> starts;
  starts.reserve(groups.size());
  for (const auto& group : groups) starts.push_back(start_camera_group_sessions(group, rows, args));
  const auto joined = co_await runtime::join_all(std::move(starts), runtime::JoinMembers::own_strands);
  for (const std::exception_ptr& error : joined.errors) {
    if (error) runtime::detail::report_lost_exception(error, std::source_location::current());
  }
}

}  // namespace corvane::live
