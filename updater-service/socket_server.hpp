#pragma once
// The service's end of the install socket. A few workers take connections side by side, so that
// idle connections cannot hold the hub back: a peer that is neither root nor the console user is
// refused from the kernel's record before anything is read, every other caller is identified
// through a pidfd of the connecting process, its request must come from that very process, and
// its program and users are read again once the request is in. Installs run one at a time (the
// install lock), each carried through its result file before the next is judged. The functions
// run on the worker that took the connection.
//
// The service keeps the words of the Windows service it stands in for on purpose (a "pipe" worker,
// SYSTEM and the named pipe in its description, SCM in its texts): the hub's texts, the station
// documents and the cloud's support notes use them. Here the pipe is this Unix socket, SYSTEM is
// root and the SCM is systemd.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "core/base/result.hpp"
#include "core/base/unique_fd.hpp"
#include "updater-service/caller.hpp"
#include "updater-service/service_environment.hpp"

namespace corvane::update_service {

class ServiceLog;

// Checks that the socket's folder belongs to the trusted user and is not writable by group or
// others, removes a stale socket (one nobody answers on) and listens on the environment's path,
// mode 0666, the system's default backlog. A socket that still answers: "another instance holds
// the socket".
Result<UniqueFd> open_service_socket(const ServiceEnvironment& env);

// How many connections are served side by side.
inline constexpr int kServiceWorkers = 4;

// The caller of a connection, a pidfd that names its process for as long as it is held, and the
// facts read through it.
struct IdentifiedCaller {
  CallerInfo info;
  UniqueFd pidfd;
  ProcessImage image;
  ProcessUids uids;
};

// The caller checks in order: peer pid and its pidfd (SO_PEERPIDFD; else pidfd_open with the
// process's start before `accepted_ticks`, boot_ticks_now() at accept), program image, real and
// effective uid, passwd entry and home, then the pidfd's process still the one of that pid. A
// refusal is logged ("caller rejected ring=2-0 ...") and gives its code.
Result<IdentifiedCaller> identify_caller(int connection, const ServiceEnvironment& env, const ServiceLog& log,
                                         std::uint64_t accepted_ticks = boot_ticks_now());

// Reads the caller's facts again: its program and uids unchanged and its process alive. A caller
// that exec'd, changed its user or ended gives the code ("caller_image_unavailable",
// "caller_token_unavailable").
Status recheck_caller(const IdentifiedCaller& caller, const ServiceLog& log);

// Test hooks of one connection.
struct ServeHooks {
  std::function<void()> after_parse;  // runs once the request is parsed (a test raises a fault)
};

// Steps of one connected client: the peer's user, caller checks, request (every byte of it from the
// caller's process), the caller checked again, request checks, reply, install, removal of the staged
// files, result file, "request finished" line; the request checks and the install hold `installs`
// (none: a lock of this call's own). A fault is caught and logged ("serve_connected panicked
// (caught): ..."), giving "serve_panicked".
Status serve_connection(int connection, const ServiceEnvironment& env, const ServiceLog& log,
                        const ServeHooks& hooks = {}, std::mutex* installs = nullptr,
                        std::uint64_t accepted_ticks = boot_ticks_now());

// One cycle: waits for a connection on `listener` and serves it. "connect_pipe_failed: <reason>"
// (kind kAcceptFailed) when accept fails.
Status serve_cycle(int listener, const ServiceEnvironment& env, const ServiceLog& log, const ServeHooks& hooks = {},
                   std::mutex* installs = nullptr);

// Repeats serve_cycle, logging failed and faulted cycles ("pipe serve error: ...", "pipe serve
// panicked (caught; worker continues): ...") with a 1 s pause after a failed one. Returns only when
// `stop_after_cycle` says so after a cycle. Several workers share one listener and `installs`.
void pipe_worker(int listener, const ServiceEnvironment& env, const ServiceLog& log, std::mutex& installs,
                 const std::function<bool()>& stop_after_cycle);

// The text of a caught fault: its message, else "unknown panic".
std::string fault_message(std::exception_ptr fault);

}  // namespace corvane::update_service
