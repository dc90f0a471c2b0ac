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

// A camera id whose live tap port (it follows from the id) this process holds: a socket bound to
// 127.0.0.1:<port> that never listens. The tap's ffmpeg binds and listens only seconds later, and a
// port merely seen free could meanwhile become another test's pick, a server's port 0 or the local
// end of any connection (the ingest's own tries to reach the tap included). The socket is bound
// without SO_REUSEADDR, so a port someone else holds or listens on is passed over, and takes the
// option afterwards: ffmpeg's listener sets it as well and so binds beside it, at its first start
// and at every restart while the hold lasts.
class HeldTapPort {
 public:
  // The first id "<prefix><process id>-<n>" (n = 0, 1, ...) whose port is free; fails when none
  // of the first thousand is.
  static Result<HeldTapPort> take(std::string_view id_prefix);
  // take(), throwing std::runtime_error when it fails (tests and rigs cannot go on without one).
  static HeldTapPort take_or_throw(std::string_view id_prefix);

  const std::string& camera_id() const { return camera_id_; }
  std::uint16_t port() const { return port_; }

 private:
  HeldTapPort(std::string camera_id, std::uint16_t port, UniqueFd socket)
      : camera_id_(std::move(camera_id)), port_(port), socket_(std::move(socket)) {}
  std::string camera_id_;
  std::uint16_t port_ = 0;
  UniqueFd socket_;
};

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

 private:
  explicit TapRecorder(HeldTapPort tap) : tap_(std::move(tap)) {}
  // Declared first: the port stays held until the recorder is gone.
  HeldTapPort tap_;
  platform::Child child_;
  std::filesystem::path folder_;
};

}  // namespace corvane::testing
