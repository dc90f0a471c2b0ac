// Keeping the local media server available, against the mediamtx test double of
// tests/fakes/mediamtx/ on free ports: start, confirm, adopt, restart, stray clean-up and the
// failure kinds; the log file's size rule; the start lock and failure cache of ensure_mediamtx.
#include "core/live/mediamtx_process.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/live/live_debug.hpp"
#include "core/live/live_gateway.hpp"
#include "core/live/mediamtx_api.hpp"
#include "core/net/http_client.hpp"
#include "core/platform/port_owner.hpp"
#include "core/platform/process.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_mediamtx.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::live;
using corvane::testing::FakeMediamtx;
using corvane::testing::LogCapture;
using corvane::testing::run_coro;
using corvane::testing::TempDir;
namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

// Tests compare log lines as a whole, level and tag included, so a change to the wording of the
// message has to be made here too.
constexpr const char* kStartedLine = "INFO live: 本地 mediamtx 分发面已拉起（健康探针通过）";
constexpr const char* kAdoptedLine = "INFO live: 接管已在运行的 mediamtx 实例（健康探针通过）";

// Knobs with room for a loaded machine; each test may narrow one.
class MediamtxProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty change gives the plain roomy set.
    set_knobs([](LiveDebugParams&) {});
  }
  void TearDown() override { live_debug_state_changed(default_live_debug_params()); }

  template <class F>
  void set_knobs(F change) {
    // Each call begins from the roomy set and not from the current knobs, so a second call drops
    // what the first one changed. Knobs that must hold together have to be set in one call.
    LiveDebugParams params = corvane::testing::roomy_mediamtx_knobs();
    change(params);
    live_debug_state_changed(params);
  }

  // One direct round of supervision, without the retry and the failure cache that ensure_mediamtx
  // puts around it.
  MediamtxStart supervise(LiveGateway& gateway) { return run_coro(supervise_mediamtx(gateway, fake.search())); }
  // Healthy for the users the hub's folder names (an open server also answers anonymous probes).
  bool healthy() {
    // The users file is read anew on each call, so the probe follows a restart that made new
    // users. Without a readable file it goes out with no credentials.
    return run_coro(
        probe_mediamtx_health(fake.endpoints(), users_on_disk() ? std::optional(users_on_disk()->api) : std::nullopt));
  }
  std::optional<MediamtxUsers> users_on_disk() { return read_mediamtx_users(fake.config_dir() / "live"); }
  // The status of GET /v3/paths/list, with the given Authorization value or none.
  int api_status(const std::optional<std::string>& authorization) {
    // The request is built by hand instead of going through the gateway, so that the test alone
    // decides which credentials are sent.
    net::HttpRequest request;
    request.method = "GET";
    request.url = fmt::format("http://127.0.0.1:{}/v3/paths/list", fake.endpoints().api_port);
    // A proxy set in the environment must not get between the test and the loopback port.
    request.ignore_env_proxy = true;
    if (authorization) request.headers = {{"Authorization", *authorization}};
    const auto reply = run_coro(net::http_send(std::move(request)));
    // No reply at all gives -1, which cannot be mistaken for one of the statuses the tests expect.
    return reply ? reply->status : -1;
  }

  int rtsp_status(const std::string& method, const std::string& path, const MediamtxUser& user) {
    return fake.rtsp_status(method, path, user);
  }

  std::vector<std::string> gateway_lines(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.tagged()) {
      // Only lines with the live tag are kept, so messages from other parts of the program cannot
      // upset the exact comparisons.
      if (line.find(" live: ") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  FakeMediamtx fake;
};

bool gone(pid_t pid) { return corvane::testing::process_gone(static_cast<std::uint32_t>(pid)); }

// Pids of the processes named "mediamtx" whose parent is this test, zombies included.
std::vector<pid_t> our_mediamtx_children() {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // In /proc only the entries whose names are all digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string status = corvane::testing::read_file(entry.path() / "status");
    const auto ppid_at = status.find("\nPPid:\t");
    // Name is the first line of a status file, and the newline after it makes the match exact. A
    // zombie still has this file, so a child that was killed but not reaped is found as well.
    if (!status.starts_with("Name:\tmediamtx\n") || ppid_at == std::string::npos) continue;
    // The key with its newline and tab is 7 characters long, so the number starts at ppid_at + 7,
    // and stoi stops at the end of that line.
    if (std::stoi(status.substr(ppid_at + 7)) == ::getpid()) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace

TEST_F(MediamtxProcessTest, AnEmptyExecutableIsUnusableWithoutASelfTest) {
  TempDir dir;
  // The mode below sets the execute bits, so the missing content is the only thing wrong with this
  // file.
  corvane::testing::write_file(dir / "mediamtx", "");
  ::chmod((dir / "mediamtx").c_str(), 0755);
  LiveGateway gateway({}, fake.gateway_options());
  MediamtxSearch search = fake.search();
  search.variable = (dir / "mediamtx").string();
  const auto result = run_coro(supervise_mediamtx(gateway, search));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, MediamtxStartKind::program_unusable);
  EXPECT_EQ(result.error().message, "mediamtx 程序文件不可用（空文件或不可执行）");
  // The program is judged before anything is prepared for the server, so not even the folder for
  // its configuration exists.
  EXPECT_FALSE(fs::exists(fake.config_dir() / "live"));
}

TEST_F(MediamtxProcessTest, SelfTestFailures) {
  struct Case {
    const char* name;
    std::string control;
    std::uint64_t limit_secs;  // a loaded machine starts Python slowly: only the hang gets 1 s
    MediamtxStartError expected;
  };
  // The two cases differ in what is known afterwards: a self-test ended at its limit has no exit
  // code, while one that ends by itself passes its code, here 3, on to the error.
  const std::vector<Case> cases = {
      {"--version hangs: ended at the knob's limit",
       R"({"version_hang": true})",
       1,
       {"mediamtx 自检超时（二进制无响应）", std::nullopt, std::nullopt, MediamtxStartKind::program_unusable}},
      {"--version exits 3",
       R"({"version_exit": 3})",
       10,
       {"mediamtx 自检运行失败（二进制可能损坏）", std::nullopt, 3, MediamtxStartKind::program_unusable}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_knobs([&c](LiveDebugParams& p) { p.mediamtx_program_probe_secs = c.limit_secs; });
    fake.set_control(c.control);
    LiveGateway gateway({}, fake.gateway_options());
    const auto before = std::chrono::steady_clock::now();
    const auto result = supervise(gateway);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    // The self-test comes before the real start, so a program that fails it is never run as a
    // server.
    EXPECT_TRUE(fake.serve_pids().empty());
    // The hang must last for the full second of its limit. The other case ends by itself and has
    // no lower bound.
    if (c.limit_secs == 1) EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
  }
  // The hung self-test was killed and reaped, not left behind.
  EXPECT_EQ(our_mediamtx_children(), std::vector<pid_t>{});
}

TEST_F(MediamtxProcessTest, ANonExecutableFileFailsItsSelfTestStart) {
  TempDir dir;
  // The file has content, so it passes the check for an empty file and fails only when it is run.
  // With no execute bit set at all, that fails even for root.
  corvane::testing::write_file(dir / "mediamtx", "#!/bin/sh\n");
  ::chmod((dir / "mediamtx").c_str(), 0600);
  LiveGateway gateway({}, fake.gateway_options());
  MediamtxSearch search = fake.search();
  search.variable = (dir / "mediamtx").string();
  const auto result = run_coro(supervise_mediamtx(gateway, search));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, MediamtxStartKind::program_unusable);
  EXPECT_EQ(result.error().message, "mediamtx 自检拉起失败");
  // Here the system's own error is passed on, but its wording is not fixed by the test.
  EXPECT_TRUE(result.error().os_error.has_value());
}

TEST_F(MediamtxProcessTest, StartsConfirmsAndKeepsAManagedInstance) {
  LogCapture log;
  LiveGateway gateway({}, fake.gateway_options());
  ASSERT_TRUE(supervise(gateway));
  EXPECT_TRUE(gateway.mediamtx_plane_up());
  EXPECT_FALSE(gateway.mediamtx_adopted_for_tests());
  ASSERT_EQ(fake.serve_pids().size(), 1u);
  // The gateway's idea of its child is compared with the pid that the double itself noted when it
  // began to serve.
  EXPECT_EQ(gateway.managed_mediamtx_pid_for_tests(), fake.serve_pids()[0]);
  const fs::path live = fake.config_dir() / "live";
  const auto users = users_on_disk();
  ASSERT_TRUE(users);
  EXPECT_EQ(gateway.mediamtx_users(), users);
  EXPECT_EQ(corvane::testing::read_file(live / "mediamtx.yml"), render_mediamtx_config(fake.endpoints(), *users));
  const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
  // The permissions are compared for equality, so any right for the group or for others fails the
  // test. This matters most for the users file, which holds the logins of the server.
  EXPECT_EQ(fs::status(live / "mediamtx.log").permissions() & fs::perms::all, owner_rw);
  EXPECT_EQ(fs::status(live / "mediamtx.yml").permissions() & fs::perms::all, owner_rw);
  EXPECT_EQ(fs::status(live / kMediamtxUsersFileName).permissions() & fs::perms::all, owner_rw);
  EXPECT_EQ(fs::status(live).permissions() & fs::perms::all, fs::perms::owner_all);
  // The double's own output went into the log.
  EXPECT_TRUE(corvane::testing::eventually([&] {
    return corvane::testing::read_file(live / "mediamtx.log").find("[API] listener opened") != std::string::npos;
  }));

  // Managed and healthy: success, nothing logged, nothing started.
  ASSERT_TRUE(supervise(gateway));
  log.stop();
  EXPECT_EQ(gateway_lines(log), std::vector<std::string>{kStartedLine});
  EXPECT_EQ(fake.serve_pids().size(), 1u);

  const pid_t pid = fake.serve_pids()[0];
  gateway.kill_managed_mediamtx();
  // Checked at once and without polling, so the kill must have taken effect by the time the call
  // returns.
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(gateway.mediamtx_plane_up());
}

TEST_F(MediamtxProcessTest, AManagedInstanceThatStopsAnsweringIsKilledAndRestarted) {
  LogCapture log;
  LiveGateway gateway({}, fake.gateway_options());
  ASSERT_TRUE(supervise(gateway));
  const pid_t first = fake.serve_pids().at(0);
  // The first server is already up, with the roomy knobs, when it falls silent. Setting the
  // control or the short limits any earlier would make the first start fail instead.
  fake.set_control(R"({"api": "never"})");
  set_knobs([](LiveDebugParams& p) {
    p.mediamtx_probe_timeout_ms = 300;
    p.mediamtx_start_wait_secs = 1;
  });
  // This call probes the silent server for 300 ms, kills it, starts another one and gives that one
  // second to answer.
  const auto result = supervise(gateway);
  // The restarted double reads the same control and does not answer either.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, MediamtxStartKind::health_timeout);
  EXPECT_TRUE(gone(first));
  log.stop();
  // Entry 0 is the line of the first, successful start.
  EXPECT_EQ(gateway_lines(log).at(1), "WARN live: 受管 mediamtx 存活但健康探针不应答，杀掉重拉");
  // Never-answering child: ended at the deadline and reaped, nothing left.
  EXPECT_EQ(our_mediamtx_children(), std::vector<pid_t>{});
  EXPECT_FALSE(gateway.mediamtx_plane_up());
}

TEST_F(MediamtxProcessTest, AnEarlierInstanceOfOursIsAdoptedWithoutRewritingTheConfiguration) {
  platform::Child earlier = fake.start_own_instance("{}", true);
  LogCapture log;
  LiveGateway gateway({}, fake.gateway_options());
  ASSERT_TRUE(supervise(gateway));
  log.stop();
  EXPECT_TRUE(gateway.mediamtx_adopted_for_tests());
  EXPECT_TRUE(gateway.mediamtx_plane_up());
  // An adopted server is not a child of this gateway, so there is no managed pid, although the
  // plane counts as up.
  EXPECT_EQ(gateway.managed_mediamtx_pid_for_tests(), std::nullopt);
  // The double's list does not include the instance started by the test, so an empty list means
  // that the gateway started nothing.
  EXPECT_TRUE(fake.serve_pids().empty());
  // The earlier instance was set up without this file, so its absence shows that adopting wrote no
  // configuration.
  EXPECT_FALSE(fs::exists(fake.config_dir() / "live" / "mediamtx.yml"));
  EXPECT_EQ(gateway_lines(log), std::vector<std::string>{kAdoptedLine});
  EXPECT_TRUE(earlier.running());
  // Adopted with the users of the file it was started with.
  EXPECT_EQ(gateway.mediamtx_users(), users_on_disk());
}

// Another local account's view of the started server: the control API without the hub's
// credentials (or with wrong ones) gets 401; the hub's API user gets in.
TEST_F(MediamtxProcessTest, TheControlApiRefusesAnyoneWithoutTheHubsUser) {
  LiveGateway gateway({}, fake.gateway_options());
  ASSERT_TRUE(supervise(gateway));
  const auto users = gateway.mediamtx_users();
  ASSERT_TRUE(users);
  EXPECT_EQ(api_status(std::nullopt), 401);
  // In mediamtx's configuration the user name "any" stands for everybody. Sent as a login, it must
  // not open the API either.
  EXPECT_EQ(api_status(mediamtx_basic_auth({"any", ""})), 401);
  EXPECT_EQ(api_status(mediamtx_basic_auth({users->api.user, "wrong"})), 401);
  EXPECT_EQ(api_status(mediamtx_basic_auth(users->read)), 401);  // the read user may not configure
  EXPECT_EQ(api_status(mediamtx_basic_auth(users->api)), 200);

  // A restart makes new users: the old ones no longer work.
  gateway.kill_managed_mediamtx();
  ASSERT_TRUE(supervise(gateway));
  // users is a copy taken before the restart, so it still holds the old logins for both checks.
  EXPECT_NE(gateway.mediamtx_users(), users);
  EXPECT_EQ(api_status(mediamtx_basic_auth(users->api)), 401);
}

// A read or publish login seen by another account opens only the hub's paths: publishing on the
// paths it publishes, reading only on those of the live views in progress (none at first). The
// server refuses it on any other path as it refuses a stranger; a view's paths stay readable across
// a restart of the server, and a view's end closes them again.
TEST_F(MediamtxProcessTest, TheReadAndPublishLoginsOpenOnlyTheHubsPaths) {
  LiveGateway gateway({}, fake.gateway_options());
  ASSERT_TRUE(supervise(gateway));
  auto users = gateway.mediamtx_users();
  ASSERT_TRUE(users);
  const std::string camera_path = "cam/3f2b8c1e-9a4d-4e6b-8f0a-1c2d3e4f5a6b";
  const std::string session_path = "live/7d2e0a41-3b6c-4f1a-8e2d-0000000005e1";
  const std::string other_camera = "cam/3f2b8c1e-9a4d-4e6b-8f0a-00000000ffff";
  // Let in, the double answers 404 (it serves no readers); refused, 401.
  EXPECT_NE(rtsp_status("ANNOUNCE", camera_path, users->publish), 401);
  EXPECT_NE(rtsp_status("ANNOUNCE", session_path, users->publish), 401);
  for (const std::string& path : {camera_path, session_path}) {
    EXPECT_EQ(rtsp_status("DESCRIBE", path, users->read), 401) << path << ": no view yet";
  }
  gateway.track("s1");
  // Tracking the session comes first, then its two paths are opened for reading. From here on they
  // belong to the view "s1".
  run_coro(allow_reading(gateway, "s1", {camera_path, session_path}));
  EXPECT_NE(rtsp_status("DESCRIBE", camera_path, users->read), 401);
  EXPECT_NE(rtsp_status("DESCRIBE", session_path, users->read), 401);
  // These names come close to the open ones on purpose: another camera id, a path with dot
  // segments, and an open path with something added. The last one shows that a permission covers
  // the whole name and not just its beginning.
  for (const std::string& other :
       {other_camera, std::string("live/h1"), std::string("other"), std::string("cam/not-a-camera"),
        std::string("live/x/../cam"), camera_path + "/more"}) {
    EXPECT_EQ(rtsp_status("DESCRIBE", other, users->read), 401) << other;
    // The publish login does not allow reading either, so neither login makes up for the other.
    EXPECT_EQ(rtsp_status("DESCRIBE", other, users->publish), 401) << other;
  }
  for (const std::string& other : {std::string("other"), std::string("cam/not-a-camera"), camera_path + "/more"}) {
    EXPECT_EQ(rtsp_status("ANNOUNCE", other, users->publish), 401) << other;
  }
  EXPECT_EQ(rtsp_status("DESCRIBE", camera_path, MediamtxUser{"any", ""}), 401);

  // A new server (new users) while the view goes on: its paths are readable at once.
  gateway.kill_managed_mediamtx();
  ASSERT_TRUE(supervise(gateway));
  // The new server has new users, so the old logins would be refused whatever the path. They must
  // be fetched again for the next checks to say anything about the paths.
  users = gateway.mediamtx_users();
  // allow_reading was not called again: the gateway remembers the paths of its views and gives
  // them to each server it starts.
  EXPECT_NE(rtsp_status("DESCRIBE", session_path, users->read), 401);
  EXPECT_EQ(rtsp_status("DESCRIBE", other_camera, users->read), 401);

  // Untracking ends the view on the gateway's side; the call after it brings the server's
  // permissions into line.
  gateway.untrack("s1");
  run_coro(update_readable_paths(gateway));
  EXPECT_EQ(rtsp_status("DESCRIBE", camera_path, users->read), 401);
  EXPECT_EQ(rtsp_status("DESCRIBE", session_path, users->read), 401);
  // The server already has them: nothing more is sent.
  const auto patches = [&] {
    std::size_t n = 0;
    // The comparison gives 0 or 1, so the sum is the number of matching requests.
    for (const std::string& request : fake.requests()) n += request == "PATCH /v3/config/global/patch";
    return n;
  };
  // The count is compared before and after, not with a fixed number, because the calls above have
  // already sent some of these requests.
  const std::size_t sent = patches();
  run_coro(update_readable_paths(gateway));
  EXPECT_EQ(patches(), sent);
}

// An earlier run's server is adopted with whatever its read user could read then: the views of
// this run (none here) replace them at once.
TEST_F(MediamtxProcessTest, AnAdoptedServerKeepsNoPathAnEarlierRunLetTheReadUserRead) {
  pid_t pid = -1;
  {
    LiveGateway earlier({}, fake.gateway_options());
    ASSERT_TRUE(supervise(earlier));
    // The pid is kept outside the block, since the gateway that knows it is gone when the test has
    // to end the process.
    pid = *earlier.managed_mediamtx_pid_for_tests();
    earlier.track("s0");
    run_coro(allow_reading(earlier, "s0", {"live/s0"}));
    EXPECT_NE(rtsp_status("DESCRIBE", "live/s0", earlier.mediamtx_users()->read), 401);
    // Released, the server is no longer tied to the gateway and outlives the end of this block.
    earlier.release_managed_mediamtx_for_tests();
  }
  LiveGateway gateway({}, fake.gateway_options());
  // EXPECT lets the test go on after a failure, so that the kill and the wait at its end still
  // take place.
  EXPECT_TRUE(supervise(gateway));
  EXPECT_TRUE(gateway.mediamtx_adopted_for_tests());
  // The adopted server keeps its users, and this same login could read the path a moment ago. The
  // 401 therefore comes from the withdrawn path and not from a wrong login.
  EXPECT_EQ(rtsp_status("DESCRIBE", "live/s0", gateway.mediamtx_users()->read), 401);
  // Still our child: end and reap it here.
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// An instance that answers without credentials (an older configuration), or whose users the hub's
// file does not name, is not adopted: it is cleared and a server with fresh users started.
TEST_F(MediamtxProcessTest, AnOpenOrUnknownEarlierInstanceIsReplacedNotAdopted) {
  for (const auto own : {FakeMediamtx::OwnUsers::kNone, FakeMediamtx::OwnUsers::kUnknown}) {
    platform::Child earlier = fake.start_own_instance("{}", true, own);
    LiveGateway gateway({}, fake.gateway_options());
    ASSERT_TRUE(supervise(gateway));
    EXPECT_FALSE(gateway.mediamtx_adopted_for_tests());
    EXPECT_TRUE(corvane::testing::eventually([&] { return !earlier.running(); }));
    // The list grows with each round of the loop, so the newest server is its last entry; in the
    // second round there are two.
    EXPECT_EQ(gateway.managed_mediamtx_pid_for_tests(), fake.serve_pids().back());
    EXPECT_EQ(api_status(std::nullopt), 401);
    // Ends this round's server so that the next round finds the ports free for its own earlier
    // instance.
    gateway.kill_managed_mediamtx();
  }
}

// A server that listens on anything but its two loopback ports is stopped and not used.
TEST_F(MediamtxProcessTest, AServerWithAnotherListenerIsRefused) {
  fake.set_control(R"({"extra_listener": true})");
  LogCapture log;
  LiveGateway gateway({}, fake.gateway_options());
  const auto result = supervise(gateway);
  log.stop();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, MediamtxStartKind::foreign_listener);
  EXPECT_EQ(kind_name(result.error().kind), "foreign_listener");
  ASSERT_TRUE(result.error().os_error);
  // The error names the socket that was found. The port after the address is left open, as only
  // the address shows that it is not loopback.
  EXPECT_NE(result.error().os_error->find("tcp 0.0.0.0:"), std::string::npos) << *result.error().os_error;
  EXPECT_FALSE(gateway.mediamtx_plane_up());
  // The logins made for the refused server are not kept, so no later call can take them for those
  // of a running one.
  EXPECT_EQ(gateway.mediamtx_users(), std::nullopt);
  const auto lines = gateway_lines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("ERROR live: mediamtx 监听了本机回环两端口以外的套接字（tcp 0.0.0.0:"))
      << lines.back();
  // The port is polled, because the stopped server may need a moment to close it.
  EXPECT_TRUE(
      corvane::testing::eventually([&] { return !corvane::testing::loopback_port_open(fake.endpoints().api_port); }));
}

