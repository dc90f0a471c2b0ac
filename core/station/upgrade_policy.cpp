#include "core/station/upgrade_policy.hpp"

#include <algorithm>
#include <initializer_list>

#include "core/base/atomic_file.hpp"
#include "core/base/instant.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/text.hpp"
#include "core/env/brand.hpp"
#include "core/hub/upgrade_commands.hpp"

namespace corvane::station {
namespace {

using nlohmann::json;

bool policy_is_blank(std::string_view text) { return text::trim_ascii_space(text).empty(); }

bool present_not_blank(const std::optional<std::string>& text) { return text && !policy_is_blank(*text); }

// The value of the first key the object holds, whatever its type; null when none.
const json* first_present(const json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object()) return nullptr;
  for (const char* key : keys) {
    if (const auto it = object.find(key); it != object.end()) return &*it;
  }
  return nullptr;
}

std::optional<std::string> string_of(const json* value) {
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> non_empty_string(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<UpgradeCommand> read_command(const json& element) {
  std::optional<std::string> id = string_of(first_present(element, {"id"}));
  std::optional<std::string> target = string_of(first_present(element, {"target_version", "targetVersion"}));
  if (!id || id->empty() || !target || target->empty()) return std::nullopt;
  const json* force = first_present(element, {"force"});
  return UpgradeCommand{
      .id = std::move(*id),
      .kind = string_of(first_present(element, {"kind"})).value_or("upgrade"),
      .target_version = std::move(*target),
      .origin = string_of(first_present(element, {"origin"})).value_or("platform"),
      .brand = string_of(first_present(element, {"brand"})),
      .expires_at = string_of(first_present(element, {"expires_at", "expiresAt"})),
      .created_at = string_of(first_present(element, {"created_at", "createdAt"})),
      .force = force && force->is_boolean() && force->get<bool>(),
  };
}

bool brand_mismatch(const UpgradeCommand& command, const ManifestFacts& facts, const UpgradeCheckContext& context) {
  if (!present_not_blank(context.brand)) return false;
  if (present_not_blank(command.brand)) return *command.brand != *context.brand;
  return present_not_blank(facts.brand) && *facts.brand != *context.brand;
}

}  // namespace

std::string upgrade_manifest_url(const cloud::UpgradeCommands& state) {
  if (auto stored = state.manifest_url(); stored && !stored->empty()) return std::move(*stored);
  return "https://" + std::string(env::download_host()) + "/downloads/hub/latest.json";
}

std::vector<std::string> read_blocked_versions(const json& value) {
  std::vector<std::string> out;
  if (!value.is_object()) return out;
  for (const char* key : {"blocked_versions", "blockedVersions", "version_blocks", "blocked"}) {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_array()) continue;
    for (const json& element : *it) {
      if (element.is_string()) {
        out.push_back(element.get<std::string>());
      } else if (auto version = string_of(first_present(element, {"version"}))) {
        out.push_back(std::move(*version));
      }
    }
    break;
  }
  return out;
}

ManifestFacts parse_manifest_facts(const json& manifest) {
  return ManifestFacts{.blocked_versions = read_blocked_versions(manifest),
                       .version = string_of(first_present(manifest, {"version"})),
                       .brand = string_of(first_present(manifest, {"brand"}))};
}

UpgradeCheckContext load_upgrade_check_context(const std::filesystem::path& config_dir,
                                               std::optional<std::string> brand, const Clock& clock) {
  json state;
  if (auto text = read_file_bytes(config_dir / kUpdateStateFile)) {
    if (auto parsed = codec::parse_json(*text)) state = std::move(*parsed);
  }
  return UpgradeCheckContext{.running_version = CORVANE_VERSION,
                             .brand = std::move(brand),
                             .rolled_back_from = non_empty_string(state, "rolled_back_from"),
                             .last_good_version = non_empty_string(state, "last_good_version"),
                             .now = clock.wall_now()};
}

std::optional<std::string_view> validate_upgrade_command(const UpgradeCommand& command, const ManifestFacts& facts,
                                                         const UpgradeCheckContext& context) {
  if (command.expires_at) {
    // A deadline that does not parse is no deadline.
    if (auto deadline = parse_rfc3339(*command.expires_at); deadline && *deadline <= context.now) return "expired";
  }
  if (brand_mismatch(command, facts, context)) return "brand_mismatch";
  if (command.kind == "upgrade") {
    if (command.target_version == context.running_version) return "already_current";
    if (!facts.version || *facts.version != command.target_version) return "manifest_moved";
    if (std::ranges::find(facts.blocked_versions, command.target_version) != facts.blocked_versions.end()) {
      return "version_blocked";
    }
    if (context.rolled_back_from && *context.rolled_back_from == command.target_version &&
        !(command.force && command.origin == "platform")) {
      return "rolled_back_version";
    }
    return std::nullopt;
  }
  if (command.kind == "rollback") {
    if (context.last_good_version && *context.last_good_version == command.target_version) return std::nullopt;
    return "rollback_target_mismatch";
  }
  return "unsupported_kind";
}

UpgradeCommandReply parse_upgrade_commands(const json& reply) {
  const json* root = &reply;
  if (reply.is_object() && !reply.contains("commands")) {
    if (const auto data = reply.find("data"); data != reply.end()) root = &*data;
  }
  const json* list = nullptr;
  if (root->is_array()) {
    list = root;
  } else if (root->is_object()) {
    if (const auto commands = root->find("commands"); commands != root->end()) {
      list = &*commands;  // must be the array; "data" is then not consulted
    } else if (const auto data = root->find("data"); data != root->end()) {
      list = &*data;
    }
  }
  UpgradeCommandReply out;
  if (list && list->is_array()) {
    for (const json& element : *list) {
      if (auto command = read_command(element)) out.commands.push_back(std::move(*command));
    }
  }
  out.blocked_versions = read_blocked_versions(*root);
  return out;
}

}  // namespace corvane::station
