#pragma once
// config.toml: where it lives, loading (first run and repair of the identity keys), saving.
// Plain functions without state or locks: callers change the live HubConfig under the hub state's
// write lock and then save it. The sealer protects the secrets the file holds; with none, a record
// holding a secret cannot be saved.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/base/atomic_file.hpp"
#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/base/toml_codec.hpp"
#include "core/config/hub_config.hpp"

namespace corvane::config {

// $APPDATA/QuilloryHub, else $XDG_CONFIG_HOME/QuilloryHub, else ~/.config/QuilloryHub. A variable
// that is empty, relative or not UTF-8 counts as unset; never the working folder. Computed on every
// call; fails only when no home folder can be found.
Result<std::filesystem::path> config_dir();
// config_dir() / "config.toml".
Result<std::filesystem::path> config_path();

// Reads config.toml. A missing (or empty) file is a first run; an empty `token_salt`,
// `pairing_code` (with `pairing_code_rotated_at` = now) or `hub_id` is filled in, and then the file
// is saved. Errors: "读取配置失败: ...", "解析配置失败: ..." (with line and column), or the save's
// text. A file that fails to load is never replaced.
Result<HubConfig> load_config(const codec::Sealer* sealer, const Clock& clock = system_clock());

// Writes the whole record: folder 0700 (created or narrowed), file 0600 through a temporary
// sibling and a rename, so the old file stays whole on any failure. Errors: "创建配置目录失败: ...",
// "序列化配置失败: ...", "写入配置失败: ...". `write_options` are the atomic writer's (tests stop a
// write part way through them).
Status save_config(const HubConfig& config, const codec::Sealer* sealer, const AtomicWriteOptions& write_options = {});

// Applies `change` to the live record and saves the whole record; memory then always matches the
// file: when `change` refuses (an error) or the save fails, the record is put back as it was before
// the call. The caller holds the configuration's write lock throughout. The result is the refusal
// or the save's error, unchanged.
Status change_and_save(HubConfig& live, const codec::Sealer* sealer, const std::function<Status(HubConfig&)>& change);

// 16 random bytes as 32 lower-case hex digits.
std::string generate_token_salt();

// How long the previous pairing code stays valid after a rotation.
inline constexpr std::chrono::seconds kPairingCodePrevValidity{86'400};

// Replaces a non-empty pairing code with a new one; the old code stays valid as
// `pairing_code_prev` until `now` + 24 h. Returns the old code, or nothing (and changes nothing)
// when the section has no code. Saving is the caller's.
std::optional<std::string> rotate_pairing_code(HubSection& hub, WallTime now);

// A deep copy, for work that must not hold the configuration lock.
HubConfig clone_hub_config(const HubConfig& config);

// Sets `hub.brand` to this build's brand id when it is absent or differs, and saves. Returns the
// WARN line for the caller's log when that save fails ("写入品牌标识失败（不影响启动）: ..."); the
// start goes on either way.
std::optional<std::string> write_build_brand(HubConfig& config, const codec::Sealer* sealer);

}  // namespace corvane::config
