#include "tests/support/tcp_printer.hpp"

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvane::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

int loopback_socket(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

FakeTcpPrinter::FakeTcpPrinter() : FakeTcpPrinter(Options{}) {}

FakeTcpPrinter::FakeTcpPrinter(Options options) {
  std::vector<std::string> args{kPython, (fakes_dir() / "tcp_printer.py").string(), "--record-dir",
                                dir_.path().string()};
  if (options.stop_reading_after)
    args.insert(args.end(), {"--stop-reading-after", std::to_string(*options.stop_reading_after)});
  if (options.status_reply) args.insert(args.end(), {"--status-reply", to_hex(*options.status_reply)});
  if (options.close_after_status) args.push_back("--close-after-status");
  if (options.rcvbuf) args.insert(args.end(), {"--rcvbuf", std::to_string(*options.rcvbuf)});
  const PipedChild child = spawn_piped(std::move(args), "the fake printer");
  pid_ = child.pid;
  stdin_fd_ = child.stdin_fd;
  stdout_fd_ = child.stdout_fd;
  if (!read_event(std::chrono::seconds(30)) || !events_.back().contains("port")) {
    throw std::runtime_error("the fake printer did not print its ready line");
  }
  port_ = events_.back().at("port").get<int>();
  events_.clear();
}

FakeTcpPrinter::~FakeTcpPrinter() { stop_piped_child(pid_, stdin_fd_, stdout_fd_, std::chrono::seconds(5)); }

bool FakeTcpPrinter::read_event(std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (true) {
    if (auto newline = pending_.find('\n'); newline != std::string::npos) {
      events_.push_back(nlohmann::json::parse(pending_.substr(0, newline)));
      pending_.erase(0, newline + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left < 0) return false;
    pollfd pfd{stdout_fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

nlohmann::json FakeTcpPrinter::wait_event(std::string_view name, int conn, std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  std::size_t seen = 0;
  while (true) {
    for (; seen < events_.size(); ++seen) {
      const auto& event = events_[seen];
      if (event.value("event", "") == name && event.value("conn", 0) == conn) return event;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() < 0 || !read_event(left)) return nullptr;
  }
}

std::string FakeTcpPrinter::received(int conn) const {
  const auto path = dir_.path() / ("conn-" + std::to_string(conn) + ".bin");
  if (!std::filesystem::exists(path)) return {};
  return read_file(path);
}

std::string FakeTcpPrinter::received_when_closed(int conn, std::chrono::milliseconds timeout) {
  if (wait_event("closed", conn, timeout).is_null()) {
    throw std::runtime_error("connection " + std::to_string(conn) + " of the fake printer did not close");
  }
  return received(conn);
}

int FakeTcpPrinter::connections() {
  while (read_event(std::chrono::milliseconds(0))) {
  }
  int count = 0;
  for (const auto& event : events_) count += event.value("event", "") == "open" ? 1 : 0;
  return count;
}

RefusingPort::RefusingPort() { fd_ = loopback_socket(&port_); }

RefusingPort::RefusingPort(std::string_view digits) {
  // Tried from a random place, so that parallel tests seldom contend for the same numbers.
  constexpr unsigned kFirst = 1024, kSpan = 65536 - kFirst;
  const unsigned start = std::random_device{}() % kSpan;
  for (unsigned i = 0; i < kSpan; ++i) {
    const auto port = static_cast<std::uint16_t>(kFirst + (start + i) % kSpan);
    if (std::to_string(port).find(digits) == std::string::npos) continue;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fd_ = fd;
      port_ = port;
      return;
    }
    ::close(fd);
  }
  throw std::runtime_error("no loopback port holding " + std::string(digits) + " is free");
}

RefusingPort::~RefusingPort() { ::close(fd_); }

StalledListener::StalledListener() {
  fd_ = loopback_socket(&port_);
  if (::listen(fd_, 0) != 0) {
    ::close(fd_);
    throw std::runtime_error("listen failed");
  }
  // Fill the accept queue; further handshakes are dropped while nobody accepts.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
  }
  // The first filler's handshake completing fills the queue (backlog 0 holds one); wait for it
  // rather than for a while.
  pollfd connected{fillers_.empty() ? -1 : fillers_.front(), POLLOUT, 0};
  if (::poll(&connected, 1, 30'000) != 1 || (connected.revents & POLLOUT) == 0) {
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
    throw std::runtime_error("the accept queue did not fill");
  }
}

StalledListener::~StalledListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(fd_);
}

}  // namespace corvane::testing
