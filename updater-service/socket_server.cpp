#include "updater-service/socket_server.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/base/clock.hpp"
#include "core/update/install_protocol.hpp"
#include "updater-service/installer_run.hpp"
#include "updater-service/package_checks.hpp"
#include "updater-service/request_checks.hpp"
#include "updater-service/service_log.hpp"

namespace corvane::update_service {
namespace {

namespace fs = std::filesystem;
namespace code = update::install_error;

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

// Whether a process listens on the socket at `address` (a refused connection is a stale socket).
bool socket_answers(const sockaddr_un& address) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  int rc = 0;
  do {
    rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  // EAGAIN: a full backlog, so someone listens.
  return rc == 0 || errno == EAGAIN;
}

void write_reply(int connection, const update::InstallReply& reply, const ServiceLog& log) {
  if (auto sent = update::write_frame(connection, update::write_install_reply(reply), "reply",
                                      std::chrono::steady_clock::now() + std::chrono::seconds(10));
      !sent) {
    log.line("response write failed: " + sent.error().detail);
  }
}

// "read_failed stage=header got=0/4 eof" -> "pipe_read_failed got=0/4 eof"; a passed deadline reads
// "timed out".
std::string read_failure_text(const update::FrameError& error) {
  if (error.kind == update::FrameError::Kind::kTimeout) return "timed out";
  const auto space = error.detail.find(" got=");
  return "pipe_read_failed" + (space == std::string::npos ? " " + error.detail : error.detail.substr(space));
}

std::string_view stage_of(const update::FrameError& error) {
  return error.detail.find("stage=body") != std::string::npos ? "body" : "header";
}

std::string finished_line(std::string_view command_id, const update::InstallReply& outcome) {
  return fmt::format("request finished command={} ok={} exit={} relaunched={} err={}", command_id, outcome.ok,
                     outcome.installer_exit_code ? fmt::format("Some({})", *outcome.installer_exit_code) : "None",
                     outcome.relaunched, outcome.error_code ? fmt::format("Some(\"{}\")", *outcome.error_code) : "None");
}

void serve_connected(int connection, const ServiceEnvironment& env, const ServiceLog& log, const ServeHooks& hooks) {
  // The request must arrive soon: one silent client would hold every install back.
  const auto deadline = std::chrono::steady_clock::now() + env.limits.request_read;
  auto caller = identify_caller(connection, env, log);
  if (!caller) {
    log.line("caller rejected ring=2-0 code=" + caller.error().text);
    write_reply(connection, update::refused_reply(caller.error().text), log);
    return;
  }

  auto body = update::read_frame(connection, deadline);
  if (!body) {
    if (body.error().kind == update::FrameError::Kind::kBadLength) {
      write_reply(connection, update::refused_reply(code::kBadRequest), log);
    } else {
      log.line(fmt::format("request read failed stage={}: {}", stage_of(body.error()), read_failure_text(body.error())));
    }
    return;
  }
  auto request = update::parse_install_request(*body);
  if (!request) {
    write_reply(connection, update::refused_reply(request.error().text), log);
    return;
  }
  if (hooks.after_parse) hooks.after_parse();
  log.line(fmt::format("request command={} brand={} target={} caller_pid={}", request->command_id, request->brand,
                       request->target_version, caller->info.pid));

  auto staged = check_request(*request, caller->info, env, log);
  if (!staged) {
    log.line(fmt::format("request rejected command={} code={}", request->command_id, staged.error().text));
    write_reply(connection, update::refused_reply(staged.error().text), log);
    return;
  }
  write_reply(connection, update::accepted_reply(), log);
  log.line("request accepted command=" + request->command_id);

  // check_request accepted the caller's program, so its row exists.
  const auto row = brand_image_row(request->brand, caller->info.image_path, env.install_root, env.trusted_uid);
  const auto outcome =
      install_and_relaunch(env, caller->pidfd.get(), caller->info, request->command_id, *staged,
                           row ? row->folder : std::string(), request->target_version, log);
  remove_staged(*staged);
  write_last_result(env, caller->info.config_dir, outcome, request->command_id, caller->info.uid, caller->info.gid,
                    log);
  log.line(finished_line(request->command_id, outcome));
}

}  // namespace

std::string fault_message(std::exception_ptr fault) {
  try {
    if (fault) std::rethrow_exception(fault);
  } catch (const std::exception& error) {
    if (*error.what() != '\0') return error.what();
  } catch (...) {
  }
  return "unknown panic";
}

Result<UniqueFd> open_service_socket(const ServiceEnvironment& env) {
  const fs::path folder = env.socket_path.parent_path();
  struct stat info{};
  if (::lstat(folder.c_str(), &info) != 0) return failf("socket folder {}: {}", folder.string(), errno_text(errno));
  if (!S_ISDIR(info.st_mode)) return failf("socket folder {}: not a folder", folder.string());
  if (info.st_uid != env.trusted_uid) return failf("socket folder {}: owned by uid {}", folder.string(), info.st_uid);
  if ((info.st_mode & 022) != 0) {
    return failf("socket folder {}: writable by group or others (mode {:04o})", folder.string(), info.st_mode & 07777);
  }
  const auto address = socket_address(env.socket_path);
  if (!address) return failf("socket path {}: too long", env.socket_path.string());

  if (::lstat(env.socket_path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) return failf("socket path {}: not a socket", env.socket_path.string());
    if (socket_answers(*address)) return fail("another instance holds the socket");
    if (::unlink(env.socket_path.c_str()) != 0 && errno != ENOENT) {
      return failf("stale socket {}: {}", env.socket_path.string(), errno_text(errno));
    }
  }
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return failf("socket: {}", errno_text(errno));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    // Another instance that bound between our look and our bind.
    if (errno == EADDRINUSE) return fail("another instance holds the socket");
    return failf("bind {}: {}", env.socket_path.string(), errno_text(errno));
  }
  // Anyone may connect; who may ask is decided per connection.
  if (::chmod(env.socket_path.c_str(), 0666) != 0) return failf("chmod {}: {}", env.socket_path.string(), errno_text(errno));
  if (::listen(listener.get(), 1) != 0) return failf("listen: {}", errno_text(errno));
  return listener;
}

