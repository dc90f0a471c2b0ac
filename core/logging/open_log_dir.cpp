// cmd_open_log_dir: shows the hub home folder in the desktop's file manager.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/logging/hub_log.hpp"

extern char** environ;

namespace corvane::logging {
namespace fs = std::filesystem;

namespace {

// Finds a program in PATH, skipping empty and relative entries.
std::optional<fs::path> find_in_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      fs::path candidate = fs::path(entry) / program;
      if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Starts a program with one argument and does not wait for it; a detached thread reaps it.
Status start_detached(std::string_view program, const std::string& argument) {
  const auto resolved = find_in_path(program);
  if (!resolved) return failf("cannot start {}: {}", program, std::system_category().message(ENOENT));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string arg0(program);
  std::string arg1 = argument;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, resolved->c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return failf("cannot start {}: {}", program, std::system_category().message(rc));
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread the child is reaped late (as a zombie until the hub ends): harmless.
  }
  return ok();
}

}  // namespace

Status cmd_open_log_dir() {
  const fs::path dir = hub_home_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failf("日志文件夹建不出来：{}", ec.message());
  // The folder is the only argument, never passed through a shell.
  if (auto started = start_detached("xdg-open", dir.string()); !started) {
    return failf("打开日志文件夹失败：{}", started.error().text);
  }
  return ok();
}

}  // namespace corvane::logging
