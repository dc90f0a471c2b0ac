// config.toml and bindings.toml written by a child process that is killed with SIGKILL at random
// moments: after every kill each file is whole (the old or the new content), and at most the one
// temporary file of the interrupted write is left beside it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>

#include "core/base/clock.hpp"
#include "core/config/config_store.hpp"
#include "core/ws/bindings.hpp"
#include "core/ws/bindings_store.hpp"
#include "tests/support/test_support.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

namespace {

constexpr int kKills = 500;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Forks a child that runs `save_forever` (it only ends by the kill), kills it after a random
// delay, and reaps it. False when the child ended by itself (a save failed).
bool run_and_kill(const std::function<bool()>& save_once, std::mt19937& rng) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) {
      if (!save_once()) ::_exit(3);
    }
  }
  if (pid < 0) return false;
  // Up to 4 ms: a save takes about that long, so kills land before, inside and between writes.
  const long delay_us = std::uniform_int_distribution<long>(0, 4000)(rng);
  timespec ts{0, delay_us * 1000};
  ::nanosleep(&ts, nullptr);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

config::HubConfig sample_config(int printers, const std::string& name) {
  config::HubConfig config;
  config.hub.token_salt = "00112233445566778899aabbccddeeff";
  config.hub.pairing_code = "234567";
  config.hub.hub_id = "6f1c2d3e-4b5a-4c6d-8e7f-0123456789ab";
  config.hub.display_name = name;
  for (int i = 0; i < printers; ++i) {
    config::PrinterEntry printer;
    printer.device_id = "net:10.0.0." + std::to_string(i) + ":9100";
    printer.name = name + " printer " + std::to_string(i);
    printer.connection = "network";
    printer.address = "10.0.0." + std::to_string(i) + ":9100";
    config.printers.push_back(printer);
  }
  return config;
}

ws::BindingsFile sample_bindings(const fs::path& folder, int entries, const std::string& org) {
  ws::BindingsFile file;
  file.folder = folder;
  for (int i = 0; i < entries; ++i) {
    ws::BindingEntry entry;
    entry.local_key = "local-" + org + "-" + std::to_string(i);
    entry.hub_row_id = "row-" + std::to_string(i);
    entry.origin = "https://" + org + ".example";
    entry.brand = "quillory";
    entry.org_id = org;
    entry.org_name = org + " warehouse " + std::to_string(i);
    entry.local_token_hash = std::string(64, 'a' + static_cast<char>(i % 6));
    entry.api_base = "https://api." + org + ".example";
    entry.bound_at = WallTime(std::chrono::seconds(1'700'000'000 + i));
    entry.state = ws::BindingState::kActive;
    file.entries.push_back(entry);
  }
  file.device_mappings.push_back({"usb:0922:8003", "row-0", "dev-" + org});
  return file;
}

// The roster without what every save changes.
ws::BindingsFile comparable(ws::BindingsFile file) {
  file.roster_epoch = 0;
  file.folder.clear();
  file.set_aside_on_save = false;
  return file;
}

}  // namespace

TEST(StateFilesUnderKill, ConfigIsAlwaysTheOldOrTheNewFile) {
  TempDir temp;
  ScopedEnv appdata{"APPDATA", (temp / "appdata").c_str()};
  ScopedEnv xdg{"XDG_CONFIG_HOME", (temp / "xdg").c_str()};
  ScopedEnv home{"HOME", (temp / "home").c_str()};
  const fs::path dir = temp / "appdata" / "QuilloryHub";
  const fs::path path = dir / "config.toml";

  const config::HubConfig small = sample_config(2, "old");
  const config::HubConfig large = sample_config(300, "new");  // tens of kilobytes: several writes
  const auto small_text = config::write_hub_config_toml(small, nullptr);
  const auto large_text = config::write_hub_config_toml(large, nullptr);
  ASSERT_TRUE(small_text && large_text);
  ASSERT_TRUE(config::save_config(small, nullptr));

  std::mt19937 rng(std::random_device{}());
  bool next_large = true;
  int saw_small = 0, saw_large = 0, interrupted = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    ASSERT_TRUE(run_and_kill(
        [&] {
          const bool ok = static_cast<bool>(config::save_config(next_large ? large : small, nullptr));
          next_large = !next_large;
          return ok;
        },
        rng))
        << "a save failed in the child (kill " << kill << ")";
    ASSERT_TRUE(fs::exists(path)) << "config.toml is missing after kill " << kill;
    const std::string text = read_file(path);
    ASSERT_TRUE(text == *small_text || text == *large_text) << "torn config.toml after kill " << kill << ": "
                                                              << text.size() << " bytes";
    (text == *small_text ? saw_small : saw_large) += 1;
    std::set<std::string> names = names_in(dir);
    names.erase("config.toml");
    ASSERT_LE(names.size(), 1u) << "stray files after kill " << kill << ": " << *names.begin();
    if (!names.empty()) {
      ASSERT_TRUE(names.begin()->starts_with(".config.toml.tmp-")) << *names.begin();
      ++interrupted;
    }
  }
  EXPECT_GT(saw_small, 0);
  EXPECT_GT(saw_large, 0);
  EXPECT_GT(interrupted, 0) << "no kill landed inside a write";

  // The next save clears what the last killed one left.
  ASSERT_TRUE(config::save_config(small, nullptr));
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"config.toml"}));
}

TEST(StateFilesUnderKill, BindingsAreAlwaysTheOldOrTheNewFile) {
  TempDir temp;
  const fs::path dir = temp / "roster";
  const fs::path path = dir / "bindings.toml";

  ws::BindingsFile small = sample_bindings(dir, 1, "old");
  ws::BindingsFile large = sample_bindings(dir, 150, "new");
  ASSERT_TRUE(ws::save_bindings_file(small));
  const ws::BindingsFile small_roster = comparable(small);
  const ws::BindingsFile large_roster = comparable(large);

  std::mt19937 rng(std::random_device{}());
  bool next_large = true;
  int saw_small = 0, saw_large = 0, interrupted = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    ASSERT_TRUE(run_and_kill(
        [&] {
          const bool ok = static_cast<bool>(ws::save_bindings_file(next_large ? large : small));
          next_large = !next_large;
          return ok;
        },
        rng))
        << "a save failed in the child (kill " << kill << ")";
    ASSERT_TRUE(fs::exists(path)) << "bindings.toml is missing after kill " << kill;
    const std::string text = read_file(path);
    auto roster = ws::read_bindings_toml(text);
    ASSERT_TRUE(roster) << "torn bindings.toml after kill " << kill << ": " << roster.error().text;
    const auto rewritten = ws::write_bindings_toml(*roster);
    ASSERT_TRUE(rewritten && *rewritten == text) << "bindings.toml after kill " << kill << " is not a whole file";
    const ws::BindingsFile seen = comparable(*roster);
    ASSERT_TRUE(seen == small_roster || seen == large_roster) << "bindings.toml after kill " << kill
                                                              << " is neither roster";
    (seen == small_roster ? saw_small : saw_large) += 1;
    std::set<std::string> names = names_in(dir);
    names.erase("bindings.toml");
    ASSERT_LE(names.size(), 1u) << "stray files after kill " << kill << ": " << *names.begin();
    if (!names.empty()) {
      ASSERT_EQ(*names.begin(), "bindings.toml.new");
      ++interrupted;
    }
  }
  EXPECT_GT(saw_small, 0);
  EXPECT_GT(saw_large, 0);
  EXPECT_GT(interrupted, 0) << "no kill landed inside a write";

  ASSERT_TRUE(ws::save_bindings_file(small));
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"bindings.toml"}));
}
