/*
 * Talks to the update service over a Unix socket and, where the service cannot be reached, starts
 * its registration. updater_socket_open is the shared entry: it connects, checks who is serving
 * and returns a socket, a missing mark or an error text. An install needs set_context first, then
 * sends one request frame, reads one reply and ends the process if the service accepted.
 * Self-registration uses the same call as a probe and sends nothing over the connection.
 */
#include "app/updater/service_client.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/app_handle.hpp"
#include "app/updater/install_flow.hpp"
#include "core/base/text.hpp"
#include "core/logging/logging.hpp"
#include "core/platform/process.hpp"
#include "core/update/install_protocol.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

const logging::Logger kLog{"quillory_corvane::updater::service_client"};

std::string connect_failed(int error) { return fmt::format("connect_failed errno={}", error); }

// The service's socket must sit in a folder only the trusted user can change, served by that user.
bool trusted_endpoint(int fd, const ServiceSocketOptions& options) {
  // lstat does not follow links, so a symbolic link in the folder's place is refused. Write
  // permission on the folder would let another user swap the socket: mode 0755 passes, 0775 fails
  // on the group bit.
  struct stat folder{};
  if (::lstat(options.socket_path.parent_path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
      folder.st_uid != options.trusted_uid || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return false;
  }
  ucred peer{};
  socklen_t length = sizeof peer;
  // The peer's user id comes from the kernel, not from anything the peer sends.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) return false;
  return peer.uid == options.trusted_uid;
}

std::string exit_line(const platform::ExitStatus& status) {
  // A process that did not exit by itself, for example one ended by a signal, has no code to
  // print.
  if (!status.code) return status.describe();
  return fmt::format("exit code: {}", *status.code);
}

}  // namespace

std::function<void(int)> exit_through_app(std::weak_ptr<AppHandle> app, std::chrono::milliseconds last_resort) {
  return [app = std::move(app), last_resort](int code) {
    // The weak pointer keeps this callback from holding the application alive. The exit normally
    // ends the process during the sleep below, so the lines after it are the fallback.
    if (const auto running = app.lock()) running->exit(code);
    std::this_thread::sleep_for(last_resort);
    kLog.warn("交由服务安装后程序未按退出流程结束，直接退出");
    // _exit runs no exit handlers or destructors, so buffered log lines have to be written out
    // first.
    logging::flush_log();
    ::_exit(code);
  };
}

ServiceSocketOptions::ServiceSocketOptions() : socket_path(std::string(update::kUpdaterSocketPath)) {}

std::variant<UniqueFd, ServiceMissing, std::string> updater_socket_open(const ServiceSocketOptions& options,
                                                                        std::chrono::milliseconds limit) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = options.socket_path.string();
  // The path must fit together with its closing zero byte: with Linux's 108-byte field, 107 bytes
  // pass and 108 are refused.
  if (path.size() >= sizeof address.sun_path) return connect_failed(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Each try uses a fresh socket. Non-blocking mode makes a full backlog return EAGAIN at once,
    // which leaves the waiting to this loop and its deadline.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return connect_failed(errno);
    int rc = 0;
    do {
      rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      // Checked before the socket is handed out, so no caller sends a request to a peer that
      // failed the check.
      if (!trusted_endpoint(fd.get(), options)) return std::string(kUntrustedPeer);
      // The frames are read without a deadline: blocking from here on.
      const int flags = ::fcntl(fd.get(), F_GETFL);
      if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return connect_failed(errno);
      return fd;
    }
    const int error = errno;
    // ECONNREFUSED means the socket file exists but nobody listens, as after a service that
    // stopped without removing it; both cases count as missing and are not retried.
    if (error == ENOENT || error == ECONNREFUSED) return ServiceMissing{};
    // A full backlog: try again until the limit.
    if (error != EAGAIN || std::chrono::steady_clock::now() >= deadline) return connect_failed(error);
    // The deadline is tested before the pause, so the last try can fall slightly past it. With a
    // 400 ms limit and 100 ms pauses there are about five tries, and the last failure reports
    // errno=11.
    std::this_thread::sleep_for(options.busy_retry);
  }
}

UpdaterServiceInstaller::UpdaterServiceInstaller(ServiceSocketOptions options, std::function<void(int)> exit_process)
    : options_(std::move(options)), exit_process_(std::move(exit_process)) {
  // Calling an empty std::function throws, so install relies on this default being set.
  if (!exit_process_) exit_process_ = [](int code) { ::_exit(code); };
}

