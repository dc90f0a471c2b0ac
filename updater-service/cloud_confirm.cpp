#include "updater-service/cloud_confirm.hpp"

#include <array>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/base/text.hpp"
#include "core/net/header_value.hpp"
#include "core/net/http_client.hpp"
#include "core/update/install_protocol.hpp"
#include "core/update/release_facts.hpp"

namespace corvane::update_service {
namespace {

namespace install_error = update::install_error;

constexpr std::array kConfirmed = {"acked", "issued", "downloading", "installing"};
constexpr std::array kTerminal = {"succeeded", "failed", "cancelled", "expired", "rolled_back"};

struct Answer {
  int status = 0;
  std::string body;
};

std::optional<Answer> ask(const ConfirmTarget& target, std::string_view command_id, const ConfirmOptions& options) {
  auto url = confirm_command_url(target, command_id, options.allow_loopback);
  if (!url) return std::nullopt;
  // A value that could add header lines makes the target count as not answering; nothing is sent.
  for (const auto* value : {&target.anon_key, &target.hub_row_id, &target.device_token_hash}) {
    if (!net::is_field_value(*value)) return std::nullopt;
  }
  net::HttpRequest request;
  request.method = "GET";
  request.url = std::move(*url);
  request.user_agent = "QuilloryHubUpdater/1.0";
  request.headers = {{"Authorization", "Bearer " + target.anon_key},
                     {"x-hub-row-id", target.hub_row_id},
                     {"x-hub-device-proof", target.device_token_hash}};
  request.connect_timeout = options.connect_timeout;
  request.total_timeout = options.total_timeout;
  request.low_speed_bytes_per_second = 1;
  request.low_speed_window = options.stall_window;
  request.max_body_bytes = kMaxConfirmBodyBytes;
  request.follow_redirects = false;
  auto response = net::http_request(request);
  if (!response) return std::nullopt;
  return Answer{response->status, text::to_valid_utf8(response->body)};
}

std::string text_member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

template <std::size_t N>
bool one_of(const std::array<const char*, N>& words, std::string_view text) {
  for (const char* word : words) {
    if (text == word) return true;
  }
  return false;
}

}  // namespace

Status confirm_upgrade_command(const std::vector<ConfirmTarget>& targets, std::string_view command_id,
                               std::string_view target_version, const ConfirmOptions& options) {
  std::optional<std::string_view> remembered;
  bool not_found = false;
  for (const auto& target : targets) {
    const auto answer = ask(target, command_id, options);
    if (!answer) continue;
    if (answer->status == 404) {
      not_found = true;
      continue;
    }
    if (answer->status != 200) continue;
    auto body = codec::parse_json(answer->body);
    if (!body || !body->is_object()) continue;
    const auto ok_member = body->find("ok");
    if (ok_member == body->end() || !ok_member->is_boolean() || !ok_member->get<bool>()) continue;
    const auto command = body->find("command");
    if (command == body->end() || !command->is_object()) {
      remembered = install_error::kCloudCommandMismatch;
      continue;
    }
    if (text_member(*command, "id") != command_id || text_member(*command, "hub_id") != target.hub_row_id ||
        !update::versions_match(text_member(*command, "target_version"), target_version)) {
      remembered = install_error::kCloudCommandMismatch;
      continue;
    }
    const auto status = text_member(*command, "status");
    if (one_of(kConfirmed, status)) return ok();
    remembered =
        one_of(kTerminal, status) ? install_error::kCloudCommandTerminal : install_error::kCloudCommandMismatch;
  }
  if (remembered) return fail(std::string(*remembered));
  return fail(std::string(not_found ? install_error::kCloudCommandNotFound : install_error::kCloudUnreachable));
}

}  // namespace corvane::update_service
