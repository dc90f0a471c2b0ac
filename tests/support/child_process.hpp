#pragma once
// Child processes for tests: tools run to completion and loopback servers (such as the HTTP test
// server of tests/fakes/http_test_server.py) that live for one test.
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace corvane::testing {

// Runs argv[0] (searched on PATH) with standard output and error appended to `log`; returns the
// exit status, or -1 when it did not exit normally.
int run_tool(const std::vector<std::string>& argv, const std::filesystem::path& log);

// A server process that prints "PORT <n>" on its first line and runs until its standard input
// closes. The destructor closes that pipe, waits a moment and kills the process if it is still
// there, then reaps it.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& argv);  // throws when it does not come up
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  int port() const { return port_; }

 private:
  void stop();
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

}  // namespace corvane::testing