void UpdaterServiceInstaller::set_context(ServiceInstallContext context) {
  std::lock_guard lock(mutex_);
  context_ = std::move(context);
}

// The package path, brand and command id come from the stored context, and the version from
// `update`; the second argument is not read.
Status UpdaterServiceInstaller::install(const UpdateRecord& update, const std::string&) {
  std::optional<ServiceInstallContext> context;
  {
    std::lock_guard lock(mutex_);
    // Taking the context empties the member, so each one serves a single attempt, failed ones
    // included; the next install needs a new set_context. The lock is released before the slow
    // socket work.
    context = std::exchange(context_, std::nullopt);
  }
  if (!context) return fail(std::string(kServiceNoContext));

  update::InstallRequest request;
  request.command_id = context->command_id;
  request.brand = context->brand;
  // A Linux path can hold any bytes, while the request carries text.
  request.package_path = text::to_valid_utf8(context->package_path.string());
  request.target_version = update.version;

  auto opened = updater_socket_open(options_, options_.install_limit);
  if (std::holds_alternative<ServiceMissing>(opened))
    return fail(ErrorKind::kServiceMissing, std::string(kServiceMissing));
  // Connection, framing and reply parsing errors share this prefix, as in
  // "updater_service_protocol:connect_failed errno=11"; a refusal by the service has its own.
  if (auto* detail = std::get_if<std::string>(&opened)) return failf("{}{}", kServiceProtocolPrefix, *detail);
  const UniqueFd fd = std::move(std::get<UniqueFd>(opened));

  if (auto sent = update::write_frame(fd.get(), update::write_install_request(request), "request"); !sent) {
    return failf("{}{}", kServiceProtocolPrefix, sent.error().detail);
  }
  // Waits without a time limit until the service answers or the connection ends.
  auto body = update::read_frame(fd.get());
  if (!body) return failf("{}{}", kServiceProtocolPrefix, body.error().detail);
  auto reply = update::read_install_reply(*body);
  if (!reply) return failf("{}{}", kServiceProtocolPrefix, reply.error().text);
  if (!reply->ok) return failf("{}{}", kServiceRejectedPrefix, reply->error_code);

  kLog.info("{}", kServiceAcceptedLine);
  // Has to come before the exit call, whose default skips the normal shutdown.
  logging::flush_log();
  exit_process_(0);
  // Reached only when a test's exit function returns.
  return {};
}

void updater_service_self_register(const SelfRegisterOptions& options) {
  // A connected socket is closed again unused. Every other result, an untrusted peer or a full
  // backlog included, leads on to the registration below.
  if (auto opened = updater_socket_open(options.socket, options.probe_limit);
      std::holds_alternative<UniqueFd>(opened)) {
    return;
  }
  fs::path folder;
  if (options.program_dir) {
    folder = *options.program_dir;
  } else {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error || !self.has_parent_path()) return;
    folder = self.parent_path();
  }
  const fs::path agent = folder / kUpdateAgentName;
  struct stat entry{};
  // Any stat failure counts as an absent agent, and the elevation prompt is then not shown.
  if (::stat(agent.c_str(), &entry) != 0) {
    kLog.info("updater 服务未注册且安装目录无服务 exe，跳过自注册（发版暂存缺失）");
    return;
  }
  // Must come before front() below, which is undefined on an empty vector.
  if (options.elevate.empty()) {
    kLog.warn("updater 服务自注册拉起失败（下轮启动重试）: no elevation command");
    return;
  }
  platform::Command run;
  run.program = options.elevate.front();
  // The words after the first come before the agent's path, so the default runs pkexec with the
  // agent and --install as separate arguments, with no shell in between.
  run.args.assign(options.elevate.begin() + 1, options.elevate.end());
  run.args.push_back(agent.string());
  run.args.push_back("--install");
  run.std_out = platform::Output::discard();
  run.std_err = platform::Output::discard();
  auto ran = platform::run(run, options.limit);
  if (!ran) {
    kLog.warn("updater 服务自注册拉起失败（下轮启动重试）: {}", ran.error().text);
    return;
  }
  if (ran->timed_out) {
    kLog.warn("updater 服务自注册拉起失败（下轮启动重试）: timed out after {} s",
              std::chrono::duration_cast<std::chrono::seconds>(options.limit).count());
    return;
  }
  // Reached for any finished run, so a non-zero exit code is logged here too.
  kLog.info("updater 服务自注册（--install 提权）结束: {}", exit_line(ran->status));
}

}  // namespace corvane::app
