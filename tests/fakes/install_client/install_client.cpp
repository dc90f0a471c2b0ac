// Stands in for the hub's side of the install socket: install_client SOCKET MODE [ARG]
//   request BODY   sends BODY as one frame
//   length N       sends only a header announcing N bytes
//   silent         sends nothing
//   forked PROGRAM BODY OUT   the hostile parent: connects, forks, and execs PROGRAM (as
//                  "PROGRAM - hold"); the child waits until its parent runs PROGRAM, then sends BODY
//                  over the parent's connection and writes the reply line into OUT
// install_client - hold   connects nowhere and stays until its standard input closes (the program
// the hostile parent becomes).
// Otherwise it prints the reply frame's body as "reply <body>" (or "no reply <detail>") on one line and
// stays until its standard input closes, as the hub stays until it has read the reply.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/update/install_protocol.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  char buffer[256];
  if (std::strcmp(argv[2], "hold") == 0) {
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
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
