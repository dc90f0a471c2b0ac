#include "tests/fakes/fake_ffmpeg.hpp"

#include <cerrno>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/eventually.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::testing {

namespace fs = std::filesystem;

namespace {

// Files beside the script steer it; pid files appear whole (written aside, then renamed).
constexpr const char* kScript =
    "#!/bin/sh\n"
    "echo \"$*\" >> \"$0.starts\"\n"
    "printf '%s\\0' \"$@\" > \"$0.args\"\n"
    // The addresses of inputs handed over in concat lists, while the lists still exist.
    "for a in \"$@\"; do case \"$a\" in *.ffconcat) sed -n \"s/^file '\\(.*\\)'$/\\1/p\" \"$a\";; esac; done"
    " > \"$0.lists\"\n"
    "if [ \"$1\" = \"-version\" ]; then\n"
    "  [ -e \"$0.version-fails\" ] && exit 1\n"
    "  if [ -e \"$0.version-hold\" ]; then\n"
    "    n=$(grep -c -x -e -version \"$0.starts\")\n"
    "    while [ ! -e \"$0.version-go.$n\" ]; do sleep 0.01; done\n"
    "  fi\n"
    "  echo 'ffmpeg version 5.1-fake Copyright (c) the FFmpeg developers'\n"
    "  exit 0\n"
    "fi\n"
    "if [ -p \"$0.feed\" ]; then\n"
    "  echo $$ > \"$0.pid.tmp\" && mv \"$0.pid.tmp\" \"$0.pid\"\n"
    "  exec cat \"$0.feed\"\n"
    "fi\n"
    "if [ -e \"$0.read-stdin\" ]; then\n"
    "  cat > \"$0.stdin\"\n"
    "  echo end >> \"$0.stdin-ends\"\n"
    "fi\n"
    "if [ -e \"$0.hang\" ]; then\n"
    "  w=$(cat \"$0.hang\"); hit=\"\"\n"
    "  for a in \"$@\"; do [ \"$a\" = \"$w\" ] && hit=1; done\n"
    "  if [ -z \"$w\" ] || [ -n \"$hit\" ]; then\n"
    "    sleep 1000 &\n"
    "    echo $! > \"$0.grandchild.tmp\" && mv \"$0.grandchild.tmp\" \"$0.grandchild\"\n"
    "    echo $$ > \"$0.pid.tmp\" && mv \"$0.pid.tmp\" \"$0.pid\"\n"
    "    wait\n"
    "  fi\n"
    "fi\n"
    "if [ -e \"$0.exec\" ]; then\n"
    "  w=$(sed -n 1p \"$0.exec\"); p=$(sed -n 2p \"$0.exec\")\n"
    "  for a in \"$@\"; do [ \"$a\" = \"$w\" ] && exec \"$p\" \"$@\"; done\n"
    "fi\n"
    "[ -e \"$0.out\" ] && cat \"$0.out\"\n"
    "[ -e \"$0.err\" ] && cat \"$0.err\" >&2\n"
    "if [ -e \"$0.product\" ]; then\n"
    "  for a in \"$@\"; do last=\"$a\"; done\n"
    "  head -c \"$(cat \"$0.product\")\" /dev/zero > \"$last\"\n"
    "fi\n"
    "[ -e \"$0.code\" ] && exit \"$(cat \"$0.code\")\"\n"
    "exit 0\n";

void set_flag_file(const fs::path& path, bool on) {
  if (on) {
    write_file(path, "");
  } else {
    fs::remove(path);
  }
}

std::optional<pid_t> read_pid(const fs::path& path) {
  const std::string text = read_file(path);
  if (text.empty()) return std::nullopt;
  try {
    return static_cast<pid_t>(std::stol(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

FakeFfmpeg::FakeFfmpeg(fs::path path, bool version_passes) : path_(std::move(path)) {
  fs::create_directories(path_.parent_path());
  write_file(path_, kScript);
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  set_version_passes(version_passes);
}

void FakeFfmpeg::set_output(const std::string& out, const std::string& err) {
  write_file(sibling(".out"), out);
  write_file(sibling(".err"), err);
}

void FakeFfmpeg::set_hanging(bool hanging) { set_flag_file(sibling(".hang"), hanging); }

void FakeFfmpeg::set_hanging_on(const std::string& argument) { write_file(sibling(".hang"), argument); }

void FakeFfmpeg::set_exec_on(const std::string& argument, const fs::path& program) {
  write_file(sibling(".exec"), argument + "\n" + program.string() + "\n");
}

void FakeFfmpeg::set_reads_stdin(bool reads) { set_flag_file(sibling(".read-stdin"), reads); }

std::string FakeFfmpeg::last_stdin() const { return read_file(sibling(".stdin")); }

int FakeFfmpeg::stdin_ends() const {
  std::istringstream in(read_file(sibling(".stdin-ends")));
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

void FakeFfmpeg::set_exit_code(int code) { write_file(sibling(".code"), std::to_string(code)); }

void FakeFfmpeg::set_product_bytes(std::size_t size) { write_file(sibling(".product"), std::to_string(size)); }

std::vector<std::string> FakeFfmpeg::last_list_inputs() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(sibling(".lists")));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> FakeFfmpeg::last_args() const {
  std::vector<std::string> out;
  const std::string text = read_file(sibling(".args"));
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\0', at);
    out.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

void FakeFfmpeg::set_version_passes(bool passes) { set_flag_file(sibling(".version-fails"), !passes); }

void FakeFfmpeg::hold_version_checks(bool hold) { set_flag_file(sibling(".version-hold"), hold); }

void FakeFfmpeg::release_version_check(int n) { write_file(sibling(".version-go." + std::to_string(n)), ""); }

int FakeFfmpeg::version_checks() const {
  int n = 0;
  for (const auto& line : starts()) n += line == "-version";
  return n;
}

std::vector<std::string> FakeFfmpeg::starts() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(sibling(".starts")));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

int FakeFfmpeg::runs() const {
  int n = 0;
  for (const auto& line : starts()) n += line != "-version";
  return n;
}

void FakeFfmpeg::set_stdout_feed(bool on) {
  const fs::path fifo = sibling(".feed");
  fs::remove(fifo);
  if (on && ::mkfifo(fifo.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
}

UniqueFd FakeFfmpeg::connect_stdout_feed() const {
  const fs::path fifo = sibling(".feed");
  UniqueFd fd;
  // Opening the write end without blocking fails (ENXIO) until a run holds the read end.
  eventually([&] {
    fd = UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return static_cast<bool>(fd);
  });
  if (fd) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool feed_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<pid_t> FakeFfmpeg::pid() const { return read_pid(pid_file()); }
std::optional<pid_t> FakeFfmpeg::grandchild_pid() const { return read_pid(grandchild_pid_file()); }

bool process_ended(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z');
}

}  // namespace corvane::testing
