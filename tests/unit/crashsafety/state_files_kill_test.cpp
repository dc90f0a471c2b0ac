// config.toml and bindings.toml written by a child process that is killed with SIGKILL: at chosen
// points of a save (before it, inside the write of the temporary file, after that write but before
// the rename, after the save) and at random moments. After every kill each file is whole (the old or
// the new content) and at most the one temporary file of the interrupted write is left beside it.
#include <array>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/atomic_file.hpp"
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
// Rounds driven to known points: every point is reached several times with each content.
constexpr int kPointRounds = 48;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Forks a child that runs `save_once` over and over (it only ends by the kill), kills it after a
// random delay, and reaps it. False when the child ended by itself (a save failed).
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

// Where a driven child stops to be killed.
enum class KillPoint {
  kBeforeSave,         // nothing written yet
  kInsideWrite,        // part of the bytes are in the temporary file
  kWrittenNotRenamed,  // every byte is in the temporary file, the rename has not happened
  kAfterSave,          // the save returned
};
constexpr std::array kKillPoints = {KillPoint::kBeforeSave, KillPoint::kInsideWrite, KillPoint::kWrittenNotRenamed,
                                    KillPoint::kAfterSave};

// Tells the parent that the child reached its point, then waits there for the kill.
[[noreturn]] void report_and_wait(int report_fd) {
  (void)write_all_to_fd(report_fd, "r");
  for (;;) ::pause();
}

