#pragma once
// The real program on a private X display (Xvfb) and a private session bus, with its own home,
// configuration, runtime folder and API port, and the desktop-side peers that drive it.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/base/unique_fd.hpp"
#include "core/platform/process.hpp"
#include "tests/support/proc_tree.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/xvfb_display.hpp"

namespace corvane::testing {

using namespace std::chrono_literals;

inline std::filesystem::path program_path() {
  return testing::test_binary_dir().parent_path() / "app" / "quillory_corvane";
}

// Polls `done` until it holds or the limit has passed (generous: the machine may be loaded).
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 90s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// A config.toml that records one RTSP camera in standalone mode with the cloud linked to `hub_row`
// (what the live view and hostile cloud tests run the program with).
struct RecordingStationConfig {
  std::string camera_address;
  std::string camera_id;
  std::filesystem::path segments_dir;
  std::uint16_t lan_retrieval_port = 0;
  std::string cloud_url;
  std::string anon_key;
  std::string hub_row;
};
inline std::string recording_station_config(const RecordingStationConfig& c) {
  return fmt::format(
      "[lumetra]\nsource_type = \"rtsp\"\ndevice = \"{}\"\ncamera_id = \"{}\"\nwidth = 640\n"
      "height = 360\nfps = 10\nsegments_dir = \"{}\"\nsegment_seconds = 60\n\n"
      "[standalone]\nenabled = true\nlan_retrieval_port = {}\n\n"
      "[cloud]\nenabled = true\nsupabase_url = \"{}\"\nsupabase_anon_key = \"{}\"\n"
      "organization_id = \"org-1\"\nhub_row_id = \"{}\"\napi_base = \"{}\"\n",
      c.camera_address, c.camera_id, c.segments_dir.string(), c.lan_retrieval_port, c.cloud_url, c.anon_key, c.hub_row,
      c.cloud_url);
}

class DesktopSession {
 public:
  DesktopSession() {
    std::filesystem::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    std::filesystem::create_directories(dir_ / "stub");
    write_file(dir_ / "stub" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$CORVANE_TEST_XDG_RECORD\"\n");
    ::chmod((dir_ / "stub" / "xdg-open").c_str(), 0755);

    // Xvfb's own messages are kept in the session, for a display that cannot be opened.
    xvfb_.emplace(dir_ / "xvfb.txt");
    const std::string display = xvfb_->name().substr(1);
    auto [bus, address] = start_with_line("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    bus_ = std::move(bus);
    port_ = free_port();
    const std::string path =
        (dir_ / "stub").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    env_.push_back(std::make_unique<ScopedEnv>("DISPLAY", (":" + display).c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address.c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("HOME", dir_.path().c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("APPDATA", (dir_ / "appdata").c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (dir_ / "xdg").c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", (dir_ / "run").c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("CORVANE_WS_PORT", std::to_string(port_).c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("CORVANE_TEST_XDG_RECORD", (dir_ / "xdg-open.txt").c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("PATH", path.c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("NO_AT_BRIDGE", "1"));
  }

  // Later starts run this file instead of the built program.
  void use_program(std::filesystem::path program) { program_ = std::move(program); }

  // The program with these arguments; its standard error goes to a file of the session.
  platform::Child start(std::vector<std::string> args, const std::string& err_name = "stderr.txt") {
    platform::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", "exec \"$0\" \"$@\" 2>\"$CORVANE_TEST_ERR\"", program_.string()};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env.set("CORVANE_TEST_ERR", (dir_ / err_name).string());
    command.std_out = platform::Output::discard();
    command.std_err = platform::Output::discard();
    auto child = platform::spawn(command);
    if (!child) throw std::runtime_error(child.error().text);
    return std::move(*child);
  }

  // A helper's standard output (trimmed), or nothing when it failed.
  std::optional<std::string> run(std::string program, std::vector<std::string> args) {
    platform::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.std_err = platform::Output::discard();
    auto result = platform::run(command, 30s);
    if (!result || !result->success()) return std::nullopt;
    std::string out = result->std_out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  std::optional<std::string> peer(std::vector<std::string> args) {
    args.insert(args.begin(), (fakes_dir() / "desktop_peer.py").string());
    return run(kPython, std::move(args));
  }

  // The id of the visible window titled with the product name.
  std::optional<std::string> visible_window() {
    auto out = run("xdotool", {"search", "--onlyvisible", "--name", "^Quillory Corvane$"});
    if (!out || out->empty()) return std::nullopt;
    return out->substr(0, out->find('\n'));
  }
  std::optional<std::string> focused_window() { return run("xdotool", {"getwindowfocus"}); }

  std::string hub_log() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / ".quillory-hub" / "hub.log", ec)) return "";
    return read_file(dir_ / ".quillory-hub" / "hub.log");
  }
  std::string file(const std::string& name) const {
    std::error_code ec;
    return std::filesystem::exists(dir_ / name, ec) ? read_file(dir_ / name) : "";
  }
  const TempDir& dir() const { return dir_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& program() const { return program_; }

  // The program ends as a logout ends it: SIGTERM, and a clean exit within 90 s.
  void stop_program(platform::Child& program) const {
    ASSERT_TRUE(program.signal(SIGTERM));
    const auto ended = program.wait_for(90s);
    ASSERT_TRUE(ended && ended->has_value()) << "still running after SIGTERM";
    EXPECT_EQ((*ended)->code, 0) << (*ended)->describe() << "\n" << file("stderr.txt");
  }

  // The session's X server or bus goes away (a logout), as `sig` ends it; waits for its end.
  void end_display(int sig = SIGTERM) { xvfb_->end(sig); }
  void end_bus(int sig = SIGTERM) {
    (void)bus_.signal(sig);
    (void)bus_.wait_for(60s);
  }

 private:
  TempDir dir_;
  std::optional<XvfbDisplay> xvfb_;
  platform::Child bus_;
  std::uint16_t port_ = 0;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::filesystem::path program_ = program_path();
};

}  // namespace corvane::testing
