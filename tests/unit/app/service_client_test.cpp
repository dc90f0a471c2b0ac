// The update service client against a scripted socket in a temporary folder: what it sends, and how
// each kind of answer, fault and missing service comes back to the install flow.
#include "app/updater/service_client.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "core/base/unique_fd.hpp"
#include "core/update/install_protocol.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kClientTarget = "quillory_corvane::updater::service_client";

// Binds and listens before returning, so a client can connect at once. The path must not exist
// yet, as bind fails on an existing file. Closing the returned descriptor stops the listening but
// leaves the socket file behind.
UniqueFd listen_at(const fs::path& path, int backlog) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and one byte is held back, so the path stays terminated even when it is
  // cut.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  return fd;
}

// Connections nobody accepts, until the listener's backlog is full.
std::vector<UniqueFd> fill_backlog(const fs::path& path) {
  std::vector<UniqueFd> waiting;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // Connects until the kernel refuses. The bound of 64 merely keeps the loop finite; with a
  // backlog of 0 it ends much earlier.
  for (int i = 0; i < 64; ++i) {
    // Non-blocking, so a full backlog shows as EAGAIN; a blocking connect would wait here for an
    // accept that does not come.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      break;
    }
    // Kept open and handed to the caller, who holds on to the vector for as long as the service
    // should look busy.
    waiting.push_back(std::move(fd));
  }
  return waiting;
}

// Writes the length as four bytes, lowest first: 10 becomes 0A 00 00 00 and 65537 becomes 01 00 01
// 00. The length is independent of the body, so a test can announce more or less than it sends.
std::string frame_bytes(std::uint32_t length, std::string_view body) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
  out.append(body);
  return out;
}

std::string frame_of(std::string_view body) { return frame_bytes(static_cast<std::uint32_t>(body.size()), body); }

// Accepts one connection, reads the request frame (unless told not to), sends `reply` as raw bytes
// and closes.
class ScriptedService {
 public:
  // The socket listens before the thread starts, so the client cannot come too early. The thread
  // waits in accept without a limit and the destructor joins it, so a test that creates this
  // service must let something connect.
  ScriptedService(const fs::path& path, std::string reply, bool read_request = true) : listen_(listen_at(path, 4)) {
    thread_ = std::thread([this, reply = std::move(reply), read_request] {
      UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      if (read_request) {
        // A failed read leaves request_ empty, which request() reports as nullopt.
        if (auto body = update::read_frame(conn.get())) request_ = std::move(*body);
      }
      // An empty reply means closing without a word. MSG_NOSIGNAL turns a client that has already
      // hung up into an ignored error instead of a SIGPIPE that would end the test program.
      if (!reply.empty()) (void)::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    });
  }
  ~ScriptedService() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Joins first, so request_ is read after the thread has finished writing it and needs no lock.
  const std::optional<std::string>& request() {
    join();
    return request_;
  }

 private:
  UniqueFd listen_;
  std::thread thread_;
  std::optional<std::string> request_;
};

class ServiceClientTest : public ::testing::Test {
 protected:
  ServiceClientTest() {
    // Followed by an explicit chmod, because the mode from creation depends on the umask and the
    // client refuses folders that group or others may write to.
    fs::create_directories(folder_);
    ::chmod(folder_.c_str(), 0755);
    options_.socket_path = folder_ / "v1.sock";
    // The scripted service runs in this process, so its peer uid is the effective uid, which is
    // the one to be trusted here.
    options_.trusted_uid = ::geteuid();
    options_.busy_retry = std::chrono::milliseconds{10};
    options_.install_limit = std::chrono::milliseconds{300};
  }

  // An installer with a context, whose exit function records instead of ending the test.
  std::unique_ptr<UpdaterServiceInstaller> installer() {
    // Since this exit function returns, install() returns as well and the test can look at both
    // its result and exited_. An empty exited_ means that no exit was asked for.
    auto out = std::make_unique<UpdaterServiceInstaller>(options_, [this](int code) { exited_ = code; });
    out->set_context(
        {.command_id = "cmd-7", .brand = "quillory", .package_path = "/home/u/.quillory-hub/updater-inbox/q.deb"});
    return out;
  }
  static UpdateRecord update() { return UpdateRecord{.version = "1.6.0"}; }

  corvane::testing::TempDir dir_;
  // Built from dir_, so it has to stay declared after it.
  fs::path folder_ = dir_.path() / "run";
  ServiceSocketOptions options_;
  std::optional<int> exited_;
};

