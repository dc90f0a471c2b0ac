#include "core/platform/process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/text.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/stoppable_job.hpp"

extern char** environ;

namespace corvane::platform {

void end_forked_child(int code) noexcept {
  ::syscall(SYS_exit_group, code);
  __builtin_unreachable();
}

namespace {

// "cannot start <program>: <reason>", the reason also kept apart for callers that word the failure
// themselves.
std::unexpected<Error> start_failure(std::string_view program, std::string reason) {
  return std::unexpected(
      Error{.text = fmt::format("cannot start {}: {}", program, reason), .reason = std::move(reason)});
}

using Clock = std::chrono::steady_clock;

// glibc 2.36 has wrappers for these, but older ones do not; the kernel calls are stable.
int sys_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int sys_pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

// ---------------------------------------------------------------------------------------------
// The spawner thread. PR_SET_PDEATHSIG fires when the thread that forked ends, not the process, so
// every fork happens on this one thread, which lives until the process exits.

class Spawner {
 public:
  static Spawner* instance() {
    // process-wide: the registry of the process's child processes
    static Spawner* spawner = create();  // never destroyed: the thread outlives static teardown
    return spawner;
  }

  template <class F>
  auto call(F f) -> std::invoke_result_t<F&> {
    std::packaged_task<std::invoke_result_t<F&>()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([task = std::move(task)]() mutable { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  static Spawner* create() {
    auto* spawner = new Spawner();
    // The thread starts with every signal blocked, so no handler of the hub ever runs on it (nor in
    // a child between fork and exec).
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread([spawner] { spawner->loop(); }).detach();
    } catch (const std::system_error&) {
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      delete spawner;
      return nullptr;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return spawner;
  }

  [[noreturn]] void loop() {
    pthread_setname_np(pthread_self(), "corvane-spawn");
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
};

// ---------------------------------------------------------------------------------------------
// Start-up plan: everything the child needs, prepared before the fork so the child only makes
// async-signal-safe calls.

enum class Stage : int { pgid = 1, pdeathsig, stdio, chdir, exec, detach, watch };

struct ChildReport {
  Stage stage;
  int err;
};

struct Plan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int stdio[3] = {-1, -1, -1};  // child-side descriptors (>= 3, close-on-exec) or -1 to keep the hub's
  int report_fd = -1;
  pid_t parent = 0;
  bool pdeathsig = true;
  int pdeath_signal = SIGKILL;
  // A session of its own, started from a middle child that ends at once (spawn_detached).
  bool detach = false;
  // The read end of the go-ahead of a child with a death watch: it waits there, under the
  // parent-death signal, until its watch runs, and only then lets go of that signal and execs.
  int go_fd = -1;
  int go_write_fd = -1;  // the hub's end, closed in the child so that a hub that gives up is seen
};

[[noreturn]] void child_fail(int report_fd, Stage stage, int err) {
  ChildReport report{stage, err};
  ssize_t ignored = ::write(report_fd, &report, sizeof report);
  (void)ignored;
  end_forked_child(127);
}

void mark_fds_cloexec_from(int first) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one by one up to the descriptor limit.
  struct rlimit lim{};
  rlim_t max = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < max) {
    max = lim.rlim_cur;
  }
  for (int fd = first; fd < static_cast<int>(max); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The soft descriptor limit children get back after raise_open_file_limit(); 0 while unchanged.
// process-wide: the descriptor limit the process's children inherit
std::atomic<rlim_t> g_child_nofile{0};

// Runs in the forked child: async-signal-safe calls only, no allocation, no locks.
[[noreturn]] void child_main(const Plan& plan) {
  // Handlers vanish at exec anyway, but ignored signals would stay ignored (SIGPIPE above all).
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  if (plan.detach) {
    if (::setsid() < 0) child_fail(plan.report_fd, Stage::detach, errno);
    const pid_t grandchild = ::_Fork();
    if (grandchild < 0) child_fail(plan.report_fd, Stage::detach, errno);
    if (grandchild > 0) end_forked_child(0);
  } else if (::setpgid(0, 0) != 0) {
    child_fail(plan.report_fd, Stage::pgid, errno);
  }
  if (plan.pdeathsig) {
    const unsigned long sig = static_cast<unsigned long>(plan.pdeath_signal);
    if (::prctl(PR_SET_PDEATHSIG, sig) != 0) child_fail(plan.report_fd, Stage::pdeathsig, errno);
    // The hub may have died before PDEATHSIG was armed; then nobody would ever kill us.
    if (::getppid() != plan.parent) end_forked_child(127);
  }
  for (int target = 0; target < 3; ++target) {
    if (plan.stdio[target] >= 0 && ::dup2(plan.stdio[target], target) < 0) {
      child_fail(plan.report_fd, Stage::stdio, errno);
    }
  }
  if (const rlim_t soft = g_child_nofile.load(std::memory_order_relaxed); soft != 0) {
    struct rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != soft) {
      lim.rlim_cur = soft;
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
  }
  // Descriptors the hub opened without close-on-exec must not leak into the child.
  mark_fds_cloexec_from(3);
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) child_fail(plan.report_fd, Stage::chdir, errno);
  if (plan.go_fd >= 0) {
    ::close(plan.go_write_fd);
    char go = 0;
    ssize_t got = 0;
    do {
      got = ::read(plan.go_fd, &go, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) child_fail(plan.report_fd, Stage::watch, got < 0 ? errno : EPIPE);
    // From here the watch stands in: a hub that dies now gets this child its own death signal,
    // which waits in the blocked mask and ends it at the unblocking below if exec has not come.
    if (::prctl(PR_SET_PDEATHSIG, 0UL) != 0) child_fail(plan.report_fd, Stage::pdeathsig, errno);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  child_fail(plan.report_fd, Stage::exec, errno);
}

struct Started {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd death_watch;
};

// Blocks until the child's report arrives or the pipe closes (exec or exit); whether one arrived.
bool read_child_report(int fd, ChildReport& report) {
  std::size_t got = 0;
  while (got < sizeof report) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return got > 0;  // the report is one write below PIPE_BUF: whole or nothing
}

// NUL-ended pointers into `texts`, as execve takes them; `texts` must outlive the result.
std::vector<char*> exec_vector(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// On the spawner thread: fork, then learn from the report pipe whether exec happened. With a
// go-ahead pipe (Plan::go_fd), `before_exec` runs once the child's pidfd is open, and the child
// execs only after it succeeded.
Result<Started> fork_and_exec(const Plan& plan, UniqueFd report_write, UniqueFd report_read, const std::string& program,
                              const std::string& cwd_text, UniqueFd go_write = {},
                              const std::function<Status(Started&)>& before_exec = {}) {
  const pid_t pid = ::_Fork();  // no atfork handlers: the child must stay async-signal-safe
  if (pid < 0) return start_failure(program, errno_text(errno));
  if (pid == 0) child_main(plan);

  report_write.reset();
  Started started{pid, UniqueFd(sys_pidfd_open(pid)), {}};
  const int pidfd_err = errno;
  auto reap = [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  if (go_write) {
    Status ready = started.pidfd ? (before_exec ? before_exec(started) : ok()) : ok();
    if (!started.pidfd || !ready) {
      // Held before exec, it never runs the program.
      ::kill(pid, SIGKILL);
      reap();
      if (!started.pidfd) return start_failure(program, fmt::format("pidfd_open: {}", errno_text(pidfd_err)));
      return std::unexpected(ready.error());
    }
    const char go = 1;
    while (::write(go_write.get(), &go, 1) < 0 && errno == EINTR) {
    }
    go_write.reset();
  }

  ChildReport report{};
  const bool failed = read_child_report(report_read.get(), report);
  if (failed || !started.pidfd) {
    // The child failed before exec (or cannot be watched): it is ours and unreaped, so its pid
    // cannot have been reused yet.
    if (!failed) ::kill(pid, SIGKILL);
    reap();
    if (!failed) return start_failure(program, fmt::format("pidfd_open: {}", errno_text(pidfd_err)));
    const std::string reason = errno_text(report.err);
    switch (report.stage) {
      case Stage::pgid: return start_failure(program, fmt::format("setpgid: {}", reason));
      case Stage::pdeathsig: return start_failure(program, fmt::format("prctl: {}", reason));
      case Stage::stdio: return start_failure(program, fmt::format("standard streams: {}", reason));
      case Stage::chdir: return start_failure(program, fmt::format("working folder {}: {}", cwd_text, reason));
      case Stage::detach: return start_failure(program, fmt::format("detach: {}", reason));
      case Stage::watch: return start_failure(program, fmt::format("death watch: {}", reason));
      case Stage::exec: break;
    }
    return start_failure(program, reason);
  }
  return started;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failf("pipe: {}", errno_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The death watch of a child with a graceful death signal. PR_SET_PDEATHSIG fires again each time
// the dying hub hands the child on to another of its threads, and ffmpeg takes a second SIGINT as
// "abort every write" (its segment then loses its index) and a fourth as "exit now". So such a
// child runs without a parent-death signal; a small process of its own waits for the hub's end on
// a pipe and then asks once. A second request follows only if the child still runs a while later:
// by then its output is closed and what is left blocks on a peer that is gone (the live tap's
// wait for a reader). Then SIGKILL.
//
// The watch is this program again, exec'd in its watch mode (death_watch_entry below), so that it
// keeps none of the hub's pages: a fork alone would hold on to every page the hub changes after
// it. It stands outside the hub's process tree (nothing of the hub reaps it) with exactly its two
// descriptors, the child's pidfd and the pipe's read end, and no environment.
constexpr int kDeathWatchSecondAskMs = 3'000;
constexpr int kDeathWatchKillMs = 5'000;
constexpr const char* kDeathWatchName = "corvane-death-watch";
constexpr int kWatchPidfd = 3;
constexpr int kWatchHubGone = 4;
constexpr int kWatchReport = 5;

bool exited_within(int pidfd, int ms) {
  struct pollfd fd{pidfd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&fd, 1, ms);
    if (n >= 0 || errno != EINTR) return n != 0;  // a failed poll: nothing more to wait for
  }
}

// The watch itself, after its exec: every signal stays blocked (the mask of the spawner thread
// survives exec).
[[noreturn]] void death_watch_main(int pidfd, int hub_gone, int sig) {
  struct pollfd fds[2] = {{hub_gone, POLLIN, 0}, {pidfd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ::_exit(1);
    }
    if (fds[1].revents != 0) ::_exit(0);  // the child ended first
    if (fds[0].revents != 0) break;       // only end of file comes: nobody writes
  }
  sys_pidfd_send_signal(pidfd, sig);
  if (!exited_within(pidfd, kDeathWatchSecondAskMs)) {
    sys_pidfd_send_signal(pidfd, sig);
    if (!exited_within(pidfd, kDeathWatchKillMs)) sys_pidfd_send_signal(pidfd, SIGKILL);
  }
  ::_exit(0);
}

// The program's watch mode, entered before anything else of the program runs (no constructor, no
// library initialiser): argv is exactly the watch's name and the signal's number.
void death_watch_entry(int argc, char** argv, char** /*envp*/) {
  if (argc != 2 || argv == nullptr || argv[0] == nullptr || std::strcmp(argv[0], kDeathWatchName) != 0) return;
  int sig = 0;
  for (const char* digit = argv[1]; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '9' || sig > NSIG) ::_exit(2);
    sig = sig * 10 + (*digit - '0');
  }
  if (sig <= 0 || sig >= NSIG) ::_exit(2);
  ::prctl(PR_SET_NAME, "corvane-watch");
  death_watch_main(kWatchPidfd, kWatchHubGone, sig);
}

// An entry of the executable's pre-initialisation table: the dynamic loader calls it with argc,
// argv and envp before the libraries' initialisers and main. It holds no state.
[[gnu::used, gnu::section(".preinit_array")]] void (*death_watch_preinit)(int, char**, char**) = death_watch_entry;

// Runs in the forked watch before its exec: async-signal-safe calls only.
[[noreturn]] void exec_death_watch(int pidfd, int hub_gone, int report, char* const* argv) {
  ::setsid();  // no signal to the hub's group or session reaches it
  // Out of the way of 3-5 first, then onto them; dup2 leaves the copies open across exec.
  const int high_pidfd = ::fcntl(pidfd, F_DUPFD, 10);
  const int high_gone = ::fcntl(hub_gone, F_DUPFD, 10);
  const int high_report = ::fcntl(report, F_DUPFD_CLOEXEC, 10);
  if (high_pidfd < 0 || high_gone < 0 || high_report < 0 || ::dup2(high_pidfd, kWatchPidfd) < 0 ||
      ::dup2(high_gone, kWatchHubGone) < 0 || ::dup3(high_report, kWatchReport, O_CLOEXEC) < 0) {
    child_fail(report, Stage::watch, errno);
  }
  // The hub's descriptors (its standard streams, sockets, locks, the child's pipes) are not the
  // watch's to keep.
  ::syscall(SYS_close_range, 0u, static_cast<unsigned>(kWatchPidfd - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(kWatchReport + 1), ~0u, 0u);
  char* const no_env[] = {nullptr};
  ::execve("/proc/self/exe", argv, no_env);
  child_fail(kWatchReport, Stage::watch, errno);
}

// On the spawner thread: starts the watch of the child behind `pidfd` and waits for its exec; the
// pipe end the hub keeps.
Result<UniqueFd> start_death_watch(int pidfd, int sig, const std::string& program) {
  auto pipe = make_pipe();
  if (!pipe) return start_failure(program, fmt::format("death watch: {}", pipe.error().text));
  auto report = make_pipe();
  if (!report) return start_failure(program, fmt::format("death watch: {}", report.error().text));
  std::string name = kDeathWatchName;
  std::string sig_text = std::to_string(sig);
  char* const argv[] = {name.data(), sig_text.data(), nullptr};
  const pid_t middle = ::_Fork();
  if (middle < 0) return start_failure(program, fmt::format("death watch: {}", errno_text(errno)));
  if (middle == 0) {
    // The middle ends at once, so the watch is nobody's child in the hub.
    const pid_t watch = ::_Fork();
    if (watch != 0) end_forked_child(watch < 0 ? 1 : 0);
    exec_death_watch(pidfd, pipe->read.get(), report->write.get(), argv);
  }
  report->write.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return start_failure(program, "death watch: fork");
  ChildReport failure{};
  if (read_child_report(report->read.get(), failure)) {
    return start_failure(program, fmt::format("death watch: {}", errno_text(failure.err)));
  }
  return std::move(pipe->write);
}

// On the spawner thread: fork the middle child, reap it, and learn from the report pipe (closed by
// the grandchild's exec) whether the program started.
Status fork_detached(const Plan& plan, UniqueFd report_write, UniqueFd report_read, const std::string& program) {
  const pid_t pid = ::_Fork();
  if (pid < 0) return start_failure(program, errno_text(errno));
  if (pid == 0) child_main(plan);
  report_write.reset();
  ChildReport report{};
  const bool failed = read_child_report(report_read.get(), report);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!failed) return ok();
  const std::string reason = errno_text(report.err);
  switch (report.stage) {
    case Stage::detach: return start_failure(program, fmt::format("detach: {}", reason));
    case Stage::stdio: return start_failure(program, fmt::format("standard streams: {}", reason));
    default: return start_failure(program, reason);
  }
}

// ---------------------------------------------------------------------------------------------
// Preparation in the calling thread.

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Result<std::vector<std::string>> build_environment(const Environment& env, const std::string& program) {
  std::vector<std::string> entries;
  if (env.inherit) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  }
  auto name_of = [](const std::string& entry) { return std::string_view(entry).substr(0, entry.find('=')); };
  for (const auto& [name, value] : env.changes) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name)) {
      return start_failure(program, fmt::format("invalid environment variable name \"{}\"", text::to_valid_utf8(name)));
    }
    if (value && has_nul(*value)) {
      return start_failure(program, fmt::format("environment variable {} holds a NUL byte", name));
    }
    std::erase_if(entries, [&](const std::string& entry) { return name_of(entry) == name; });
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

std::string path_from(const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    if (entry.starts_with("PATH=")) return entry.substr(5);
  }
  return "/bin:/usr/bin";  // what execvp assumes without PATH
}

bool is_executable_file(const std::string& path, int& err) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode) || ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    err = EACCES;
    return false;
  }
  return true;
}

// The search of execvp, done before the fork; empty and relative PATH entries are skipped so the
// working folder never decides which program runs.
Result<std::string> resolve_program(const std::string& program, const std::string& path_value) {
  if (program.find('/') != std::string::npos) return program;
  int reported = ENOENT;
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    const std::string dir = path_value.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir.back() == '/' ? dir + program : dir + "/" + program;
    int err = 0;
    if (is_executable_file(candidate, err)) return candidate;
    if (err == EACCES) reported = EACCES;  // as execvp: a found but unusable file beats "not found"
  }
  return start_failure(program, errno_text(reported));
}

// Moves a descriptor the child will dup2 onto 0-2 out of that range, so no dup2 clobbers another.
Status lift_above_stdio(UniqueFd& fd) {
  if (!fd || fd.get() > 2) return ok();
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return failf("fcntl: {}", errno_text(errno));
  fd.reset(lifted);
  return ok();
}

Status set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return failf("fcntl: {}", errno_text(errno));
  return ok();
}

