// The real corvane_update_agent in its test environment (agent_fixture.hpp), asked by a stand-in hub
// client copied into the install root.
#include "updater-service/service_program.hpp"

#include <cstring>
#include <list>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/platform/process.hpp"
#include "core/update/install_protocol.hpp"
#include "core/update/minisign.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/hub_package.hpp"
#include "support/local_account.hpp"
#include "support/minisign_keys.hpp"
#include "support/test_support.hpp"
#include "tests/unit/updater_service/agent_fixture.hpp"
#include "updater-service/package_checks.hpp"
#include "updater-service/service_log.hpp"

extern char** environ;

namespace corvane::update_service {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

fs::path client_binary() { return testing::test_binary_dir() / "corvane_install_client"; }

// The stand-in hub: its reply line is read from its output; it stays until its input is closed.
class ClientProcess {
 public:
  ClientProcess(const fs::path& program, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start the client");
  }
  ~ClientProcess() {
    finish();
    ::close(output_);
  }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  // The client's line: "reply <body>" or "no reply <detail>".
  std::string line() {
    std::string text;
    char c = 0;
    while (::read(output_, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }
  // The line when its first byte comes within `limit`; none otherwise.
  std::optional<std::string> line_within(std::chrono::milliseconds limit) {
    pollfd entry{output_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    return line();
  }
  // Lets it end (as the hub ends after an accepted reply) and reaps it.
  void finish() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

class AgentProgram : public AgentFixture {
 protected:
  static void SetUpTestSuite() {
    AgentFixture::SetUpTestSuite();
    other_key_ = testing::make_minisign_key(kit_->dir.path(), "other");
  }

  void SetUp() override {
    AgentFixture::SetUp();
    install_hub_program(client_binary());
  }

  // The package of `name` in the caller's inbox, signed by `key` for `version`.
  fs::path place(const std::string& name, const std::string& version = "1.4.2",
                 const testing::MinisignKey* key = nullptr) {
    const fs::path at = config_dir_ / "updater-inbox" / name;
    fs::create_directories(at.parent_path());
    fs::copy_file(kit_->package, at, fs::copy_options::overwrite_existing);
    testing::minisign_sign(at, testing::release_comment(version, brand_install_rows("quillory").front().channel),
                           key != nullptr ? *key : kit_->key);
    return at;
  }
  std::string request(const fs::path& package, const std::string& version = "1.4.2", std::uint32_t v = 1) {
    update::InstallRequest request;
    request.v = v;
    request.command_id = "cmd-1";
    request.package_path = package.string();
    request.target_version = version;
    request.brand = "quillory";
    return update::write_install_request(request);
  }
  // The reply line of one request sent from `program`; the client ends afterwards.
  std::string ask(const std::vector<std::string>& args, const fs::path& program) {
    ClientProcess client(program, args);
    std::string line = client.line();
    client.finish();
    return line;
  }
  std::string ask(const std::string& body) { return ask({socket_.string(), "request", body}, program_); }
  static std::string refusal(const std::string& code) {
    return "reply " + update::write_install_reply(update::refused_reply(code));
  }
  bool nothing_installed() const { return !fs::exists(dpkg_record_) && fs::is_empty(temp_ / "data" / "packages"); }

  static inline testing::MinisignKey other_key_;
};

TEST_F(AgentProgram, AnAcceptedRequestIsAnsweredThenInstalledAndItsResultLeftForTheCaller) {
  start_agent();
  const fs::path package = place("update.deb");
  ClientProcess client(program_, {socket_.string(), "request", request(package)});
  EXPECT_EQ(client.line(), "reply " + update::write_install_reply(update::accepted_reply()));
  // The service waits for the hub to end before it installs anything.
  EXPECT_FALSE(fs::exists(dpkg_record_));
  const pid_t hub = client.pid();
  client.finish();

  ASSERT_TRUE(logged("request finished command=\"cmd-1\""));
  const json dpkg = json::parse(read_file(dpkg_record_));
  const auto& argv = dpkg["argv"];
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(argv[argv.size() - 2], "-i");
  EXPECT_EQ(argv.back(), (temp_ / "data" / "packages" / "cmd-1.deb").string());

  const std::string log = log_text();
  const auto at = [&](const std::string& text) { return log.find(text); };
  const std::string request_line =
      "request command=\"cmd-1\" brand=\"quillory\" target=\"1.4.2\" caller_pid=" + std::to_string(hub);
  ASSERT_NE(at(request_line), std::string::npos) << log;
  EXPECT_LT(at(request_line), at("request accepted command=\"cmd-1\""));
  EXPECT_LT(at("request accepted command=\"cmd-1\""), at("last result written command=\"cmd-1\""));
  EXPECT_LT(at("last result written command=\"cmd-1\""),
            at("request finished command=\"cmd-1\" ok=true exit=Some(0) relaunched=true err=None"))
      << log;
  EXPECT_TRUE(fs::is_empty(temp_ / "data" / "packages"));
  const json result = json::parse(read_file(config_dir_ / "updater-service-last-result.json"));
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["command_id"], "cmd-1");
  EXPECT_EQ(read_file(temp_ / "data" / "floor-quillory-corvane"), "1.4.2\n");
}

TEST_F(AgentProgram, RefusedRequestsInstallNothing) {
  environment_["limits"]["request_read_ms"] = 1500;
  start_agent();
  fs::create_directories(temp_ / "data" / "packages");

  // Signed by another key.
  EXPECT_EQ(ask(request(place("other.deb", "1.4.2", &other_key_))), refusal("signature_invalid"));
  EXPECT_TRUE(logged("request rejected command=\"cmd-1\" code=signature_invalid"));
  // Cut short while its signature is in place.
  const fs::path cut = place("cut.deb");
  fs::resize_file(cut, fs::file_size(cut) / 2);
  EXPECT_EQ(ask(request(cut)), refusal("signature_invalid"));
  // Under the floor.
  write_file(temp_ / "data" / "floor-quillory-corvane", "1.5.0");
  EXPECT_EQ(ask(request(place("update.deb"))), refusal("version_below_floor"));
  fs::remove(temp_ / "data" / "floor-quillory-corvane");
  // From a program outside the install root.
  EXPECT_EQ(ask({socket_.string(), "request", request(place("update.deb"))}, client_binary()),
            refusal("caller_not_hub"));
  EXPECT_TRUE(logged("caller rejected ring=2b brand=\"quillory\""));
  // A header announcing more than a frame holds: refused without reading on.
  EXPECT_EQ(ask({socket_.string(), "length", "65537"}, program_), refusal("bad_request"));
  // Another protocol version: refused, and the request is not logged.
  const std::size_t requests = count("request command=");
  EXPECT_EQ(ask(request(place("update.deb"), "1.4.2", 2)), refusal("unsupported_version"));
  // A silent client is dropped at the deadline without a reply; the next one is served.
  EXPECT_EQ(ask({socket_.string(), "silent"}, program_), "no reply read_failed stage=header got=0/4 eof");
  EXPECT_TRUE(logged("request read failed stage=header: timed out"));
  EXPECT_EQ(ask({socket_.string(), "length", "0"}, program_), refusal("bad_request"));
  EXPECT_EQ(count("request command="), requests);
  EXPECT_TRUE(nothing_installed());
}

TEST_F(AgentProgram, ACallerWhoIsNotAtTheConsoleIsRefused) {
  environment_["console_user"] = std::to_string(::geteuid() + 4242);
  start_agent();
  EXPECT_EQ(ask(request(place("update.deb"))), refusal("caller_user_mismatch"));
  EXPECT_TRUE(logged("request rejected command=\"cmd-1\" code=caller_user_mismatch"));
  EXPECT_FALSE(fs::exists(dpkg_record_));
}

TEST_F(AgentProgram, OneInstanceHoldsTheSocketAndStopsOnSigterm) {
  auto& first = start_agent();
  const auto second = run_agent({"run"});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("create pipe failed: another instance holds the socket"), std::string::npos) << second.err;
  // The first still serves.
  EXPECT_EQ(ask(request(place("update.deb"), "1.4.2", 2)), refusal("unsupported_version"));

  ASSERT_TRUE(first.signal(SIGTERM));
  const auto ended = first.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->code, 0);
  EXPECT_EQ(count("updater service stopping"), 1u);
  // A socket left behind by an ended service is taken over.
  start_agent();
  EXPECT_EQ(ask(request(place("update.deb"), "1.4.2", 2)), refusal("unsupported_version"));
}

TEST_F(AgentProgram, AReplacedProgramFileEndsTheServiceAfterItsCycle) {
  const fs::path copy = temp_ / "bin" / "corvane_update_agent";
  fs::create_directories(copy.parent_path());
  fs::copy_file(agent_binary(), copy);
  auto& agent = start_agent(copy);
  // As dpkg does: the new file is renamed onto the old one.
  fs::copy_file(agent_binary(), copy.string() + ".new");
  fs::rename(copy.string() + ".new", copy);
  EXPECT_EQ(ask(request(place("update.deb"), "1.4.2", 2)), refusal("unsupported_version"));
  const auto ended = agent.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->code, 0);
  EXPECT_EQ(count("program replaced, restarting"), 1u);
}

TEST_F(AgentProgram, CommandLine) {
  const fs::path package = place("update.deb");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const std::string usage = "（可用: run / --install / --uninstall / --verify <pkg> / --install-package <pkg>）";
  const fs::path bad = place("bad.deb", "1.4.2", &other_key_);
  const std::vector<Case> cases = {
      {{"--verify"}, 1, "", "用法: --verify <pkg.deb>\n"},
      {{"--help"}, 2, "", "未知子命令: --help" + usage + "\n"},
      {{"--verify", package.string()}, 0, "验签通过: " + package.string() + "\n", ""},
      {{"--verify", bad.string()}, 1, "", "验签失败: signature_mismatch\n"},
      {{"--verify", (config_dir_ / "none.deb").string()},
       1,
       "",
       "包不存在: " + (config_dir_ / "none.deb").string() + "\n"},
  };
  for (const auto& c : cases) {
    const auto ran = run_agent(c.args);
    EXPECT_EQ(ran.code, c.code) << c.args.front();
    EXPECT_EQ(ran.out, c.out) << c.args.front();
    EXPECT_EQ(ran.err, c.err) << c.args.front();
  }
  fs::remove(update::signature_path_for(package));
  EXPECT_EQ(run_agent({"--verify", package.string()}).err, "签名文件不存在: " + package.string() + ".sig\n");
  // A sub-command writes no log.
  EXPECT_FALSE(fs::exists(log_path_in(temp_ / "data")));
}

TEST_F(AgentProgram, NoArgumentServesAsRun) {
  auto& agent = spawn_agent({});
  ASSERT_TRUE(logged("listening path=" + socket_.string()));
  EXPECT_TRUE(agent.running());
  EXPECT_EQ(ask(request(place("update.deb"), "1.4.2", 2)), refusal("unsupported_version"));
}

TEST_F(AgentProgram, ARefusedEnvironmentFileStartsNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  };
  const std::vector<Case> cases = {
      {"readable by others", [](const fs::path& file) { ::chmod(file.c_str(), 0644); }},
      {"another owner", [](const fs::path& file) { ASSERT_EQ(::chown(file.c_str(), ::geteuid() + 4242, -1), 0); }},
      {"a link",
       [this](const fs::path& file) {
         fs::rename(file, temp_ / "real.json");
         fs::create_symlink(temp_ / "real.json", file);
       }},
  };
  for (const auto& c : cases) {
    if (std::string(c.name) == "another owner" && ::geteuid() != 0) continue;  // only root can give a file away
    const fs::path file = write_environment();
    c.spoil(file);
    platform::Command command;
    command.program = agent_binary().string();
    command.args = {"--environment", file.string(), "run"};
    command.std_err = platform::Output::capture();
    const auto ran = platform::run(command, std::chrono::seconds(60));
    ASSERT_TRUE(ran) << c.name;
    EXPECT_EQ(ran->status.code, 1) << c.name;
    EXPECT_NE(ran->std_err.find("environment file " + file.string() + ": "), std::string::npos) << ran->std_err;
    EXPECT_FALSE(fs::exists(temp_ / "data")) << c.name;
    EXPECT_FALSE(fs::exists(socket_)) << c.name;
    fs::remove(file);
    fs::remove(temp_ / "real.json");
  }
}

