/*
 * Runs the Python camera script as a child process and learns its port and paths from one JSON
 * line on its stdout. The constructors only assemble a command line; start() spawns it, stores the
 * pid and pipe ends, and blocks until the ready line arrives. Those stored handles are what
 * freeze(), thaw() and stop() work on.
 */
#include "tests/support/rtsp_camera.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.hpp"

namespace corvane::testing {

FakeRtspCamera::FakeRtspCamera(const std::string& user, const std::string& password,
                               const std::optional<std::filesystem::path>& h264_file, std::string bind_address,
                               const std::optional<std::string>& netns)
    : address_(std::move(bind_address)) {
  std::vector<std::string> argv{kPython,      (fakes_dir() / "rtsp_camera" / "rtsp_camera.py").string(),
                                "--user",     user,
                                "--password", password,
                                "--address",  address_};
  // The prefix goes in front, so the interpreter and all its arguments become the command that `ip
  // netns exec` runs.
  if (netns) argv.insert(argv.begin(), {"ip", "netns", "exec", *netns});
  if (h264_file) argv.insert(argv.end(), {"--h264-file", h264_file->string()});
  start(std::move(argv));
}

FakeRtspCamera::FakeRtspCamera(const WithoutAuth& open) : address_("127.0.0.1") {
  start({kPython, (fakes_dir() / "rtsp_camera" / "rtsp_camera.py").string(), "--user", "-", "--password", "-",
         "--no-auth", "--path", open.path});
}

FakeRtspCamera::FakeRtspCamera(const Numbered& numbered) : address_("127.0.0.1") {
  std::vector<std::string> argv{kPython,      (fakes_dir() / "rtsp_camera" / "rtsp_camera.py").string(),
                                "--user",     "-",
                                "--password", "-",
                                "--no-auth",  "--numbered",
                                "--path",     numbered.path,
                                "--fps",      std::to_string(numbered.fps)};
  if (numbered.h264) argv.emplace_back("--h264");
  start(std::move(argv));
}

void FakeRtspCamera::start(std::vector<std::string> argv) {
  const PipedChild child = spawn_piped(std::move(argv), "the fake RTSP camera");
  pid_ = child.pid;
  stdin_fd_ = child.stdin_fd;
  stdout_fd_ = child.stdout_fd;
  const std::string line = read_line_within(stdout_fd_, std::chrono::seconds(90));
  // Parsing without exceptions turns an empty or broken line into a discarded value, which is no
  // object and so fails the same test as missing members.
  const auto ready = nlohmann::json::parse(line, nullptr, false);
  if (!ready.is_object() || !ready.contains("port") || !ready.contains("path")) {
    // The destructor does not run when a constructor throws, so the child and its pipes have to be
    // released here.
    stop();
    throw std::runtime_error("the fake RTSP camera did not print its ready line");
  }
  port_ = ready.at("port").get<int>();
  path_ = ready.at("path").get<std::string>();
  if (ready.contains("h264_path")) h264_path_ = ready.at("h264_path").get<std::string>();
}

FakeRtspCamera::~FakeRtspCamera() { stop(); }

void FakeRtspCamera::stop() {
  thaw();  // a frozen camera would not see its input end
  stop_piped_child(pid_, stdin_fd_, stdout_fd_, std::chrono::seconds(10));
}

void FakeRtspCamera::freeze() const {
  // The guard matters: kill() with pid -1 would signal every process this user may signal.
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void FakeRtspCamera::thaw() const {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::string FakeRtspCamera::address() const { return address_ + ":" + std::to_string(port_) + path_; }

std::string FakeRtspCamera::h264_address() const {
  // Without an H.264 mount there is no path, and an empty result keeps callers from getting an
  // address that lacks one.
  if (h264_path_.empty()) return {};
  return address_ + ":" + std::to_string(port_) + h264_path_;
}

}  // namespace corvane::testing
