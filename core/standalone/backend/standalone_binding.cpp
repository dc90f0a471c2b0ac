/*
 * Moves a hub from unbound to bound, with the configuration's `organization_id` as the switch
 * between the two states. While it is absent, the local pass keeps the stamp file current, and the
 * cloud steps find the hub's row by `hub_local_id`, patch the stamp into it and look for a
 * finished binding. Once the binding is stored, the stamp file is cleared, and later passes clear
 * any leftover. Requests finish before the configuration's write lock is taken.
 */
#include "core/standalone/backend/standalone_binding.hpp"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/config/config_store.hpp"
#include "core/logging/logging.hpp"
#include "core/net/url.hpp"
#include "core/standalone/files/standalone_audit.hpp"

namespace corvane::standalone {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

const logging::Logger kLog{"corvane_core::standalone::binding"};

bool is_text(const json& row, std::string_view name) {
  auto it = row.find(name);
  return it != row.end() && it->is_string();
}

// An empty string counts as missing here, unlike in `is_text`; the binding test depends on that
// difference.
bool non_empty_text(const json& row, std::string_view name) {
  auto it = row.find(name);
  return it != row.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// The first row of an array reply, when there is one and it is an object.
const json* first_row(const json& reply) {
  // The emptiness test must precede `front()`, which is undefined on an empty array. The pointer
  // returned refers into `reply`, so the reply has to outlive it.
  if (!reply.is_array() || reply.empty() || !reply.front().is_object()) return nullptr;
  return &reply.front();
}

}  // namespace

void refresh_pairing_stamp(const config::HubConfig& config, const std::filesystem::path& folder, const Clock& clock) {
  // Presence alone decides: even an empty `organization_id` takes the bound branch below.
  if (!config.standalone.organization_id) {
    Result<std::optional<PairingState>> stamped =
        verify_standalone_pairing_code(folder, config.hub.pairing_code, clock);
    // There are three outcomes: an error is logged, a new stamp is announced, and a success
    // without a value stays silent, so passes that change nothing do not fill the log.
    if (!stamped) {
      kLog.warn("standalone 配对码派生缓存刷新失败（下轮重试）：{}", stamped.error().text);
    } else if (*stamped) {
      kLog.info("standalone 未绑定：配对码派生缓存已按 config 码值刷新（打点用）");
    }
    return;
  }
  // Reading first keeps the audit trail quiet: a bound hub with no stamp file adds no line on each
  // pass.
  if (read_standalone_pairing(folder)) {
    (void)clear_standalone_pairing(folder);
    append_standalone_audit(folder, "pairing_code_cleared", json{{"reason", "already_bound"}}, clock);
  }
}

namespace {

asio::awaitable<Result<std::string>> write_stamp(const StandaloneRestContext& context, const std::string& hub_id,
                                                 const PairingState& stamp) {
  Result<json> found = co_await standalone_rest_call(
      context, "GET", "corvanes", fmt::format("?hub_local_id=eq.{}&select=id", net::percent_encode(hub_id)));
  if (!found) co_return fail(found.error().text);
  const json* row = first_row(*found);
  // A lookup that matches nothing is still a successful request with an empty array, so the
  // missing row has to be caught here, apart from the request error above.
  if (row == nullptr || !is_text(*row, "id")) {
    kLog.warn(
        "stamp_pairing_code：按 hub_local_id 查无 corvanes 行，跳过打点不建行（建行支已退役，行由云端 pair 端点签发）");
    co_return fail("corvanes 行不存在（建行支已退役，不建行）");
  }
  std::string row_id = row->at("id").get<std::string>();
  json body{{"pairing_code_hash", stamp.pairing_code_hash},
            {"pairing_code_issued_at", format_rfc3339(stamp.issued_at, TimeForm::kOffset)}};
  Result<json> written =
      co_await standalone_rest_call(context, "PATCH", "corvanes", fmt::format("?id=eq.{}", net::percent_encode(row_id)),
                                    std::move(body), std::string{"return=representation"});
  if (!written) co_return fail(written.error().text);
  co_return row_id;
}

}  // namespace

// `hub_id` and `stamp` are taken by value so that they live in the coroutine across its
// suspensions; `context` and `state` are references and must outlive it.
asio::awaitable<Status> stamp_pairing_code(const StandaloneRestContext& context, std::string hub_id, PairingState stamp,
                                           hub::HubState& state) {
  Result<std::string> row_id = co_await write_stamp(context, hub_id, stamp);
  if (!row_id) {
    kLog.warn("standalone 配对打点写回失败（下轮重试）：{}", row_id.error().text);
    co_return fail(row_id.error().text);
  }
  // Memory only: the next save of the configuration writes it.
  auto live = co_await state.config.write();
  // A row id already in the configuration is kept; the one just found only fills a gap.
  if (!live->standalone.hub_row_id) live->standalone.hub_row_id = std::move(*row_id);
  co_return ok();
}

asio::awaitable<void> complete_standalone_binding(const StandaloneRestContext& context, std::string hub_id,
                                                  hub::HubState& state, std::filesystem::path folder) {
  Result<json> found = co_await standalone_rest_call(
      context, "GET", "corvanes",
      fmt::format("?hub_local_id=eq.{}&select=id,organization_id,device_token_hash", net::percent_encode(hub_id)));
  if (!found) co_return;
  const json* row = first_row(*found);
  // Both fields must be filled before the row counts as bound. With organization_id "org-1" and an
  // empty device_token_hash the function returns without changing anything, so the hub stays
  // unbound.
  if (row == nullptr || !non_empty_text(*row, "organization_id") || !non_empty_text(*row, "device_token_hash") ||
      !is_text(*row, "id")) {
    co_return;
  }
  {
    // Both values are set under one lock, so no reader sees the organisation without its row id.
    // The block releases the lock before the stamp file is touched.
    auto live = co_await state.config.write();
    live->standalone.organization_id = row->at("organization_id").get<std::string>();
    live->standalone.hub_row_id = row->at("id").get<std::string>();
    (void)config::save_config(*live, state.sealer());  // the values hold in memory either way
  }
  // Clearing comes after the organisation is set: if the file survives, `refresh_pairing_stamp`
  // finds the hub bound on a later pass and tries again.
  if (read_standalone_pairing(folder)) {
    (void)clear_standalone_pairing(folder);
    append_standalone_audit(folder, "pairing_code_cleared", json{{"reason", "binding_completed"}}, state.clock());
  }
}

}  // namespace corvane::standalone
