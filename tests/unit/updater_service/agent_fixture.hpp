/*
 * Runs the service as a separate process whose folders, helper programs and cloud all belong to
 * the test, and gives access to its output and log. SetUp builds the settings as JSON in
 * environment_; a test may still change them until spawn_agent writes them to a file and passes
 * that file to the process. start_agent then waits for a line in the log, while run_agent waits
 * for the process to end. Started processes stay in agents_, and TearDown stops those still
 * running. The release kit is shared by the whole suite, so its cloud is reset for each test.
 */
#pragma once
// The real corvane_update_agent started with a test environment: socket, data and unit folders in a
// temporary folder, the fake cloud confirming command "cmd-1" of hub "row-a", a fake dpkg,
// systemd-run and systemctl, and the caller's home with its config.toml. A test copies the program
// that asks the service into the install root (install_hub_program) before it starts the agent.
#include <chrono>
#include <filesystem>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/platform/process.hpp"
#include "support/eventually.hpp"
#include "support/hub_package.hpp"
#include "support/test_support.hpp"
#include "updater-service/service_log.hpp"

namespace corvane::update_service {

// The path is taken from the test binary's own folder, so the agent comes from the same build
// tree.
inline std::filesystem::path agent_binary() {
  return corvane::testing::test_binary_dir().parent_path() / "updater-service" / "corvane_update_agent";
}

// A missing file reads as empty text, so the log can be polled before the agent has created it.
inline std::string text_if_exists(const std::filesystem::path& path) {
  return std::filesystem::exists(path) ? corvane::testing::read_file(path) : std::string();
}

class AgentFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kit_ = new corvane::testing::UpdateReleaseKit(); }
  static void TearDownTestSuite() {
    delete kit_;
    kit_ = nullptr;
  }

  void SetUp() override {
    namespace fs = std::filesystem;
    // The reset comes before add_route, or the new route could be lost with those of the test
    // before.
    kit_->cloud.reset();
    kit_->cloud.add_route(
        {{"method", "GET"},
         {"path", "/api/corvanes/row-a/upgrade-commands/{id}"},
         {"responses",
          nlohmann::json::array({{{"status", 200}, {"json", corvane::testing::upgrade_command("acked")}}})}});
    // create_directories applies the process's umask, so the mode is set explicitly afterwards.
    // The data folder is named in the settings below but not created here.
    for (const fs::path& folder : {temp_ / "run", temp_ / "opt", program_.parent_path(), temp_ / "units"}) {
      fs::create_directories(folder);
      ::chmod(folder.c_str(), 0755);
    }
    fs::create_directories(config_dir_);
    corvane::testing::write_file(config_dir_ / "config.toml", corvane::testing::station_config(kit_->cloud));
    // The trusted user and the console user are both the user who runs the tests, so no root
    // rights are needed for that. The fake dpkg, systemd-run and systemctl each receive the path
    // of a record file in the temporary folder, while the dpkg query just ends with status 1.
    // Tests replace single entries before they start the agent.
    environment_ = {
        {"data_dir", (temp_ / "data").string()},
        {"socket_path", socket_.string()},
        {"install_root", (temp_ / "opt").string()},
        {"unit_dir", (temp_ / "units").string()},
        {"trusted_uid", ::geteuid()},
        {"public_key", kit_->key.wrapped},
        {"console_user", std::to_string(::geteuid())},
        {"homes", {{std::to_string(::geteuid()), home_.string()}}},
        {"dpkg",
         {corvane::testing::kPython, (corvane::testing::fakes_dir() / "fake_installer.py").string(),
          dpkg_record_.string(), "exit:0"}},
        {"dpkg_query", {"/bin/sh", "-c", "exit 1"}},
        {"systemd_run",
         {corvane::testing::kPython, (corvane::testing::fakes_dir() / "fake_systemd_run.py").string(),
          systemd_run_record_.string(), "0"}},
        {"systemctl",
         {corvane::testing::kPython, (corvane::testing::fakes_dir() / "fake_systemctl.py").string(),
          systemctl_record_.string(), "inactive"}},
        {"limits", {{"request_read_ms", 60000}}},
        {"allow_loopback_confirmation", true},
    };
  }
  // Results are ignored because a process may end by itself between the question and the kill. The
  // wait follows the kill so that no child is left unreaped.
  void TearDown() override {
    for (auto& agent : agents_) {
      if (agent.running()) {
        (void)agent.kill_tree();
        (void)agent.wait();
      }
    }
  }

  // `binary` as the brand's program in the install root, where the service accepts its callers.
  void install_hub_program(const std::filesystem::path& binary) const {
    // copy_file throws if the target exists, so this works once per test. The target's folder was
    // made by SetUp.
    std::filesystem::copy_file(binary, program_);
    ::chmod(program_.c_str(), 0755);
  }

  // Written anew for each spawn, so that a later agent in the same test sees the changes made to
  // environment_ in between.
  std::filesystem::path write_environment() const {
    const std::filesystem::path file = temp_ / "environment.json";
    corvane::testing::write_file(file, environment_.dump());
    ::chmod(file.c_str(), 0600);
    return file;
  }

  // The agent with the environment file and `args`, output captured.
  platform::Child& spawn_agent(const std::vector<std::string>& args,
                               const std::filesystem::path& program = agent_binary()) {
    platform::Command command;
    command.program = program.string();
    command.args = {"--environment", write_environment().string()};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.std_out = platform::Output::capture();
    command.std_err = platform::Output::capture();
    auto child = platform::spawn(command);
    if (!child) throw std::runtime_error(child.error().text);
    // Moved into the list before the reference is taken; the local object would be gone after the
    // return.
    agents_.push_back(std::move(*child));
    return agents_.back();
  }
  // A serving agent: its log says it listens.
  platform::Child& start_agent(const std::filesystem::path& program = agent_binary()) {
    auto& agent = spawn_agent({"run"}, program);
    const std::size_t before = count("listening path=");
    // The wait also ends when the agent has stopped, so a failed start is reported at once by the
    // next check, together with the agent's error output.
    EXPECT_TRUE(corvane::testing::eventually([&] { return count("listening path=") > before || !agent.running(); }));
    EXPECT_TRUE(agent.running()) << agent.take_stderr();
    return agent;
  }
  // The code stays -1 when no exit code could be had.
  struct Ran {
    int code = -1;
    std::string out;
    std::string err;
  };
  Ran run_agent(const std::vector<std::string>& args) {
    auto& agent = spawn_agent(args);
    const auto status = agent.wait_for(std::chrono::seconds(60));
    EXPECT_TRUE(status && *status);
    // Three things can be missing: the outer status if waiting failed, the inner one if the agent
    // was still running after 60 seconds, and the code itself. Each is tested before it is used,
    // because EXPECT_TRUE above does not leave the function.
    return {status && *status && (*status)->code ? *(*status)->code : -1, agent.take_stdout(), agent.take_stderr()};
  }

  std::string log_text() const { return text_if_exists(log_path_in(temp_ / "data")); }
  // The search goes on one character after each hit, so overlapping hits count separately: "aa" is
  // found twice in "aaa". The log is read afresh on each call.
  std::size_t count(const std::string& text) const {
    const std::string log = log_text();
    std::size_t found = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
    return found;
  }
  // Polls, because the agent writes its log from another process; false means that the text did
  // not appear in time.
  bool logged(const std::string& text) const {
    return corvane::testing::eventually([&] { return count(text) > 0; });
  }

  static inline corvane::testing::UpdateReleaseKit* kit_ = nullptr;
  // Must stay ahead of the paths below, which are built from it in order of declaration;
  // config_dir_ likewise needs home_ first.
  corvane::testing::TempDir temp_;
  std::filesystem::path socket_ = temp_ / "run" / "v1.sock";
  std::filesystem::path program_ = temp_ / "opt" / "quillory-corvane" / "quillory-corvane";
  std::filesystem::path home_ = temp_ / "home";
  std::filesystem::path config_dir_ = home_ / ".config" / "QuilloryHub";
  std::filesystem::path dpkg_record_ = temp_ / "dpkg.json";
  std::filesystem::path systemd_run_record_ = temp_ / "systemd-run.json";
  std::filesystem::path systemctl_record_ = temp_ / "systemctl.jsonl";
  nlohmann::json environment_;
  std::list<platform::Child> agents_;  // references to its entries stay valid
};

}  // namespace corvane::update_service
