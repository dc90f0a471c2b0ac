/*
 * Reserves a camera id together with the TCP port derived from it, and runs the real recorder
 * command under that id. TapRecorder::start() finds ffmpeg, takes the port, makes a temporary
 * folder and spawns the child; the object then owns all three until its destructor. The free
 * functions let tests connect to a tap socket or read from /proc who listens and who is connected.
 */
#include "tests/support/tap_recorder.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/capture/ffmpeg_exec.hpp"
#include "core/capture/recorder_args.hpp"
#include "core/config/lumetra_section.hpp"
#include "core/runtime/task_runtime.hpp"

namespace corvane::testing {

Result<HeldTapPort> HeldTapPort::take(std::string_view id_prefix) {
  // The process id in the id: parallel test processes (of other checkouts too) start their search
  // on ports of their own instead of all on the port of "<prefix>0".
  const std::string start = std::string(id_prefix) + std::to_string(::getpid()) + "-";
  // The port follows from the id, so trying another port means trying another id: with prefix
  // "cam-" in process 4321 these are "cam-4321-0", "cam-4321-1" and so on.
  for (int n = 0; n < 1000; ++n) {
    std::string id = start + std::to_string(n);
    const std::uint16_t port = capture::live_ingest_tap_helper(id);
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return fail("no socket: " + std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // A failed bind moves on to the next id, and the socket closes as it leaves scope; a failure
    // to create a socket ends the search instead.
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) continue;
    const int on = 1;
    // Linux lets two sockets bind one port when both have this option and neither listens. Set
    // before the bind, it could have let two holders share a port; set now, it lets a server with
    // the option still bind here.
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      return fail("SO_REUSEADDR: " + std::string(std::strerror(errno)));
    }
    return HeldTapPort(std::move(id), port, std::move(socket));
  }
  return fail("no camera id " + std::string(id_prefix) + "N with a free tap port");
}

std::filesystem::path HeldTapPort::tap_socket() const {
  auto path = capture::live_tap_socket_path(camera_id_);
  if (!path) throw std::runtime_error(path.error().text);
  return *path;
}

UniqueFd connect_tap_socket(const std::filesystem::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, which the zeroed struct supplies: with Linux's
  // 108-byte sun_path, 107 characters pass and 108 are refused.
  if (!fd || path.native().size() >= sizeof addr.sun_path) return {};
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

bool unix_socket_listening(const std::filesystem::path& path) {
  // "Num RefCount Protocol Flags Type St Inode Path"; flag 0x10000 marks a listener.
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, name;
    // Unnamed sockets have no eighth column, so reading the name fails and the row is skipped.
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> name)) continue;
    // Connections accepted from a listener show the same path, so the name alone does not prove
    // that anyone listens.
    if (name == path.native() && (std::stoul(flags, nullptr, 16) & 0x10000U) != 0) return true;
  }
  return false;
}

HeldTapPort HeldTapPort::take_or_throw(std::string_view id_prefix) {
  auto held = take(id_prefix);
  if (!held) throw std::runtime_error(held.error().text);
  return std::move(*held);
}

namespace {

// The sockets of this thread's network namespace in `state` (hex, as in /proc/net/tcp: 0A LISTEN,
// 01 ESTABLISHED) whose port on the chosen side is `port`, with the address of that side:
// "sl local rem st ...", addresses as hex of the raw 32 bits and the port.
std::vector<std::uint32_t> tcp_socket_addresses(std::uint16_t port, std::string_view state, bool remote_side) {
  std::vector<std::uint32_t> out;
  // A network namespace belongs to a thread, and /proc/net shows that of the main thread; this
  // path follows a test thread that has entered another one.
  std::ifstream table("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st;
    if (!(fields >> slot >> local >> remote >> st) || st != state) continue;
    const std::string& side = remote_side ? remote : local;
    const auto colon = side.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(side.substr(colon + 1), nullptr, 16) != port) continue;
    out.push_back(static_cast<std::uint32_t>(std::stoul(side.substr(0, colon), nullptr, 16)));
  }
  return out;
}

}  // namespace

bool tcp_port_listening(std::uint16_t port) {
  // Whoever owns the socket.
  for (const std::uint32_t address : tcp_socket_addresses(port, "0A", false)) {
    // The table prints the network-order word as a plain integer, so the constants need htonl() to
    // compare equal.
    if (address == htonl(INADDR_LOOPBACK) || address == htonl(INADDR_ANY)) return true;
  }
  return false;
}

std::size_t tcp_connections_to(std::uint16_t port) {
  std::size_t count = 0;
  // A loopback connection has a row for each end. Matching the remote port counts only the
  // client's: for 40000 to 8080, the server's row has 40000 as its remote port.
  for (const std::uint32_t address : tcp_socket_addresses(port, "01", true)) {
    if (address == htonl(INADDR_LOOPBACK)) ++count;
  }
  return count;
}

Result<std::unique_ptr<TapRecorder>> TapRecorder::start(std::string_view id_prefix) {
  std::optional<std::filesystem::path> ffmpeg;
  {
    // The runtime is needed only for this coroutine and is gone before the recorder is spawned.
    runtime::TaskRuntime tasks(1, "tap-recorder");
    ffmpeg = tasks.block_on(capture::validate_ffmpeg_binary());
  }
  if (!ffmpeg) return fail("no working ffmpeg");
  auto tap = HeldTapPort::take(id_prefix);
  if (!tap) return std::unexpected(tap.error());
  config::LumetraSection camera;
  camera.source_type = "lavfi";
  camera.live_enabled = true;
  camera.segment_seconds = 60;
  camera.camera_id = tap->camera_id();
  std::string folder = (std::filesystem::temp_directory_path() / "corvane-tap-XXXXXX").string();
  // mkdtemp() replaces the X characters in place, so folder holds the real name afterwards.
  if (!::mkdtemp(folder.data())) return fail("no temporary folder");
  // Once folder_ is set below, any early return also removes the folder through the destructor.
  std::unique_ptr<TapRecorder> recorder(new TapRecorder(std::move(*tap)));
  recorder->folder_ = folder;
  capture::CaptureInputConfig capture;
  capture.width = 1280;
  capture.height = 720;
  capture.fps = 30;
  auto args = capture::build_recorder_ffmpeg_args(camera, folder, capture);
  if (!args) return std::unexpected(args.error());
  platform::Command record;
  record.program = ffmpeg->string();
  record.args = std::move(*args);
  // ffmpeg reads key commands from its stdin, so it gets none of the test's; discarded output
  // cannot fill a pipe and block it.
  record.std_in = platform::Input::null();
  record.std_out = platform::Output::discard();
  record.std_err = platform::Output::discard();
  auto child = platform::spawn(record);
  if (!child) return fail("the recorder did not start: " + child.error().text);
  recorder->child_ = std::move(*child);
  return recorder;
}

TapRecorder::~TapRecorder() {
  (void)child_.kill_tree();
  (void)child_.wait_for(std::chrono::seconds(30));
  // The folder goes only after the kill and the wait, so that the recorder is not still writing
  // segments into it. The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace corvane::testing
