#include "tests/support/xvfb_display.hpp"

#include <chrono>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>

#include "core/base/unique_fd.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::testing {

using namespace std::chrono_literals;

std::pair<platform::Child, std::string> start_with_line(std::string program, std::vector<std::string> args) {
  platform::Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.std_out = platform::Output::pipe();
  command.std_err = platform::Output::discard();
  auto child = platform::spawn(command);
  if (!child) throw std::runtime_error(child.error().text);
  UniqueFd out = child->take_stdout_pipe();
  std::string line = read_line_within(out.get(), 60s);
  if (line.empty()) throw std::runtime_error(command.program + " did not come up");
  line.pop_back();
  return {std::move(*child), line};
}

XvfbDisplay::XvfbDisplay(const std::filesystem::path& log_file) {
  UniqueFd start_lock(::open(kXvfbStartLock, O_CREAT | O_RDWR | O_CLOEXEC, 0666));
  if (start_lock.get() >= 0) ::flock(start_lock.get(), LOCK_EX);
  // -noreset: by default the server resets whenever its last client leaves, and a client that
  // connects during a reset is refused (a probe or an xdotool run ends just as the program opens
  // the display); a reset would also drop keyboard map changes made for a test.
  auto [xvfb, display] =
      start_with_line("/bin/sh", {"-c", "exec Xvfb \"$@\" 2>\"$0\"", log_file.string(), "-displayfd", "1", "-noreset",
                                  "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
  xvfb_ = std::move(xvfb);
  name_ = ":" + display;
  platform::Command probe;
  probe.program = "xdotool";
  probe.args = {"getdisplaygeometry"};
  probe.env.set("DISPLAY", name_);
  probe.std_err = platform::Output::discard();
  if (auto probed = platform::run(probe, 60s); !probed || !probed->success()) {
    throw std::runtime_error("display " + name_ + " takes no clients; Xvfb: " + read_file(log_file));
  }
}

void XvfbDisplay::end(int sig) {
  (void)xvfb_.signal(sig);
  (void)xvfb_.wait_for(std::chrono::seconds{60});
}

}  // namespace corvane::testing
