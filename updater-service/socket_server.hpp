#pragma once
// The service's end of the install socket: one connection at a time, each caller identified from the
// kernel's record of the peer before its request is read, an accepted request carried through the
// install and the result file before the next connection is taken. Everything here runs on the one
// worker thread.
#include <filesystem>
#include <functional>
#include <string>

#include "core/base/result.hpp"
#include "core/base/unique_fd.hpp"
#include "updater-service/caller.hpp"
#include "updater-service/service_environment.hpp"

namespace corvane::update_service {

class ServiceLog;

// Checks that the socket's folder belongs to the trusted user and is not writable by group or
// others, removes a stale socket (one nobody answers on) and listens on the environment's path,
// mode 0666, backlog 1. A socket that still answers: "another instance holds the socket".
Result<UniqueFd> open_service_socket(const ServiceEnvironment& env);

// The caller of a connection, and a pidfd that names its process for as long as it is held.
struct IdentifiedCaller {
  CallerInfo info;
  UniqueFd pidfd;
};

// The caller checks in order: peer pid, program image, real and effective uid, passwd entry and
// home, then the process still alive. A refusal is logged ("caller rejected ring=2-0 ...") and gives
// its code.
Result<IdentifiedCaller> identify_caller(int connection, const ServiceEnvironment& env, const ServiceLog& log);

// Test hooks of one connection.
struct ServeHooks {
  std::function<void()> after_parse;  // runs once the request is parsed (a test raises a fault)
};

// Steps of one connected client: caller checks, request, checks, reply, install, removal of the
// staged files, result file, "request finished" line. A fault is caught and logged
// ("serve_connected panicked (caught): ..."), giving "serve_panicked".
Status serve_connection(int connection, const ServiceEnvironment& env, const ServiceLog& log,
                        const ServeHooks& hooks = {});

// One cycle: waits for a connection on `listener` and serves it. "connect_pipe_failed: <reason>"
// when accept fails.
Status serve_cycle(int listener, const ServiceEnvironment& env, const ServiceLog& log, const ServeHooks& hooks = {});

// Repeats serve_cycle, logging failed and faulted cycles ("pipe serve error: ...", "pipe serve
// panicked (caught; worker continues): ...") with a 1 s pause after a failed one. Returns only when
// `stop_after_cycle` says so after a cycle.
void pipe_worker(int listener, const ServiceEnvironment& env, const ServiceLog& log,
                 const std::function<bool()>& stop_after_cycle);

// The text of a caught fault: its message, else "unknown panic".
std::string fault_message(std::exception_ptr fault);

}  // namespace corvane::update_service