// A write to a pipe whose reader is gone must not raise SIGPIPE in the hub: block it for this
// thread and take back only the one this write caused.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    const timespec zero{};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Result<OpenFileLimit> raise_open_file_limit() {
  struct rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return fail(errno_text(errno));
  OpenFileLimit out;
  out.before = lim.rlim_cur;
  out.now = lim.rlim_cur;
  if (lim.rlim_cur == lim.rlim_max) return out;
  const rlim_t before = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (lim.rlim_max == RLIM_INFINITY) {
    // The kernel refuses more than fs.nr_open for this limit.
    const auto nr_open = read_whole_file("/proc/sys/fs/nr_open");
    const unsigned long long ceiling = nr_open ? std::strtoull(nr_open->c_str(), nullptr, 10) : 0;
    if (ceiling == 0) return out;
    lim.rlim_cur = static_cast<rlim_t>(ceiling);
  }
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return fail(errno_text(errno));
  g_child_nofile.store(before, std::memory_order_relaxed);
  out.now = lim.rlim_cur;
  return out;
}

Environment Environment::only(std::vector<std::pair<std::string, std::string>> vars) {
  Environment env;
  env.inherit = false;
  for (auto& [name, value] : vars) env.changes.emplace_back(std::move(name), std::move(value));
  return env;
}

