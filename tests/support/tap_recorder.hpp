#pragma once
// The camera recorder's own ffmpeg command line (build_recorder_ffmpeg_args) for a 1280x720 lavfi
// test camera at 30 frames a second with its live tap on, started on a camera id whose tap port it
// holds; and that hold for every test that runs a tap. Shared by the tests, the live peer harness
// and the send-path bench rows; it needs only corvane_core.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.hpp"
#include "core/base/unique_fd.hpp"
#include "core/platform/process.hpp"

namespace corvane::testing {

// A camera id of this process (its tap socket is this test's alone) whose tap number (it follows from
// the id) this process holds as a port: a socket bound to 127.0.0.1:<number> that never listens, so
// a connect there is refused instead of reaching another test's server. The socket is bound without
// SO_REUSEADDR, so a port someone else holds or listens on is passed over, and takes the option
// afterwards.
class HeldTapPort {
 public:
  // The first id "<prefix><process id>-<n>" (n = 0, 1, ...) whose port is free; fails when none
  // of the first thousand is.
  static Result<HeldTapPort> take(std::string_view id_prefix);
  // take(), throwing std::runtime_error when it fails (tests and rigs cannot go on without one).
  static HeldTapPort take_or_throw(std::string_view id_prefix);

  const std::string& camera_id() const { return camera_id_; }
  std::uint16_t port() const { return port_; }
  // The camera's live tap socket (capture::live_tap_socket_path).
  std::filesystem::path tap_socket() const;

 private:
  HeldTapPort(std::string camera_id, std::uint16_t port, UniqueFd socket)
      : camera_id_(std::move(camera_id)), port_(port), socket_(std::move(socket)) {}
  std::string camera_id_;
  std::uint16_t port_ = 0;
  UniqueFd socket_;
};

// A new connection to the live tap socket at `path` (close-on-exec); invalid when none is made.
UniqueFd connect_tap_socket(const std::filesystem::path& path);
// Whether a socket of any process listens on the Unix socket `path`.
bool unix_socket_listening(const std::filesystem::path& path);

// Whether a TCP socket of any process listens on 127.0.0.1:`port` or on the wildcard address.
bool tcp_port_listening(std::uint16_t port);
// How many established TCP connections of any process lead to 127.0.0.1:`port`.
std::size_t tcp_connections_to(std::uint16_t port);

class TapRecorder {
 public:
  // `id_prefix` starts the camera id. Fails without a working ffmpeg or a free tap port.
  static Result<std::unique_ptr<TapRecorder>> start(std::string_view id_prefix);
  // Kills the recorder and removes its segment folder.
  ~TapRecorder();
  TapRecorder(const TapRecorder&) = delete;
  TapRecorder& operator=(const TapRecorder&) = delete;

  const std::string& camera_id() const { return tap_.camera_id(); }
  std::uint16_t tap_port() const { return tap_.port(); }
  std::filesystem::path tap_socket() const { return tap_.tap_socket(); }

 private:
  explicit TapRecorder(HeldTapPort tap) : tap_(std::move(tap)) {}
  // Declared first: the port stays held until the recorder is gone.
  HeldTapPort tap_;
  platform::Child child_;
  std::filesystem::path folder_;
};

}  // namespace corvane::testing
