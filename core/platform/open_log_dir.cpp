/*
 * Makes sure the hub home folder exists, then passes it to the desktop opener.
 */
#include "core/platform/open_log_dir.hpp"

#include "core/logging/hub_log.hpp"
#include "core/platform/desktop_open.hpp"

namespace corvane::platform {

Status cmd_open_log_dir() {
  const std::filesystem::path dir = logging::hub_home_dir();
  std::error_code ec;
  // An existing folder leaves ec clear, so only a real failure stops here.
  std::filesystem::create_directories(dir, ec);
  if (ec) return failf("日志文件夹建不出来：{}", ec.message());

  if (Status opened = open_with_desktop(dir.string()); !opened)
    return failf("打开日志文件夹失败：{}", opened.error().text);
  return ok();
}

}  // namespace corvane::platform