Environment& Environment::set(std::string name, std::string value) {
  changes.emplace_back(std::move(name), std::move(value));
  return *this;
}

Environment& Environment::unset(std::string name) {
  changes.emplace_back(std::move(name), std::nullopt);
  return *this;
}

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit code {}", *code);
  if (signal) {
    const char* abbrev = ::sigabbrev_np(*signal);
    return abbrev ? fmt::format("signal {} (SIG{})", *signal, abbrev) : fmt::format("signal {}", *signal);
  }
  return "unknown status";
}

// ---------------------------------------------------------------------------------------------

struct Capture {
  UniqueFd fd;  // parent's read end, non-blocking; empty once at end of stream
  std::string data;
  std::size_t cap = 0;
  bool stop_at_cap = false;
  bool truncated = false;
};

struct Child::State {
  std::string program;
  pid_t pid = -1;
  UniqueFd pidfd;

  // One waiter at a time moves the bytes.
  std::timed_mutex io_mutex;
  UniqueFd stdin_fd;  // non-blocking write end while input remains
  std::string stdin_data;
  std::size_t stdin_written = 0;
  Capture out, err;
  UniqueFd out_pipe, err_pipe;  // Output::pipe ends, for the caller

  // Reaping and group signals are decided under this lock, so a group is never signalled after its
  // leader's pid was released.
  mutable std::mutex reap_mutex;
  bool reaped = false;
  std::optional<ExitStatus> status;  // empty after reaping when the status was lost
  int lost_errno = 0;

