#pragma once
// A private X display for tests: Xvfb picks a free display number itself (-displayfd) and is ready
// for clients once the object is built. Test processes (and the bench) start their X servers one at a
// time under a shared lock, each taking a client before the next one starts, so two servers never
// take each other's display sockets.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/process.hpp"

namespace corvane::testing {

// Held while an Xvfb of the tests starts.
inline constexpr const char* kXvfbStartLock = "/tmp/corvane-test-xvfb-start.lock";

// A child that prints one line when ready (Xvfb's display number, a bus address): the child and the
// line without its line feed. Throws std::runtime_error when it cannot start or prints nothing
// within a minute.
std::pair<platform::Child, std::string> start_with_line(std::string program, std::vector<std::string> args);

class XvfbDisplay {
 public:
  // Starts Xvfb (1280x1024x24, no TCP, no reset when the last client leaves) and waits until the
  // display takes a client; Xvfb's own messages go to `log_file`. Throws std::runtime_error (with
  // those messages) when it does not.
  explicit XvfbDisplay(const std::filesystem::path& log_file);

  // ":<number>", for DISPLAY.
  const std::string& name() const { return name_; }

  // Ends the X server with `sig` and waits for it (a logout, the display server ending).
  void end(int sig);

 private:
  platform::Child xvfb_;
  std::string name_;
};

}  // namespace corvane::testing
