#pragma once
// The install flow: the one place where a downloaded, verified update (left as the pending install
// of UpdaterShared) becomes an installation. It checks the install generation and print activity,
// records the pending install in the state file, refreshes the rollback package, stages the package
// and its signature in "updater-inbox" for the update service (registering a locally started
// install with the cloud as an upgrade command), and hands over; without the service it installs
// through the plug-in installer (pkexec dpkg) and restarts the program. Failures are logged, queued
// as a diagnostic event, written to the state file, receipted to a cloud command and shown to the
// page.
//
// Threading: the coroutines run on their caller's task runtime; file work and the diagnostic queue
// go to the blocking pool. No lock is held across an await.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/updater/updater_shared.hpp"
#include "core/base/result.hpp"

namespace corvane::app {

inline constexpr std::string_view kUpdateInboxFolder = "updater-inbox";
inline constexpr std::string_view kServiceMissing = "updater_service_missing";
inline constexpr std::string_view kNoIntentTarget = "无可用绑定目标（本机来源意图无处登记）";
inline constexpr std::int64_t kAttendedPrintDeferSeconds = 3600;

enum class InstallOutcome : std::uint8_t {
  kDeferred,    // print activity postponed the install
  kSuperseded,  // a newer attempt owns the install, or nothing was pending
  kFailed,      // the hand-over failed; the failure is recorded
  kRestarting,  // installed; the application was asked to restart
};

// A cloud-issued upgrade command behind the install: (command id, origin).
using CloudCommand = std::pair<std::string, std::string>;

struct InstallFlags {
  bool unattended = false;  // the caller retries by itself after a deferral
  bool automatic = false;   // recorded as `pending_auto`
  bool override_print_activity = false;
};

// Installs the pending install. `generation`: the install generation the caller took.
boost::asio::awaitable<InstallOutcome> install_update(std::optional<CloudCommand> command,
                                                      std::shared_ptr<UpdaterShared> shared, std::uint64_t generation,
                                                      InstallFlags flags);

// Empties both slots and shows `version` postponed for printing for an hour.
void defer_install_for_printing(UpdaterShared& shared, std::string_view version);

// The package's file name in the inbox: the address's last segment, a plain name ending in ".deb"
// (any case). Errors: "清单缺下载地址", "清单文件名非 DEB".
Result<std::string> inbox_package_name(std::string_view package_url);

// Writes the package and its signature ("<name>.sig") to "updater-inbox" of `config_dir` (folder
// 0700, files 0600; links are replaced, never followed) and returns the package's path. Errors:
// "清单缺签名", the file name's, "inbox 创建失败: …", "包落盘失败: …", "签名落盘失败: …".
Result<std::filesystem::path> stage_inbox_package(const std::filesystem::path& config_dir, const UpdateRecord& update,
                                                  std::string_view package);

// Registers a locally started install of `version` with the cloud as an upgrade command at the
// first target per API base that gives a command id; that id, or the last error.
boost::asio::awaitable<Result<std::string>> register_local_upgrade_intent(const UpdaterShared& shared,
                                                                          std::string_view version);

// The installer used when the update service is absent: writes the package into a private
// temporary folder and runs the installer command with its path appended (600 s); by default the
// update agent's own checked install behind the administrator's prompt (elevated_install_command).
class PluginInstaller final : public UpdateInstaller {
 public:
  explicit PluginInstaller(std::vector<std::string> command = elevated_install_command(),
                           std::chrono::milliseconds limit = std::chrono::seconds{600});
  // Blocking; run it off the task runtime.
  Status install(const UpdateRecord& update, const std::string& package) override;
  std::string name() const override { return "plugin"; }
  bool needs_context() const override { return false; }
  void set_context(ServiceInstallContext) override {}

 private:
  std::vector<std::string> command_;
  std::chrono::milliseconds limit_;
};

}  // namespace corvane::app