using corvane::testing::LocalAccount;

// Ten connections of another account that never send anything: each is refused at once, unread,
// and the hub's install goes through while they stay open.
TEST_F(AgentProgram, IdleConnectionsOfAnotherAccountCannotHoldTheHubBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to add an account";
  LocalAccount attacker("corvane-attacker");
  // Give the account a home, so that only the service's own order of checks stops it.
  environment_["homes"][std::to_string(attacker.uid())] = (temp_ / "attacker").string();
  ::chmod(temp_.path().c_str(), 0711);
  start_agent();
  std::list<ClientProcess> idle;
  for (int i = 0; i < 10; ++i) {
    const auto argv = attacker.as({client_binary().string(), socket_.string(), "silent"});
    idle.emplace_back(fs::path(argv.front()), std::vector<std::string>(argv.begin() + 1, argv.end()));
  }
  ASSERT_TRUE(corvane::testing::eventually([&] { return count("caller rejected ring=2-0 step=user") == 10; }))
      << log_text();
  for (auto& client : idle) EXPECT_EQ(client.line_within(std::chrono::seconds(60)), refusal("caller_user_mismatch"));

  ClientProcess hub(program_, {socket_.string(), "request", request(place("update.deb"))});
  EXPECT_EQ(hub.line_within(std::chrono::seconds(60)),
            "reply " + update::write_install_reply(update::accepted_reply()));
  hub.finish();
  EXPECT_TRUE(logged("request finished command=\"cmd-1\" ok=true"));
  EXPECT_TRUE(fs::exists(dpkg_record_));
  EXPECT_EQ(count("request command="), 1u);  // nothing of the attacker's was read
}

