#include "core/vision/discovery/recorder_claim.hpp"

#include <nlohmann/json.hpp>

#include "core/config/hub_config.hpp"

namespace corvane::vision::discovery {

std::optional<config::RtspSecretEntry> find_nvr_rtsp_secret(const config::HubConfig& config, std::string_view host) {
  const std::string key = config::normalize_nvr_host(host);
  for (const auto& entry : config.vision_nvr_rtsp_secrets) {
    if (entry.camera_id == key) return entry;
  }
  return std::nullopt;
}

std::optional<config::CameraLogin> job_credentials(const nlohmann::json& job) {
  if (!job.is_object()) return std::nullopt;
  const auto credentials = job.find("credentials");
  if (credentials == job.end() || !credentials->is_object()) return std::nullopt;
  const auto username = credentials->find("username");
  const auto password = credentials->find("password");
  if (username == credentials->end() || password == credentials->end()) return std::nullopt;
  if (!username->is_string() || !password->is_string()) return std::nullopt;
  config::CameraLogin login{username->get<std::string>(), password->get<std::string>()};
  if (login.username.empty() || login.password.empty()) return std::nullopt;
  return login;
}

std::string reply_code(const nlohmann::json& body) {
  if (!body.is_object()) return {};
  const auto code = body.find("code");
  if (code == body.end() || !code->is_string()) return {};
  return code->get<std::string>();
}

}  // namespace corvane::vision::discovery