  std::atomic<bool> stopped_at_cap{false};

  // Write end held only here: its end (the hub's, above all) tells the child's death watch.
  UniqueFd death_watch;

  // Dropped (and so removed) once the child is reaped; guarded by reap_mutex.
  std::vector<std::shared_ptr<const HeldPrivateFile>> held_files;
};

namespace {

using State = Child::State;

enum class ReadOutcome { drained, more, closed };

ReadOutcome read_capture(Capture& c) {
  char buf[65536];
  const ssize_t n = ::read(c.fd.get(), buf, sizeof buf);
  if (n > 0) {
    const std::size_t room = c.cap > c.data.size() ? c.cap - c.data.size() : 0;
    const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
    c.data.append(buf, keep);
    if (keep < static_cast<std::size_t>(n)) c.truncated = true;
    return ReadOutcome::more;
  }
  if (n < 0 && errno == EINTR) return ReadOutcome::more;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadOutcome::drained;
  c.fd.reset();  // end of stream, or an error that will not go away
  return ReadOutcome::closed;
}

void write_input(State& s) {
  while (s.stdin_fd && s.stdin_written < s.stdin_data.size()) {
    const std::size_t chunk = std::min<std::size_t>(s.stdin_data.size() - s.stdin_written, 65536);
    const ssize_t n = write_without_sigpipe(s.stdin_fd.get(), s.stdin_data.data() + s.stdin_written, chunk);
    if (n > 0) {
      s.stdin_written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      break;  // the child closed its input: the rest is not wanted
    }
  }
  s.stdin_fd.reset();
  s.stdin_data = {};
}

// After the exit: take what the child left in the pipes, without waiting for descendants that still
// hold them (and without chasing one that keeps writing).
void finish_streams(State& s) {
  s.stdin_fd.reset();
  for (Capture* c : {&s.out, &s.err}) {
    for (int reads = 0; c->fd && reads < 1024 && !(c->stop_at_cap && c->truncated); ++reads) {
      if (read_capture(*c) != ReadOutcome::more) break;
    }
    c->fd.reset();
    if (c->stop_at_cap && c->truncated) s.stopped_at_cap.store(true);
  }
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED)
    st.code = info.si_status;
  else
    st.signal = info.si_status;
  return st;
}

