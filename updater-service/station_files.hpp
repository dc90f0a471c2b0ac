#pragma once
// The caller's cloud coordinates, read from the hub's own station files (config.toml and
// bindings.toml in the caller's configuration folder). Read afresh for every install request, never
// written, locked or repaired. Runs on the request's thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace corvane::update_service {

// One place where an upgrade command can be confirmed.
struct ConfirmTarget {
  std::string api_base;           // trimmed, trailing "/" removed
  std::string hub_row_id;         // as stored
  std::string device_token_hash;  // as stored
  std::string anon_key;           // trimmed, never empty
};

// A file is taken only when it opens without following a link as a regular file owned by `owner`,
// of at most this many bytes, holding UTF-8; anything else reads as empty text.
inline constexpr std::size_t kMaxStationFileBytes = 1024 * 1024;

// The confirmation targets in order: every complete binding, or, when there is none, the
// configuration's own coordinates; empty without an anon key. Never fails and never logs.
std::vector<ConfirmTarget> load_confirm_targets(const std::filesystem::path& config_dir, uid_t owner);

// Non-empty, only ASCII letters, digits, "-" and "_": a command id that may name a URL segment or a file.
bool is_plain_command_id(std::string_view id);

// The confirmation address of a command at one target: <api_base>/api/corvanes/<hub row id>/
// upgrade-commands/<command id>. Nothing when the command id is empty or holds anything but ASCII
// letters, digits, "-" and "_", or when the API base is not https to a brand web domain (or a
// subdomain of one); loopback hosts (http or https) only with `allow_loopback`. An API base with a
// user part, a query or a fragment gives nothing.
std::optional<std::string> confirm_command_url(const ConfirmTarget& target, std::string_view command_id,
                                               bool allow_loopback);

}  // namespace corvane::update_service