// A hostile process connects, forks, and becomes the genuine hub program by exec, while its child
// sends the request over the same connection: neither the program nor the writer is the caller's.
TEST_F(AgentProgram, AConnectionPassedToTheGenuineProgramByExecIsRefused) {
  start_agent();
  // The only worker of a one-at-a-time service would be held here while the hostile parent execs.
  UniqueFd busy(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(busy.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  const fs::path out = temp_ / "hostile-reply";
  ClientProcess hostile(client_binary(),
                        {socket_.string(), "forked", program_.string(), request(place("update.deb")), out.string()});
  const std::string exe = "/proc/" + std::to_string(hostile.pid()) + "/exe";
  ASSERT_TRUE(corvane::testing::eventually([&] {
    std::error_code error;
    return fs::read_symlink(exe, error) == program_;
  }));
  busy.reset();
  // The child makes the file, then writes its line: the line is read once it is whole.
  std::string line;
  ASSERT_TRUE(corvane::testing::eventually([&] {
    line = fs::exists(out) ? read_file(out) : std::string();
    return line.ends_with('\n');
  })) << line;
  EXPECT_TRUE(line == refusal("caller_pid_unavailable") + "\n" || line == refusal("caller_image_unavailable") + "\n")
      << line;
  hostile.finish();
  EXPECT_EQ(count("request accepted"), 0u) << log_text();
  EXPECT_FALSE(fs::exists(dpkg_record_));
}

// The administrator's install (the polkit prompt runs the agent as root): a package the user swaps
// while the prompt is open is checked, not installed; an untouched one is installed from the
// agent's own copy.
TEST_F(AgentProgram, TheAdministratorsInstallInstallsOnlyTheCheckedCopy) {
  const fs::path genuine = place("update.deb");
  const std::string genuine_bytes = read_file(genuine);
  const fs::path evil = corvane::testing::build_hub_package(temp_ / "evil", "quillory-corvane", "1.4.2");
  write_file(evil, read_file(evil) + "evil");
  const fs::path pkexec_record = temp_ / "pkexec.json";
  const auto approve = [&](const std::optional<std::string>& swap) {
    platform::Command command;
    command.program = corvane::testing::kPython;
    command.args = {(corvane::testing::fakes_dir() / "fake_pkexec.py").string(),
                    pkexec_record.string(),
                    "run",
                    agent_binary().string(),
                    "--environment",
                    write_environment().string(),
                    "--install-package",
                    genuine.string()};
    if (swap) command.env.set("FAKE_PKEXEC_SWAP", *swap);
    command.std_out = platform::Output::capture();
    command.std_err = platform::Output::capture();
    auto ran = platform::run(command, std::chrono::seconds(120));
    EXPECT_TRUE(ran && !ran->timed_out);
    return ran;
  };

  const auto swapped = approve(evil.string() + ":" + genuine.string());
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->status.code, 1);
  EXPECT_NE(swapped->std_err.find("安装包检查失败: signature_invalid"), std::string::npos) << swapped->std_err;
  EXPECT_FALSE(fs::exists(dpkg_record_));

  place("update.deb");
  const auto installed = approve(std::nullopt);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->status.code, 0) << installed->std_err;
  const json dpkg = json::parse(read_file(dpkg_record_));
  EXPECT_EQ(base64_decode(dpkg["package"].get<std::string>()).value_or(""), genuine_bytes);
  EXPECT_TRUE(dpkg["argv"].back().get<std::string>().starts_with((temp_ / "data" / "packages").string()));
  EXPECT_TRUE(fs::is_empty(temp_ / "data" / "packages"));
  EXPECT_TRUE(logged("install-package finished"));
}

