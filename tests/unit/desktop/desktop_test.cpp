// The real program on a private display and session bus: first show, page rendering, hide on
// close, second start, tray over a fake StatusNotifierWatcher, no web view before the first show
// (unless a pending version or a browser grant needs the page), the yield view by keyboard, and a
// fatal configuration.
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/base64.hpp"
#include "core/base/clock.hpp"
#include "core/capture/recorder_args.hpp"
#include "core/config/config_store.hpp"
#include "core/config/hub_config.hpp"
#include "core/env/brand.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/lumetra/segments/segment_tail.hpp"
#include "core/platform/sealer.hpp"
#include "core/update/install_protocol.hpp"
#include "core/ws/bindings.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/tokens.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/hub_package.hpp"
#include "tests/support/minisign_keys.hpp"
#include "tests/support/rtsp_camera.hpp"
#include "tests/support/tap_recorder.hpp"
#include "tests/unit/desktop/desktop_session.hpp"

namespace corvane::testing {
namespace {

bool contains(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

// Distinct colours in a screenshot of the window: a blank view has one or two.
std::size_t colours_of(DesktopSession& session, const std::string& window, const std::filesystem::path& keep) {
  if (!session.run("import", {"-window", window, keep.string()})) return 0;
  auto colours = session.run("convert", {keep.string(), "-format", "%k", "info:"});
  return colours ? std::stoul(*colours) : 0;
}

// Another hub of this product with another identity holds the API port.
struct Peer {
  platform::Child child;
  UniqueFd out;  // kept open: the peer writes to it
};
Peer start_foreign_peer(DesktopSession& session) {
  platform::Command peer_command;
  peer_command.program = kPython;
  peer_command.args = {(fakes_dir() / "ws_peer.py").string(),
                       "reply",
                       "--port",
                       std::to_string(session.port()),
                       "--reply",
                       R"({"ok":true,"data":{"app":"quillory-corvane","version":"0.2.40","hub_local_id":"x"}})"};
  peer_command.std_out = platform::Output::pipe();
  peer_command.std_err = platform::Output::discard();
  auto peer = platform::spawn(peer_command);
  if (!peer) throw std::runtime_error(peer.error().text);
  UniqueFd peer_out = peer->take_stdout_pipe();
  pollfd p{peer_out.get(), POLLIN, 0};
  if (::poll(&p, 1, 60000) <= 0) throw std::runtime_error("peer did not come up");
  return Peer{std::move(*peer), std::move(peer_out)};
}

TEST(Desktop, FirstRunShowsThePageHidesOnCloseAndASecondStartRaisesIt) {
  DesktopSession session;
  platform::Child first = session.start({});
  std::optional<std::string> window;
  ASSERT_TRUE(wait_until([&] { return (window = session.visible_window()).has_value(); }))
      << session.file("stderr.txt") << "Xvfb:\n"
      << session.file("xvfb.txt");
  EXPECT_TRUE(wait_until([&] { return session.focused_window() == window; }));

  // The rendered page, not a blank view; the screenshot is kept in the build tree.
  const auto shot = testing::test_binary_dir() / "desktop-first-run.png";
  EXPECT_TRUE(wait_until([&] { return colours_of(session, *window, shot) > 50; })) << shot;

  const std::string autostart = session.file("xdg/autostart/com.quillory.corvane.desktop");
  EXPECT_TRUE(contains(autostart, "Exec=\"" + program_path().string() + "\" --minimized\n")) << autostart;

  // A close request hides the window; the local API keeps answering.
  ASSERT_TRUE(session.peer({"close", *window}));
  EXPECT_TRUE(wait_until([&] { return !session.visible_window(); }));
  EXPECT_TRUE(first.running());
  std::optional<std::string> info;
  EXPECT_TRUE(
      wait_until([&] { return (info = session.peer({"hub-info", std::to_string(session.port())})).has_value(); }));
  EXPECT_TRUE(info && contains(*info, "\"ok\":true")) << info.value_or("");

  // A second start raises the first window and leaves with 0.
  platform::Child second = session.start({"--minimized"}, "stderr-second.txt");
  auto second_end = second.wait_for(120s);
  ASSERT_TRUE(second_end && *second_end) << session.file("stderr-second.txt");
  EXPECT_EQ((*second_end)->code, 0) << session.file("stderr-second.txt");
  EXPECT_TRUE(wait_until([&] { return session.visible_window().has_value(); }));
  // The log thread writes the line after the raise it reports.
  EXPECT_TRUE(wait_until([&] {
    return contains(session.hub_log(), "重复启动：已唤起正在运行的 Corvane 窗口，本实例退出");
  })) << session.hub_log();
}

// A display number is only unique in one network namespace: a server of another one (a test's
// private station) may take the same number and so the display's socket file. A close request sent
// right after the first show still reaches the window and hides it.
TEST(Desktop, ACloseRightAfterTheFirstShowHidesTheWindowWhileAnotherServerHoldsTheSocketFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
  DesktopSession session;
  platform::Child hub = session.start({});
  std::optional<std::string> window;
  ASSERT_TRUE(wait_until([&] { return (window = session.visible_window()).has_value(); }))
      << session.file("stderr.txt");
  ASSERT_TRUE(wait_until([&] { return session.focused_window() == window; }));

  const std::string display = std::getenv("DISPLAY");
  const std::filesystem::path socket_file = "/tmp/.X11-unix/X" + display.substr(1);
  struct stat before{};
  ASSERT_EQ(::stat(socket_file.c_str(), &before), 0) << socket_file;
  auto [other, number] =
      start_with_line("unshare", {"--net", "Xvfb", display, "-displayfd", "1", "-noreset", "-nolisten", "tcp"});
  struct stat after{};
  ASSERT_EQ(::stat(socket_file.c_str(), &after), 0) << socket_file;
  ASSERT_NE(after.st_ino, before.st_ino) << "the other server left the socket file alone";

  ASSERT_TRUE(session.peer({"close", *window}));
  EXPECT_TRUE(wait_until([&] { return !session.visible_window(); }));
  EXPECT_TRUE(hub.running());
  (void)other.signal(SIGTERM);
  (void)other.wait_for(60s);
}

// The web view is a module beside the program: without it the window still shows (empty), the
// failed load is logged and the program goes on serving.
TEST(Desktop, WithoutItsWebViewModuleTheWindowShowsEmptyAndTheProgramServes) {
  DesktopSession session;
  const std::filesystem::path alone = session.dir() / "alone" / "quillory_corvane";
  std::filesystem::create_directories(alone.parent_path());
  std::error_code linked;
  std::filesystem::create_hard_link(program_path(), alone, linked);
  if (linked) std::filesystem::copy_file(program_path(), alone);
  session.use_program(alone);

  platform::Child hub = session.start({});
  ASSERT_TRUE(wait_until([&] { return session.visible_window().has_value(); })) << session.file("stderr.txt");
  EXPECT_TRUE(wait_until([&] {
    return contains(session.hub_log(),
                    "窗口页面模块加载失败: " + (alone.parent_path() / "libcorvane_web_view.so").string());
  })) << session.hub_log();
  EXPECT_FALSE(has_web_process(hub.pid()));
  std::optional<std::string> info;
  EXPECT_TRUE(
      wait_until([&] { return (info = session.peer({"hub-info", std::to_string(session.port())})).has_value(); }));
  EXPECT_TRUE(info && contains(*info, "\"ok\":true")) << info.value_or("");
  EXPECT_TRUE(hub.running());
}

// Each way of starting in the tray: setup completed, or started at login.
class TrayStart : public ::testing::TestWithParam<bool> {};

TEST_P(TrayStart, TrayRegistersWithALateWatcherAndDrivesTheWindow) {
  DesktopSession session;
  const bool setup_done = GetParam();
  if (setup_done) {
    std::filesystem::create_directories(session.dir() / "appdata" / "QuilloryHub");
    write_file(session.dir() / "appdata" / "QuilloryHub" / "config.toml", "[hub]\nsetup_done = true\n");
    // A stored available update shows in the tooltip.
    write_file(session.dir() / "appdata" / "QuilloryHub" / "update-state.json", R"({"available_version": "9.9.9"})");
  }
  platform::Child hub = setup_done ? session.start({}) : session.start({"--minimized"});
  ASSERT_TRUE(wait_until([&] { return contains(session.hub_log(), "StatusNotifierWatcher"); }))
      << session.file("stderr.txt");

  platform::Command watcher_command;
  watcher_command.program = kPython;
  watcher_command.args = {(fakes_dir() / "desktop_peer.py").string(), "watcher"};
  watcher_command.std_out = platform::Output::pipe();
  watcher_command.std_err = platform::Output::discard();
  auto watcher = platform::spawn(watcher_command);
  ASSERT_TRUE(watcher);
  UniqueFd out = watcher->take_stdout_pipe();
  std::string lines;
  ASSERT_TRUE(wait_until([&] {
    pollfd p{out.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      char buffer[512];
      const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
      if (n > 0) lines.append(buffer, static_cast<std::size_t>(n));
    }
    return contains(lines, "REGISTERED ");
  })) << lines;
  std::string service = lines.substr(lines.find("REGISTERED ") + 11);
  service.resize(service.find('\n'));
  EXPECT_FALSE(session.visible_window());
  // Hidden since the start: no web view, so no web process, no web engine in the program and no
  // GL set-up.
  EXPECT_FALSE(has_web_process(hub.pid()));
  EXPECT_FALSE(maps_file(hub.pid(), "libwebkit2gtk"));
  EXPECT_FALSE(maps_file(hub.pid(), "libLLVM"));

  auto props = session.peer({"tray", service, "props"});
  ASSERT_TRUE(props);
  auto json = nlohmann::json::parse(*props);
  EXPECT_EQ(json["Id"], "com.quillory.corvane");
  EXPECT_EQ(json["Title"], "Quillory Corvane");
  EXPECT_EQ(json["ToolTipTitle"], setup_done ? "Quillory Corvane（有新版本 9.9.9 可用）" : "Quillory Corvane");
  EXPECT_EQ(json["ItemIsMenu"], false);
  EXPECT_EQ(json["IconPixmap"], nlohmann::json::parse("[[32,32,4096]]"));
  ASSERT_EQ(json["menu"].size(), 2u);
  EXPECT_EQ(json["menu"][0]["label"], "显示主窗口");
  EXPECT_EQ(json["menu"][1]["label"], "退出");

  // Left click: shows (the page loads now), then hides.
  ASSERT_TRUE(session.peer({"tray", service, "activate"}));
  std::optional<std::string> window;
  EXPECT_TRUE(wait_until([&] { return (window = session.visible_window()).has_value(); }));
  EXPECT_TRUE(wait_until([&] { return has_web_process(hub.pid()); }));
  EXPECT_TRUE(maps_file(hub.pid(), "libwebkit2gtk"));
  const auto shot = testing::test_binary_dir() / "desktop-tray-show.png";
  EXPECT_TRUE(window && wait_until([&] { return colours_of(session, *window, shot) > 50; })) << shot;
  ASSERT_TRUE(session.peer({"tray", service, "activate"}));
  EXPECT_TRUE(wait_until([&] { return !session.visible_window(); }));

  ASSERT_TRUE(session.peer({"tray", service, "click", "show"}));
  EXPECT_TRUE(wait_until([&] { return session.visible_window().has_value(); }));

  ASSERT_TRUE(session.peer({"tray", service, "click", "quit"}));
  auto end = hub.wait_for(120s);
  ASSERT_TRUE(end && *end);
  EXPECT_EQ((*end)->code, 0);
}

INSTANTIATE_TEST_SUITE_P(Desktop, TrayStart, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SetupDone" : "Minimized"; });

// An installed version that waits for its health confirmation needs the page's ready signal: the
// page loads at start although the window stays hidden.
TEST(Desktop, APendingVersionLoadsThePageWhileHidden) {
  DesktopSession session;
  std::filesystem::create_directories(session.dir() / "appdata" / "QuilloryHub");
  write_file(session.dir() / "appdata" / "QuilloryHub" / "update-state.json",
             std::string(R"({"pending_version": ")") + CORVANE_VERSION + R"(", "boot_attempts": 1})");
  platform::Child hub = session.start({"--minimized"});
  EXPECT_TRUE(wait_until([&] { return has_web_process(hub.pid()); })) << session.file("stderr.txt");
  EXPECT_FALSE(session.visible_window());
}

// A browser asks for a grant while the window has never been shown: the window comes forward with
// the page, as the page itself would bring it forward from the tray.
TEST(Desktop, AGrantRequestBringsTheNeverShownWindowForward) {
  DesktopSession session;
  constexpr const char* kOrigin = "https://shop.quillory.example";
  constexpr const char* kToken = "page-token";
  {
    // A page of the origin paired before: its binding and token.
    const auto sealer = platform::SecretSealer::for_current_user();
    config::HubConfig config;
    config.hub.token_salt = config::generate_token_salt();
    config.hub.setup_done = true;
    ASSERT_TRUE(config::save_config(config, &sealer).has_value());
    ws::BindingsFile file;
    file.folder = session.dir() / "appdata" / "QuilloryHub";
    std::filesystem::create_directories(file.folder);
    ws::BindingEntry entry;
    entry.local_key = "shop";
    entry.hub_row_id = "row-1";
    entry.origin = kOrigin;
    entry.brand = "quillory";
    entry.org_id = "org-1";
    entry.org_name = "Shop";
    entry.api_base = "https://hub-api.quillory.example";
    entry.local_token_hash = ws::hash_token(config.hub.token_salt, kToken);
    entry.device_token_hash = std::string(64, 'a');
    entry.state = ws::BindingState::kActive;
    entry.bound_at = system_clock().wall_now();
    file.entries.push_back(entry);
    ASSERT_TRUE(ws::save_bindings_file(file).has_value());
  }
  platform::Child hub = session.start({"--minimized"});
  ASSERT_TRUE(wait_until([&] { return contains(session.hub_log(), "WebSocket 服务已监听"); }))
      << session.file("stderr.txt");
  EXPECT_FALSE(has_web_process(hub.pid()));

  // The grant waits for the operator (up to 60 s); the peer stays connected meanwhile.
  platform::Command grant;
  grant.program = "/bin/sh";
  grant.args = {"-c",    "exec \"$0\" \"$@\" >\"$CORVANE_TEST_GRANT\" 2>&1",
                kPython, (fakes_dir() / "desktop_peer.py").string(),
                "grant", std::to_string(session.port()),
                kOrigin, kToken};
  grant.env.set("CORVANE_TEST_GRANT", (session.dir() / "grant.txt").string());
  grant.std_out = platform::Output::discard();
  grant.std_err = platform::Output::discard();
  auto peer = platform::spawn(grant);
  ASSERT_TRUE(peer);
  std::optional<std::string> window;
  EXPECT_TRUE(wait_until([&] { return (window = session.visible_window()).has_value(); }))
      << session.file("grant.txt") << session.hub_log();
  EXPECT_TRUE(wait_until([&] { return has_web_process(hub.pid()); }));
  const auto shot = testing::test_binary_dir() / "desktop-grant.png";
  EXPECT_TRUE(window && wait_until([&] { return colours_of(session, *window, shot) > 50; })) << shot;
  (void)peer->kill_tree();
}

TEST(Desktop, TheYieldViewWorksByKeyboard) {
  DesktopSession session;
  auto peer = start_foreign_peer(session);
  platform::Child hub = session.start({});
  std::optional<std::string> window;
  ASSERT_TRUE(wait_until([&] { return (window = session.visible_window()).has_value(); }))
      << session.file("stderr.txt");
  ASSERT_TRUE(wait_until([&] { return session.focused_window() == window; }));
  ASSERT_TRUE(wait_until([&] { return contains(session.hub_log(), "让行（D139 §11.5）"); }));
  // The yield view has been drawn once the page asked for the start record.
  const auto shot = testing::test_binary_dir() / "desktop-yield.png";
  ASSERT_TRUE(wait_until([&] { return colours_of(session, *window, shot) > 50; }));

  // Language menu, theme button, then the yield view's first button.
  ASSERT_TRUE(session.run("xdotool", {"key", "--window", *window, "Tab", "Tab", "Tab", "Return"}));
  EXPECT_TRUE(wait_until([&] { return !session.file("xdg-open.txt").empty(); }));
  EXPECT_EQ(session.file("xdg-open.txt"), "1\n" + (session.dir() / ".quillory-hub").string() + "\n");

  ASSERT_TRUE(session.run("xdotool", {"key", "--window", *window, "Tab", "Return"}));
  auto end = hub.wait_for(120s);
  ASSERT_TRUE(end && *end);
  EXPECT_EQ((*end)->code, 0);
  // Nothing written by the yielded start.
  EXPECT_FALSE(std::filesystem::exists(session.dir() / "xdg" / "autostart"));
}

TEST(Desktop, RestartRunsTheProgramAgainInTheSameProcess) {
  DesktopSession session;
  auto peer = start_foreign_peer(session);
  platform::Child hub = session.start({});
  std::optional<std::string> window;
  ASSERT_TRUE(wait_until([&] { return (window = session.visible_window()).has_value(); }))
      << session.file("stderr.txt");
  ASSERT_TRUE(wait_until([&] { return session.focused_window() == window; }));
  const auto shot = testing::test_binary_dir() / "desktop-restart.png";
  ASSERT_TRUE(wait_until([&] { return colours_of(session, *window, shot) > 50; }));

  // Language menu, theme button, log, close, then "restart".
  ASSERT_TRUE(session.run("xdotool", {"key", "--window", *window, "Tab", "Tab", "Tab", "Tab", "Tab", "Return"}));
  const auto starts = [&] {
    const std::string log = session.hub_log();
    std::size_t count = 0;
    for (std::size_t at = log.find("Corvane 启动，版本"); at != std::string::npos;
         at = log.find("Corvane 启动，版本", at + 1)) {
      ++count;
    }
    return count;
  };
  EXPECT_TRUE(wait_until([&] { return starts() == 2; })) << session.hub_log();
  // The new image took the instance lock again (nothing leaked across exec) and shows its window.
  EXPECT_TRUE(wait_until([&] { return session.visible_window().has_value(); })) << session.file("stderr.txt");
  EXPECT_TRUE(hub.running());
  EXPECT_FALSE(contains(session.file("stderr.txt"), "Corvane 启动失败"));
}

// The session ends the program with SIGTERM while standalone mode records the loopback network
// camera: the segment being written is closed, not cut off.
TEST(Desktop, SigtermLeavesTheSegmentInWritingPlayable) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  DesktopSession session;
  FakeRtspCamera camera("viewer", "desk-pass");
  // Live is on by default: its tap listens on a port of this test's, not on one a fixed id shares.
  const auto tap = HeldTapPort::take_or_throw("desk-sigterm-");
  const std::filesystem::path recordings = session.dir() / "recordings";
  std::filesystem::create_directories(session.dir() / "appdata" / "QuilloryHub");
  write_file(session.dir() / "appdata" / "QuilloryHub" / "config.toml",
             fmt::format("[lumetra]\nsource_type = \"rtsp\"\ndevice = \"{}\"\ncamera_id = \"{}\"\n"
                         "segments_dir = \"{}\"\nsegment_seconds = 30\n\n"
                         "[[lumetra_rtsp_secrets]]\ncamera_id = \"{}\"\nusername = \"viewer\"\n"
                         "password = \"desk-pass\"\n\n"
                         "[standalone]\nenabled = true\nlan_retrieval_port = {}\n",
                         camera.address(), tap.camera_id(), recordings.string(), tap.camera_id(), free_port()));
  const auto began = std::chrono::system_clock::now();
  platform::Child hub = session.start({"--minimized"});

  // A segment six seconds or more into its recording, ten or more from its end.
  std::filesystem::path open;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const std::filesystem::path& file : segment_files(recordings)) {
          const auto began = lumetra::parse_segment_time(file.filename().string());
          const auto in = std::chrono::system_clock::now().time_since_epoch() - began->time_since_epoch();
          if (in >= 6s && in <= 20s) open = file;
        }
        return !open.empty();
      },
      240s))
      << session.file("stderr.txt") << session.hub_log();

