/*
 * Holds the service program's command line and everything behind it: running the service, writing
 * or removing its systemd unit, and verifying or installing one package by hand. agent_main picks
 * the environment first, then passes it to one command. service_main prepares the folders, blocks
 * the stop signals, opens the socket and starts detached workers, then sleeps until a signal
 * arrives or a worker finds the program file replaced. Either way it returns, and the unit's
 * Restart=always lets systemd start the new file after an upgrade.
 */
#include "updater-service/service_program.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include "core/base/atomic_file.hpp"
#include "core/base/text.hpp"
#include "core/base/unique_fd.hpp"
#include "core/platform/process.hpp"
#include "core/platform/restart_image.hpp"
#include "core/update/install_protocol.hpp"
#include "core/update/minisign.hpp"
#include "core/update/release_facts.hpp"
#include "updater-service/installer_run.hpp"
#include "updater-service/package_checks.hpp"
#include "updater-service/request_checks.hpp"
#include "updater-service/service_log.hpp"
#include "updater-service/socket_server.hpp"

namespace corvane::update_service {
namespace {

namespace fs = std::filesystem;

// The Windows service's words, kept on purpose (see socket_server.hpp): SYSTEM is root here, the
// named pipe the install socket.
constexpr std::string_view kDescription =
    "代 Quillory 家族 Hub 以 SYSTEM 身份静默执行已验签升级包的安装（D244 案 B）；只接受本机命名管道请求，不监听网络。";
constexpr std::string_view kUsage =
    "（可用: run / --install / --uninstall / --verify <pkg> / --install-package <pkg>）";

// The length is passed explicitly because a string_view need not end in a null byte.
void print_error(std::string_view text) { std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data()); }

// The path goes into the unit's ExecStart, so a removed program is an error: Linux appends "
// (deleted)" to the link text, and a unit with that path could not start.
Result<fs::path> own_program() {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail(error.message());
  if (path.native().ends_with(" (deleted)")) return fail("the program file was removed");
  return path;
}

// systemd's quoting of one ExecStart= word: inside double quotes, with C escapes, and "%" and "$"
// doubled so that neither reads as a specifier or a variable.
std::string exec_word(std::string_view word) {
  // For example, /opt/a%b becomes "/opt/a%%b" with the quotes included, and a double quote inside
  // the word gets a backslash before it.
  std::string out = "\"";
  for (const char c : word) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%' || c == '$') {
      out += c;
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The configured words come first and the call's own arguments after them: {"/x/fake",
// "/x/record"} with {"daemon-reload"} runs /x/fake with the arguments /x/record and daemon-reload.
// The run is limited to 30 seconds, and its output is captured so that systemctl_ok can quote it.
Result<platform::RunResult> systemctl(const ServiceEnvironment& env, std::vector<std::string> args) {
  if (env.systemctl.empty()) return fail("no systemctl");
  platform::Command command;
  command.program = env.systemctl.front();
  command.args.assign(env.systemctl.begin() + 1, env.systemctl.end());
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = platform::Environment::only({});
  command.std_in = platform::Input::null();
  command.std_out = platform::Output::capture(16384);
  command.std_err = platform::Output::capture(16384);
  return platform::run(command, std::chrono::seconds(30));
}

// Success when systemctl exits 0; otherwise what it said.
Status systemctl_ok(const ServiceEnvironment& env, std::vector<std::string> args) {
  // Formatted before args is moved into the call below, as every error message needs it.
  const std::string shown = fmt::format("systemctl {}", fmt::join(args, " "));
  auto ran = systemctl(env, std::move(args));
  if (!ran) return failf("{}: {}", shown, ran.error().text);
  // Tested before the exit status so that a timeout is reported as one.
  if (ran->timed_out) return failf("{}: timed out", shown);
  if (!ran->status.success()) {
    const auto said = text::trim_white(ran->std_err);
    return failf("{}: {}{}{}", shown, ran->status.describe(), said.empty() ? "" : ": ", said);
  }
  return ok();
}

// Only root may change systemd's units; a test environment brings its own unit folder.
Status may_manage_units(const ServiceEnvironment& env) {
  if (env.environment_file || ::geteuid() == 0) return ok();
  return failf("permission denied: needs root (euid {})", ::geteuid());
}

// An inode number is unique only within one filesystem, so both values are needed to tell files
// apart.
struct ImageIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

// stat follows links on purpose: given /proc/self/exe it describes the running program file, not
// the link.
std::optional<ImageIdentity> identity_of(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return ImageIdentity{info.st_dev, info.st_ino};
}

// Whether the program file this process runs from was replaced (an upgrade renamed a new one onto it).
bool program_replaced(const fs::path& path, const ImageIdentity& running) {
  // A path that cannot be read counts as replaced. A file overwritten in place keeps its inode and
  // does not count; a rename onto the path does.
  const auto now = identity_of(path);
  return !now || now->device != running.device || now->inode != running.inode;
}

// Needs no root and changes nothing: it checks the package against the signature file beside it
// with the environment's public key. The stat calls only give a missing file its own message.
// Exits 0 when verified, otherwise 1.
int verify_command(const ServiceEnvironment& env, int argc, char** argv, int at) {
  if (at >= argc) {
    print_error("用法: --verify <pkg.deb>");
    return 1;
  }
  const std::string package = argv[at];
  struct stat info{};
  if (::stat(package.c_str(), &info) != 0) {
    print_error("包不存在: " + package);
    return 1;
  }
  const fs::path signature = update::signature_path_for(package);
  if (::stat(signature.c_str(), &info) != 0) {
    print_error("签名文件不存在: " + signature.string());
    return 1;
  }
  if (auto verified = update::verify_minisign(package, signature, env.public_key); !verified) {
    print_error("验签失败: " + verified.error().text);
    return 1;
  }
  std::printf("验签通过: %s\n", package.c_str());
  return 0;
}

// The program the unit would run as root: root's file in root's folder, neither open to other
// writers, or anyone who could change it would gain root.
Status program_is_roots(const ServiceEnvironment& env, const fs::path& program) {
  // The folder matters as much as the file, because whoever can write to it can rename another
  // file onto the program. Mode 0755 passes and 0775 is refused. Only the direct parent is
  // checked.
  for (const fs::path& path : {program, program.parent_path()}) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return failf("{}: {}", path.string(), errno_text(errno));
    if (info.st_uid != env.trusted_uid) return failf("{} is owned by uid {}", path.string(), info.st_uid);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return failf("{} is writable by group or others (mode {:04o})", path.string(), info.st_mode & 07777);
    }
  }
  return ok();
}

