#pragma once
// Helpers for the environment tests: executable scripts, awaitables run to completion and the
// loopback stand-in of the cloud backend's REST root.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/platform/process.hpp"
#include "tests/support/run_coro.hpp"

namespace corvane::testing {

// Writes `body` under a "#!/bin/sh" line and makes the file executable.
void write_script(const std::filesystem::path& path, const std::string& body);

// tests/fakes/env_clock_server.py with the given options; killed when the object goes away.
class ClockServer {
 public:
  explicit ClockServer(std::vector<std::string> options);  // throws when it does not come up
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The next request the server saw ({"path", "headers"}); throws after 10 s without one.
  nlohmann::json next_request();

 private:
  std::string read_line();
  platform::Child child_;
  platform::UniqueFd out_;
  std::string buffer_;
  int port_ = 0;
};

}  // namespace corvane::testing