  const std::uint64_t on_disk = lumetra::read_mp4_layout(open).value_or(lumetra::Mp4Layout{}).media_bytes;
  const auto asked = std::chrono::system_clock::now();
  ASSERT_TRUE(hub.signal(SIGTERM));
  const auto ended = hub.wait_for(60s);
  ASSERT_TRUE(ended && ended->has_value()) << "still running after SIGTERM";
  EXPECT_EQ((*ended)->code, 0) << (*ended)->describe();
  // A sanitized build's report of the shutdown (a use after free, a leak) ends up here.
  EXPECT_FALSE(contains(session.file("stderr.txt"), "Sanitizer")) << session.file("stderr.txt");
  EXPECT_TRUE(contains(session.hub_log(), "收到 SIGTERM")) << session.hub_log();

  ASSERT_TRUE(std::filesystem::exists(open));
  EXPECT_FALSE(probe_streams(open).empty()) << std::filesystem::file_size(open) << " bytes, unreadable";
  // Every frame written before the signal is in the closed file, and its length fits the time the
  // program ran.
  EXPECT_GE(lumetra::read_mp4_layout(open).value_or(lumetra::Mp4Layout{}).media_bytes, on_disk);
  const std::string duration = ffprobe({"-show_entries", "format=duration", "-of", "csv=p=0"}, open);
  ASSERT_FALSE(duration.empty());
  EXPECT_GT(std::stod(duration), 0.0);
  EXPECT_LE(std::stod(duration), std::chrono::duration<double>(asked - began).count());
}

