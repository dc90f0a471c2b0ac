#pragma once
// Test-only stand-ins around the hub's WebRTC stack for loopback interop: a loop that feeds the
// stack from one UDP socket on 127.0.0.1 and writes access units at a frame rate (on a thread of
// its own), the webrtcbin viewer process (tests/support/webrtc_viewer.py) with its output lines,
// and the split of an H.264 Annex B file into access units.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/result.hpp"

namespace corvane::live::webrtc {
class RtcStack;
}

namespace corvane::testing {

// Access units of an Annex B stream: a unit begins with the parameter sets, SEI or delimiter before
// a picture, or with a slice whose first macroblock is 0.
std::vector<std::string> split_access_units(std::string_view stream);

class RtcLoopback {
 public:
  RtcLoopback();  // binds the socket; throws when it cannot
  ~RtcLoopback();
  RtcLoopback(const RtcLoopback&) = delete;
  RtcLoopback& operator=(const RtcLoopback&) = delete;

  std::uint16_t port() const { return port_; }
  // Accepts the offer; the answer's only candidate is 127.0.0.1 and the socket's port.
  Result<std::string> answer(std::string_view offer);
  // A remote candidate line; may be called while the loop runs.
  void add_remote_candidate(std::string line);
  // Runs the loop on its own thread, writing `units` in turn (from the start again at the end) at
  // `fps` once connected.
  void start(std::vector<std::string> units, unsigned fps);
  void stop();

  bool connected() const { return connected_.load(); }
  std::string error() const;
  std::uint64_t frames_written() const { return frames_.load(); }

 private:
  void run();

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::unique_ptr<live::webrtc::RtcStack> stack_;
  std::string mid_;
  std::vector<std::string> units_;
  unsigned fps_ = 15;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> frames_{0};
  mutable std::mutex mutex_;
  std::deque<std::string> candidates_;
  std::string error_;
};

// The viewer script as a child: its output lines are collected by a reader thread.
class ViewerProcess {
 public:
  // `args` go to the viewer script (see its header: --numbered, --rtsp URL). Throws when it cannot start.
  explicit ViewerProcess(std::vector<std::string> args = {});
  ~ViewerProcess();
  ViewerProcess(const ViewerProcess&) = delete;
  ViewerProcess& operator=(const ViewerProcess&) = delete;

  void send_line(const std::string& line);
  // The first line (from index `from` on) for which `match` holds, waiting at most `limit`.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds limit, std::size_t from = 0);
  std::vector<std::string> lines() const;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

}  // namespace corvane::testing
