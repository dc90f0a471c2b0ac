#pragma once
// Child processes: started from an argument vector (never through a shell), output captured with a
// cap, waited for with a time-out, signalled and reaped through a pidfd.
//
// Containment: every child is forked by one long-lived spawner thread of this module with
// PR_SET_PDEATHSIG (SIGKILL; it fires when the forking *thread* ends, so that thread lives as long
// as the hub; a command that names another signal gets it from a death watch instead, see
// Command::hub_death_signal), and leads its own process group so that
// kill_tree() reaches its descendants and a signal to the hub's own group does not reach it.
// A Child that goes away while its process still runs kills the group and reaps the process.
//
// Nothing else in the hub may reap our children (no waitpid(-1), SIGCHLD not set to SIG_IGN).
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "core/base/result.hpp"
#include "core/base/text.hpp"
#include "core/base/unique_fd.hpp"
#include "core/platform/private_temp_dir.hpp"

namespace corvane::platform {

using corvane::UniqueFd;

// The child's environment: the hub's own (inherit) or an empty one, with changes applied in order.
struct Environment {
  bool inherit = true;
  // A value sets the variable; nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;

  static Environment inherited() { return {}; }
  // Exactly these variables and nothing of the hub's.
  static Environment only(std::vector<std::pair<std::string, std::string>> vars);
  Environment& set(std::string name, std::string value);
  Environment& unset(std::string name);
};

// Standard input: /dev/null, the given bytes through a pipe (closed once written), or the hub's own.
struct Input {
  enum class Mode { null, bytes, inherit };
  Mode mode = Mode::null;
  std::string data;

  static Input null() { return {}; }
  static Input bytes(std::string data) { return {Mode::bytes, std::move(data)}; }
  static Input inherit() { return {Mode::inherit, {}}; }
};

inline constexpr std::size_t kDefaultOutputCap = std::size_t{1} << 20;

// Standard output or error: captured (the first `cap` bytes kept, the rest read and dropped so the
// child never blocks), sent to /dev/null, the hub's own, a pipe the caller reads itself, or an open
// file. The file's descriptor is borrowed: it must stay open until spawn() returns; the child gets
// a copy of its own.
// With `stop_at_cap`, a capture that passes its cap is not read further: the waiting pump kills the
// child's process group at once and the child reports stopped_at_cap().
struct Output {
  enum class Mode { capture, discard, inherit, pipe, file };
  Mode mode = Mode::capture;
  std::size_t cap = kDefaultOutputCap;
  bool stop_at_cap = false;
  int fd = -1;  // Mode::file