// Processes (of anyone: an ffmpeg whose hub died has another parent) whose command line names
// `folder`.
std::vector<pid_t> processes_naming(const std::filesystem::path& folder) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with plain calls: a process that ends meanwhile fails the read (ESRCH), which a stream
    // buffer turns into an exception.
    std::string cmdline;
    if (const int fd = ::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      char chunk[4096];
      for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) cmdline.append(chunk, static_cast<std::size_t>(n));
      ::close(fd);
    }
    if (cmdline.find(folder.string()) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// Whether some process holds `file` open.
bool held_open_by_anyone(const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path wanted = std::filesystem::canonical(file, ec);
  if (ec) return false;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fd_ec;
    for (std::filesystem::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end;
         fd.increment(fd_ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(fd->path(), link_ec) == wanted) return true;
    }
  }
  return false;
}

// The test process (and all it starts from here on: every fork happens on one spawner thread, made
// at the first start) moves into a network and mount namespace of its own: loopback only, the
// brands' download host named on it, and a /run of its own for the update service's socket folder.
void enter_private_station(const std::filesystem::path& hosts) {
  ASSERT_EQ(::unshare(CLONE_NEWNS | CLONE_NEWNET), 0) << errno_text(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << errno_text(errno);
  ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << errno_text(errno);
  // The display's sockets too: an X server here picks its number among this namespace's abstract
  // sockets only, and would replace the socket file of the display of that number outside.
  std::filesystem::create_directories("/tmp/.X11-unix");
  ASSERT_EQ(::mount("tmpfs", "/tmp/.X11-unix", "tmpfs", 0, "mode=1777"), 0) << errno_text(errno);
  write_file(hosts, fmt::format("127.0.0.1 localhost\n127.0.0.1 {}\n", env::download_host()));
  ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << errno_text(errno);
  const UniqueFd any(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(any.get(), SIOCGIFFLAGS, &loopback), 0) << errno_text(errno);
  loopback.ifr_flags |= IFF_UP;
  ASSERT_EQ(::ioctl(any.get(), SIOCSIFFLAGS, &loopback), 0) << errno_text(errno);
}

// Stands in for the update service on its socket, as root: takes every connection (the program's
// probe at its start sends nothing), keeps the first install request and holds its reply until
// the test accepts it.
class UpdateServiceStandIn {
 public:
  UpdateServiceStandIn() {
    const std::filesystem::path socket_path(update::kUpdaterSocketPath);
    std::filesystem::create_directories(socket_path.parent_path());
    std::filesystem::permissions(socket_path.parent_path(), std::filesystem::perms(0755));
    listen_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listen_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_.get(), 8) != 0) {
      throw std::runtime_error("update service stand-in: " + errno_text(errno));
    }
    serving_ = std::thread([this] { serve(); });
  }
  ~UpdateServiceStandIn() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    serving_.join();
  }

  // The request's text, once one came.
  std::optional<std::string> wait_request(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return request_.has_value(); });
    return request_;
  }
  void accept_install() {
    {
      std::lock_guard lock(mutex_);
      accepted_ = true;
    }
    changed_.notify_all();
  }

 private:
  void serve() {
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      pollfd waiting{listen_.get(), POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      UniqueFd connection(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) continue;
      auto body = update::read_frame(connection.get(), std::chrono::steady_clock::now() + 10s);
      if (!body) continue;
      std::unique_lock lock(mutex_);
      request_ = *body;
      changed_.notify_all();
      changed_.wait(lock, [&] { return accepted_ || stopping_; });
      if (stopping_) return;
      update::InstallReply reply;
      reply.ok = true;
      // A hub that gave up on its request takes no reply: the next request is served all the same.
      if (!update::write_frame(connection.get(), update::write_install_reply(reply), "reply")) continue;
    }
  }

  UniqueFd listen_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> request_;
  bool accepted_ = false;
  bool stopping_ = false;
  std::thread serving_;
};

