#pragma once
// Whether a remote upgrade command may run: the command as the cloud sends it, the facts of the
// update channel's manifest, the hub's own facts, and the verdict. Nothing here writes, sends or logs.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"

namespace corvane::cloud {
class UpgradeCommands;
}

namespace corvane::station {

struct UpgradeCommand {
  std::string id;              // never empty
  std::string kind;            // "upgrade" or "rollback"; anything else is refused
  std::string target_version;  // never empty; compared as exact text
  std::string origin;
  std::optional<std::string> brand;
  std::optional<std::string> expires_at;  // RFC 3339
  std::optional<std::string> created_at;  // carried only
  bool force = false;

  bool operator==(const UpgradeCommand&) const = default;
};

struct ManifestFacts {
  std::vector<std::string> blocked_versions;  // order kept, repeats allowed
  std::optional<std::string> version;
  std::optional<std::string> brand;

  bool operator==(const ManifestFacts&) const = default;
};

struct UpgradeCheckContext {
  std::string running_version;
  std::optional<std::string> brand;  // the configuration's hub brand
  std::optional<std::string> rolled_back_from;
  std::optional<std::string> last_good_version;
  WallTime now;
};

// The commands of one reply, and the versions it blocks for its target.
struct UpgradeCommandReply {
  std::vector<UpgradeCommand> commands;
  std::vector<std::string> blocked_versions;
};

inline constexpr std::string_view kUpdateStateFile = "update-state.json";

// The manifest address the updater put into the record, else the built-in one on the download host.
std::string upgrade_manifest_url(const cloud::UpgradeCommands& state);

// The first of "blocked_versions", "blockedVersions", "version_blocks", "blocked" that holds an
// array: its strings, and the string "version" of its objects. Anything else: empty.
std::vector<std::string> read_blocked_versions(const nlohmann::json& value);

// "version" and "brand" when they are strings (empty ones too), and the blocked versions.
ManifestFacts parse_manifest_facts(const nlohmann::json& manifest);

// The running version, the brand given, and "rolled_back_from" and "last_good_version" of
// update-state.json in `config_dir` (absent unless a non-empty string; an unreadable file gives
// neither). Never fails.
UpgradeCheckContext load_upgrade_check_context(const std::filesystem::path& config_dir,
                                               std::optional<std::string> brand, const Clock& clock);

// Nothing when the command may run, else the verdict: "expired", "brand_mismatch",
// "already_current", "manifest_moved", "version_blocked", "rolled_back_version",
// "rollback_target_mismatch" or "unsupported_kind".
std::optional<std::string_view> validate_upgrade_command(const UpgradeCommand& command, const ManifestFacts& facts,
                                                         const UpgradeCheckContext& context);

// The commands of an upgrade-commands reply, in order (elements without a string id and target
// version are skipped), and its blocked versions. Never fails.
UpgradeCommandReply parse_upgrade_commands(const nlohmann::json& reply);

}  // namespace corvane::station
