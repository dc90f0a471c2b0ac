/*
 * Builds a desktop entry that launches the running program with `--minimized`, and installs it in
 * the user's autostart directory. The path comes from the environment and the program's location
 * from `/proc/self/exe`; both must be known before anything is written. The finished text is
 * compared with the file already there, and only a difference leads to a write, through a
 * temporary file renamed into place. Failures come back as a status with a message.
 */
#include "core/platform/autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/base/atomic_file.hpp"
#include "core/base/unique_fd.hpp"

namespace corvane::platform {
namespace {

// An empty or relative value counts as unset, so the caller moves on to its next choice.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// One Exec argument: double quotes with `"`, `` ` ``, `$` and `\` escaped, then the string-level
// escape of backslashes, and `%` doubled (desktop entry rules).
std::string quote_exec_argument(std::string_view arg) {
  // Two passes, since the reader undoes two layers of escaping: `a$b` becomes `"a\$b"` here, then
  // `"a\\$b"` below. A single backslash thus ends up as four.
  std::string quoted = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (const char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out;
}

// Line breaks would end the key early.
std::string single_line(std::string_view text) {
  std::string out;
  for (const char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

}  // namespace

Result<std::filesystem::path> autostart_file_path(std::string_view file_name) {
  if (auto config = absolute_env("XDG_CONFIG_HOME")) return *config / "autostart" / file_name;
  if (auto home = absolute_env("HOME")) return *home / ".config" / "autostart" / file_name;
  return fail("找不到用户主目录");
}

// The same inputs must give the same text, because enable_autostart compares it byte for byte with
// the installed file.
std::string autostart_entry_text(const std::filesystem::path& program, std::string_view name) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nExec={} --minimized\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      single_line(name), quote_exec_argument(program.string()));
}

Status enable_autostart(std::string_view file_name, std::string_view name) {
  auto path = autostart_file_path(file_name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return failf("读取程序路径失败: {}", ec.message());
  const std::string text = autostart_entry_text(program, name);

  {
    // A file that can't be read counts as different and is written anew.
    const auto current = read_whole_file(*path);
    if (current && *current == text) return {};
  }
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return failf("创建自启目录失败: {}", ec.message());
  // Same directory as the target, so the rename stays within one filesystem and replaces the old
  // entry in one step.
  const auto temp = path->parent_path() / fmt::format(".{}.{}.tmp", path->filename().string(), ::getpid());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return failf("写入自启文件失败: {}", std::strerror(errno));
  std::size_t done = 0;
  // One write may take fewer bytes than asked; `done` marks where the next continues.
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n <= 0) {
      ::unlink(temp.c_str());
      return failf("写入自启文件失败: {}", std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  fd.reset();
  if (::rename(temp.c_str(), path->c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return failf("写入自启文件失败: {}", std::strerror(err));
  }
  return {};
}

}  // namespace corvane::platform
