#pragma once
// Small readings around a claimed recorder (NVR) discovery job: the recorder credentials the
// station stores for a host, the credentials the job carries, and the "code" of a hub API reply.
// Pure; a missing or malformed input gives an absent or empty result.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/config/camera_secrets.hpp"

namespace corvane::config {
struct HubConfig;
}

namespace corvane::vision::discovery {

// The first `vision_nvr_rtsp_secrets` entry whose key equals the host's key
// (config::normalize_nvr_host) byte for byte; keys are compared as stored.
std::optional<config::RtspSecretEntry> find_nvr_rtsp_secret(const config::HubConfig& config, std::string_view host);

// The job's "credentials": "username" and "password" both strings and neither empty (a blank one
// counts; nothing is trimmed). None otherwise.
std::optional<config::CameraLogin> job_credentials(const nlohmann::json& job);

// The body's "code" when the body is an object and that member a string; "" otherwise.
std::string reply_code(const nlohmann::json& body);

}  // namespace corvane::vision::discovery
