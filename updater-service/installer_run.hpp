#pragma once
// The service's privileged work after an accepted request: wait for the hub to end, install the
// staged package with dpkg, start the hub again in the console user's own systemd manager, and
// leave the outcome in the caller's folder. Runs on the request's thread; blocking.
#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "core/update/install_protocol.hpp"
#include "updater-service/caller.hpp"
#include "updater-service/service_environment.hpp"

namespace corvane::update_service {

class ServiceLog;

inline constexpr std::string_view kHubStillRunning = "hub_still_running";
inline constexpr std::string_view kInstallFailed = "install_failed";
inline constexpr std::string_view kRelaunchFailed = "relaunch_failed";
inline constexpr std::string_view kLastResultFile = "updater-service-last-result.json";

// <data folder>/logs/dpkg-<command id>.log
std::filesystem::path installer_log_path(const ServiceEnvironment& env, std::string_view command_id);

// `hub_pidfd`: the caller's pidfd taken when it connected (-1: it could not be had, so the hub has
// ended). The hub gets `limits.hub_exit` to end; dpkg runs outside the service's death signal with
// `limits.installer`, after which its process group is killed ("installer timed out") and
// `dpkg --configure -a` gets `limits.repair` to finish what it left half-configured ("installer
// repair ..."). On success the version floor rises to `installed_version`. Installed or not, the
// result file is written into the caller's folder (write_last_result) before the hub is started
// again, so that the started hub finds it; the relaunch is `systemd-run --user` for the console
// user, given `limits.relaunch`, and one that fails rewrites the file. `command_id` is a plain id
// (the request checks made sure). A hub that did not end is not started again.
update::InstallReply install_and_relaunch(const ServiceEnvironment& env, int hub_pidfd, const CallerInfo& caller,
                                          std::string_view command_id, const std::filesystem::path& staged,
                                          std::string_view package, std::string_view installed_version,
                                          const ServiceLog& log);

// After dpkg was killed at its limit: `dpkg --configure -a` with `limits.repair`, its output
// appended to the installer log of `label`; the outcome is logged ("installer repair (dpkg
// --configure -a) command=<label> outcome=<how it ended>").
void repair_interrupted_install(const ServiceEnvironment& env, std::string_view label, const ServiceLog& log);

// Writes the reply (with `command_id`) as <folder>/updater-service-last-result.json through a
// ".json.tmp" sibling renamed onto it, with the rights of `uid`/`gid` (and the groups of that user)
// in a child process when the service runs as another user, so that a link planted in the user's
// folder gains nothing. Every failure is logged and otherwise ignored; the parent waits
// `limits.result_write` for the child.
void write_last_result(const ServiceEnvironment& env, const std::filesystem::path& folder, update::InstallReply reply,
                       std::string_view command_id, uid_t uid, gid_t gid, const ServiceLog& log);

}  // namespace corvane::update_service