std::string package_check_failed(std::string_view reason) { return fmt::format("安装包检查失败: {}", reason); }

// --install-package <pkg>: the administrator's install of one package, run as root by the polkit
// prompt. The package the user named is copied into the service's root-only folder first; the
// signature, its release facts (for the package's own name and version, on its brand's channel)
// and the package's fields are checked on that copy, and that copy is what dpkg installs.
int install_package_command(const ServiceEnvironment& env, int argc, char** argv, int at) {
  if (at >= argc) {
    print_error("用法: --install-package <pkg.deb>");
    return 1;
  }
  // Checked before anything is created; with an environment file the data folder is the test's own
  // choice and root is not required.
  if (!env.environment_file && ::geteuid() != 0) {
    print_error(fmt::format("permission denied: needs root (euid {})", ::geteuid()));
    return 1;
  }
  const fs::path package = argv[at];
  // Files of the user who asked (pkexec names them) may be read, besides root's.
  std::vector<uid_t> owners{0};
  // pkexec sets this variable to the uid of the user who called it. Text with trailing characters,
  // or a number from 4294967295 up, adds nobody, so only root's files remain allowed. Without the
  // variable the real uid is added.
  if (const char* invoker = std::getenv("PKEXEC_UID"); invoker != nullptr && *invoker != '\0') {
    char* end = nullptr;
    const unsigned long uid = std::strtoul(invoker, &end, 10);
    if (*end == '\0' && uid < 0xFFFFFFFFul) owners.push_back(static_cast<uid_t>(uid));
  } else {
    owners.push_back(::getuid());
  }
  // The folders must exist before the log is opened and the package is copied into them.
  if (auto prepared = prepare_data_dir(env.data_dir, ::geteuid()); !prepared) {
    print_error(package_check_failed(prepared.error().text));
    return 1;
  }
  ServiceLog log;
  log.init(log_path_in(env.data_dir));
  // The process id keeps two installs running at once from using the same staged file name, and
  // ties their log lines together.
  const std::string label = fmt::format("install-package-{}", ::getpid());
  log.line(fmt::format("install-package start command={} package={} invoker={}", log_value(label),
                       log_value(package.native()), owners.back()));
  // No copy exists when this fails, so that refusal does not go through the refuse helper below,
  // which removes one.
  auto copy = stage_caller_package(package, owners, staging_dir_of(env), label + ".deb", log);
  if (!copy) {
    log.line(fmt::format("install-package refused command={} code={}", log_value(label), copy.error().text));
    print_error(package_check_failed(copy.error().text));
    return 1;
  }
  // Each refusal between staging and the dpkg run goes through here, so a rejected copy does not
  // stay in the staging folder. It returns the exit code for the caller to pass on.
  const auto refuse = [&](std::string_view code, std::string_view reason) {
    remove_staged(copy->path);
    log.line(
        fmt::format("install-package refused command={} code={} reason={}", log_value(label), code, log_value(reason)));
    print_error(package_check_failed(fmt::format("{} ({})", code, reason)));
    return 1;
  };
  // The signature comes first, so the package fields below are read only from a copy that has
  // passed it. The returned comment carries the release facts compared further down.
  const auto comment = verify_staged_signature(*copy, env);
  if (!comment) return refuse(update::install_error::kSignatureInvalid, comment.error().text);
  const auto name = read_package_field(env, copy->package.get(), "Package");
  const auto version = read_package_field(env, copy->package.get(), "Version");
  // A row is found only when a name was read, so dereferencing name later is valid once row has
  // been tested.
  const auto row = name ? install_row_of_package(*name) : std::nullopt;
  if (!row || !version) return refuse(update::install_error::kVersionMismatch, "not a package of a brand");
  // Compares the signed facts with the version read from the package itself and the channel of its
  // brand, at the current time.
  if (auto facts = update::check_release_facts(*comment, *version, row->channel, system_clock().wall_now()); !facts) {
    return refuse(update::install_error::kSignatureInvalid, facts.error().text);
  }

  platform::Command command;
  command.program = env.dpkg.front();
  command.args.assign(env.dpkg.begin() + 1, env.dpkg.end());
  // dpkg must not ask about changed configuration files, as its input is null: it takes the
  // default action where there is one and otherwise keeps the installed file.
  command.args.insert(command.args.end(), {"--force-confdef", "--force-confold", "-i", copy->path.string()});
  // dpkg looks for helper programs in PATH, including the sbin folders, and refuses to work when
  // they are missing.
  command.env = platform::Environment::only(
      {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"DEBIAN_FRONTEND", "noninteractive"}, {"LC_ALL", "C.UTF-8"}});
  command.std_in = platform::Input::null();
  // The administrator sees dpkg's own output directly; only the outcome goes to the log.
  command.std_out = platform::Output::inherit();
  command.std_err = platform::Output::inherit();
  const auto ran =
      env.dpkg.empty() ? Result<platform::RunResult>(fail("no dpkg")) : platform::run(command, env.limits.installer);
  // Stays 1 when dpkg could not be started, ran out of time or ended without an exit code, for
  // example by a signal. Otherwise it becomes dpkg's own exit code.
  int code = 1;
  if (!ran) {
    print_error(package_check_failed(ran.error().text));
  } else if (ran->timed_out) {
    log.line(fmt::format("installer timed out command={}", log_value(label)));
    // A killed dpkg can leave packages half configured, so a repair is run, but the command still
    // reports failure.
    repair_interrupted_install(env, label, log);
  } else if (ran->status.code) {
    code = *ran->status.code;
  }
  // Reached on every outcome of the run, so the copy is removed whether or not the install worked.
  remove_staged(copy->path);
  log.line(fmt::format("install-package finished command={} package={} version={} exit={}", log_value(label),
                       log_value(*name), log_value(*version), code));
  return code;
}

}  // namespace

