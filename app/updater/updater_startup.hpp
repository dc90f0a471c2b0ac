#pragma once
// The updater's start-up job: fills the window's UpdaterShared (settings, the announced update, the
// update service client), and on a normal start stamps the health receipt of a freshly installed
// cloud command, reads the update service's result file of the last install and starts the
// updater's tasks.
//
// Threading: init_updater runs on the window set-up's thread; the tasks it starts run on the
// given runtime (self-registration on the blocking pool).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/updater/download_install.hpp"
#include "app/updater/health.hpp"
#include "app/updater/service_client.hpp"
#include "app/updater/updater_shared.hpp"
#include "app/updater/updater_tasks.hpp"

namespace corvane::runtime {
class TaskRuntime;
}

namespace corvane::app {

inline constexpr std::string_view kServiceResultFile = "updater-service-last-result.json";
inline constexpr std::string_view kServiceInstallFailed = "updater_service_install_failed";

struct UpdaterStartOptions {
  std::string running_version = CORVANE_VERSION;
  ServiceSocketOptions service;
  // How the service client ends the program after a hand-over; none: through the application's exit
  // (exit_through_app), or _exit without an application.
  std::function<void(int)> exit_process;
  SelfRegisterOptions self_register;
  HealthOptions health;
  // Without an automatic-update starter the scheduled check gets the automatic update on the runtime.
  PeriodicCheckOptions check;
  AutoUpdateOptions auto_update;
  // Carries out cloud-issued upgrade commands; none: no runner, so no command is accepted.
  RemoteUpgradeExecutor remote_executor;
};

// Runs once per start. `yielded`: another hub serves this station; only the settings are loaded.
void init_updater(const std::shared_ptr<UpdaterShared>& shared, runtime::TaskRuntime& runtime, bool yielded,
                  UpdaterStartOptions options = {});

// The update service's result file in `config_dir`: a failed install is recorded (diagnostic
// event, the command's "failed" receipt, `last_install_failure`); a readable file is removed,
// an unreadable or unparsable one is kept for the next start. Blocking.
void process_service_result_file(const std::filesystem::path& config_dir, const Clock& clock);

}  // namespace corvane::app
