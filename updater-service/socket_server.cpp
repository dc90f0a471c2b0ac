#include "updater-service/socket_server.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include <poll.h>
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

// `limit_key`: the failure is logged under that key's limit (ServiceLog::limited_line).
void write_reply(int connection, const update::InstallReply& reply, const ServiceLog& log,
                 std::string_view limit_key = {}) {
  if (auto sent = update::write_frame(connection, update::write_install_reply(reply), "reply",
                                      std::chrono::steady_clock::now() + std::chrono::seconds(10));
      !sent) {
    const std::string text = "response write failed: " + sent.error().detail;
    if (limit_key.empty()) {
      log.line(text);
    } else {
      log.limited_line(limit_key, text);
    }
  }
}

std::string finished_line(std::string_view command_id, const update::InstallReply& outcome) {
  return fmt::format(
      "request finished command={} ok={} exit={} relaunched={} err={}", log_value(command_id), outcome.ok,
      outcome.installer_exit_code ? fmt::format("Some({})", *outcome.installer_exit_code) : "None", outcome.relaunched,
      outcome.error_code ? fmt::format("Some(\"{}\")", *outcome.error_code) : "None");
}

// A frame that did not arrive whole: where the read stopped, for the log.
struct FrameReadFailure {
  update::FrameError::Kind kind;
  std::string_view stage;  // "header" or "body"
  std::string progress;    // "got=0/4 eof"
};

// "pipe_read_failed got=0/4 eof"; a passed deadline reads "timed out".
std::string read_failure_text(const FrameReadFailure& failure) {
  if (failure.kind == update::FrameError::Kind::kTimeout) return "timed out";
  return "pipe_read_failed " + failure.progress;
}

// One frame, read with the sender's credentials of every piece: a piece that another process wrote
// (a child or a parent holding the same connection) sets `foreign`. The kernel keeps pieces of
// different writers apart once SO_PASSCRED is on.
struct CallerFrame {
  std::expected<std::string, FrameReadFailure> body;
  bool foreign = false;
};

CallerFrame read_caller_frame(int fd, MonoTime deadline, pid_t pid, uid_t uid) {
  using update::FrameError;
  CallerFrame out{std::string(), false};
  std::string bytes;
  std::size_t want = 4;
  std::string_view stage = "header";
  const auto failure = [&](FrameError::Kind kind, std::string_view tail) {
    const std::size_t lead = stage == "body" ? 4 : 0;
    out.body = std::unexpected(
        FrameReadFailure{kind, stage, fmt::format("got={}/{} {}", bytes.size() - lead, want - lead, tail)});
    return out;
  };
  while (true) {
    while (bytes.size() < want) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return failure(FrameError::Kind::kTimeout, "timeout");
      pollfd entry{fd, POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000)));
      if (ready < 0 && errno != EINTR) return failure(FrameError::Kind::kIo, fmt::format("errno={}", errno));
      if (ready <= 0) continue;
      char buffer[4096];
      const std::size_t room = std::min(sizeof buffer, want - bytes.size());
      iovec piece{buffer, room};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(8 * sizeof(int))];
      msghdr message{};
      message.msg_iov = &piece;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return failure(FrameError::Kind::kIo, fmt::format("errno={}", errno));
      if (got == 0) return failure(FrameError::Kind::kEndOfStream, "eof");
      bool sender_is_caller = false;
      bool passed_descriptors = (message.msg_flags & MSG_CTRUNC) != 0;
      for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
          // Descriptors sent along are no part of a request: closed, and the request refused.
          const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (std::size_t i = 0; i < count; ++i) {
            int passed = -1;
            std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof passed);
            if (passed >= 0) ::close(passed);
          }
          passed_descriptors = true;
          continue;
        }
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_CREDENTIALS ||
            header->cmsg_len != CMSG_LEN(sizeof(ucred))) {
          continue;
        }
        ucred sender{};
        std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
        sender_is_caller = sender.pid == pid && sender.uid == uid;
      }
      if (!sender_is_caller || passed_descriptors) {
        out.foreign = true;
        return out;
      }
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (stage == "body") break;
    const auto* header = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::uint32_t length = static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
                                 static_cast<std::uint32_t>(header[2]) << 16 |
                                 static_cast<std::uint32_t>(header[3]) << 24;
    if (length == 0 || length > update::kMaxFrameBody) {
      out.body = std::unexpected(FrameReadFailure{FrameError::Kind::kBadLength, stage, {}});
      return out;
    }
    stage = "body";
    want = 4 + length;
  }
  out.body = bytes.substr(4);
  return out;
}

