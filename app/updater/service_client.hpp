#pragma once
// The hub's end of the update service's socket: the installer that hands a staged package to the
// service (and ends the program once the service has accepted it), and the start-up check that
// registers the service when its socket cannot be reached.
//
// Threading: install and updater_service_self_register block their thread (run them on the
// blocking pool); the pending context's lock is held only to store or take it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/types.h>

#include "app/updater/updater_shared.hpp"
#include "core/base/result.hpp"
#include "core/base/unique_fd.hpp"

namespace corvane::app {

inline constexpr std::string_view kServiceNoContext = "updater_service_no_context";
inline constexpr std::string_view kServiceRejectedPrefix = "updater_service_rejected:";
inline constexpr std::string_view kServiceProtocolPrefix = "updater_service_protocol:";
inline constexpr std::string_view kUntrustedPeer = "connect_failed untrusted_peer";
inline constexpr std::string_view kServiceAcceptedLine = "updater 服务已受理静默安装，本进程退出交由服务安装并拉起";

inline constexpr std::chrono::milliseconds kInstallConnectLimit{5000};
inline constexpr std::chrono::milliseconds kSelfRegisterConnectLimit{400};

struct ServiceSocketOptions {
  std::filesystem::path socket_path;  // default: the service's socket
  uid_t trusted_uid = 0;              // owner of the socket's folder and the serving process
  // Between two tries while the service's backlog is full.
  std::chrono::milliseconds busy_retry{100};
  // How long an install tries while the backlog is full.
  std::chrono::milliseconds install_limit = kInstallConnectLimit;
  ServiceSocketOptions();
};

// Missing: no socket there, or nobody listening on it.
struct ServiceMissing {};
// A connected, trusted, blocking socket; missing; or the detail text ("connect_failed errno=11",
// "connect_failed untrusted_peer").
std::variant<UniqueFd, ServiceMissing, std::string> updater_socket_open(const ServiceSocketOptions& options,
                                                                        std::chrono::milliseconds limit);

class AppHandle;  // app/app_handle.hpp

// How the program ends after a hand-over when it runs as the desktop program: the application's own
// exit, which stops the recorders (every segment closed), saves what it keeps and ends the process,
// as "退出" does. The calling thread then waits for the end; should the exit not come within
// `last_resort`, the process ends with `code` anyway, so the service never waits on a hung hub.
std::function<void(int)> exit_through_app(std::weak_ptr<AppHandle> app,
                                          std::chrono::milliseconds last_resort = std::chrono::seconds{90});

class UpdaterServiceInstaller final : public UpdateInstaller {
 public:
  // `exit_process`: how the program ends after an accepted request (default: _exit; the desktop
  // program passes exit_through_app).
  explicit UpdaterServiceInstaller(ServiceSocketOptions options = {}, std::function<void(int)> exit_process = {});

  // One request to the service. On acceptance: the log line, the log flushed, the process ended.
  Status install(const UpdateRecord& update, const std::string& package) override;
  std::string name() const override { return "updater-service"; }
  bool needs_context() const override { return true; }
  void set_context(ServiceInstallContext context) override;

 private:
  ServiceSocketOptions options_;
  std::function<void(int)> exit_process_;
  std::mutex mutex_;
  std::optional<ServiceInstallContext> context_;
};

struct SelfRegisterOptions {
  ServiceSocketOptions socket;
  std::chrono::milliseconds probe_limit = kSelfRegisterConnectLimit;
  // The program's own folder; none: the folder of /proc/self/exe.
  std::optional<std::filesystem::path> program_dir;
  // Runs the agent with administrator rights; the agent's path and "--install" are appended.
  std::vector<std::string> elevate = {"pkexec"};
  std::chrono::milliseconds limit{std::chrono::seconds{300}};
};

// When the service's socket cannot be reached and the agent lies beside the program, runs it with
// "--install" through the elevation command. Every outcome is one log line.
void updater_service_self_register(const SelfRegisterOptions& options = {});

}  // namespace corvane::app