// The brand's channel on the fake cloud, reached under the download host through a forward of
// loopback's port 443: it offers `version`, signed with the tests' update key for the brand's
// channel, and the hub API gives the program's own install the command id "cmd-1".
platform::Child offer_release_on(const FakeCloud& cloud, const std::filesystem::path& folder,
                                 const std::string& version) {
  const std::filesystem::path keyed = test_binary_dir() / "keyed";
  const MinisignKey key{keyed / "update.pub", keyed / "update.key", base64_encode(read_file(keyed / "update.pub"))};
  const std::string channel = env::build_brand_record().channel_dir.value_or("");
  const std::filesystem::path package = folder / ("quillory-corvane_" + version + "_all.deb");
  write_file(package, "the next release");
  const std::filesystem::path signature =
      minisign_sign(package, release_comment(version, channel, std::time(nullptr) + 86400), key);
  const std::string endpoint = env::build_brand_record().updater_url.value_or("");
  const std::string host = std::string(env::download_host());
  const std::string channel_path = endpoint.substr(endpoint.find(host) + host.size());
  const auto route = [&](const std::string& method, const std::string& path, const nlohmann::json& response) {
    cloud.add_route({{"method", method}, {"path", path}, {"responses", nlohmann::json::array({response})}});
  };
  route("GET", channel_path,
        {{"json",
          {{"version", version},
           {"notes", "fixes"},
           {"pub_date", "2026-12-01T08:00:00Z"},
           {"platforms",
            {{"linux-x86_64-deb",
              {{"url", "https://" + host + "/pkg/" + package.filename().string()},
               {"signature", base64_encode(read_file(signature))}}}}}}}});
  route("GET", "/pkg/" + package.filename().string(), {{"base64", base64_encode(read_file(package))}});
  route("POST", "/api/corvanes/row-a/upgrade-commands", {{"json", {{"ok", true}, {"command_id", "cmd-1"}}}});

  platform::Command forward;
  forward.program = "socat";
  forward.args = {"TCP4-LISTEN:443,bind=127.0.0.1,reuseaddr,fork",
                  fmt::format("TCP4:127.0.0.1:{}", cloud.service_port())};
  forward.std_out = platform::Output::discard();
  forward.std_err = platform::Output::discard();
  auto forwarding = platform::spawn(forward);
  if (!forwarding) throw std::runtime_error(forwarding.error().text);
  const bool listening = wait_until([] {
    const UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(443);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  });
  if (!listening) throw std::runtime_error("the forward of port 443 did not come up");
  return std::move(*forwarding);
}

