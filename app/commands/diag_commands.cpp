#include "app/commands/diag_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/command_binding.hpp"
#include "core/base/random.hpp"
#include "core/diag/diag_access.hpp"
#include "core/diag/diag_bundle.hpp"
#include "core/diag/diag_identity.hpp"
#include "core/logging/logging.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::app {
namespace {

namespace asio = boost::asio;

const logging::Logger kLog{"quillory_corvane::commands::diag_bundle"};

// The status of the reply, or the text of why no reply came.
asio::awaitable<Result<int>> post_diag_body(const diag::DiagUploadContext& context, const nlohmann::json& body) {
  Result<net::HttpHeaders> headers = diag::diag_request_headers(context);
  if (!headers) co_return std::unexpected(std::move(headers.error()));
  // The page's request id is only a text: it goes into the body through the JSON writer.
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  net::HttpRequest request = diag::diag_http_client()->request(
      "POST", context.api_base + std::string(diag::kDiagEventsPath), std::move(*headers), std::move(text));
  net::HttpResult sent = co_await net::http_send(std::move(request));
  if (!sent) co_return fail(sent.error().text);
  co_return sent->status;
}

asio::awaitable<Status> upload_bundle(const diag::DiagUploadContext& context, const std::string& request_id,
                                      std::uint32_t hours) {
  std::string content =
      co_await runtime::run_blocking([hours] { return diag::redact_bundle_text(diag::build_diag_bundle(hours)); });
  nlohmann::json upload = nlohmann::json::object();
  upload["request_id"] = request_id;
  upload["content_text"] = std::move(content);
  nlohmann::json body = nlohmann::json::object();
  body["bundle_upload"] = std::move(upload);
  Result<int> status = co_await post_diag_body(context, body);
  if (!status) co_return fail_coded("diag_upload_failed", fmt::format("诊断包上传失败: {}", status.error().text));
  if (*status < 200 || *status > 299) {
    co_return fail_coded("diag_upload_refused", fmt::format("诊断包上传被拒 {}", net::status_display(*status)));
  }
  co_return ok();
}

}  // namespace

Json cmd_get_diag_bundle_pending(hub::HubState& hub) {
  Json out = Json::array();
  for (const records::DiagBundleRequest& request : diag::diag_part(hub)->bundle_requests()) {
    Json item = Json::object();
    item["id"] = request.id;
    item["hours"] = request.hours;
    if (request.note) item["note"] = *request.note;
    if (request.requested_at) item["requested_at"] = *request.requested_at;
    out.push_back(std::move(item));
  }
  return out;
}

asio::awaitable<Result<Json>> cmd_respond_diag_bundle(std::shared_ptr<hub::HubState> hub, std::string request_id,
                                                      bool approved) {
  const std::shared_ptr<diag::DiagPart> part = diag::diag_part(*hub);
  const std::optional<records::DiagBundleRequest> found = part->find_bundle_request(request_id);
  const std::optional<diag::DiagUploadContext> context = co_await diag::prepare_diag_upload_context(hub);
  if (!context) {
    kLog.info("诊断包请求 {} 已回应 approved={}（纯本地模式，未出网）", request_id, approved);
    part->remove_bundle_requests(request_id);
    co_return Json(nullptr);
  }
  if (approved) {
    const std::uint32_t hours = found ? found->hours : diag::kDefaultBundleHours;
    Status uploaded = co_await upload_bundle(*context, request_id, hours);
    // A failed approval stays in the list so that the user can approve it again.
    if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
  } else {
    nlohmann::json decline = nlohmann::json::object();
    decline["request_id"] = request_id;
    nlohmann::json body = nlohmann::json::object();
    body["bundle_decline"] = std::move(decline);
    (void)co_await post_diag_body(*context, body);
  }
  part->remove_bundle_requests(request_id);
  co_return Json(nullptr);
}

asio::awaitable<Result<Json>> cmd_send_diag_bundle(std::shared_ptr<hub::HubState> hub) {
  const std::optional<diag::DiagUploadContext> context = co_await diag::prepare_diag_upload_context(hub);
  if (!context) co_return fail_coded("diag_not_connected", std::string(kDiagNotConnected));
  const std::string request_id = self_bundle_request_id();
  Status uploaded = co_await upload_bundle(*context, request_id, diag::kDefaultBundleHours);
  if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
  kLog.info("自助诊断包已发送（request_id={}）", request_id);
  co_return Json(nullptr);
}

std::string self_bundle_request_id() {
  std::string uuid = uuid_v4();
  std::erase(uuid, '-');
  return "self-" + uuid;
}

void bind_diag_commands(CommandRouter& router) {
  must(router.bind_inline("cmd_get_diag_bundle_pending", [](const CommandContext& ctx) -> Result<Json> {
    return cmd_get_diag_bundle_pending(*ctx.state.hub);
  }));
  must(router.bind_task("cmd_respond_diag_bundle", [](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
    std::shared_ptr<hub::HubState> hub = ctx.state.hub;
    std::string request_id = ctx.args.text("requestId");
    const bool approved = ctx.args.boolean("approved");
    co_return co_await cmd_respond_diag_bundle(std::move(hub), std::move(request_id), approved);
  }));
  must(router.bind_task("cmd_send_diag_bundle", [](const CommandContext& ctx) -> asio::awaitable<Result<Json>> {
    std::shared_ptr<hub::HubState> hub = ctx.state.hub;
    co_return co_await cmd_send_diag_bundle(std::move(hub));
  }));
}

}  // namespace corvane::app