TEST_F(MediamtxProcessTest, AChildThatExitsWhileAnotherOfOursAnswersEndsInAdoption) {
  // The started double hands over to a detached sibling and exits once that one answers.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  fake.set_control(R"({"serve_handoff": true})");
  LogCapture log;
  LiveGateway gateway({}, fake.gateway_options());
  ASSERT_TRUE(supervise(gateway));
  log.stop();
  EXPECT_TRUE(gateway.mediamtx_adopted_for_tests());
  EXPECT_EQ(gateway.managed_mediamtx_pid_for_tests(), std::nullopt);
  EXPECT_EQ(gateway_lines(log),
            std::vector<std::string>{"INFO live: 自拉进程已退出但有健康 mediamtx 实例应答，改判接管"});
  const auto pids = fake.serve_pids();
  // The first pid is the child that handed over and exited, the second is the sibling that answers
  // and must be ended here.
  ASSERT_EQ(pids.size(), 2u);
  ::kill(pids[1], SIGKILL);
  ::waitpid(pids[1], nullptr, 0);
}

TEST_F(MediamtxProcessTest, AnotherProgramOnTheRtspPortIsLeftAloneAndReported) {
  // The listener takes the RTSP port only and leaves the API port free: one occupied port of the
  // two is enough for the conflict. It stays until its standard input is closed.
  const std::string script =
      "import socket,sys\n"
      "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(8)\n"
      "print('PORT', s.getsockname()[1], flush=True)\n"
      "sys.stdin.read()\n";
  corvane::testing::ServerProcess listener(
      {corvane::testing::kPython, "-c", script, std::to_string(fake.endpoints().rtsp_port)});
  LogCapture log;
  LiveGateway gateway({}, fake.gateway_options());
  const auto result = supervise(gateway);
  log.stop();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, MediamtxStartKind::port_in_use);
  EXPECT_EQ(result.error().message, fmt::format("mediamtx 端口（{}/{}）被其他进程占用且清理后仍未释放",
                                                fake.endpoints().api_port, fake.endpoints().rtsp_port));
  EXPECT_EQ(gateway_lines(log), std::vector<std::string>{"WARN live: mediamtx 端口被占用且实例不健康，清理残留进程"});
  // The clean-up announced in the log must not touch a program that is not ours, so the listener
  // still accepts connections.
  EXPECT_TRUE(corvane::testing::loopback_port_open(fake.endpoints().rtsp_port));
  // With the port still taken, the start is given up before a server is run.
  EXPECT_TRUE(fake.serve_pids().empty());
}

