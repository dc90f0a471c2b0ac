#include "updater-service/installer_run.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/base/unique_fd.hpp"
#include "core/platform/process.hpp"
#include "updater-service/service_log.hpp"
#include "updater-service/version_floor.hpp"

namespace corvane::update_service {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildPath = "/usr/sbin:/usr/bin:/sbin:/bin";

update::InstallReply outcome(bool ok, std::optional<std::int64_t> exit_code, bool relaunched,
                             std::optional<std::string_view> error, std::string_view command_id) {
  update::InstallReply reply;
  reply.ok = ok;
  reply.installer_exit_code = exit_code;
  reply.relaunched = relaunched;
  if (error) reply.error_code = std::string(*error);
  reply.command_id = std::string(command_id);
  return reply;
}

int clamp_ms(std::chrono::milliseconds limit) {
  return static_cast<int>(std::clamp<std::int64_t>(limit.count(), 0, INT_MAX));
}

// Whether the process of the pidfd ends within `limit`.
bool ends_within(int pidfd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    pollfd entry{pidfd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int got = ::poll(&entry, 1, clamp_ms(std::max(left, std::chrono::milliseconds{0})));
    if (got > 0) return true;
    if (got == 0) return false;
    if (errno != EINTR) return false;
  }
}

platform::Command program_command(const ProgramCommand& program, std::vector<std::string> args) {
  platform::Command command;
  command.program = program.front();
  command.args.assign(program.begin() + 1, program.end());
  command.args.insert(command.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  command.std_in = platform::Input::null();
  return command;
}

std::optional<std::string> user_name(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr || found->pw_name[0] == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

// The hub again, in the console user's own manager (the session's environment, outside the
// service's cgroup). Nothing when it started; otherwise why not.
std::optional<std::string> relaunch(const ServiceEnvironment& env, uid_t console, const CallerInfo& caller) {
  if (env.systemd_run.empty()) return std::string("no systemd-run");
  const auto name = user_name(console);
  if (!name) return fmt::format("no user name for uid {}", console);
  auto command =
      program_command(env.systemd_run, {"--user", "--machine=" + *name + "@.host", "--collect", "--quiet",
                                        "--working-directory=" + fs::path(caller.image_path).parent_path().string(),
                                        "--", caller.image_path});
  command.env = platform::Environment::only({{"PATH", kChildPath}});
  command.std_out = platform::Output::discard();
  command.std_err = platform::Output::capture(4096);
  const auto ran = platform::run(command, env.limits.relaunch);
  if (!ran) return ran.error().text;
  if (ran->timed_out) return std::string("timed out");
  if (!ran->status.success()) return ran->status.describe();
  return std::nullopt;
}

// What the result child reports back: the step that failed (0: none) and its errno.
struct ChildReport {
  int step = 0;
  int error = 0;
};
enum Step : int { kDone = 0, kSwitch = 1, kFolder = 2, kWrite = 3, kRename = 4 };

[[noreturn]] void child_end(int fd, Step step, int error) {
  const ChildReport report{step, error};
  [[maybe_unused]] const auto written = ::write(fd, &report, sizeof report);
  platform::end_forked_child(step == kDone ? 0 : 1);
}

// Runs in the forked child of a multi-threaded process: only system calls, no allocation.
[[noreturn]] void result_child(int report, bool switch_user, uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                               const std::vector<std::string>& folders, const char* temporary, const char* path,
                               const std::string& text) {
  if (switch_user) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      child_end(report, kSwitch, errno);
    }
    if (::setuid(0) == 0 || ::geteuid() != uid) child_end(report, kSwitch, EPERM);  // root must stay out of reach
  }
  for (const auto& folder : folders) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) child_end(report, kFolder, errno);
  }
  const int fd = ::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) child_end(report, kWrite, errno);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) child_end(report, kWrite, errno);
    done += static_cast<std::size_t>(put);
  }
  if (::fsync(fd) != 0) child_end(report, kWrite, errno);
  ::close(fd);
  if (::rename(temporary, path) != 0) child_end(report, kRename, errno);
  child_end(report, kDone, 0);
}

}  // namespace

fs::path installer_log_path(const ServiceEnvironment& env, std::string_view command_id) {
  return env.data_dir / "logs" / fmt::format("dpkg-{}.log", command_id);
}

