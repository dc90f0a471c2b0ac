// Stands in for the hub's side of the install socket: install_client SOCKET MODE [ARG]
//   request BODY   sends BODY as one frame
//   length N       sends only a header announcing N bytes
//   silent         sends nothing
// then prints the reply frame's body as "reply <body>" (or "no reply <detail>") on one line and
// stays until its standard input closes, as the hub stays until it has read the reply.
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
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::printf("no connection\n");
    return 1;
  }
  const std::string mode = argv[2];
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
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