// Reaps the child when it has exited; true once reaped.
Result<bool> try_reap(State& s) {
  std::lock_guard lock(s.reap_mutex);
  if (s.reaped) return true;
  for (;;) {
    siginfo_t info{};
    int rc = ::waitid(P_PIDFD, static_cast<id_t>(s.pidfd.get()), &info, WEXITED | WNOHANG);
    if (rc != 0 && errno == EINVAL) {
      // Kernel 5.3 has pidfds but not P_PIDFD; an unreaped child of ours still owns its pid.
      rc = ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG);
    }
    if (rc == 0) {
      if (info.si_pid == 0) return false;
      s.reaped = true;
      s.status = status_from(info);
      s.held_files.clear();
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == ECHILD) {
      // Someone else reaped it (SIGCHLD ignored, a stray waitpid(-1)): the status is gone.
      s.reaped = true;
      s.lost_errno = ECHILD;
      s.held_files.clear();
      return true;
    }
    return failf("cannot wait for {} (pid {}): {}", s.program, s.pid, errno_text(errno));
  }
}

Result<ExitStatus> reaped_status(const State& s) {
  std::lock_guard lock(s.reap_mutex);
  if (s.status) return *s.status;
  return failf("the exit status of {} (pid {}) was lost: {}", s.program, s.pid, errno_text(s.lost_errno));
}

Result<std::optional<ExitStatus>> final_status(const State& s) {
  auto st = reaped_status(s);
  if (!st) return std::unexpected(st.error());
  return std::optional<ExitStatus>(*st);
}

Status send_to_group_and_child(State& s, int sig);

// A stop_at_cap stream that passed its cap: stop reading it and kill the group. After the reap the
// group id may belong to someone else, so then only the flag is set.
void stop_if_past_cap(State& s) {
  for (Capture* c : {&s.out, &s.err}) {
    if (!c->stop_at_cap || !c->truncated || !c->fd) continue;
    s.stopped_at_cap.store(true);
    // The kill goes first, so that the child ends by it and not by a write into the closed pipe.
    (void)send_to_group_and_child(s, SIGKILL);
    c->fd.reset();
  }
}

Result<std::optional<ExitStatus>> pump(State& s, std::optional<Clock::time_point> deadline) {
  std::unique_lock io(s.io_mutex, std::defer_lock);
  if (deadline) {
    if (!io.try_lock_until(*deadline)) {
      // Another waiter is pumping; report what the pidfd knows.
      auto reaped = try_reap(s);
      if (!reaped) return std::unexpected(reaped.error());
      if (!*reaped) return std::optional<ExitStatus>{};
      return final_status(s);
    }
  } else {
    io.lock();
  }

  for (;;) {
    auto reaped = try_reap(s);
    if (!reaped) return std::unexpected(reaped.error());
    if (*reaped) {
      finish_streams(s);
      return final_status(s);
    }

    pollfd fds[4];
    nfds_t count = 0;
    fds[count++] = {s.pidfd.get(), POLLIN, 0};
    const nfds_t stdin_slot = s.stdin_fd ? count : 99;
    if (s.stdin_fd) fds[count++] = {s.stdin_fd.get(), POLLOUT, 0};
    const nfds_t out_slot = s.out.fd ? count : 99;
    if (s.out.fd) fds[count++] = {s.out.fd.get(), POLLIN, 0};
    const nfds_t err_slot = s.err.fd ? count : 99;
    if (s.err.fd) fds[count++] = {s.err.fd.get(), POLLIN, 0};

    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    const int ready = ::poll(fds, count, timeout_ms);
    if (ready < 0 && errno != EINTR)
      return failf("cannot wait for {} (pid {}): poll: {}", s.program, s.pid, errno_text(errno));
    if (ready > 0) {
      if (stdin_slot != 99 && fds[stdin_slot].revents != 0) write_input(s);
      if (out_slot != 99 && fds[out_slot].revents != 0) read_capture(s.out);
      if (err_slot != 99 && fds[err_slot].revents != 0) read_capture(s.err);
      stop_if_past_cap(s);
      if (fds[0].revents != 0) continue;  // exited: reap at the top
    }
    if (deadline && Clock::now() >= *deadline) return std::optional<ExitStatus>{};
  }
}