TEST_F(ServiceClientTest, WithoutContextNothingConnects) {
  const UniqueFd listener = listen_at(options_.socket_path, 4);
  // Built directly instead of through installer(), which would set a context.
  UpdaterServiceInstaller bare(options_, [this](int code) { exited_ = code; });
  const Status result = bare.install(update(), "bytes");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "updater_service_no_context");
  // Makes accept answer at once: EAGAIN means that no connection is waiting, where a blocking
  // accept would hang in the good case.
  ASSERT_EQ(::fcntl(listener.get(), F_SETFL, O_NONBLOCK), 0);
  EXPECT_LT(::accept(listener.get(), nullptr, nullptr), 0) << "the client connected";
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(ServiceClientTest, SendsTheRequestAndHandsOverOnAcceptance) {
  ScriptedService service(options_.socket_path, frame_of(update::write_install_reply(update::accepted_reply())));
  auto log = corvane::testing::LogCapture::of_target(kClientTarget);
  auto client = installer();
  // The second argument is ignored by the exchange: the request carries the package's path, and
  // the service is expected to work from that.
  EXPECT_TRUE(client->install(update(), "package bytes are not sent"));
  EXPECT_EQ(exited_, 0);
  ASSERT_TRUE(service.request());
  // Compared as text, so the form is fixed too: no spaces and the keys in alphabetical order.
  // target_version comes from the update record, the other names from the context.
  EXPECT_EQ(
      *service.request(),
      R"({"brand":"quillory","command_id":"cmd-7","package_path":"/home/u/.quillory-hub/updater-inbox/q.deb","target_version":"1.6.0","v":1})");
  EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{std::string(kServiceAcceptedLine)});
  // The context went with the request: a second install has none.
  const Status again = client->install(update(), {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "updater_service_no_context");
}

TEST_F(ServiceClientTest, RepliesAndFramingFaults) {
  struct Case {
    const char* name;
    std::string reply;
    bool read_request;
    const char* error;
  };
  // A refusal without a code is reported as "internal", and "ok" must be a JSON boolean, so the
  // text "true" does not count. In the last case the header promises 10 bytes but the body has 5,
  // hence got=5/10; a close before any reply gives got=0/4, counted against the four header bytes.
  const Case cases[] = {
      {"refusal with a code", frame_of(R"({"v":1,"ok":false,"error_code":"signature_invalid"})"), true,
       "updater_service_rejected:signature_invalid"},
      {"refusal without a code", frame_of(R"({"v":1,"ok":false})"), true, "updater_service_rejected:internal"},
      {"ok as a text", frame_of(R"({"v":1,"ok":"true"})"), true, "updater_service_protocol:response_missing_ok"},
      {"not JSON", frame_of("{ok"), true, "updater_service_protocol:bad_response_json"},
      // The body after a bad length is never read: an accepted reply there changes nothing.
      {"length 0", frame_bytes(0, R"({"ok":true})"), true, "updater_service_protocol:bad_frame_len"},
      {"length 65537", frame_bytes(65537, R"({"ok":true})"), true, "updater_service_protocol:bad_frame_len"},
      {"closed without a reply", "", true, "updater_service_protocol:read_failed stage=header got=0/4 eof"},
      {"closed inside the body", frame_bytes(10, R"({"ok")"), true,
       "updater_service_protocol:read_failed stage=body got=5/10 eof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's service has closed its socket but its file is still there and would make
    // the next bind fail.
    fs::remove(options_.socket_path);
    ScriptedService service(options_.socket_path, c.reply, c.read_request);
    auto client = installer();
    const Status result = client->install(update(), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.error);
    // None of these answers may end the program, since the update was not taken over.
    EXPECT_FALSE(exited_);
  }
}

TEST_F(ServiceClientTest, AbsentServiceIsMissing) {
  // No socket file; then a socket file nobody listens on.
  auto client = installer();
  Status result = client->install(update(), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "updater_service_missing");
  EXPECT_EQ(result.error().kind, ErrorKind::kServiceMissing) << "the install flow falls back to the plug-in on it";

  {
    // Closed at the end of this scope while its file remains, so connecting is now refused instead
    // of finding no path. Both situations must give the same text and kind.
    const UniqueFd stale = listen_at(options_.socket_path, 4);
  }
  ASSERT_TRUE(fs::exists(options_.socket_path));
  auto again = installer();
  result = again->install(update(), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "updater_service_missing");
  EXPECT_EQ(result.error().kind, ErrorKind::kServiceMissing) << "the install flow falls back to the plug-in on it";
}

TEST_F(ServiceClientTest, FullBacklogGivesUpAtTheLimit) {
  const UniqueFd listener = listen_at(options_.socket_path, 0);
  // Must stay alive until the install has returned, and needs the listener to exist first.
  const auto waiting = fill_backlog(options_.socket_path);
  auto client = installer();
  const Status result = client->install(update(), {});
  ASSERT_FALSE(result);
  // errno 11 is EAGAIN on Linux, the answer of a full backlog. A busy service is thus told apart
  // from a missing one and does not carry the kind that leads to the plug-in.
  EXPECT_EQ(result.error().text, "updater_service_protocol:connect_failed errno=11");
}

TEST_F(ServiceClientTest, UntrustedEndpointsAreRefused) {
  struct Case {
    const char* name;
    mode_t folder_mode;
    uid_t trusted_uid;
  };
  const Case cases[] = {
      {"world-writable folder", 0777, ::geteuid()},
      {"group-writable folder", 0775, ::geteuid()},
      {"folder and peer of another user", 0755, ::geteuid() + 1},
  };
  // Each case sets both the folder mode and the trusted uid, so nothing carries over from the one
  // before. In the third the mode is fine, but the uid is one that neither the folder nor the
  // service has.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(options_.socket_path);
    ASSERT_EQ(::chmod(folder_.c_str(), c.folder_mode), 0);
    options_.trusted_uid = c.trusted_uid;
    // Sends an acceptance straight away without waiting for a request, so the exit check below
    // shows that a good reply from an untrusted service has no effect.
    ScriptedService service(options_.socket_path, frame_of(update::write_install_reply(update::accepted_reply())),
                            false);
    auto client = installer();
    const Status result = client->install(update(), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "updater_service_protocol:connect_failed untrusted_peer");
    EXPECT_FALSE(exited_);
  }
}