// dpkg killed mid-way leaves packages unpacked but not configured; this finishes them.
void repair_interrupted_install(const ServiceEnvironment& env, std::string_view command_id, const ServiceLog& log) {
  auto command = program_command(env.dpkg, {"--force-confdef", "--force-confold", "--configure", "-a"});
  command.env =
      platform::Environment::only({{"PATH", kChildPath}, {"DEBIAN_FRONTEND", "noninteractive"}, {"LC_ALL", "C.UTF-8"}});
  command.outlive_hub = true;
  const auto log_file = installer_log_path(env, command_id);
  UniqueFd output(::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  command.std_out = output ? platform::Output::file(output.get()) : platform::Output::discard();
  command.std_err = command.std_out;
  const auto ran = platform::run(command, env.limits.repair);
  std::string how;
  if (!ran) {
    how = "not started: " + ran.error().text;
  } else if (ran->timed_out) {
    how = "timed out";
  } else {
    how = ran->status.describe();
  }
  log.line(fmt::format("installer repair (dpkg --configure -a) command={} outcome={}", log_value(command_id), how));
}

update::InstallReply install_and_relaunch(const ServiceEnvironment& env, int hub_pidfd, const CallerInfo& caller,
                                          std::string_view command_id, const fs::path& staged, std::string_view package,
                                          std::string_view installed_version, const ServiceLog& log) {
  const auto finish_without_relaunch = [&](update::InstallReply reply) {
    write_last_result(env, caller.config_dir, reply, command_id, caller.uid, caller.gid, log);
    return reply;
  };
  // An ended hub (or none to wait for): no wait. One that is still running needs no relaunch.
  if (hub_pidfd >= 0 && !ends_within(hub_pidfd, env.limits.hub_exit)) {
    return finish_without_relaunch(outcome(false, std::nullopt, false, kHubStillRunning, command_id));
  }

  update::InstallReply installed = outcome(false, std::nullopt, false, kInstallFailed, command_id);
  if (!env.dpkg.empty()) {
    // dpkg must not die with the service: no death signal, its own process group.
    auto command = program_command(env.dpkg, {"--force-confdef", "--force-confold", "-i", staged.string()});
    command.env = platform::Environment::only(
        {{"PATH", kChildPath}, {"DEBIAN_FRONTEND", "noninteractive"}, {"LC_ALL", "C.UTF-8"}});
    command.outlive_hub = true;
    const auto log_file = installer_log_path(env, command_id);
    UniqueFd output(::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    command.std_out = output ? platform::Output::file(output.get()) : platform::Output::discard();
    command.std_err = command.std_out;
    const auto ran = platform::run(command, env.limits.installer);
    output.reset();
    if (ran && ran->timed_out) {
      log.line(fmt::format("installer timed out command={}", log_value(command_id)));
      repair_interrupted_install(env, command_id, log);
    } else if (ran && ran->status.code) {
      installed.installer_exit_code = *ran->status.code;
      if (*ran->status.code == 0) installed = outcome(true, 0, false, std::nullopt, command_id);
    }
  }
  if (installed.ok) {
    if (auto raised = raise_version_floor(env, package, installed_version); !raised) {
      log.line(fmt::format("version floor not raised: {}", raised.error().text));
    }
  }

  // The hub comes back either way: the new version, or the one still installed after a failure.
  const auto console = env.console_user ? env.console_user() : std::nullopt;
  if (!console) return finish_without_relaunch(installed);  // nobody at the console: nothing to start
  update::InstallReply relaunched = installed;
  relaunched.relaunched = true;
  write_last_result(env, caller.config_dir, relaunched, command_id, caller.uid, caller.gid, log);
  const auto failure = relaunch(env, *console, caller);
  if (!failure) return relaunched;
  log.line(fmt::format("relaunch failed: {}", *failure));
  // Someone at the console who did not get the hub back is an error of its own after an install.
  if (installed.ok) installed.error_code = std::string(kRelaunchFailed);
  return finish_without_relaunch(installed);
}

void write_last_result(const ServiceEnvironment& env, const fs::path& folder, update::InstallReply reply,
                       std::string_view command_id, uid_t uid, gid_t gid, const ServiceLog& log) {
  reply.command_id = std::string(command_id);
  const std::string text = update::write_install_reply_pretty(reply);
  const fs::path path = folder / kLastResultFile;
  const fs::path temporary = folder / (std::string(kLastResultFile) + ".tmp");

  // Everything the child needs is made before the fork.
  const bool switch_user = ::geteuid() != uid;
  std::vector<gid_t> groups{gid};
  if (switch_user) {
    if (const auto name = user_name(uid)) {
      int count = 64;
      groups.assign(static_cast<std::size_t>(count), 0);
      if (::getgrouplist(name->c_str(), gid, groups.data(), &count) < 0) {
        groups.assign(static_cast<std::size_t>(count), 0);
        if (::getgrouplist(name->c_str(), gid, groups.data(), &count) < 0) count = 0;
      }
      groups.resize(static_cast<std::size_t>(count));
      if (groups.empty()) groups = {gid};
    }
  }
  std::vector<std::string> folders;
  for (fs::path prefix; const auto& piece : folder) {
    prefix /= piece;
    if (prefix.has_relative_path()) folders.push_back(prefix.string());
  }

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    log.line(fmt::format("last result write failed ({}): {}", temporary.string(), errno_text(errno)));
    return;
  }
  UniqueFd report_read(pipe_fds[0]);
  UniqueFd report_write(pipe_fds[1]);
  const pid_t child = ::fork();
  if (child == 0) {
    result_child(report_write.get(), switch_user, uid, gid, groups, folders, temporary.c_str(), path.c_str(), text);
  }
  if (child < 0) {
    log.line(fmt::format("last result write failed ({}): {}", temporary.string(), errno_text(errno)));
    return;
  }
  report_write.reset();
  // The child is ours and not yet reaped, so its pid still names it here.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0u)));
  if (!pidfd) {
    ::kill(child, SIGKILL);  // unreaped: the pid cannot name another process
  } else if (!ends_within(pidfd.get(), env.limits.result_write)) {
    ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0u);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ChildReport report{-1, 0};
  if (::read(report_read.get(), &report, sizeof report) != sizeof report) report = {-1, ETIMEDOUT};
  switch (report.step) {
    case kDone:
      log.line(fmt::format("last result written command={} path={}", log_value(command_id), path.string()));
      return;
    case kFolder:
      log.line(fmt::format("last result dir create failed ({}): {}", folder.string(), errno_text(report.error)));
      return;
    case kRename:
      log.line(fmt::format("last result rename failed ({} -> {}): {}", temporary.string(), path.string(),
                           errno_text(report.error)));
      return;
    case kSwitch:
      log.line(fmt::format("last result write failed ({}): cannot become uid {}: {}", temporary.string(), uid,
                           errno_text(report.error)));
      return;
    default:
      log.line(fmt::format("last result write failed ({}): {}", temporary.string(), errno_text(report.error)));
      return;
  }
}

}  // namespace corvane::update_service
