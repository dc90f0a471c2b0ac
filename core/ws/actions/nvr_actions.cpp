#include "core/ws/actions/nvr_actions.hpp"

#include <utility>

#include "core/base/text.hpp"
#include "core/config/camera_secrets.hpp"
#include "core/config/config_store.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/ws/actions/action_params.hpp"

namespace corvane::ws {
namespace {

const logging::Logger kLog{"corvane_core::ws::vision"};

}  // namespace

std::optional<std::string> read_nvr_host_param(const nlohmann::json& params) {
  const std::string text = text_param(params, "nvr_host");
  const std::string_view trimmed = text::trim_white(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void set_nvr_rtsp_secret(config::HubConfig& config, std::string_view host, std::string username, std::string password) {
  config::set_rtsp_secret(config.vision_nvr_rtsp_secrets, normalize_nvr_host(host), std::move(username),
                          std::move(password));
}

bool clear_nvr_rtsp_secret(config::HubConfig& config, std::string_view host) {
  return config::remove_rtsp_secret(config.vision_nvr_rtsp_secrets, normalize_nvr_host(host));
}

boost::asio::awaitable<WsReply> handle_set_nvr_rtsp_secret(ActionCall& call) {
  const nlohmann::json params = call.request.params.value_or(nlohmann::json());
  const std::optional<std::string> host = read_nvr_host_param(params);
  if (!host)
    co_return error_reply(call.request.id, ErrorCode::kBadRequest, "还没有填写 NVR 地址（nvr_host），凭证未保存");
  std::string username = text_param(params, "username");
  std::string password = text_param(params, "password");
  if (password.empty())
    co_return error_reply(call.request.id, ErrorCode::kBadRequest, "还没有填写 NVR 密码，凭证未保存");
  const std::string key = normalize_nvr_host(*host);
  hub::HubState& state = *call.state;
  auto config = co_await state.config.write();
  auto save = [&] {
    return config::change_and_save(*config, state.sealer(), [&](config::HubConfig& live) -> Status {
      set_nvr_rtsp_secret(live, *host, std::move(username), std::move(password));
      return ok();
    });
  };
  if (Status saved = co_await runtime::run_blocking(save); !saved) {
    co_return error_reply(call.request.id, ErrorCode::kInternal, "保存 NVR 凭证失败：" + saved.error().text);
  }
  kLog.info("vision: 已更新 NVR 分组凭证（host {}）", key);
  co_return ok_reply(call.request.id, nlohmann::json{{"nvr_host", key}, {"nvr_rtsp_secret_set", true}});
}

boost::asio::awaitable<WsReply> handle_clear_nvr_rtsp_secret(ActionCall& call) {
  const nlohmann::json params = call.request.params.value_or(nlohmann::json());
  const std::optional<std::string> host = read_nvr_host_param(params);
  if (!host)
    co_return error_reply(call.request.id, ErrorCode::kBadRequest, "还没有填写 NVR 地址（nvr_host），无法清除凭证");
  const std::string key = normalize_nvr_host(*host);
  hub::HubState& state = *call.state;
  auto config = co_await state.config.write();
  auto save = [&] {
    return config::change_and_save(*config, state.sealer(), [&](config::HubConfig& live) -> Status {
      clear_nvr_rtsp_secret(live, *host);
      return ok();
    });
  };
  if (Status saved = co_await runtime::run_blocking(save); !saved) {
    co_return error_reply(call.request.id, ErrorCode::kInternal, "清除 NVR 凭证失败：" + saved.error().text);
  }
  kLog.info("vision: 已清除 NVR 分组凭证（host {}）", key);
  co_return ok_reply(call.request.id, nlohmann::json{{"nvr_host", key}, {"nvr_rtsp_secret_set", false}});
}

}  // namespace corvane::ws
