// Stands in for the hub's side of the install socket: install_client SOCKET MODE [ARG]
//   request BODY   sends BODY as one frame
//   length N       sends only a header announcing N bytes
//   silent         sends nothing
//   crowd N COUNTS the hostile crowd: N connections at once, each opened again as soon as the
//                  service drops it (a full backlog is tried again at once), each trickling the
//                  header of a small frame one byte every 200 ms; after every hundredth connection
//                  dropped the number so far is written into COUNTS (replaced whole). Runs until killed.
//   forked PROGRAM BODY OUT   the hostile parent: connects, forks, and execs PROGRAM (as
//                  "PROGRAM - hold"); the child waits until its parent runs PROGRAM, then sends BODY
//                  over the parent's connection and writes the reply line into OUT
// install_client - hold   connects nowhere and stays until its standard input closes (the program
// the hostile parent becomes).
// Otherwise it prints the reply frame's body as "reply <body>" (or "no reply <detail>") on one line and
// stays until its standard input closes, as the hub stays until it has read the reply.
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/update/install_protocol.hpp"

namespace {

sockaddr_un address_of(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  return address;
}

int crowd(const sockaddr_un& address, std::size_t size, const std::string& counts) {
  // As many descriptors as the account may have.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  constexpr unsigned char kHeader[4] = {16, 0, 0, 0};
  constexpr auto kTrickle = std::chrono::milliseconds(200);
  struct Slot {
    int fd = -1;
    std::size_t sent = 0;
    std::chrono::steady_clock::time_point next{};
  };
  std::vector<Slot> slots(size);
  std::vector<pollfd> waits(size);
  std::uint64_t dropped = 0;
  const auto open = [&](Slot& slot) {
    slot = Slot{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (slot.fd >= 0 && ::connect(slot.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(slot.fd);
      slot.fd = -1;
    }
    slot.next = std::chrono::steady_clock::now() + kTrickle;
  };
  while (true) {
    bool waiting = false;
    for (std::size_t i = 0; i < size; ++i) {
      if (slots[i].fd < 0) open(slots[i]);
      waiting = waiting || slots[i].fd < 0;
      waits[i] = {slots[i].fd, POLLIN, 0};
    }
    // A slot the backlog refused is tried again at once.
    ::poll(waits.data(), waits.size(), waiting ? 0 : 20);
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < size; ++i) {
      Slot& slot = slots[i];
      if (slot.fd < 0) continue;
      bool ended = (waits[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      if (!ended && slot.sent < sizeof kHeader && now >= slot.next) {
        ended = ::send(slot.fd, kHeader + slot.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN;
        ++slot.sent;
        slot.next = now + kTrickle;
      }
      if (!ended) continue;
      ::close(slot.fd);
      slot.fd = -1;
      if (++dropped % 100 != 0) continue;
      const std::string staged = counts + ".new";
      if (FILE* out = std::fopen(staged.c_str(), "w")) {
        std::fprintf(out, "%llu\n", static_cast<unsigned long long>(dropped));
        std::fclose(out);
        std::rename(staged.c_str(), counts.c_str());
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  char buffer[256];
  if (std::strcmp(argv[2], "hold") == 0) {
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
  }
  const sockaddr_un address = address_of(argv[1]);
  if (std::strcmp(argv[2], "crowd") == 0 && argc > 4) {
    return crowd(address, std::strtoul(argv[3], nullptr, 10), argv[4]);
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::printf("no connection\n");
    return 1;
  }
  const std::string mode = argv[2];
  if (mode == "forked" && argc > 5) {
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child > 0) {
      ::execl(argv[3], argv[3], "-", "hold", static_cast<char*>(nullptr));
      return 1;
    }
    char real[PATH_MAX];
    if (::realpath(argv[3], real) == nullptr) return 1;
    const std::string link = "/proc/" + std::to_string(parent) + "/exe";
    while (true) {
      char seen[PATH_MAX];
      const ssize_t got = ::readlink(link.c_str(), seen, sizeof seen - 1);
      if (got < 0) return 1;
      seen[got] = '\0';
      if (std::strcmp(seen, real) == 0) break;
      ::usleep(1000);  // the exec is the parent's next step
    }
    std::string line = "no reply";
    if (corvane::update::write_frame(fd, argv[4], "request")) {
      const auto reply = corvane::update::read_frame(fd);
      line = reply ? "reply " + *reply : "no reply " + reply.error().detail;
    }
    FILE* out = std::fopen(argv[5], "w");
    if (out == nullptr) return 1;
    std::fprintf(out, "%s\n", line.c_str());
    std::fclose(out);
    return 0;
  }
  if (mode == "request" && argc > 3) {
    if (!corvane::update::write_frame(fd, argv[3], "request")) return 1;
  } else if (mode == "length" && argc > 3) {
    const auto length = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    unsigned char header[4];
    for (int i = 0; i < 4; ++i) header[i] = static_cast<unsigned char>((length >> (8 * i)) & 0xFF);
    if (::send(fd, header, sizeof header, MSG_NOSIGNAL) != 4) return 1;
  } else if (mode != "silent") {
    return 2;
  }
  const auto reply = corvane::update::read_frame(fd);
  if (reply) {
    std::printf("reply %s\n", reply->c_str());
  } else {
    std::printf("no reply %s\n", reply.error().detail.c_str());
  }
  std::fflush(stdout);
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