// How a row ends the program.
enum class ProgramEnding { kOwnGroup, kBusGone, kDisplayGone, kSessionGroup, kKilled, kHandOver };
struct EndingRow {
  const char* what;
  ProgramEnding ending;
};
// What the silent update's row needs: the brand's channel offering `offered` on the cloud, and the
// stand-in of the update service.
struct SilentUpdateParts {
  const FakeCloud& cloud;
  UpdateServiceStandIn& service;
  std::string offered;
};

// One start of the program, which records `camera` in standalone mode until `row` ends it: the
// segment in writing is closed by ffmpeg itself, holds the frames written before the end and plays.
// With `power_cut` the start finds that segment, which is rebuilt, not deleted.
void end_while_recording(const EndingRow& row, FakeRtspCamera& camera, const PowerCutSegment* power_cut,
                         SilentUpdateParts* update) {
  DesktopSession session;
  const std::filesystem::path recordings = session.dir() / "recordings";
  std::filesystem::create_directories(recordings);
  const std::filesystem::path config_dir = session.dir() / "appdata" / "QuilloryHub";
  std::filesystem::create_directories(config_dir);
  // The silent update: the program of the tests' update key, bound to a station row of the cloud.
  std::string cloud_section;
  if (row.ending == ProgramEnding::kHandOver) {
    const std::filesystem::path keyed = test_binary_dir() / "keyed";
    const std::filesystem::path program = session.dir() / "opt" / "quillory_corvane";
    std::filesystem::create_directories(program.parent_path());
    for (const char* name : {"quillory_corvane", "libcorvane_web_view.so"}) {
      std::error_code linked;
      std::filesystem::create_hard_link(keyed / name, program.parent_path() / name, linked);
      if (linked) std::filesystem::copy_file(keyed / name, program.parent_path() / name);
    }
    session.use_program(program);
    cloud_section =
        fmt::format("\n[cloud]\nsupabase_url = \"{}\"\nsupabase_anon_key = \"anon\"\n", update->cloud.base_url());
    ws::BindingsFile bindings;
    bindings.folder = config_dir;
    ws::BindingEntry entry;
    entry.local_key = "key-row-a";
    entry.hub_row_id = "row-a";
    entry.origin = "https://wms.quillory.example";
    entry.brand = std::string(env::build_brand_id());
    entry.org_id = "org-1";
    entry.api_base = update->cloud.base_url();
    entry.device_token_hash = "proof-row-a";
    entry.state = ws::BindingState::kActive;
    entry.bound_at = system_clock().wall_now();
    bindings.entries.push_back(entry);
    ASSERT_TRUE(ws::save_bindings_file(bindings).has_value());
  }
  // The live tap is on (a camera id and live on, as by default) on a port this test holds.
  const auto tap = HeldTapPort::take_or_throw("desk-");
  const std::string& camera_id = tap.camera_id();
  write_file(config_dir / "config.toml",
             fmt::format("[lumetra]\nsource_type = \"rtsp\"\ndevice = \"{}\"\ncamera_id = \"{}\"\n"
                         "segments_dir = \"{}\"\nsegment_seconds = 30\n\n"
                         "[[lumetra_rtsp_secrets]]\ncamera_id = \"{}\"\nusername = \"viewer\"\n"
                         "password = \"desk-pass\"\n\n"
                         "[standalone]\nenabled = true\nlan_retrieval_port = {}\n{}",
                         camera.address(), camera_id, recordings.string(), camera_id, free_port(), cloud_section));
  std::filesystem::path planted;
  if (power_cut) {
    // Named a little in the past, as the writer names its segments.
    const auto stamp = [](std::chrono::seconds ago) {
      return corvane::testing::segment_name_at(std::chrono::system_clock::now() - ago);
    };
    std::filesystem::copy_file(power_cut->closed, recordings / stamp(std::chrono::seconds{130}));
    planted = recordings / stamp(std::chrono::seconds{120});
    write_file(planted, power_cut->cut);
  }

  const auto began = std::chrono::system_clock::now();
  platform::Child hub;
  if (row.ending == ProgramEnding::kSessionGroup) {
    // Display server, bus and program in one process group, as a session starts them.
    platform::Command command;
    command.program = "xvfb-run";
    command.args = {"-a",
                    "dbus-run-session",
                    "--",
                    "/bin/sh",
                    "-c",
                    "exec \"$0\" \"$@\" 2>\"$CORVANE_TEST_ERR\"",
                    session.program().string(),
                    "--minimized"};
    command.env.set("CORVANE_TEST_ERR", (session.dir() / "stderr.txt").string());
    command.std_out = platform::Output::discard();
    command.std_err = platform::Output::discard();
    auto started = platform::spawn(command);
    ASSERT_TRUE(started) << started.error().text;
    hub = std::move(*started);
  } else {
    hub = session.start({"--minimized"});
  }
  // The update check finds the release, downloads it and asks the service to install it; the
  // service's answer waits until a segment is in writing.
  if (row.ending == ProgramEnding::kHandOver) {
    const std::optional<std::string> request = update->service.wait_request(300s);
    ASSERT_TRUE(request) << "no install request\n" << session.file("stderr.txt") << session.hub_log();
    EXPECT_TRUE(contains(*request, update->offered)) << *request;
  }

  // A segment a few seconds into its recording, well before its end.
  std::filesystem::path open;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const std::filesystem::path& file : segment_files(recordings)) {
          const auto started_at = lumetra::parse_segment_time(file.filename().string());
          const auto in = std::chrono::system_clock::now().time_since_epoch() - started_at->time_since_epoch();
          if (in >= 4s && in <= 20s) open = file;
        }
        return !open.empty();
      },
      240s))
      << session.file("stderr.txt") << session.hub_log();
  ASSERT_TRUE(wait_until([&] { return unix_socket_listening(tap.tap_socket()); }, 240s))
      << "the recorder's live tap never listened\n"
      << session.hub_log();
  const std::uint64_t on_disk = lumetra::read_mp4_layout(open).value_or(lumetra::Mp4Layout{}).media_bytes;

  switch (row.ending) {
    // One SIGTERM to the group and, once the program is on its way out, one more to the program
    // (a session may signal both): the second must not cut the exit short.
    case ProgramEnding::kOwnGroup:
      ASSERT_EQ(::kill(-hub.pid(), SIGTERM), 0);
      EXPECT_TRUE(wait_until([&] { return contains(session.hub_log(), "收到 SIGTERM"); }));
      ASSERT_TRUE(hub.signal(SIGTERM));
      break;
    case ProgramEnding::kBusGone: session.end_bus(); break;
    case ProgramEnding::kDisplayGone: session.end_display(); break;
    case ProgramEnding::kSessionGroup: ASSERT_TRUE(hub.kill_tree(SIGTERM)); break;
    case ProgramEnding::kKilled: ASSERT_TRUE(hub.signal(SIGKILL)); break;
    case ProgramEnding::kHandOver: update->service.accept_install(); break;
  }
  const auto ended = hub.wait_for(90s);
  ASSERT_TRUE(ended && ended->has_value()) << "still running";
  if (row.ending != ProgramEnding::kKilled && row.ending != ProgramEnding::kSessionGroup) {
    EXPECT_EQ((*ended)->code, 0) << (*ended)->describe() << "\n" << session.file("stderr.txt");
  }
  if (row.ending == ProgramEnding::kHandOver) {
    EXPECT_TRUE(contains(session.hub_log(), "updater 服务已受理静默安装")) << session.hub_log();
  }
  // ffmpeg closes the segment by itself, whoever its parent is by now.
  EXPECT_TRUE(wait_until([&] { return !held_open_by_anyone(open); }, 60s)) << "the segment in writing stays open";
  // No frame reaches the file after this.
  const auto closed = std::chrono::system_clock::now();
  if (row.ending == ProgramEnding::kKilled) {
    // Killed with its live tap on (the camera has an id): the recorder's ffmpeg is asked once to
    // finish, closes the segment, and whatever still waits for the tap's reader is ended too, all
    // without the program's next start.
    EXPECT_TRUE(wait_until([&] { return processes_naming(recordings).empty(); }, 10s))
        << "a capture child outlived the killed program by 10 s";
    EXPECT_TRUE(lumetra::read_mp4_layout(open).value_or(lumetra::Mp4Layout{}).indexed)
        << "the segment in writing has no index";
  }
  EXPECT_TRUE(wait_until([&] { return processes_naming(recordings).empty(); }, 60s))
      << "a capture child outlived the program";

  ASSERT_TRUE(std::filesystem::exists(open));
  const std::vector<ProbedStream> streams = probe_streams(open);
  EXPECT_EQ(streams.size(), 1u) << std::filesystem::file_size(open) << " bytes, unreadable\n" << session.hub_log();
  if (streams.size() != 1) return;
  EXPECT_EQ(streams[0].codec, "h264");
  EXPECT_GE(lumetra::read_mp4_layout(open).value_or(lumetra::Mp4Layout{}).media_bytes, on_disk);
  const std::string duration = ffprobe({"-show_entries", "format=duration", "-of", "csv=p=0"}, open);
  ASSERT_FALSE(duration.empty());
  EXPECT_GT(std::stod(duration), 0.0);
  EXPECT_LE(std::stod(duration), std::chrono::duration<double>(closed - began).count());
  if (row.ending != ProgramEnding::kKilled) {
    EXPECT_FALSE(contains(session.hub_log(), "已强制结束")) << session.hub_log();
  }

  if (power_cut) {
    // The power-cut segment was rebuilt from its frames at the start, under its own name.
    EXPECT_TRUE(contains(session.hub_log(), planted.filename().string() + " 已由其中的画面重建索引"))
        << session.hub_log();
    EXPECT_FALSE(contains(session.hub_log(), "删除未收尾的片段 " + planted.filename().string()));
    ASSERT_TRUE(std::filesystem::exists(planted));
    const std::vector<ProbedStream> rebuilt = probe_streams(planted);
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_EQ(rebuilt[0].codec, "h264");
  }
}