TEST_F(MediamtxProcessTest, AHungInstanceOfOursIsKilledAndANewOneStarted) {
  platform::Child hung = fake.start_own_instance(R"({"api": "never"})", true);
  // Shortens only the wait for the silent instance; the new server still gets the roomy time to
  // come up.
  set_knobs([](LiveDebugParams& p) { p.mediamtx_probe_timeout_ms = 500; });
  LiveGateway gateway({}, fake.gateway_options());
  ASSERT_TRUE(supervise(gateway));
  EXPECT_TRUE(corvane::testing::eventually([&] { return !hung.running(); }));
  const auto status = hung.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(status && *status);
  // The signal proves that the instance was killed and did not end by itself.
  EXPECT_EQ((*status)->signal, SIGKILL);
  ASSERT_EQ(fake.serve_pids().size(), 1u);
  EXPECT_EQ(gateway.managed_mediamtx_pid_for_tests(), fake.serve_pids()[0]);
  EXPECT_FALSE(gateway.mediamtx_adopted_for_tests());
}

TEST_F(MediamtxProcessTest, AReleasedInstanceOutlivesItsStateAndTheNextStateAdoptsIt) {
  pid_t pid = -1;
  {
    LiveGateway first({}, fake.gateway_options());
    ASSERT_TRUE(supervise(first));
    pid = *first.managed_mediamtx_pid_for_tests();
    first.release_managed_mediamtx_for_tests();
    // After the release this gateway no longer counts the plane as up, although the server runs
    // on, as the direct probe below shows.
    EXPECT_FALSE(first.mediamtx_plane_up());
  }
  EXPECT_TRUE(healthy());
  // With the file removed, a rewrite by the next gateway would bring it back and be noticed.
  fs::remove(fake.config_dir() / "live" / "mediamtx.yml");
  LiveGateway next({}, fake.gateway_options());
  ASSERT_TRUE(supervise(next));
  EXPECT_TRUE(next.mediamtx_adopted_for_tests());
  EXPECT_FALSE(fs::exists(fake.config_dir() / "live" / "mediamtx.yml"));
  // One noted run for both gateways: the second one started nothing.
  EXPECT_EQ(fake.serve_pids().size(), 1u);
  // Still our child: end and reap it here.
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(MediamtxProcessTest, NothingFoundIsProgramMissingWithTheSearchInTheLog) {
  LogCapture log;
  LiveGateway gateway({}, fake.gateway_options());
  // Only the folder is filled in, so no place in this search leads to a program.
  MediamtxSearch search;
  search.config_folder = fake.config_dir();
  const auto result = run_coro(supervise_mediamtx(gateway, search));
  log.stop();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (MediamtxStartError{"本机未找到 mediamtx（直播分发组件），无法起流", std::nullopt,
                                                std::nullopt, MediamtxStartKind::program_missing}));
  EXPECT_EQ(gateway_lines(log), std::vector<std::string>{"WARN live: mediamtx 解析全空（bundled[] resolved[none]）"});
}

