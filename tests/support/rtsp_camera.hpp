#pragma once
// The loopback network camera of tests/fakes/rtsp_camera/rtsp_camera.py (see its header): an RTSP
// server with basic authentication on 127.0.0.1 (or another address) and a port of its own choosing,
// in this process's network namespace or a named one (through `ip netns exec`).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace corvane::testing {

class FakeRtspCamera {
 public:
  // Throws std::runtime_error when the camera does not report ready within 90 s (a loaded machine
  // starts Python and GStreamer slowly).
  // With `h264_file` (an MP4 with an H.264 video track), a second mount serves that track once through.
  FakeRtspCamera(const std::string& user, const std::string& password,
                 const std::optional<std::filesystem::path>& h264_file = std::nullopt,
                 std::string bind_address = "127.0.0.1", const std::optional<std::string>& netns = std::nullopt);
  // A camera that asks no credentials, serving `path` (e.g. "/cam/c1").
  struct WithoutAuth {
    std::string path;
  };
  explicit FakeRtspCamera(const WithoutAuth& open);
  // A camera without credentials serving the numbered picture (rtsp_camera.py --numbered) at `path`,
  // as MJPEG or, with `h264`, as H.264 the way a network camera sends it, at `fps` frames a second.
  struct Numbered {
    std::string path;
    bool h264 = false;
    unsigned fps = 10;
  };
  explicit FakeRtspCamera(const Numbered& numbered);
  ~FakeRtspCamera();  // closes its stdin, then SIGKILL after 10 s
  FakeRtspCamera(const FakeRtspCamera&) = delete;
  FakeRtspCamera& operator=(const FakeRtspCamera&) = delete;

  // A camera that hangs and comes back: its process stopped (SIGSTOP), so that clients keep their
  // connections but get nothing, and let go on again (SIGCONT).
  void freeze() const;
  void thaw() const;

  int port() const { return port_; }
  // "<bind address>:<port>/cam": an address as an installer types it, without scheme or credentials.
  std::string address() const;
  // The same for the H.264 file's mount; empty without one.
  std::string h264_address() const;

 private:
  void start(std::vector<std::string> argv);
  void stop();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
  std::string address_;
  std::string path_;
  std::string h264_path_;
};

}  // namespace corvane::testing
