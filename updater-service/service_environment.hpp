#pragma once
// What the update service takes from its surroundings and what tests replace: its folders and
// socket, whom it trusts, the release key, who sits at the console and where users live, the
// programs it runs and its time limits. production() gives the fixed values of an installed
// service; a test run starts the program with an environment file (load_environment_file), which
// only whoever starts the process can name, so it grants nothing that process did not have.
// Read-only after start; any thread.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/base/result.hpp"
#include "updater-service/cloud_confirm.hpp"

namespace corvane::update_service {

class ServiceLog;

struct ServiceLimits {
  std::chrono::milliseconds request_read{std::chrono::seconds{10}};  // a request must arrive this soon
  std::chrono::milliseconds hub_exit{std::chrono::seconds{120}};     // the hub's own end before the install
  std::chrono::milliseconds installer{std::chrono::seconds{600}};    // the package installer's run
  std::chrono::milliseconds repair{std::chrono::seconds{300}};       // dpkg --configure -a after a killed run
  std::chrono::milliseconds relaunch{std::chrono::seconds{30}};      // starting the hub again
  std::chrono::milliseconds result_write{std::chrono::seconds{10}};  // the caller's result file
  std::chrono::milliseconds confirm_connect{std::chrono::seconds{10}};
  std::chrono::milliseconds confirm_total{std::chrono::seconds{30}};
  std::chrono::seconds confirm_stall{10};  // a confirmation reply sending nothing this long is abandoned
};

// A program with its leading arguments (tests put a fake and its record file first).
using ProgramCommand = std::vector<std::string>;

struct ServiceEnvironment {
  std::filesystem::path data_dir;      // root-only folder of logs and staged packages
  std::filesystem::path socket_path;   // where callers reach the service
  std::filesystem::path install_root;  // where the brands' programs are installed
  uid_t trusted_uid = 0;               // owner of the installed programs and of the service's folders
  std::string public_key;              // the release signing key (minisign, base64)
  // The user of the active console session, asked afresh per call; none when nobody sits there.
  std::function<std::optional<uid_t>()> console_user;
  // A user's home folder; none for an unknown user.
  std::function<std::optional<std::filesystem::path>(uid_t)> user_home;
  ProgramCommand dpkg;
  ProgramCommand dpkg_deb;
  ProgramCommand dpkg_query;
  ProgramCommand systemd_run;
  ProgramCommand systemctl;
  std::filesystem::path unit_dir;  // where --install writes the systemd unit
  ServiceLimits limits;
  bool allow_loopback_confirmation = false;  // the fake cloud on 127.0.0.1
  // The environment file this was read from; none in production.
  std::optional<std::filesystem::path> environment_file;

  // The installed service's values.
  static ServiceEnvironment production();
};

// The confirmation's settings under this environment.
ConfirmOptions confirm_options(const ServiceEnvironment& environment);

// The production values with what the JSON file at `path` sets. Taken only when the file opens
// without following a link as a regular file owned by the effective uid with mode 0600; otherwise,
// or when the file is not a valid environment, the reason: "environment file <path>: <reason>".
//
// Keys, each optional: "data_dir", "socket_path", "install_root", "unit_dir" (absolute paths),
// "trusted_uid", "public_key", "console_user" ("none" or a decimal uid: fixed in place of logind),
// "homes" (decimal uid -> absolute home, in place of the passwd database), "dpkg", "dpkg_deb",
// "dpkg_query", "systemd_run", "systemctl" (argument vectors, the program absolute), "limits"
// (milliseconds: "request_read_ms", "hub_exit_ms", "installer_ms", "repair_ms", "relaunch_ms", "result_write_ms",
// "confirm_connect_ms", "confirm_total_ms", "confirm_stall_ms"), "allow_loopback_confirmation".
Result<ServiceEnvironment> load_environment_file(const std::filesystem::path& path);

// "test environment in use path=<file>" when the environment came from a file; nothing otherwise.
// Called once the log is open.
void log_environment(const ServiceEnvironment& environment, const ServiceLog& log);

}  // namespace corvane::update_service