TEST_F(AgentProgram, RegistrationRefusesAProgramOthersCouldChange) {
  const fs::path copy = temp_ / "bin" / "corvane_update_agent";
  fs::create_directories(copy.parent_path());
  ::chmod(copy.parent_path().c_str(), 0755);
  fs::copy_file(agent_binary(), copy);
  const auto install_with = [&](const std::function<void()>& spoil) {
    spoil();
    auto& agent = spawn_agent({"--install"}, copy);
    const auto status = agent.wait_for(std::chrono::seconds(60));
    EXPECT_TRUE(status && *status);
    return std::make_pair(status && *status && (*status)->code ? *(*status)->code : -1, agent.take_stderr());
  };
  const auto writable = install_with([&] { ::chmod(copy.c_str(), 0775); });
  EXPECT_EQ(writable.first, 1);
  EXPECT_NE(writable.second.find("is writable by group or others"), std::string::npos) << writable.second;
  const auto open_folder = install_with([&] {
    ::chmod(copy.c_str(), 0755);
    ::chmod(copy.parent_path().c_str(), 0777);
  });
  EXPECT_EQ(open_folder.first, 1);
  if (::geteuid() == 0) {
    const auto foreign = install_with([&] {
      ::chmod(copy.parent_path().c_str(), 0755);
      ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0);
    });
    EXPECT_EQ(foreign.first, 1);
    EXPECT_NE(foreign.second.find("is owned by uid 65534"), std::string::npos) << foreign.second;
    ASSERT_EQ(::chown(copy.c_str(), ::geteuid(), ::getegid()), 0);
  }
  EXPECT_FALSE(fs::exists(temp_ / "units" / "quillory-hub-updater.service"));
  ::chmod(copy.parent_path().c_str(), 0755);
  EXPECT_EQ(install_with([] {}).first, 0);
  EXPECT_TRUE(fs::exists(temp_ / "units" / "quillory-hub-updater.service"));
}