// Two settings depend on service_main: Type=notify waits for its READY=1 message, and
// Restart=always starts the program again even after its exit code 0. A stop asked for through
// systemctl is not undone by Restart. The program path is quoted by exec_word because it can hold
// spaces or "%".
std::string unit_text(const fs::path& program) {
  return fmt::format(
      "# {}\n"
      "[Unit]\n"
      "Description={}\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={} run\n"
      "Restart=always\n"
      "# dpkg, started by the service, lives on when its maintainer scripts restart the service.\n"
      "KillMode=process\n"
      "RuntimeDirectory=quillory-hub-updater\n"
      "RuntimeDirectoryMode=0755\n"
      "StateDirectory=quillory-hub-updater\n"
      "StateDirectoryMode=0700\n"
      "UMask=0077\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kDescription, kDisplayName, exec_word(program.native()));
}

// Can be run again at any time: the unit is rewritten and systemd reloaded, but a service that is
// already active is not restarted.
Status install_service(const ServiceEnvironment& env) {
  if (auto allowed = may_manage_units(env); !allowed) return failf("打开服务管理器失败: {}", allowed.error().text);
  const auto program = own_program();
  if (!program) return failf("取自身路径失败: {}", program.error().text);
  if (auto roots = program_is_roots(env, *program); !roots) {
    return failf("注册服务失败: {}（服务程序须属 root 且他人不可写）", roots.error().text);
  }

  const fs::path unit = env.unit_dir / kUnitName;
  struct stat info{};
  // Looked up before the write, since afterwards the unit file is there in both cases. lstat also
  // counts a dangling link as existing.
  const bool existed = ::lstat(unit.c_str(), &info) == 0;
  const auto registration_failed = [](const Error& error) {
    return failf("注册服务失败: {}（--install 须在提权终端运行）", error.text);
  };
  if (auto written = write_file_atomic(unit, unit_text(*program)); !written)
    return registration_failed(written.error());
  // Sets the mode outright, so it depends neither on the umask nor on how the file was written.
  if (::chmod(unit.c_str(), 0644) != 0) return registration_failed(Error{errno_text(errno)});
  // systemd keeps its old view of the unit until it reloads, so this must come before enable.
  if (auto reloaded = systemctl_ok(env, {"daemon-reload"}); !reloaded) return registration_failed(reloaded.error());

  const std::string name(kUnitName);
  // On a first install a failed start is an error, though the unit stays registered. On a repeated
  // install the result of enable is ignored.
  if (!existed) {
    if (auto started = systemctl_ok(env, {"enable", "--now", name}); !started) {
      return failf("服务已注册但启动失败: {}", started.error().text);
    }
    return ok();
  }
  // A running service is left running: it may be the one whose dpkg run is calling us.
  const bool active = systemctl_ok(env, {"is-active", "--quiet", name}).has_value();
  // Without --now, enable only sets up the start at boot. Any failure of the is-active query, even
  // a timeout, counts as not active and leads to a start.
  [[maybe_unused]] const auto enabled =
      active ? systemctl_ok(env, {"enable", name}) : systemctl_ok(env, {"enable", "--now", name});
  return ok();
}

Status uninstall_service(const ServiceEnvironment& env) {
  if (auto allowed = may_manage_units(env); !allowed) return failf("打开服务管理器失败: {}", allowed.error().text);
  const fs::path unit = env.unit_dir / kUnitName;
  struct stat info{};
  if (::lstat(unit.c_str(), &info) != 0) return failf("打开服务失败: {}: {}", unit.string(), errno_text(errno));
  // Done while the unit file still exists, because systemctl needs it to stop the service and
  // remove its boot links. If this fails the file stays, so the command can be repeated.
  if (auto stopped = systemctl_ok(env, {"disable", "--now", std::string(kUnitName)}); !stopped) {
    return failf("打开服务失败: {}", stopped.error().text);
  }
  // A file that is already gone is what was wanted, so ENOENT is no error.
  if (::unlink(unit.c_str()) != 0 && errno != ENOENT) return failf("删除服务失败: {}", errno_text(errno));
  // Only refreshes systemd's view; the unit is already deleted, so a failure does not change the
  // result.
  [[maybe_unused]] const auto reloaded = systemctl_ok(env, {"daemon-reload"});
  return ok();
}

int service_main(const ServiceEnvironment& environment) {
  // The worker outlives this frame (the process ends without joining it), so it shares what it uses.
  const auto env = std::make_shared<const ServiceEnvironment>(environment);
  const auto log = std::make_shared<ServiceLog>();
  // Runs before the log opens, since the log lies in these folders; a failure can therefore only
  // go to stderr.
  if (auto prepared = prepare_data_dir(env->data_dir, ::geteuid()); !prepared) {
    print_error("service_main failed: " + prepared.error().text);
    return 1;
  }
  log->init(log_path_in(env->data_dir));
  log->line(fmt::format("updater service starting (protocol v{})", update::kProtocolVersion));
  log_environment(*env, *log);

  // Blocked before any thread starts, so only the signalfd sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  UniqueFd stop;
  if (::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) == 0) {
    // The signals become readable data on this descriptor, so the poll below can wait for them
    // together with the replacement event.
    stop = UniqueFd(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
  }
  UniqueFd replaced(::eventfd(0, EFD_CLOEXEC));
  if (!stop || !replaced) {
    log->line(fmt::format("service_main failed: stop signal: {} (errno={})", errno_text(errno), errno));
    return 1;
  }

  // Taken before the socket exists, and kept when an upgrade has already renamed a new program file
  // onto this one (the kernel's " (deleted)" dropped): the check after each cycle then sees it.
  const fs::path program = platform::own_program_path();
  // /proc/self/exe leads to the running image even when another file already has its name, so this
  // is the identity of the code in memory.
  const auto running = identity_of("/proc/self/exe");
  auto listener = open_service_socket(*env);
  if (!listener) {
    log->line("create pipe failed: " + listener.error().text);
    print_error("create pipe failed: " + listener.error().text);
    return 1;
  }
  log->line("listening path=" + env->socket_path.string());

  ::sd_notify(0, "READY=1");
  // Shared by all workers, so the socket stays open as long as any of them holds it.
  const auto listener_fd = std::make_shared<UniqueFd>(std::move(*listener));
  const int replaced_fd = replaced.release();  // the workers', for the process's life
  // One mutex handed to every worker, so it can serialise work across them.
  const auto installs = std::make_shared<std::mutex>();
  for (int worker = 0; worker < kServiceWorkers; ++worker) {
    std::thread([env, log, listener_fd, installs, replaced_fd, program, running] {
      pipe_worker(listener_fd->get(), *env, *log, *installs, [&] {
        // When the path or the starting identity is unknown there is nothing to compare, so no
        // replacement is ever reported.
        if (program.empty() || !running || !program_replaced(program, *running)) return false;
        // An eventfd takes exactly eight bytes per write and adds them to its counter, which makes
        // it readable and wakes the poll in the main thread.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(replaced_fd, &one, sizeof one);
        return true;
      });
    }).detach();
  }

  pollfd waits[2] = {{stop.get(), POLLIN, 0}, {replaced_fd, POLLIN, 0}};
  // Only an interrupted call is repeated; the timeout of -1 means it waits without limit.
  while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
  }
  // Tested first, so when both descriptors are ready the log names the replacement. Any other poll
  // error ends in the stopping branch.
  if ((waits[1].revents & POLLIN) != 0) {
    log->line("program replaced, restarting");
  } else {
    log->line("updater service stopping");
  }
  // The detached workers are not waited for; they end with the process once main returns.
  return 0;
}

