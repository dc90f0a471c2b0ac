#include "core/config/config_store.hpp"

#include <cerrno>
#include <utility>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/atomic_file.hpp"
#include "core/base/codec_internal.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/env/brand.hpp"
#include "core/env/identity.hpp"

namespace corvane::config {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFolderName = "QuilloryHub";
constexpr const char* kFileName = "config.toml";

// An environment variable usable as a base folder: set, UTF-8 and absolute.
std::optional<fs::path> absolute_env_path(const char* name) {
  auto value = env::env_utf8(name);
  if (!value || value->empty() || !value->starts_with('/')) return std::nullopt;
  return fs::path(*value);
}

std::optional<fs::path> home_dir() {
  if (auto home = absolute_env_path("HOME")) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

// The folder exists as a folder with mode 0700 afterwards, or the error text says why not.
Status make_private_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return failf("cannot create {}: {}", dir.parent_path().string(), ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return failf("cannot create {}: {}", dir.string(), errno_text(errno));
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return failf("cannot create {}: {}", dir.string(), errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return failf("cannot create {}: {}", dir.string(), errno_text(EEXIST));
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return failf("cannot restrict {}: {}", dir.string(), errno_text(errno));
  }
  return ok();
}

// Fills in the identity keys that are empty; whether any was.
bool repair(HubSection& hub, const Clock& clock) {
  bool repaired = false;
  if (hub.token_salt.empty()) {
    hub.token_salt = generate_token_salt();
    repaired = true;
  }
  if (hub.pairing_code.empty()) {
    hub.pairing_code = env::generate_pairing_code();
    hub.pairing_code_rotated_at = clock.wall_now();
    repaired = true;
  }
  if (hub.hub_id.empty()) {
    hub.hub_id = uuid_v4();
    repaired = true;
  }
  return repaired;
}

}  // namespace

std::optional<std::string> rotate_pairing_code(HubSection& hub, WallTime now) {
  if (hub.pairing_code.empty()) return std::nullopt;
  std::string old = std::exchange(hub.pairing_code, env::generate_pairing_code());
  hub.pairing_code_prev = old;
  hub.pairing_code_prev_expires_at = now + kPairingCodePrevValidity;
  hub.pairing_code_rotated_at = now;
  return old;
}

Result<fs::path> config_dir() {
  if (auto base = absolute_env_path("APPDATA")) return *base / kFolderName;
  if (auto base = absolute_env_path("XDG_CONFIG_HOME")) return *base / kFolderName;
  if (auto home = home_dir()) return *home / ".config" / kFolderName;
  return fail("no configuration folder: APPDATA, XDG_CONFIG_HOME and HOME are unset and the user has no home");
}

Result<fs::path> config_path() {
  auto dir = config_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kFileName;
}

Result<HubConfig> load_config(const codec::Sealer* sealer, const Clock& clock) {
  auto path = config_path();
  if (!path) return failf("读取配置失败: {}", path.error().text);

  // A missing file, or a folder that is not there as a folder, is a first run; saving then
  // reports a blocked folder.
  std::string text;
  struct stat st{};
  if (::stat(path->c_str(), &st) == 0) {
    auto bytes = read_file_bytes(*path);
    if (!bytes) return failf("读取配置失败: {}", bytes.error().text);
    text = std::move(*bytes);
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return failf("读取配置失败: cannot read {}: {}", path->string(), errno_text(errno));
  }
  if (!text::is_valid_utf8(text)) return fail("读取配置失败: stream did not contain valid UTF-8");

  auto config = read_hub_config_toml(text, sealer);
  if (!config) return failf("解析配置失败: {}", config.error().text);
  if (repair(config->hub, clock)) {
    if (auto saved = save_config(*config, sealer); !saved) return std::unexpected(saved.error());
  }
  return config;
}

Status save_config(const HubConfig& config, const codec::Sealer* sealer, const AtomicWriteOptions& write_options) {
  auto dir = config_dir();
  if (!dir) return failf("创建配置目录失败: {}", dir.error().text);
  if (auto made = make_private_folder(*dir); !made) return failf("创建配置目录失败: {}", made.error().text);
  auto text = write_hub_config_toml(config, sealer);
  if (!text) return failf("序列化配置失败: {}", text.error().text);
  auto path = config_path();
  if (!path) return failf("写入配置失败: {}", path.error().text);
  // A save killed before its rename leaves its temporary file; saves never overlap (the callers'
  // lock), so any such file is a leftover.
  remove_atomic_write_leftovers(*path);
  if (auto written = write_file_atomic(*path, *text, write_options); !written)
    return failf("写入配置失败: {}", written.error().text);
  return ok();
}

Status change_and_save(HubConfig& live, const codec::Sealer* sealer, const std::function<Status(HubConfig&)>& change) {
  // A whole copy: changes touch any part of the record, and a save is far dearer than the copy.
  HubConfig before = live;
  try {
    Status done = change(live);
    if (done) done = save_config(live, sealer);
    if (!done) live = std::move(before);
    return done;
  } catch (...) {
    live = std::move(before);
    throw;
  }
}

std::string generate_token_salt() { return random_token(16); }

HubConfig clone_hub_config(const HubConfig& config) { return config; }

std::optional<std::string> write_build_brand(HubConfig& config, const codec::Sealer* sealer) {
  const std::string_view id = env::build_brand_id();
  if (config.hub.brand && *config.hub.brand == id) return std::nullopt;
  config.hub.brand = std::string(id);
  if (auto saved = save_config(config, sealer); !saved) {
    return fmt::format("写入品牌标识失败（不影响启动）: {}", saved.error().text);
  }
  return std::nullopt;
}

}  // namespace corvane::config
