#pragma once
// corvane_update_agent's command line: serving as the systemd service (`run`), registering and
// removing the unit, checking a package's signature. Runs on the program's main thread.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "updater-service/service_environment.hpp"

namespace corvane::update_service {

inline constexpr std::string_view kUnitName = "quillory-hub-updater.service";
inline constexpr std::string_view kDisplayName = "Quillory Hub Updater";

// The unit file that starts `program` (the agent's own path) as the service.
std::string unit_text(const std::filesystem::path& program);

// Writes the unit into the environment's unit folder, reloads systemd and enables and starts it; a
// unit already running is rewritten and not started again. Fails with the message to print.
Status install_service(const ServiceEnvironment& env);
// Stops and disables the unit, removes its file and reloads systemd.
Status uninstall_service(const ServiceEnvironment& env);

// Serves the socket until SIGTERM or SIGINT (exit 0), or until the program file was replaced (exit 0,
// so systemd starts the new one). Exit 1 when the socket cannot be had.
int service_main(const ServiceEnvironment& env);

// The whole command line; the exit code.
int agent_main(int argc, char** argv);

}  // namespace corvane::update_service
