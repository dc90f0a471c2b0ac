#include "core/platform/open_log_dir.hpp"

#include <system_error>
#include <thread>

#include "core/logging/hub_log.hpp"
#include "core/platform/process.hpp"

namespace corvane::platform {

Status cmd_open_log_dir() {
  const std::filesystem::path dir = logging::hub_home_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return failf("日志文件夹建不出来：{}", ec.message());

  // The folder is the only argument, never passed through a shell.
  Command command;
  command.program = "xdg-open";
  command.args = {dir.string()};
  command.std_out = Output::discard();
  command.std_err = Output::discard();
  auto child = spawn(command);
  if (!child) return failf("打开日志文件夹失败：{}", child.error().text);
  // Not waited for here. Dropping the handle would kill xdg-open's process group (and with it the
  // file manager it may still be starting), so a detached thread holds it until it exits and reaps it.
  try {
    std::thread([owned = std::move(*child)]() mutable { (void)owned.wait(); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the handle goes away here, which ends xdg-open early.
  }
  return ok();
}

}  // namespace corvane::platform
