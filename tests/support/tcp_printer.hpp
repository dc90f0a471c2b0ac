#pragma once
// Loopback stand-ins for network printers: the recording raw-port printer of tests/fakes/tcp_printer.py
// (see its header for the start line and events), a port that refuses connections, and a listener
// whose backlog is full so that connecting to it never completes.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.hpp"

namespace corvane::testing {

class FakeTcpPrinter {
 public:
  struct Options {
    std::optional<std::size_t> stop_reading_after;  // per connection
    std::optional<std::string> status_reply;        // raw bytes answered to exactly "~HS\r\n"
    bool close_after_status = false;                // end the stream for writing after that answer
    std::optional<int> rcvbuf;                      // receive buffer of the listening socket
  };

  FakeTcpPrinter();
  explicit FakeTcpPrinter(Options options);  // throws std::runtime_error when it does not start
  ~FakeTcpPrinter();                         // closes its stdin, then SIGKILL after 5 s
  FakeTcpPrinter(const FakeTcpPrinter&) = delete;
  FakeTcpPrinter& operator=(const FakeTcpPrinter&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The first event `name` ("open", "status", "stopped", "closed") of connection `conn`; null when
  // it did not come within `timeout`.
  nlohmann::json wait_event(std::string_view name, int conn = 1,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Bytes of connection `conn` recorded so far.
  std::string received(int conn = 1) const;
  // Waits for connection `conn` to close and returns its bytes; throws when it does not close in time.
  std::string received_when_closed(int conn = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Connections accepted so far (events already read, plus any waiting on the pipe).
  int connections();

 private:
  bool read_event(std::chrono::milliseconds timeout);

  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
  std::string pending_;
  std::vector<nlohmann::json> events_;
};

// A loopback port bound but not listening: connecting to it is refused, and no other program can take
// it meanwhile. With `digits`, a port whose decimal number holds them.
class RefusingPort {
 public:
  RefusingPort();
  explicit RefusingPort(std::string_view digits);
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback listener that never accepts and whose accept queue is already full: new connection
// attempts get no answer, so they end only by the client's own time limit.
class StalledListener {
 public:
  StalledListener();
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace corvane::testing