TEST_F(MediamtxProcessTest, AServerThatExitsAtOnceReportsItsCode) {
  // The control affects serving only. The self-test passes, and the code 7 in the error comes from
  // the server run itself.
  fake.set_control(R"({"serve_exit": 7})");
  LiveGateway gateway({}, fake.gateway_options());
  const auto result = supervise(gateway);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            (MediamtxStartError{"mediamtx 拉起后立即退出", std::nullopt, 7, MediamtxStartKind::exited_immediately}));
}

TEST(MediamtxLog, AppendsUpTo16MiBAndTruncatesAbove) {
  struct Case {
    std::uint64_t size;
    std::uint64_t after;
  };
  // 16 MiB is 16 × 1024 × 1024 = 16,777,216 bytes. A file of exactly that size is still appended
  // to and ends one byte longer; one byte more and it is emptied first, leaving just the new byte.
  // For size 0 no file is made beforehand, so that case covers its creation.
  for (const Case c : {Case{16'777'216, 16'777'217}, Case{16'777'217, 1}, Case{0, 1}}) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    const fs::path log = dir / "mediamtx.log";
    if (c.size > 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.size)), 0);  // sparse
      ::close(fd);
    }
    auto opened = open_mediamtx_log(dir.path());
    ASSERT_TRUE(opened) << opened.error().text;
    // A single byte tells the outcomes apart through the size of the file: old size plus one after
    // appending, 1 after emptying.
    ASSERT_EQ(::write(opened->get(), "x", 1), 1);
    EXPECT_EQ(fs::file_size(log), c.after);
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