// Every way a station's program ends but an update, while standalone mode records the loopback
// network camera. One test process for all rows (one camera, one program at a time); the first
// also starts on a segment a power cut left without its index.
TEST(Desktop, EveryWayTheProgramEndsLeavesTheSegmentInWritingPlayable) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  const EndingRow rows[] = {
      {"SIGTERM to the program's process group (the program and its web view)", ProgramEnding::kOwnGroup},
      {"the session bus goes away", ProgramEnding::kBusGone},
      {"the display goes away (a logout)", ProgramEnding::kDisplayGone},
      {"SIGTERM to the whole session's group (display, bus and program)", ProgramEnding::kSessionGroup},
      {"SIGKILL of the program (a crash, an OOM kill)", ProgramEnding::kKilled},
  };
  FakeRtspCamera camera("viewer", "desk-pass");

  // A power-cut segment: real frames of the recorder's encoder, no index; and the closed one before.
  TempDir made;
  const PowerCutSegment power_cut = make_power_cut_segment(made.path());

  bool first = true;
  for (const EndingRow& row : rows) {
    SCOPED_TRACE(row.what);
    end_while_recording(row, camera, first ? &power_cut : nullptr, nullptr);
    first = false;
  }
}

// The same for the end of a silent update: the real program finds the release on its brand's
// channel, downloads and verifies it and hands over to the update service. The test process runs
// in namespaces of its own, so that the channel is the fake cloud under the download host and the
// service's own socket is served by a stand-in.
TEST(Desktop, ASilentUpdatesHandOverLeavesTheSegmentInWritingPlayable) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  TempDir station;
  enter_private_station(station / "hosts");
  if (::testing::Test::HasFatalFailure()) return;
  FakeCloud cloud;
  UpdateServiceStandIn service;
  SilentUpdateParts update{cloud, service, "99.0.0"};
  platform::Child forward = offer_release_on(cloud, station.path(), update.offered);
  FakeRtspCamera camera("viewer", "desk-pass");
  end_while_recording({"a silent update hands over to the update service", ProgramEnding::kHandOver}, camera, nullptr,
                      &update);
}

TEST(Desktop, ACorruptConfigurationEndsWith101BeforeAnyWindow) {
  TempDir dir;
  std::filesystem::create_directories(dir / "appdata" / "QuilloryHub");
  write_file(dir / "appdata" / "QuilloryHub" / "config.toml", "[hub\n");
  platform::Command command;
  command.program = program_path().string();
  command.env = platform::Environment::only({{"HOME", dir.path().string()},
                                             {"APPDATA", (dir / "appdata").string()},
                                             {"CORVANE_WS_PORT", std::to_string(free_port())},
                                             {"PATH", "/usr/bin:/bin"}});
  auto result = platform::run(command, 60s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status.code, 101);
  EXPECT_TRUE(contains(result->std_err, "加载本地配置失败: \"解析配置失败: ")) << result->std_err;
  EXPECT_EQ(read_file(dir / "appdata" / "QuilloryHub" / "config.toml"), "[hub\n");
}

}  // namespace
}  // namespace corvane::testing