std::vector<std::string> systemctl_calls(const fs::path& record) {
  std::vector<std::string> calls;
  std::istringstream lines(text_if_exists(record));
  for (std::string line; std::getline(lines, line);) {
    std::string call;
    for (const auto& arg : json::parse(line)["argv"]) call += (call.empty() ? "" : " ") + arg.get<std::string>();
    calls.push_back(call);
  }
  return calls;
}

TEST_F(AgentProgram, InstallWritesTheUnitAndStartsItOnlyWhenItIsNotRunning) {
  const fs::path unit = temp_ / "units" / "quillory-hub-updater.service";
  EXPECT_EQ(run_agent({"--install"}).code, 0);
  // The golden unit names the program as @AGENT@.
  std::string golden =
      read_file(testing::fakes_dir().parent_path() / "unit/updater_service/golden/quillory-hub-updater.service");
  golden.replace(golden.find("@AGENT@"), 7, agent_binary().string());
  EXPECT_EQ(read_file(unit), golden);
  struct stat info{};
  ASSERT_EQ(::stat(unit.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(systemctl_calls(systemctl_record_),
            (std::vector<std::string>{"daemon-reload", "enable --now quillory-hub-updater.service"}));

  // An existing unit that runs is rewritten, not started again.
  write_file(unit, "old");
  fs::remove(systemctl_record_);
  environment_["systemctl"][3] = "active";
  EXPECT_EQ(run_agent({"--install"}).code, 0);
  EXPECT_NE(read_file(unit), "old");
  EXPECT_EQ(systemctl_calls(systemctl_record_),
            (std::vector<std::string>{"daemon-reload", "is-active --quiet quillory-hub-updater.service",
                                      "enable quillory-hub-updater.service"}));
  // One that does not run is started.
  fs::remove(systemctl_record_);
  environment_["systemctl"][3] = "inactive";
  EXPECT_EQ(run_agent({"--install"}).code, 0);
  EXPECT_EQ(systemctl_calls(systemctl_record_).back(), "enable --now quillory-hub-updater.service");

  fs::remove(systemctl_record_);
  EXPECT_EQ(run_agent({"--uninstall"}).code, 0);
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_EQ(systemctl_calls(systemctl_record_),
            (std::vector<std::string>{"disable --now quillory-hub-updater.service", "daemon-reload"}));
  EXPECT_EQ(run_agent({"--uninstall"}).err.rfind("打开服务失败: ", 0), 0u);
}

TEST_F(AgentProgram, WithoutRootNeitherServiceNorRegistrationStarts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--install", "打开服务管理器失败: "},
      {"--uninstall", "打开服务管理器失败: "},
      {"run", "服务分发失败（应由 SCM 拉起或先 --install）: "},
  };
  for (const auto& [word, message] : cases) {
    std::vector<std::string> argv = {agent_binary().string(), word};
    if (::geteuid() == 0)
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    platform::Command command;
    command.program = argv.front();
    command.args.assign(argv.begin() + 1, argv.end());
    command.std_err = platform::Output::capture();
    const auto ran = platform::run(command, std::chrono::seconds(60));
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->status.code, 1) << word << ": " << ran->std_err;
    EXPECT_EQ(ran->std_err.rfind(message, 0), 0u) << ran->std_err;
  }
}

}  // namespace
}  // namespace corvane::update_service
