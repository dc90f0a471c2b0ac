#pragma once
// The camera recorder's own ffmpeg command line (build_recorder_ffmpeg_args) for a 1280x720 lavfi
// test camera at 30 frames a second with its live tap on, started on a camera id whose tap port is
// free. Shared by the live peer harness and the send-path bench rows; it needs only corvane_core.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/platform/process.hpp"

namespace corvane::testing {

class TapRecorder {
 public:
  // `id_prefix` starts the camera id. Fails without a working ffmpeg or a free tap port.
  static Result<std::unique_ptr<TapRecorder>> start(std::string_view id_prefix);
  // Kills the recorder and removes its segment folder.
  ~TapRecorder();
  TapRecorder(const TapRecorder&) = delete;
  TapRecorder& operator=(const TapRecorder&) = delete;

  const std::string& camera_id() const { return camera_id_; }
  std::uint16_t tap_port() const { return port_; }

 private:
  TapRecorder() = default;
  platform::Child child_;
  std::string camera_id_;
  std::uint16_t port_ = 0;
  std::filesystem::path folder_;
};

// Whether nothing listens on (or holds) 127.0.0.1:`port` over TCP.
bool loopback_tcp_port_free(std::uint16_t port);

}  // namespace corvane::testing