// Exit code 2 means a usage error, an unknown command or --environment without a path; failures
// inside a command give 1 or the command's own code.
int agent_main(int argc, char** argv) {
  int at = 1;
  ServiceEnvironment env = ServiceEnvironment::production();
  // Recognised only as the first argument; anywhere later it is not treated as an option.
  if (at < argc && std::string_view(argv[at]) == "--environment") {
    if (at + 1 >= argc) {
      print_error(std::string("未知子命令: --environment") + std::string(kUsage));
      return 2;
    }
    auto loaded = load_environment_file(argv[at + 1]);
    if (!loaded) {
      print_error(loaded.error().text);
      return 1;
    }
    env = std::move(*loaded);
    // Skips the option and its path, so "--environment f --verify p" continues at --verify with at
    // = 3, and the package is found at index 4.
    at += 2;
  }
  // With no command left, the program runs the service.
  const std::string_view command = at < argc ? std::string_view(argv[at]) : std::string_view("run");
  if (command == "run") {
    // Production needs root; an environment file lifts this, so the service can run under an
    // ordinary account with folders of its own.
    if (!env.environment_file && ::geteuid() != 0) {
      print_error(
          fmt::format("服务分发失败（应由 SCM 拉起或先 --install）: not running as root (euid {})", ::geteuid()));
      return 1;
    }
    return service_main(env);
  }
  if (command == "--install" || command == "--uninstall") {
    auto done = command == "--install" ? install_service(env) : uninstall_service(env);
    if (!done) {
      print_error(done.error().text);
      return 1;
    }
    return 0;
  }
  if (command == "--verify") return verify_command(env, argc, argv, at + 1);
  if (command == "--install-package") return install_package_command(env, argc, argv, at + 1);
  print_error(fmt::format("未知子命令: {}{}", command, kUsage));
  return 2;
}

}  // namespace corvane::update_service
