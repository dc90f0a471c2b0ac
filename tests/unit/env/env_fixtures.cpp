/*
 * Writes executable shell scripts for tests, and runs a Python helper process whose standard
 * output is read one text line at a time. The constructor must read the port line before anything
 * else, since the later lines are requests in JSON and share the same pipe and buffer. A helper
 * that fails to start, falls silent or ends surfaces as an exception.
 */
#include "tests/unit/env/env_fixtures.hpp"

#include <chrono>
#include <stdexcept>

#include <poll.h>
#include <unistd.h>

#include "tests/support/test_support.hpp"

namespace corvane::testing {

void write_script(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
}

ClockServer::ClockServer(std::vector<std::string> options) {
  platform::Command command;
  command.program = kPython;
  command.args = {(fakes_dir() / "env_clock_server.py").string()};
  command.args.insert(command.args.end(), options.begin(), options.end());
  command.std_out = platform::Output::pipe();
  command.std_err = platform::Output::discard();
  auto child = platform::spawn(command);
  if (!child) throw std::runtime_error(child.error().text);
  child_ = std::move(*child);
  out_ = child_.take_stdout_pipe();
  const std::string line = read_line();
  // "PORT 8123" gives 8123. A line without that prefix leaves port_ at 0 and ends in the throw
  // below.
  if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
  if (port_ <= 0) throw std::runtime_error("clock server did not report its port: " + line);
}

nlohmann::json ClockServer::next_request() { return nlohmann::json::parse(read_line()); }

// One read may bring several lines or part of one, so the rest stays in buffer_: "a\nb\n" returns
// a and keeps b for the next call.
std::string ClockServer::read_line() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (buffer_.find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("clock server said nothing");
    // Waits in steps of 100 ms so that the deadline is checked even while the helper is silent.
    pollfd p{out_.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_.get(), buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("clock server ended");
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
  const auto nl = buffer_.find('\n');
  std::string line = buffer_.substr(0, nl);
  buffer_.erase(0, nl + 1);
  return line;
}

}  // namespace corvane::testing