Result<IdentifiedCaller> identify_caller(int connection, const ServiceEnvironment& env, const ServiceLog& log) {
  const auto peer = peer_credentials(connection);
  if (!peer || peer->pid == 0) {
    log.line(fmt::format("caller rejected ring=2-0 step=pid pid=unavailable code={}", code::kCallerPidUnavailable));
    return fail(std::string(code::kCallerPidUnavailable));
  }
  IdentifiedCaller caller;
  caller.info.pid = static_cast<std::uint32_t>(peer->pid);
  caller.info.uid = peer->uid;
  caller.info.gid = peer->gid;
  // Taken first: every later fact is checked against this process still being the one that connected.
  caller.pidfd = open_pidfd(peer->pid);
  const auto image = caller.pidfd ? process_image(peer->pid) : std::nullopt;
  const auto image_refused = [&] {
    log.line(fmt::format("caller rejected ring=2-0 step=image caller_pid={} image=unavailable code={}", peer->pid,
                         code::kCallerImageUnavailable));
    return fail(std::string(code::kCallerImageUnavailable));
  };
  if (!image) return image_refused();
  caller.info.image_path = *image;

  const auto uids = process_uids(peer->pid);
  if (!uids || uids->real != peer->uid || uids->effective != peer->uid) {
    log.line(fmt::format("caller rejected ring=2-0 step=token caller_pid={} image={} code={}", peer->pid,
                         caller.info.image_path, code::kCallerTokenUnavailable));
    return fail(std::string(code::kCallerTokenUnavailable));
  }
  const auto home = env.user_home ? env.user_home(peer->uid) : std::nullopt;
  if (!home) return fail(std::string(code::kCallerUserMismatch));
  caller.info.config_dir = config_dir_of_home(*home);

  // A pid reused since the connect would have given another process's facts.
  if (!process_alive(caller.pidfd.get())) return image_refused();
  return caller;
}

Status serve_connection(int connection, const ServiceEnvironment& env, const ServiceLog& log, const ServeHooks& hooks) {
  try {
    serve_connected(connection, env, log, hooks);
    return ok();
  } catch (...) {
    log.line("serve_connected panicked (caught): " + fault_message(std::current_exception()));
    return fail("serve_panicked");
  }
}

Status serve_cycle(int listener, const ServiceEnvironment& env, const ServiceLog& log, const ServeHooks& hooks) {
  int accepted = -1;
  do {
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (accepted < 0 && errno == EINTR);
  if (accepted < 0) return fail("connect_pipe_failed: " + errno_text(errno));
  UniqueFd connection(accepted);
  auto served = serve_connection(connection.get(), env, log, hooks);
  ::shutdown(connection.get(), SHUT_RDWR);
  return served;
}

void pipe_worker(int listener, const ServiceEnvironment& env, const ServiceLog& log,
                 const std::function<bool()>& stop_after_cycle) {
  while (true) {
    try {
      if (auto served = serve_cycle(listener, env, log); !served) {
        log.line("pipe serve error: " + served.error().text);
        // A failure that persists (accept refusing) would otherwise repeat at once.
        if (served.error().text.starts_with("connect_pipe_failed")) std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    } catch (...) {
      log.line("pipe serve panicked (caught; worker continues): " + fault_message(std::current_exception()));
    }
    if (stop_after_cycle && stop_after_cycle()) return;
  }
}

}  // namespace corvane::update_service