// ensure_mediamtx on a test clock: retry, failure cache, one start at a time.
TEST_F(MediamtxProcessTest, EnsureRetriesOnceAndCachesTheSecondFailureFor15Seconds) {
  // The first self-test exits with 3 and the second with 4, so the code in a result tells which of
  // the tries it came from.
  fake.set_control(R"({"version_exits": [3, 4]})");
  auto clock = std::make_shared<TestClock>();
  LiveGatewayOptions options = fake.gateway_options();
  // The gateway shares this clock with the test, so the 15 seconds pass only when the test moves
  // it.
  options.clock = clock;
  LiveGateway gateway({}, options);
  const auto search = fake.search();
  const std::string first_try =
      "WARN live: mediamtx 拉起首试失败（program_unusable：mediamtx 自检运行失败（二进制可能损坏）），自动重试一回";

  LogCapture log;
  auto result = run_coro(ensure_mediamtx(gateway, search));
  ASSERT_FALSE(result);
  // The caller gets the failure of the retry, code 4, and not that of the first try, which is only
  // logged.
  EXPECT_EQ(result.error().exit_code, 4);
  EXPECT_EQ(fake.version_runs(), 2);

  // At 14.999 s the failure is still answered from the cache: the same code comes back, and the
  // number of self-tests stays at 2.
  clock->advance(seconds(14) + std::chrono::milliseconds(999));
  result = run_coro(ensure_mediamtx(gateway, search));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().exit_code, 4);
  EXPECT_EQ(fake.version_runs(), 2);
  log.stop();
  // One line in all: neither the second failure nor the cached answer adds a warning of its own.
  EXPECT_EQ(gateway_lines(log), std::vector<std::string>{first_try});

  // This makes exactly 15 s, where the cached failure has run out. The call tries again, with its
  // retry, and brings the self-tests from 2 to 4.
  clock->advance(std::chrono::milliseconds(1));
  result = run_coro(ensure_mediamtx(gateway, search));
  ASSERT_FALSE(result);
  EXPECT_EQ(fake.version_runs(), 4);

  fake.set_control("{}");
  // The failure just above was cached in its turn, so the repaired program is tried only after
  // another 15 s.
  clock->advance(seconds(15));
  ASSERT_TRUE(run_coro(ensure_mediamtx(gateway, search)));
  EXPECT_EQ(gateway.recent_start_failure(), std::nullopt);
  EXPECT_TRUE(gateway.mediamtx_plane_up());
}