Status send_to_group_and_child(State& s, int sig) {
  std::lock_guard lock(s.reap_mutex);
  if (s.reaped) return ok();
  // Unreaped, the child holds its pid, so the group id it leads cannot have been handed out again.
  if (::kill(-s.pid, sig) != 0 && errno != ESRCH) {
    return failf("cannot signal the process group of {} (pid {}): {}", s.program, s.pid, errno_text(errno));
  }
  if (sys_pidfd_send_signal(s.pidfd.get(), sig) != 0 && errno != ESRCH) {
    return failf("cannot signal {} (pid {}): {}", s.program, s.pid, errno_text(errno));
  }
  return ok();
}

void kill_and_reap(State& s) {
  (void)send_to_group_and_child(s, SIGKILL);
  for (;;) {
    auto reaped = try_reap(s);
    if (!reaped || *reaped) break;
    pollfd pfd{s.pidfd.get(), POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) break;
  }
}

Result<std::optional<ExitStatus>> no_process() { return fail("no child process"); }

std::optional<Clock::time_point> deadline_after(std::chrono::milliseconds timeout) {
  const auto now = Clock::now();
  if (timeout <= std::chrono::milliseconds{0}) return now;
  if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return std::nullopt;  // too far to represent: no deadline
  }
  return now + timeout;
}

}  // namespace

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (state_) kill_and_reap(*state_);
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (state_) kill_and_reap(*state_);
}

pid_t Child::pid() const { return state_ ? state_->pid : -1; }
int Child::pidfd() const { return state_ ? state_->pidfd.get() : -1; }

const std::string& Child::program() const {
  static const std::string none;
  return state_ ? state_->program : none;
}

bool Child::running() const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->reap_mutex);
    if (state_->reaped) return false;
  }
  pollfd pfd{state_->pidfd.get(), POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&pfd, 1, 0);
    if (ready >= 0) return ready == 0;
    if (errno != EINTR) return false;
  }
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  if (!state_) return no_process();
  return pump(*state_, deadline_after(timeout));
}

Result<ExitStatus> Child::wait() {
  if (!state_) return fail("no child process");
  auto st = pump(*state_, std::nullopt);
  if (!st) return std::unexpected(st.error());
  return **st;
}

boost::asio::awaitable<Result<std::optional<ExitStatus>>> Child::async_wait_for(std::chrono::milliseconds timeout) {
  auto state = state_;  // keeps the pipes and pidfd alive even if this Child goes away meanwhile
  if (!state) co_return no_process();
  // Named, not a temporary: g++ 12 destroys a capturing lambda made inside a co_await expression twice.
  auto job = [state, timeout] { return pump(*state, deadline_after(timeout)); };
  co_return co_await runtime::run_blocking(std::move(job));
}

boost::asio::awaitable<Result<std::optional<ExitStatus>>> await_exit(Child& child,
                                                                     std::optional<std::chrono::milliseconds> limit) {
  namespace asio = boost::asio;
  UniqueFd watch(::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0));
  if (!watch) co_return fail(errno_text(errno));  // the Child's destructor kills and reaps it
  const auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor exited(executor, watch.release());
  std::exception_ptr cancelled;
  std::optional<std::string> wait_error;
  bool timed_out = false;
  try {
    if (limit) {
      asio::steady_timer timer(executor, *limit);
      auto first =
          co_await runtime::race(exited.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable),
                                 timer.async_wait(asio::use_awaitable));
      timed_out = first.index() == 1;
    } else {
      co_await exited.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      cancelled = std::current_exception();
    } else {
      wait_error = e.code().message();
    }
  }
  if (cancelled || timed_out || wait_error) {
    (void)child.kill_tree(SIGKILL);
    // Killed: the reap takes moments, so it is done here rather than in a cancelled coroutine.
    (void)child.wait_for(kDefaultTimeout);
    if (cancelled) std::rethrow_exception(cancelled);
    if (wait_error) co_return fail(*wait_error);
    co_return std::nullopt;
  }
  auto reaped = co_await child.async_wait_for(kDefaultTimeout);
  if (!reaped) co_return std::unexpected(reaped.error());
  if (!*reaped) co_return failf("{} did not end after its exit was signalled", child.program());
  co_return **reaped;
}

Status Child::signal(int sig) {
  if (!state_) return fail("no child process");
  std::lock_guard lock(state_->reap_mutex);
  if (state_->reaped) return ok();
  if (sys_pidfd_send_signal(state_->pidfd.get(), sig) != 0 && errno != ESRCH) {
    return failf("cannot signal {} (pid {}): {}", state_->program, state_->pid, errno_text(errno));
  }
  return ok();
}

Status Child::kill_tree(int sig) {
  if (!state_) return fail("no child process");
  return send_to_group_and_child(*state_, sig);
}

void Child::release() {
  if (!state_) return;
  // Pipes and the pidfd close with the state; the process keeps running.
  state_.reset();
}

