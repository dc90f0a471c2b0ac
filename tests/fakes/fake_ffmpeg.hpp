#pragma once
// A shell script standing in for ffmpeg at a path of the test's choosing (point QUILLORY_FFMPEG at
// it). "-version" passes or fails as told; every other command line is logged and answered with
// the scripted standard output and error, or, when told to hang, the script notes its pid, starts
// a grandchild in its process group, notes that one's pid too and waits for ever. Hanging and
// handing over to another program can be limited to runs that hold a given argument. A run can
// also copy a FIFO the test writes to its standard output.
//
// Threading: set it up before the code under test runs; the counters read files and may be read
// from any thread.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/base/unique_fd.hpp"

namespace corvane::testing {

class FakeFfmpeg {
 public:
  explicit FakeFfmpeg(std::filesystem::path path, bool version_passes = true);
  const std::filesystem::path& path() const { return path_; }

  // What the next runs print (the files are read at each run).
  void set_output(const std::string& out, const std::string& err = {});
  void set_hanging(bool hanging);
  // Hangs only in runs that hold this argument.
  void set_hanging_on(const std::string& argument);
  // Runs that hold this argument (and do not hang) become `program` with the same arguments.
  void set_exec_on(const std::string& argument, const std::filesystem::path& program);
  void set_version_passes(bool passes);
  // While held, the n-th "-version" run (counted from 1 over the fake's life) waits until
  // release_version_check(n), so a test can look at the caller between two of its checks.
  void hold_version_checks(bool hold);
  void release_version_check(int n);
  // "-version" runs started so far.
  int version_checks() const;
  // Runs other than "-version" read their standard input to its end first (a run whose input never
  // ends blocks there), keeping the bytes of the latest run.
  void set_reads_stdin(bool reads);
  std::string last_stdin() const;
  // How many runs reached the end of their standard input.
  int stdin_ends() const;
  // Runs that neither hang nor hand over end with this code (0 until set).
  void set_exit_code(int code);
  // Such runs also write this many zero bytes to their last argument (the output file).
  void set_product_bytes(std::size_t size);

  // While on, every run other than "-version" notes its pid and then copies a FIFO to its standard
  // output until the test closes the FIFO's write end: the test writes exactly the bytes it wants.
  void set_stdout_feed(bool on);
  // The write end of that FIFO, once some run holds its read end (waits up to 60 s; empty after
  // that). Close it to end the run; wait for the run's end (pid()) before connecting to the next.
  UniqueFd connect_stdout_feed() const;

  // The command lines (arguments joined by spaces) of every start, "-version" runs included.
  std::vector<std::string> starts() const;
  // The arguments (after argv[0]) of the latest start, exactly as received.
  std::vector<std::string> last_args() const;
  // The addresses in the concat lists the latest such run was given ("file" lines), in order.
  std::vector<std::string> last_list_inputs() const;
  // Starts other than "-version".
  int runs() const;

  // Noted by a hanging run once its grandchild is running; nothing before.
  std::filesystem::path pid_file() const { return sibling(".pid"); }
  std::filesystem::path grandchild_pid_file() const { return sibling(".grandchild"); }
  std::optional<pid_t> pid() const;
  std::optional<pid_t> grandchild_pid() const;

 private:
  std::filesystem::path sibling(const std::string& suffix) const { return path_.string() + suffix; }
  std::filesystem::path path_;
};

// Writes all of `bytes` to `fd` (blocking); false when a write fails.
bool feed_bytes(int fd, std::string_view bytes);

// Whether the process is gone or a zombie waiting for its reaper.
bool process_ended(pid_t pid);

}  // namespace corvane::testing