// The peer as the kernel recorded it at connect when it is neither root nor the console user: refused
// unread.
std::optional<PeerCredentials> refused_peer(int connection, const ServiceEnvironment& env) {
  const auto peer = peer_credentials(connection);
  if (!peer) return std::nullopt;  // the caller checks refuse it with their own code
  if (peer->uid == 0) return std::nullopt;
  const std::optional<uid_t> console = env.console_user ? env.console_user() : std::nullopt;
  if (console && *console == peer->uid) return std::nullopt;
  return peer;
}

void serve_connected(int connection, const ServiceEnvironment& env, const ServiceLog& log, const ServeHooks& hooks,
                     std::mutex& installs, std::uint64_t accepted_ticks) {
  // The request must arrive soon: one silent client would hold this worker back.
  const auto deadline = std::chrono::steady_clock::now() + env.limits.request_read;
  if (const auto refused = refused_peer(connection, env)) {
    // Another account can connect as often as it likes: its refusals must not fill the log.
    const std::string key = fmt::format("refused uid={}", refused->uid);
    log.limited_line(key, fmt::format("caller rejected ring=2-0 step=user caller_pid={} uid={} code={}", refused->pid,
                                      refused->uid, code::kCallerUserMismatch));
    log.limited_line(key, fmt::format("caller rejected ring=2-0 code={}", code::kCallerUserMismatch));
    write_reply(connection, update::refused_reply(code::kCallerUserMismatch), log, key);
    return;
  }
  // Inherited from the listener already; set again in case the listener came from elsewhere.
  const int on = 1;
  if (::setsockopt(connection, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    log.line(fmt::format("caller rejected ring=2-0 code={}", code::kCallerPidUnavailable));
    write_reply(connection, update::refused_reply(code::kCallerPidUnavailable), log);
    return;
  }
  auto caller = identify_caller(connection, env, log, accepted_ticks);
  if (!caller) {
    log.line("caller rejected ring=2-0 code=" + caller.error().text);
    write_reply(connection, update::refused_reply(caller.error().text), log);
    return;
  }

  auto frame = read_caller_frame(connection, deadline, static_cast<pid_t>(caller->info.pid), caller->info.uid);
  if (frame.foreign) {
    log.line(fmt::format("caller rejected ring=2-0 step=sender caller_pid={} code={}", caller->info.pid,
                         code::kCallerPidUnavailable));
    log.line(fmt::format("caller rejected ring=2-0 code={}", code::kCallerPidUnavailable));
    write_reply(connection, update::refused_reply(code::kCallerPidUnavailable), log);
    return;
  }
  auto& body = frame.body;
  if (!body) {
    if (body.error().kind == update::FrameError::Kind::kBadLength) {
      write_reply(connection, update::refused_reply(code::kBadRequest), log);
    } else {
      log.line(fmt::format("request read failed stage={}: {}", body.error().stage, read_failure_text(body.error())));
    }
    return;
  }
  if (auto same = recheck_caller(*caller, log); !same) {
    log.line("caller rejected ring=2-0 code=" + same.error().text);
    write_reply(connection, update::refused_reply(same.error().text), log);
    return;
  }
  auto request = update::parse_install_request(*body);
  if (!request) {
    write_reply(connection, update::refused_reply(request.error().text), log);
    return;
  }
  if (hooks.after_parse) hooks.after_parse();
  log.line(fmt::format("request command={} brand={} target={} caller_pid={}", log_value(request->command_id),
                       log_value(request->brand), log_value(request->target_version), caller->info.pid));

  // One install at a time: the staged name and the hub's end are the install's own.
  std::lock_guard turn(installs);
  auto staged = check_request(*request, caller->info, env, log);
  if (!staged) {
    log.line(fmt::format("request rejected command={} code={}", log_value(request->command_id), staged.error().text));
    write_reply(connection, update::refused_reply(staged.error().text), log);
    return;
  }
  write_reply(connection, update::accepted_reply(), log);
  log.line("request accepted command=" + log_value(request->command_id));

  // check_request accepted the caller's program, so its row exists.
  const auto row = brand_image_row(request->brand, caller->info.image_path, env.install_root, env.trusted_uid);
  const auto outcome = install_and_relaunch(env, caller->pidfd.get(), caller->info, request->command_id, *staged,
                                            row ? row->folder : std::string(), request->target_version, log);
  remove_staged(*staged);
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
  // Inherited by every accepted connection: each piece of a request then carries the credentials
  // of the process that wrote it, also when it was sent before the connection was taken.
  const int pass_credentials = 1;
  if (::setsockopt(listener.get(), SOL_SOCKET, SO_PASSCRED, &pass_credentials, sizeof pass_credentials) != 0) {
    return failf("SO_PASSCRED: {}", errno_text(errno));
  }
  // Anyone may connect; who may ask is decided per connection.
  if (::chmod(env.socket_path.c_str(), 0666) != 0)
    return failf("chmod {}: {}", env.socket_path.string(), errno_text(errno));
  if (::listen(listener.get(), SOMAXCONN) != 0) return failf("listen: {}", errno_text(errno));
  return listener;
}

namespace {

std::unexpected<Error> image_refusal(pid_t pid, const ServiceLog& log) {
  log.line(fmt::format("caller rejected ring=2-0 step=image caller_pid={} image=unavailable code={}", pid,
                       code::kCallerImageUnavailable));
  return fail(std::string(code::kCallerImageUnavailable));
}

// The pidfd's process still holds `pid`: the facts read by pid were that process's.
bool still_the_process(int pidfd, pid_t pid) {
  const auto now = pidfd_pid(pidfd);
  return now && *now == pid && process_alive(pidfd);
}

}  // namespace

Result<IdentifiedCaller> identify_caller(int connection, const ServiceEnvironment& env, const ServiceLog& log,
                                         std::uint64_t accepted_ticks) {
  const auto peer = peer_credentials(connection);
  if (!peer || peer->pid == 0) {
    log.line(fmt::format("caller rejected ring=2-0 step=pid pid=unavailable code={}", code::kCallerPidUnavailable));
    return fail(std::string(code::kCallerPidUnavailable));
  }
  IdentifiedCaller caller;
  caller.info.pid = static_cast<std::uint32_t>(peer->pid);
  caller.info.uid = peer->uid;
  caller.info.gid = peer->gid;
  // The kernel's own pidfd of the connecting process; without one, a pidfd of the pid is only that
  // process when it started before the connection (a pid reused later belongs to a younger one).
  if (auto from_socket = peer_pidfd(connection)) {
    caller.pidfd = std::move(*from_socket);
  } else {
    caller.pidfd = open_pidfd(peer->pid);
    const auto started = process_start_ticks(peer->pid);
    if (!started || *started > accepted_ticks) caller.pidfd.reset();
  }
  if (!caller.pidfd || !still_the_process(caller.pidfd.get(), peer->pid)) return image_refusal(peer->pid, log);

  const auto image = process_image_identity(peer->pid);
  if (!image) return image_refusal(peer->pid, log);
  caller.image = *image;
  caller.info.image_path = image->path;

  const auto uids = process_uids(peer->pid);
  if (!uids || uids->real != peer->uid || uids->effective != peer->uid) {
    log.line(fmt::format("caller rejected ring=2-0 step=token caller_pid={} image={} code={}", peer->pid,
                         log_value(caller.info.image_path), code::kCallerTokenUnavailable));
    return fail(std::string(code::kCallerTokenUnavailable));
  }
  caller.uids = *uids;
  const auto home = env.user_home ? env.user_home(peer->uid) : std::nullopt;
  if (!home) return fail(std::string(code::kCallerUserMismatch));
  caller.info.config_dir = config_dir_of_home(*home);

  // Read by pid: only the process of the pidfd, still alive under that pid, makes them its facts.
  if (!still_the_process(caller.pidfd.get(), peer->pid)) return image_refusal(peer->pid, log);
  return caller;
}

Status recheck_caller(const IdentifiedCaller& caller, const ServiceLog& log) {
  const auto pid = static_cast<pid_t>(caller.info.pid);
  const auto image = process_image_identity(pid);
  const auto uids = process_uids(pid);
  const bool alive = still_the_process(caller.pidfd.get(), pid);
  if (!alive || !image || *image != caller.image) {
    log.line(fmt::format("caller rejected ring=2-0 step=recheck caller_pid={} image={} code={}", pid,
                         image ? log_value(image->path) : std::string("unavailable"), code::kCallerImageUnavailable));
    return fail(std::string(code::kCallerImageUnavailable));
  }
  if (!uids || uids->real != caller.uids.real || uids->effective != caller.uids.effective ||
      uids->saved != caller.uids.saved || uids->filesystem != caller.uids.filesystem) {
    log.line(fmt::format("caller rejected ring=2-0 step=recheck caller_pid={} image={} code={}", pid,
                         log_value(image->path), code::kCallerTokenUnavailable));
    return fail(std::string(code::kCallerTokenUnavailable));
  }
  return ok();
}

Status serve_connection(int connection, const ServiceEnvironment& env, const ServiceLog& log, const ServeHooks& hooks,
                        std::mutex* installs, std::uint64_t accepted_ticks) {
  std::mutex own;
  try {
    serve_connected(connection, env, log, hooks, installs ? *installs : own, accepted_ticks);
    return ok();
  } catch (...) {
    log.line("serve_connected panicked (caught): " + fault_message(std::current_exception()));
    return fail("serve_panicked");
  }
}

Status serve_cycle(int listener, const ServiceEnvironment& env, const ServiceLog& log, const ServeHooks& hooks,
                   std::mutex* installs) {
  int accepted = -1;
  do {
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (accepted < 0 && errno == EINTR);
  if (accepted < 0) return fail(ErrorKind::kAcceptFailed, "connect_pipe_failed: " + errno_text(errno));
  const std::uint64_t accepted_ticks = boot_ticks_now();
  UniqueFd connection(accepted);
  auto served = serve_connection(connection.get(), env, log, hooks, installs, accepted_ticks);
  ::shutdown(connection.get(), SHUT_RDWR);
  return served;
}

void pipe_worker(int listener, const ServiceEnvironment& env, const ServiceLog& log, std::mutex& installs,
                 const std::function<bool()>& stop_after_cycle) {
  while (true) {
    try {
      if (auto served = serve_cycle(listener, env, log, {}, &installs); !served) {
        log.line("pipe serve error: " + served.error().text);
        // A failure that persists (accept refusing) would otherwise repeat at once.
        if (served.error().kind == ErrorKind::kAcceptFailed) std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    } catch (...) {
      log.line("pipe serve panicked (caught; worker continues): " + fault_message(std::current_exception()));
    }
    if (stop_after_cycle && stop_after_cycle()) return;
  }
}

}  // namespace corvane::update_service