// Forks a child that runs one save with `save(writer)`, stops at `point` (`cut` bytes into the write
// for kInsideWrite), reports over a pipe and is killed there. Empty when the child was killed at its
// point; otherwise what went wrong.
std::string save_and_kill_at(const std::function<bool(const FileBytesWriter&)>& save, KillPoint point,
                             std::size_t cut) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const int report_fd = pipe_fds[1];
    const FileBytesWriter writer = [&](int fd, std::string_view bytes) {
      if (point == KillPoint::kInsideWrite) {
        if (const int err = write_all_to_fd(fd, bytes.substr(0, std::min(cut, bytes.size() - 1))); err != 0) return err;
        report_and_wait(report_fd);
      }
      if (const int err = write_all_to_fd(fd, bytes); err != 0) return err;
      if (point == KillPoint::kWrittenNotRenamed) report_and_wait(report_fd);
      return 0;
    };
    if (point == KillPoint::kBeforeSave) report_and_wait(report_fd);
    if (!save(writer)) ::_exit(3);
    report_and_wait(report_fd);
  }
  ::close(pipe_fds[1]);
  // A generous deadline: a loaded machine may take long to schedule the child, never this long.
  pollfd waiting{pipe_fds[0], POLLIN, 0};
  char reported = 0;
  const bool reached = ::poll(&waiting, 1, 60'000) == 1 && ::read(pipe_fds[0], &reported, 1) == 1;
  ::close(pipe_fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (reached) return {};
  if (WIFEXITED(status)) return "the child's save failed (exit " + std::to_string(WEXITSTATUS(status)) + ")";
  return "the child did not reach its point";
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

// The content a driven round saves: the first four rounds the large one, the next four the small
// one, and so on, so that each content is seen as the old and as the new one at every point.
bool round_saves_large(int round) { return (round / static_cast<int>(kKillPoints.size())) % 2 == 0; }
KillPoint round_point(int round) { return kKillPoints[static_cast<std::size_t>(round) % kKillPoints.size()]; }
// How far into the write an inside-write round stops: one byte, half way, one byte short.
std::size_t round_cut(int round, std::size_t size) {
  switch ((round / 8) % 3) {
    case 0: return 1;
    case 1: return size / 2;
    default: return size - 1;
  }
}
bool interrupted_at(KillPoint point) {
  return point == KillPoint::kInsideWrite || point == KillPoint::kWrittenNotRenamed;
}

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

  // Killed at each point of a save: the file is exactly the old content until the save returned.
  std::string on_disk = *small_text;
  int saw_small = 0, saw_large = 0, interrupted = 0;
  for (int round = 0; round < kPointRounds; ++round) {
    SCOPED_TRACE("driven round " + std::to_string(round));
    const bool large_next = round_saves_large(round);
    const std::string& target = large_next ? *large_text : *small_text;
    const KillPoint point = round_point(round);
    const std::size_t cut = round_cut(round, target.size());
    const std::string failure = save_and_kill_at(
        [&](const FileBytesWriter& writer) {
          return static_cast<bool>(
              config::save_config(large_next ? large : small, nullptr, AtomicWriteOptions{.write_bytes = writer}));
        },
        point, cut);
    ASSERT_EQ(failure, "");
    if (point == KillPoint::kAfterSave) on_disk = target;
    const std::string text = read_file(path);
    ASSERT_TRUE(text == on_disk) << "config.toml is " << text.size() << " bytes, expected " << on_disk.size();
    (text == *small_text ? saw_small : saw_large) += 1;

    std::set<std::string> names = names_in(dir);
    names.erase("config.toml");
    if (!interrupted_at(point)) {
      ASSERT_TRUE(names.empty()) << "stray file " << *names.begin();
      continue;
    }
    ASSERT_EQ(names.size(), 1u);
    ASSERT_TRUE(names.begin()->starts_with(".config.toml.tmp-")) << *names.begin();
    const std::string partial = read_file(dir / *names.begin());
    EXPECT_EQ(partial, point == KillPoint::kInsideWrite ? target.substr(0, cut) : target);
    ++interrupted;
  }
  EXPECT_GT(saw_small, 0);
  EXPECT_GT(saw_large, 0);
  EXPECT_GT(interrupted, 0);

  // Killed anywhere, including inside the sync and the rename: old or new, one leftover at most.
  ASSERT_TRUE(config::save_config(small, nullptr));
  std::mt19937 rng(std::random_device{}());
  bool next_large = true;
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
    ASSERT_TRUE(text == *small_text || text == *large_text)
        << "torn config.toml after kill " << kill << ": " << text.size() << " bytes";
    std::set<std::string> names = names_in(dir);
    names.erase("config.toml");
    ASSERT_LE(names.size(), 1u) << "stray files after kill " << kill << ": " << *names.begin();
    if (!names.empty()) ASSERT_TRUE(names.begin()->starts_with(".config.toml.tmp-")) << *names.begin();
  }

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

  // The roster on disk after a kill, checked whole: it parses, writes back to the same text, and
  // is one of the two rosters.
  const auto read_roster = [&](ws::BindingsFile& seen) {
    const std::string text = read_file(path);
    auto roster = ws::read_bindings_toml(text);
    ASSERT_TRUE(roster) << "torn bindings.toml: " << roster.error().text;
    const auto rewritten = ws::write_bindings_toml(*roster);
    ASSERT_TRUE(rewritten && *rewritten == text) << "bindings.toml is not a whole file";
    seen = comparable(*roster);
    ASSERT_TRUE(seen == small_roster || seen == large_roster) << "bindings.toml is neither roster";
  };

  const ws::BindingsFile* on_disk = &small_roster;
  int saw_small = 0, saw_large = 0, interrupted = 0;
  for (int round = 0; round < kPointRounds; ++round) {
    SCOPED_TRACE("driven round " + std::to_string(round));
    const bool large_next = round_saves_large(round);
    const KillPoint point = round_point(round);
    // The text's length varies with the save counter; the cut is taken from the roster's length now.
    const auto now_text = ws::write_bindings_toml(large_next ? large : small);
    ASSERT_TRUE(now_text);
    const std::string failure = save_and_kill_at(
        [&](const FileBytesWriter& writer) {
          return static_cast<bool>(ws::save_bindings_file(large_next ? large : small, writer));
        },
        point, round_cut(round, now_text->size()));
    ASSERT_EQ(failure, "");
    if (point == KillPoint::kAfterSave) on_disk = large_next ? &large_roster : &small_roster;
    ws::BindingsFile seen;
    ASSERT_NO_FATAL_FAILURE(read_roster(seen));
    ASSERT_TRUE(seen == *on_disk) << "bindings.toml holds the other roster";
    (seen == small_roster ? saw_small : saw_large) += 1;

    std::set<std::string> names = names_in(dir);
    names.erase("bindings.toml");
    if (!interrupted_at(point)) {
      ASSERT_TRUE(names.empty()) << "stray file " << *names.begin();
      continue;
    }
    ASSERT_EQ(names, (std::set<std::string>{"bindings.toml.new"}));
    ++interrupted;
  }
  EXPECT_GT(saw_small, 0);
  EXPECT_GT(saw_large, 0);
  EXPECT_GT(interrupted, 0);

  ASSERT_TRUE(ws::save_bindings_file(small));
  std::mt19937 rng(std::random_device{}());
  bool next_large = true;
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
    SCOPED_TRACE("random kill " + std::to_string(kill));
    ws::BindingsFile seen;
    ASSERT_NO_FATAL_FAILURE(read_roster(seen));
    std::set<std::string> names = names_in(dir);
    names.erase("bindings.toml");
    ASSERT_LE(names.size(), 1u) << "stray files after kill " << kill << ": " << *names.begin();
    if (!names.empty()) ASSERT_EQ(*names.begin(), "bindings.toml.new");
  }

  ASSERT_TRUE(ws::save_bindings_file(small));
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"bindings.toml"}));
}
