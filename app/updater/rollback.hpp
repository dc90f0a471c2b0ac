#pragma once
// The rollback to the previous release: the package store in the configuration folder's
// "rollback" folder (the package, its version marker and its signature), the download of the
// previous release's package into it, the rollback facts the page shows, and the launch: the
// stored package is verified against the update key and its signed release facts, then a detached
// /bin/sh script waits for this process to end, reinstalls the package through the installer
// (polkit asks for an administrator) and starts the program again.
//
// Threading: any thread; blocking file work and, for the launch, a process start. The state file
// changes under update_state_lock().
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "app/updater/facility.hpp"
#include "app/updater/update_records.hpp"
#include "app/updater/update_state.hpp"
#include "core/base/clock.hpp"
#include "core/base/result.hpp"

namespace corvane::app {

inline constexpr std::string_view kRollbackVersionFile = "rollback-deb.version";
inline constexpr std::string_view kRollbackScriptFile = "rollback.sh";
inline constexpr std::string_view kRollbackLogFile = "rollback.log";
// The channel folder the previous release's signed facts must name: the build brand's own, as for
// installs.
std::string rollback_channel();
inline constexpr std::string_view kNoRollbackDownloadInfo = "还没有上一版本的信息（先检查一次更新再试）";

// "rollback/rollback.deb" and "rollback/rollback-deb.version" of the configuration folder.
Result<std::filesystem::path> rollback_msi_path();
Result<std::filesystem::path> rollback_msi_version_path();

// Whether the stored package is the one `cached_rollback_version` names: the package exists and
// its marker, trimmed of white space, is that version.
bool rollback_msi_ready(const UpdateState& state);

// Writes the package (0600, in a 0700 folder) and its marker beside it; no version removes the
// marker. Errors: "创建回滚目录失败: …", "保存回滚安装包失败: …", "保存回滚版本标记失败: …".
Status save_rollback_msi(const std::filesystem::path& package, std::string_view bytes,
                         const std::optional<std::string>& version);

struct RollbackDownloadLimits {
  std::chrono::milliseconds connect{std::chrono::seconds{15}};
  std::chrono::milliseconds total{std::chrono::minutes{30}};
  std::size_t low_speed_bytes_per_second = 1024;
  std::chrono::seconds low_speed_window{60};
};

// Downloads `cached_rollback_url` into the package store with `cached_rollback_version` as its
// marker; nothing in the state file changes. Errors for the user: kNoRollbackDownloadInfo (no
// request made), "下载上一版本安装包失败，请检查网络。（…）" (no answer), "下载上一版本安装包失败。（…）"
// (an error status or a broken body), or the store's texts. The package is verified only when a
// rollback is about to run it.
boost::asio::awaitable<Status> download_rollback_msi(DownloadProgress progress = {},
                                                     RollbackDownloadLimits limits = {});

// The blocking download of the automatic rollback: the body of a 2xx answer, or the error text.
Result<std::string> fetch_rollback_package(const std::string& url, const RollbackDownloadLimits& limits);

// Available once a previous release's address is known; whether a package is stored plays no part.
RollbackInfo cmd_get_rollback_info();

// What the rollback script needs.
struct RollbackScript {
  std::filesystem::path log;           // rollback.log
  pid_t old_process = 0;               // waited for, at most 120 s
  std::vector<std::string> installer;  // the package path is its last argument
  std::filesystem::path package;
  std::filesystem::path program;  // started again when its file exists
};

// The script's seven lines, each value in single quotes (a quote inside written as '\'').
std::string rollback_script_text(const RollbackScript& script);

// How a rollback is carried out; tests replace the installer, the program, the process waited for,
// the starter, the key and the clock.
struct RollbackRunner {
  std::vector<std::string> installer = elevated_install_command();
  std::optional<std::filesystem::path> program;  // none: this program's own file
  std::optional<pid_t> old_process;              // none: this process
  std::optional<std::string> public_key;         // none: the build's update key
  // Starts the script's argument vector; none: platform::spawn_detached.
  std::function<Status(const std::vector<std::string>&)> start;
  std::shared_ptr<const Clock> clock = system_clock_ptr();
  std::string running_version = CORVANE_VERSION;
};

// Verifies the package (its ".sig", the update key, the signed facts naming
// `cached_rollback_version` of `state` and rollback_channel()) before anything is written; then
// writes rollback.sh, starts it detached and records the rollback in the state file and in `state`.
// The caller is expected to end the process. Errors: the signature's or the facts' reason code,
// "找不到当前程序位置: …", "写回滚脚本失败: …", "启动回滚脚本失败: …".
Status launch_rollback(UpdateState& state, const std::filesystem::path& package, const RollbackRunner& runner = {});

}  // namespace corvane::app