TEST_F(MediamtxProcessTest, ASuccessClearsACachedFailure) {
  LiveGateway gateway({}, fake.gateway_options());
  // Put in directly, the failure has no bad program behind it. The double is sound, so only the
  // cache can make the next call fail.
  gateway.record_start_failure(MediamtxStartError{"x", std::nullopt, std::nullopt, MediamtxStartKind::spawn_failed});
  ASSERT_TRUE(gateway.recent_start_failure());
  ASSERT_FALSE(run_coro(ensure_mediamtx(gateway, fake.search())));  // served from the cache
  EXPECT_TRUE(fake.serve_pids().empty());
  // With the cache emptied, the very same call reaches the server and succeeds.
  gateway.clear_start_failure();
  ASSERT_TRUE(run_coro(ensure_mediamtx(gateway, fake.search())));
  EXPECT_EQ(gateway.recent_start_failure(), std::nullopt);
}

TEST_F(MediamtxProcessTest, TwoConcurrentCallersRunOneStart) {
  LiveGateway gateway({}, fake.gateway_options());
  const auto search = fake.search();
  boost::asio::io_context io;
  // An entry without a value means that its caller never finished, which is different from false
  // for a failed start. The size is fixed beforehand because the handlers write by index.
  std::vector<std::optional<bool>> outcomes(2);
  for (int i = 0; i < 2; ++i) {
    // Both coroutines run on one io_context in a single thread, so the second call gets its turn
    // while the first is suspended in the middle of its start.
    boost::asio::co_spawn(io, ensure_mediamtx(gateway, search),
                          [&outcomes, i](std::exception_ptr e, MediamtxStart r) { outcomes[i] = !e && r.has_value(); });
  }
  io.run();
  EXPECT_EQ(outcomes[0], true);
  EXPECT_EQ(outcomes[1], true);
  EXPECT_EQ(fake.serve_pids().size(), 1u);
  // A single self-test as well as a single server run: the second caller waited and used the first
  // one's server without testing the program again.
  EXPECT_EQ(fake.version_runs(), 1);
}
