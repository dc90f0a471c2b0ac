/*
 * Keeps one TCP connection per source address open against a loopback port, all driven by a single
 * polling thread. The constructor starts run(), which opens each link through open(), sends the
 * opening and the trickle, reads replies, and replaces a link once it ends. The thread owns the
 * links and their sockets; it shares only the stop flag and the two counters, all atomic, and the
 * constant port and shape. The destructor sets the flag and joins, which a poll delays by about 20
 * ms at most.
 */
#include "tests/support/loopback_crowd.hpp"

#include <cerrno>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace corvane::testing {

struct LoopbackCrowd::Link {
  int fd = -1;
  bool opening_sent = false;
  bool answered = false;
  // Index of the next trickle byte to send; the trickle is over when it reaches the string's size.
  std::size_t trickled = 0;
  std::chrono::steady_clock::time_point next_byte{};
};

LoopbackCrowd::LoopbackCrowd(std::uint16_t port, CrowdShape shape) : port_(port), shape_(std::move(shape)) {
  thread_ = std::thread([this] { run(); });
}

LoopbackCrowd::~LoopbackCrowd() {
  stop_ = true;
  thread_.join();
}

int LoopbackCrowd::open(const std::string& source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // The port is picked at connect, so the same 4-tuple is not taken twice in a row.
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a non-blocking socket EINPROGRESS is the normal start of a connect. Whether it succeeds
  // shows later in poll, so opened_ counts connects begun, not connections accepted.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  ++opened_;
  return fd;
}

void LoopbackCrowd::run() {
  const std::size_t count = shape_.sources.size();
  std::vector<Link> links(count);
  std::vector<pollfd> fds(count);
  const auto reopen = [&](std::size_t i) {
    if (links[i].fd >= 0) ::close(links[i].fd);
    // A fresh Link clears the flags and the trickle position, so the new connection sends the
    // opening again and can count as answered once more.
    links[i] = Link{open(shape_.sources[i])};
    links[i].next_byte = std::chrono::steady_clock::now() + shape_.trickle_every;
  };
  for (std::size_t i = 0; i < count; ++i) reopen(i);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!stop_ && std::chrono::steady_clock::now() < give_up) {
    for (std::size_t i = 0; i < count; ++i) {
      // POLLOUT is asked for only until the opening is sent. A connected socket is nearly always
      // writable, and poll would otherwise return at once and turn the loop into a busy one.
      const bool writing = !links[i].opening_sent && !shape_.opening.empty();
      fds[i] = {links[i].fd, static_cast<short>(POLLIN | POLLRDHUP | (writing ? POLLOUT : 0)), 0};
    }
    ::poll(fds.data(), fds.size(), 20);
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      Link& link = links[i];
      // A link whose open failed has fd -1, which poll ignores; it counts as ended here and is
      // tried again on each pass.
      bool ended = link.fd < 0;
      if (!ended && (fds[i].revents & POLLOUT) != 0 && !link.opening_sent) {
        // Loopback: the opening fits the send buffer whole.
        ended = ::send(link.fd, shape_.opening.data(), shape_.opening.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN;
        link.opening_sent = true;
      }
      if (!ended && (fds[i].revents & POLLIN) != 0) {
        char bytes[4096];
        const ssize_t got = ::recv(link.fd, bytes, sizeof bytes, 0);
        if (got > 0 && !std::exchange(link.answered, true)) ++answered_;
        ended = got == 0 || (got < 0 && errno != EAGAIN);
      }
      // Checked after the read, so a server that replies and closes at once still has its reply
      // counted in answered_.
      if (!ended) ended = (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
      if (!ended && link.trickled < shape_.trickle.size() && now >= link.next_byte &&
          (link.opening_sent || shape_.opening.empty())) {
        ended = ::send(link.fd, shape_.trickle.data() + link.trickled, 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN;
        ++link.trickled;
        link.next_byte = now + shape_.trickle_every;
      }
      if (ended) reopen(i);
    }
  }
  for (const Link& link : links) {
    if (link.fd >= 0) ::close(link.fd);
  }
}

std::vector<std::string> loopback_sources(int count) {
  std::vector<std::string> sources;
  for (int i = 0; i < count; ++i) sources.push_back(fmt::format("127.1.{}.{}", i / 250, 1 + i % 250));
  return sources;
}

}  // namespace corvane::testing
