#include "core/platform/desktop_open.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "core/platform/process.hpp"

namespace corvane::platform {

Status open_with_desktop(std::string target) {
  Command command;
  command.program = "xdg-open";
  command.args = {std::move(target)};
  command.std_out = Output::discard();
  command.std_err = Output::discard();
  auto child = spawn(command);
  if (!child) return std::unexpected(std::move(child.error()));
  // Never killed on a time-out: xdg-open may stay in the foreground as the file manager or browser
  // itself, and dropping the handle would end its process group. A detached thread reaps it.
  try {
    std::thread([owned = std::move(*child)]() mutable { (void)owned.wait(); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the handle goes away here, which ends xdg-open early.
  }
  return ok();
}

}  // namespace corvane::platform