std::string Child::take_stdout() {
  if (!state_) return {};
  std::lock_guard io(state_->io_mutex);
  return std::exchange(state_->out.data, {});
}

std::string Child::take_stderr() {
  if (!state_) return {};
  std::lock_guard io(state_->io_mutex);
  return std::exchange(state_->err.data, {});
}

bool Child::stdout_truncated() const {
  if (!state_) return false;
  std::lock_guard io(state_->io_mutex);
  return state_->out.truncated;
}

bool Child::stderr_truncated() const {
  if (!state_) return false;
  std::lock_guard io(state_->io_mutex);
  return state_->err.truncated;
}

bool Child::stopped_at_cap() const { return state_ && state_->stopped_at_cap.load(); }

UniqueFd Child::take_stdout_pipe() {
  if (!state_) return {};
  std::lock_guard io(state_->io_mutex);
  return std::move(state_->out_pipe);
}

UniqueFd Child::take_stderr_pipe() {
  if (!state_) return {};
  std::lock_guard io(state_->io_mutex);
  return std::move(state_->err_pipe);
}

// ---------------------------------------------------------------------------------------------

Result<Child> spawn(const Command& command) {
  const std::string& program = command.program;
  if (program.empty()) return fail("cannot start a program without a name");
  if (has_nul(program)) return start_failure(text::to_valid_utf8(program), "the program name holds a NUL byte");
  for (const auto& arg : command.args) {
    if (has_nul(arg)) return start_failure(program, "an argument holds a NUL byte");
  }
  std::string cwd_text;
  if (command.working_dir) {
    cwd_text = command.working_dir->string();
    if (cwd_text.empty() || has_nul(cwd_text)) return start_failure(program, "invalid working folder");
  }

  auto env = build_environment(command.env, program);
  if (!env) return std::unexpected(env.error());
  auto path = resolve_program(program, path_from(*env));
  if (!path) return std::unexpected(path.error());

  auto state = std::make_shared<State>();
  state->program = program;
  state->held_files = command.held_files;

  // Child-side ends, parent-side ends.
  UniqueFd child_fds[3];
  auto open_null = [&](int flags) -> Result<UniqueFd> {
    UniqueFd fd(::open("/dev/null", flags | O_CLOEXEC));
    if (!fd) return start_failure(program, fmt::format("/dev/null: {}", errno_text(errno)));
    return fd;
  };
  auto setup_failed = [&](const Error& e) { return start_failure(program, e.text); };

  switch (command.std_in.mode) {
    case Input::Mode::null: {
      auto fd = open_null(O_RDONLY);
      if (!fd) return std::unexpected(fd.error());
      child_fds[0] = std::move(*fd);
      break;
    }
    case Input::Mode::bytes: {
      auto p = make_pipe();
      if (!p) return setup_failed(p.error());
      if (auto st = set_nonblocking(p->write.get()); !st) return setup_failed(st.error());
      child_fds[0] = std::move(p->read);
      state->stdin_fd = std::move(p->write);
      state->stdin_data = command.std_in.data;
      break;
    }
    case Input::Mode::inherit: break;
  }

  const Output* outputs[2] = {&command.std_out, &command.std_err};
  Capture* captures[2] = {&state->out, &state->err};
  UniqueFd* pipes[2] = {&state->out_pipe, &state->err_pipe};
  for (int i = 0; i < 2; ++i) {
    switch (outputs[i]->mode) {
      case Output::Mode::capture:
      case Output::Mode::pipe: {
        auto p = make_pipe();
        if (!p) return setup_failed(p.error());
        child_fds[i + 1] = std::move(p->write);
        if (outputs[i]->mode == Output::Mode::pipe) {
          *pipes[i] = std::move(p->read);
        } else {
          if (auto st = set_nonblocking(p->read.get()); !st) return setup_failed(st.error());
          captures[i]->fd = std::move(p->read);
          captures[i]->cap = outputs[i]->cap;
          captures[i]->stop_at_cap = outputs[i]->stop_at_cap;
        }
        break;
      }
      case Output::Mode::discard: {
        auto fd = open_null(O_WRONLY);
        if (!fd) return std::unexpected(fd.error());
        child_fds[i + 1] = std::move(*fd);
        break;
      }
      case Output::Mode::file: {
        UniqueFd fd(::fcntl(outputs[i]->fd, F_DUPFD_CLOEXEC, 3));
        if (!fd) return start_failure(program, fmt::format("output file: {}", errno_text(errno)));
        child_fds[i + 1] = std::move(fd);
        break;
      }
      case Output::Mode::inherit: break;
    }
  }
  for (auto& fd : child_fds) {
    if (auto st = lift_above_stdio(fd); !st) return setup_failed(st.error());
  }

  auto report = make_pipe();
  if (!report) return setup_failed(report.error());
  if (auto st = lift_above_stdio(report->write); !st) return setup_failed(st.error());

  std::vector<std::string> argv_text;
  argv_text.reserve(command.args.size() + 1);
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  const std::vector<char*> argv = exec_vector(argv_text);
  const std::vector<char*> envp = exec_vector(*env);

  Plan plan;
  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = command.working_dir ? cwd_text.c_str() : nullptr;
  for (int i = 0; i < 3; ++i) plan.stdio[i] = child_fds[i].get();
  plan.report_fd = report->write.get();
  plan.parent = ::getpid();
  plan.pdeathsig = !command.outlive_hub;
  // A graceful death signal goes through the child's death watch, which asks once.
  const bool watched = plan.pdeathsig && command.hub_death_signal > 0 && command.hub_death_signal < NSIG &&
                       command.hub_death_signal != SIGKILL;
  UniqueFd go_write;
  UniqueFd go_read;
  if (watched) {
    auto go = make_pipe();
    if (!go) return setup_failed(go.error());
    if (auto st = lift_above_stdio(go->read); !st) return setup_failed(st.error());
    go_read = std::move(go->read);
    go_write = std::move(go->write);
    // Under the parent-death signal (SIGKILL) until the watch is in place.
    plan.go_fd = go_read.get();
    plan.go_write_fd = go_write.get();
  }

  Spawner* spawner = Spawner::instance();
  if (spawner == nullptr) return start_failure(program, "the spawner thread could not be started");
  auto started = spawner->call([&]() -> Result<Started> {
    if (!watched) return fork_and_exec(plan, std::move(report->write), std::move(report->read), program, cwd_text);
    return fork_and_exec(plan, std::move(report->write), std::move(report->read), program, cwd_text,
                         std::move(go_write), [&](Started& child) -> Status {
                           auto watch = start_death_watch(child.pidfd.get(), command.hub_death_signal, program);
                           if (!watch) return std::unexpected(watch.error());
                           child.death_watch = std::move(*watch);
                           return ok();
                         });
  });
  if (!started) return std::unexpected(started.error());

  state->pid = started->pid;
  state->pidfd = std::move(started->pidfd);
  state->death_watch = std::move(started->death_watch);
  return Child(std::move(state));
  // child_fds close here: the child holds its own copies.
}