  static Output capture(std::size_t cap = kDefaultOutputCap) { return {Mode::capture, cap}; }
  static Output capture_or_stop(std::size_t cap) { return {Mode::capture, cap, true}; }
  static Output discard() { return {Mode::discard, 0}; }
  static Output inherit() { return {Mode::inherit, 0}; }
  static Output pipe() { return {Mode::pipe, 0}; }
  static Output file(int fd) { return {Mode::file, 0, false, fd}; }
};

struct Command {
  // A name searched in the child's PATH (empty and relative entries skipped), or a path holding a
  // '/', which is used as it is (a relative one counts from `working_dir`).
  std::string program;
  std::vector<std::string> args;  // after argv[0], which is `program`
  std::optional<std::filesystem::path> working_dir;
  Environment env;
  Input std_in;
  Output std_out;
  Output std_err;
  // A child that may outlive the hub (a server the next run adopts): no parent-death signal. It
  // still leads its own process group, and a Child that goes away still kills it unless released.
  bool outlive_hub = false;
  // The signal the child gets when the hub ends by any road (a crash, SIGKILL, _exit). A child that
  // must finish its output by itself (ffmpeg closing a segment on SIGINT) names its own request;
  // whoever holds it still kills it if it does not end in time. Ignored with outlive_hub.
  // Any other signal than SIGKILL comes from the child's death watch, a small process outside the
  // hub that sees the hub's end: exactly once (a parent-death signal would come again with every
  // thread of the dying hub), once more after 3 s if the child still runs, SIGKILL after 5 s more.
  // The watch is this program exec'd again in a watch mode (it keeps none of the hub's memory),
  // and it is in place before the child's exec: until then the child waits under a parent-death
  // SIGKILL, so no moment of the child's program goes unwatched.
  int hub_death_signal = SIGKILL;
  // Files only this child reads (a list that names a login, so that it stays off the command
  // line): the Child holds them until it has reaped the process or goes away.
  std::vector<std::shared_ptr<const HeldPrivateFile>> held_files;
};

// Raises this process's soft limit of open descriptors to its hard limit, so that a flood of local
// connections cannot starve files and pipes. Children started by spawn() get the soft limit the
// process had before (programs sized for 1024 descriptors, select() above all). Call it once at
// start, before other threads spawn. Returns the old and the new soft limit.
struct OpenFileLimit {
  std::uint64_t before = 0;
  std::uint64_t now = 0;
};
Result<OpenFileLimit> raise_open_file_limit();

// Child waits get a time-out; this one unless the caller has a reason for another.
inline constexpr std::chrono::milliseconds kDefaultTimeout{10'000};

// How a child ended: exactly one of the two is set.
struct ExitStatus {
  std::optional<int> code;    // exit code, when it exited
  std::optional<int> signal;  // signal number, when a signal ended it

  bool success() const { return code == 0; }
  std::string describe() const;  // "exit code 3", "signal 9 (SIGKILL)"
  bool operator==(const ExitStatus&) const = default;
};

class Child {
 public:
  Child() = default;  // no process; every operation fails
  Child(Child&&) noexcept = default;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  // The pid names our child only until it is reaped; prefer the pidfd for anything but logs.
  pid_t pid() const;
  int pidfd() const;
  const std::string& program() const;

  // Whether the process we started is still running, from the pidfd (an exited but unreaped child is
  // not running). Never a probe by bare pid.
  bool running() const;

  // Pumps standard input and captured output until the child exits (then reaps it) or the time-out
  // passes (nullopt; the child keeps running). Safe to call again; after the exit it returns the same
  // status. Input bytes are only written while some wait runs.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // Without a time-out: only for children whose end is driven elsewhere (kill_tree, a closed pipe).
  Result<ExitStatus> wait();
  // wait_for on the blocking pool, for coroutines on a task runtime. The child object may go away
  // while this runs.
  boost::asio::awaitable<Result<std::optional<ExitStatus>>> async_wait_for(std::chrono::milliseconds timeout);

  // Signals the child alone, through the pidfd. Succeeds (doing nothing) once it has exited.
  Status signal(int sig);
  // Signals the child's process group (its descendants that stayed in it) and the child. Nothing to do
  // once the child is reaped: its group id may then belong to someone else.
  Status kill_tree(int sig = SIGKILL);

  // Lets the process go without killing it (at program exit, for an outlive_hub child): this
  // Child then holds no process. Nobody of ours reaps it any more; it ends with or after the hub.
  void release();

  // Captured bytes so far (raw; see text::to_valid_utf8), handed over once.
  std::string take_stdout();
  std::string take_stderr();
  bool stdout_truncated() const;
  bool stderr_truncated() const;
  // Whether a stop_at_cap stream passed its cap: a wait then killed the child's process group
  // (unless the child had exited already) and its bytes past the cap were never read.
  bool stopped_at_cap() const;
  // The read end for Output::pipe (blocking, close-on-exec); empty for other modes or once taken.
  UniqueFd take_stdout_pipe();
  UniqueFd take_stderr_pipe();

  struct State;

 private:
  explicit Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend Result<Child> spawn(const Command& command);
  std::shared_ptr<State> state_;
};

// Starts the program. A program that cannot be started fails with "cannot start <program>: <reason>",
// the reason being the system's text for the error (e.g. "No such file or directory").
Result<Child> spawn(const Command& command);

// Starts argv[0] (searched in PATH unless it holds a '/') with the rest of argv as a process that
// is no child of the hub: forked from a middle child that starts a session of its own and ends at
// once (it is reaped here), with no parent-death signal and standard streams on /dev/null. Nothing
// of the hub waits for it or kills it; it outlives the hub. Fails with "cannot start <program>:
// <reason>" when the program cannot be started.
Status spawn_detached(const std::vector<std::string>& argv, const Environment& env = Environment::inherited());

struct RunResult {
  pid_t pid = 0;
  ExitStatus status;    // after a time-out: how the killed child ended
  std::string std_out;  // decoded with text::to_valid_utf8
  std::string std_err;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool stopped_at_cap = false;  // killed for passing a stop_at_cap limit
  bool timed_out = false;

  bool success() const { return !timed_out && status.success(); }
};

// Waits for the child's end on its pidfd without holding a thread, then reaps it. Past `limit` (when
// given) the child's process group is killed and the child reaped: the result is then nullopt. A
// cancelled wait kills and reaps the same way before the cancellation goes on, so no child outlives
// its waiter.
boost::asio::awaitable<Result<std::optional<ExitStatus>>> await_exit(
    Child& child, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Starts the program and waits for it; past the time-out the child and its process group are killed
// and the child reaped. Output captured before a time-out is kept. A cancelled run_async kills the
// child's process group and reaps the child before the cancellation (operation_aborted) goes on.
Result<RunResult> run(const Command& command, std::chrono::milliseconds timeout = kDefaultTimeout);
boost::asio::awaitable<Result<RunResult>> run_async(Command command,
                                                    std::chrono::milliseconds timeout = kDefaultTimeout);

// Ends a forked child that has not exec'd, straight through the kernel (async-signal-safe). It has
// nothing to flush, and the exit path that _exit takes under a sanitizer would report the threads
// the fork copied from the parent as the child's own, leaked.
[[noreturn]] void end_forked_child(int code) noexcept;

}  // namespace corvane::platform