TEST_F(ServiceClientTest, AcceptanceEndsTheProcessWithCodeZero) {
  // The child is a fork of this test: it writes to this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  const fs::path record = dir_.path() / "log.txt";
  // The service and its thread are created inside the child, because a fork does not carry over
  // other threads. Code 3 would show that install() had returned although the exit function ends
  // the process.
  EXPECT_EXIT(
      {
        ScriptedService service(options_.socket_path, frame_of(update::write_install_reply(update::accepted_reply())));
        auto log = corvane::testing::LogCapture::of_target(kClientTarget);
        // The default exit ends the process; the line it logged first is written for the parent.
        UpdaterServiceInstaller client(options_, [&](int code) {
          // The temporary stream closes at the end of this statement, so the text is on disk
          // before _exit, which flushes nothing.
          std::ofstream(record) << log.text();
          ::_exit(code);
        });
        client.set_context({.command_id = "c", .brand = "quillory", .package_path = "/p.deb"});
        (void)client.install(update(), {});
        ::_exit(3);  // not reached
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(record);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(text.find(kServiceAcceptedLine), std::string::npos) << text;
}

// The application as the hand-over sees it: its exit is noted in a file that outlives the process.
class ExitNotingApp final : public AppHandle {
 public:
  explicit ExitNotingApp(fs::path record) : record_(std::move(record)) {}
  std::shared_ptr<AppWindow> window(std::string_view) override { return nullptr; }
  // Writes the note and returns without ending the process. The child's code 0 therefore has to
  // come from the last-resort wait, set to 1 ms in the test.
  void exit(int code) override { std::ofstream(record_) << "exit " << code; }
  void restart() override {}
  void emit(std::string_view, const Json&) override {}

 private:
  fs::path record_;
};

// The hand-over ends the desktop program through the application's own exit (the one that stops
// the recorders and closes their segments), not by ending the process on the spot; only an exit
// that never comes ends it after the last-resort wait.
TEST_F(ServiceClientTest, TheHandOverEndsTheProgramThroughTheApplicationsExit) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const fs::path record = dir_.path() / "exits.txt";
  EXPECT_EXIT(
      {
        ScriptedService service(options_.socket_path, frame_of(update::write_install_reply(update::accepted_reply())));
        const auto app = std::make_shared<ExitNotingApp>(record);
        UpdaterServiceInstaller client(options_, exit_through_app(app, std::chrono::milliseconds(1)));
        client.set_context({.command_id = "c", .brand = "quillory", .package_path = "/p.deb"});
        (void)client.install(update(), {});
        ::_exit(3);  // not reached
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(record);
  // Shows that the application was asked to exit with code 0; the expected exit status alone could
  // also come from a process that ended without asking it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "exit 0");
}

// ---- self-registration ----

class SelfRegisterTest : public ServiceClientTest {
 protected:
  SelfRegisterTest() {
    fs::create_directories(program_dir_);
    // Copies the socket settings at this point, so a test that wants other settings has to change
    // options and not options_.
    options.socket = options_;
    options.program_dir = program_dir_;
    // A Python script takes the place of the elevation program. It gets the file to record its
    // arguments in and, last, the code it should exit with.
    options.elevate = {corvane::testing::kPython, (corvane::testing::fakes_dir() / "fake_pkexec.py").string(),
                       record_.string(), "0"};
  }
  void place_agent() { std::ofstream(program_dir_ / "corvane-update-agent") << "#!/bin/sh\n"; }
  // No file means that the elevation program was not started at all; otherwise this gives the
  // arguments it was asked to run.
  std::optional<json> elevated() const {
    if (!fs::exists(record_)) return std::nullopt;
    return json::parse(std::ifstream(record_));
  }

  // The space and the apostrophe would break a command put together as shell text, so the path has
  // to arrive as one unchanged argument.
  fs::path program_dir_ = dir_.path() / "opt" / "it's here";
  fs::path record_ = dir_.path() / "pkexec.json";
  SelfRegisterOptions options;
};

TEST_F(SelfRegisterTest, AReachableServiceNeedsNothing) {
  place_agent();
  // Neither reads nor replies: being able to connect is all the probe needs. The agent is in
  // place, so its absence cannot be the reason why nothing is elevated.
  ScriptedService service(options_.socket_path, "", false);
  auto log = corvane::testing::LogCapture::of_target(kClientTarget);
  updater_service_self_register(options);
  EXPECT_FALSE(elevated());
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(SelfRegisterTest, NoAgentBesideTheProgramIsOneInfoLine) {
  auto log = corvane::testing::LogCapture::of_target(kClientTarget);
  updater_service_self_register(options);
  EXPECT_FALSE(elevated());
  EXPECT_EQ(log.messages("INFO"),
            std::vector<std::string>{"updater 服务未注册且安装目录无服务 exe，跳过自注册（发版暂存缺失）"});
}

TEST_F(SelfRegisterTest, AnUnreachableServiceIsInstalledWithAdministratorRights) {
  place_agent();
  options.elevate.back() = "126";  // the user declined
  auto log = corvane::testing::LogCapture::of_target(kClientTarget);
  updater_service_self_register(options);
  EXPECT_EQ(elevated(), (json{(program_dir_ / "corvane-update-agent").string(), "--install"}));
  EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{"updater 服务自注册（--install 提权）结束: exit code: 126"});
}

TEST_F(SelfRegisterTest, AServiceBusyBeyondTheProbeIsRegisteredAnyway) {
  place_agent();
  const UniqueFd listener = listen_at(options_.socket_path, 0);
  const auto waiting = fill_backlog(options_.socket_path);
  // Keeps the probe of the full backlog short. A service that does not take the connection in this
  // time counts as unreachable, so registration goes ahead.
  options.probe_limit = std::chrono::milliseconds{50};
  updater_service_self_register(options);
  EXPECT_EQ(elevated(), (json{(program_dir_ / "corvane-update-agent").string(), "--install"}));
}

TEST_F(SelfRegisterTest, AMissingElevationProgramIsAWarning) {
  place_agent();
  // Replaces the whole command, so starting it fails outright, unlike a program that runs and
  // returns an error code.
  options.elevate = {(dir_.path() / "no-pkexec").string()};
  auto log = corvane::testing::LogCapture::of_target(kClientTarget);
  updater_service_self_register(options);
  const auto warnings = log.messages("WARN");
  ASSERT_EQ(warnings.size(), 1u) << log.text();
  // rfind with position 0 matches at the start or not at all, so this checks the prefix and leaves
  // the cause after it open.
  EXPECT_EQ(warnings[0].rfind("updater 服务自注册拉起失败（下轮启动重试）: ", 0), 0u) << warnings[0];
}

}  // namespace
}  // namespace corvane::app