Status spawn_detached(const std::vector<std::string>& argv, const Environment& env) {
  if (argv.empty() || argv.front().empty()) return fail("cannot start a program without a name");
  const std::string& program = argv.front();
  for (const auto& arg : argv) {
    if (has_nul(arg)) return start_failure(text::to_valid_utf8(program), "an argument holds a NUL byte");
  }
  auto entries = build_environment(env, program);
  if (!entries) return std::unexpected(entries.error());
  auto path = resolve_program(program, path_from(*entries));
  if (!path) return std::unexpected(path.error());

  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_in || !null_out) return start_failure(program, fmt::format("/dev/null: {}", errno_text(errno)));
  for (UniqueFd* fd : {&null_in, &null_out}) {
    if (auto st = lift_above_stdio(*fd); !st) return start_failure(program, st.error().text);
  }
  auto report = make_pipe();
  if (!report) return start_failure(program, report.error().text);
  if (auto st = lift_above_stdio(report->write); !st) return start_failure(program, st.error().text);

  std::vector<std::string> argv_text = argv;
  const std::vector<char*> argv_ptrs = exec_vector(argv_text);
  const std::vector<char*> envp = exec_vector(*entries);

  Plan plan;
  plan.path = path->c_str();
  plan.argv = argv_ptrs.data();
  plan.envp = envp.data();
  plan.stdio[0] = null_in.get();
  plan.stdio[1] = null_out.get();
  plan.stdio[2] = null_out.get();
  plan.report_fd = report->write.get();
  plan.parent = ::getpid();
  plan.pdeathsig = false;
  plan.detach = true;

  Spawner* spawner = Spawner::instance();
  if (spawner == nullptr) return start_failure(program, "the spawner thread could not be started");
  return spawner->call(
      [&]() { return fork_detached(plan, std::move(report->write), std::move(report->read), program); });
}

namespace {

// run(), with a stop that kills the child's process group; the wait then reaps it as after a
// time-out.
Result<RunResult> run_until_stopped(const Command& command, std::chrono::milliseconds timeout,
                                    const std::stop_token& stop) {
  if (stop.stop_requested()) return fail("cancelled before the start");
  auto child = spawn(command);
  if (!child) return std::unexpected(child.error());
  RunResult result;
  result.pid = child->pid();
  std::stop_callback kill_on_stop(stop, [&child] { (void)child->kill_tree(SIGKILL); });
  auto waited = child->wait_for(timeout);
  if (!waited) return std::unexpected(waited.error());
  if (*waited) {
    result.status = **waited;
  } else {
    result.timed_out = true;
    if (auto st = child->kill_tree(SIGKILL); !st) return std::unexpected(st.error());
    auto after = child->wait();
    if (!after) return std::unexpected(after.error());
    result.status = *after;
  }
  result.stdout_truncated = child->stdout_truncated();
  result.stderr_truncated = child->stderr_truncated();
  result.stopped_at_cap = child->stopped_at_cap();
  result.std_out = text::to_valid_utf8(child->take_stdout());
  result.std_err = text::to_valid_utf8(child->take_stderr());
  return result;
}

}  // namespace

Result<RunResult> run(const Command& command, std::chrono::milliseconds timeout) {
  return run_until_stopped(command, timeout, {});
}

boost::asio::awaitable<Result<RunResult>> run_async(Command command, std::chrono::milliseconds timeout) {
  // Named for the same g++ 12 fault as above.
  auto job = [command = std::move(command), timeout](std::stop_token stop) {
    return run_until_stopped(command, timeout, stop);
  };
  co_return co_await runtime::run_stoppable(std::move(job));
}

}  // namespace corvane::platform
