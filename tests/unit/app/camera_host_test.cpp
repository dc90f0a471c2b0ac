// The camera card's folder and discovery commands and the edge computer's host figures, through
// the router: a recording xdg-open stand-in on PATH, a stand-in ffmpeg that counts listings, and
// fixture /proc and os-release trees.
#include <chrono>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/capture/video_source.hpp"
#include "core/env/ffmpeg_locate.hpp"
#include "lumetra_commands_fixture.hpp"
#include "tests/fakes/fake_ffmpeg.hpp"
#include "tests/fakes/fake_v4l2_sysfs.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run_coro.hpp"

namespace corvane::app {
namespace {

using corvane::testing::FakeFfmpeg;
using corvane::testing::FakeV4l2Sysfs;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::write_file;
using nlohmann::json;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class LumetraFolder : public testing::LumetraCommandsTest {
 protected:
  LumetraFolder() {
    std::filesystem::create_directories(bin_);
    // Writes its arguments, one per line in brackets, after their count; renamed into place whole.
    write_file(bin_ / "xdg-open", "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > '" +
                                      record_.string() + ".tmp'\nmv '" + record_.string() + ".tmp' '" +
                                      record_.string() + "'\n");
    ::chmod((bin_ / "xdg-open").c_str(), 0755);
  }
  void start_with_segments(const std::filesystem::path& dir) {
    config::HubConfig config;
    // The blanks around the path are deliberate: the tests expect the bare path back, so they pass
    // only if the setting is trimmed before use.
    config.lumetra.segments_dir = "  " + dir.string() + " ";
    start(config);
  }

  std::filesystem::path bin_ = dir_.path() / "bin";
  std::filesystem::path record_ = dir_.path() / "xdg-open-args.txt";
  ScopedEnv path_{"PATH", (bin_.string() + ":/usr/bin:/bin").c_str()};
};

TEST_F(LumetraFolder, CreatesAMissingFolderAndOpensItsAbsolutePath) {
  const auto data = dir_.path() / "deep" / "rec";
  start_with_segments(data);
  EXPECT_EQ(call("cmd_open_lumetra_folder"), json(nullptr));
  EXPECT_TRUE(std::filesystem::is_directory(data));
  // The command can answer before the launched script has finished, so the record is polled for.
  // The argument count in it shows that the path arrived as one argument.
  ASSERT_TRUE(corvane::testing::eventually([&] { return std::filesystem::exists(record_); }));
  EXPECT_EQ(read_file(record_), "1\n[" + data.string() + "]\n");
}

TEST_F(LumetraFolder, TheDefaultFolderSitsInTheConfigurationFolder) {
  start();
  EXPECT_EQ(call("cmd_open_lumetra_folder"), json(nullptr));
  ASSERT_TRUE(corvane::testing::eventually([&] { return std::filesystem::exists(record_); }));
  EXPECT_EQ(read_file(record_), "1\n[" + (folder() / "lumetra").string() + "]\n");
  EXPECT_TRUE(std::filesystem::is_directory(folder() / "lumetra"));
}

TEST_F(LumetraFolder, AFolderThatCannotBeMadeStartsNothing) {
  // A regular file as the parent makes creating the folder fail for every user, which a permission
  // bit would not do for root.
  write_file(dir_.path() / "plain", "a file");
  start_with_segments(dir_.path() / "plain" / "rec");
  const json answer = call("cmd_open_lumetra_folder");
  ASSERT_TRUE(answer.contains("error")) << answer;
  EXPECT_THAT(answer["error"].get<std::string>(), StartsWith("录像文件夹建不出来："));
  EXPECT_FALSE(std::filesystem::exists(record_));
}

TEST_F(LumetraFolder, WithoutXdgOpenTheStartFailureIsAnswered) {
  const auto empty = dir_.path() / "empty";
  std::filesystem::create_directories(empty);
  ScopedEnv path("PATH", empty.c_str());
  start_with_segments(dir_.path() / "rec");
  const json answer = call("cmd_open_lumetra_folder");
  ASSERT_TRUE(answer.contains("error")) << answer;
  EXPECT_THAT(answer["error"].get<std::string>(), StartsWith("打开文件夹失败："));
  // The folder is made before the opener is started, so it remains even though the start failed.
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "rec"));
}

class CameraDiscovery : public testing::LumetraCommandsTest {
 protected:
  // The warning state belongs to no fixture object, so it is cleared on both sides of a test to
  // keep neighbours independent.
  void SetUp() override { capture::reset_video_source_warnings_for_tests(); }
  void TearDown() override { capture::reset_video_source_warnings_for_tests(); }

  FakeFfmpeg ffmpeg_{dir_.path() / "bin" / "ffmpeg"};
  // Takes its value from ffmpeg_, which therefore has to be declared first.
  ScopedEnv use_fake_{env::kFfmpegOverrideVariable, ffmpeg_.path().c_str()};
  FakeV4l2Sysfs sysfs_{dir_.path() / "sys"};
};

TEST_F(CameraDiscovery, EachRefreshListsAgainAndWakesTheRosterPass) {
  LumetraCommandDeps deps;
  deps.listing.devices.sysfs_root = sysfs_.root();
  start({}, deps);
  ffmpeg_.set_output("Auto-detected sources for video4linux2,v4l2:\n  /dev/video0 [Desk Cam] (video)\n");
  // Reading the state is what triggers the first listing, so the output has to be set before this
  // call.
  EXPECT_EQ(call("cmd_get_lumetra_state")["discoveredDevices"].size(), 1u);
  EXPECT_EQ(ffmpeg_.runs(), 1);
  // Nothing found now: the refresh still answers null, and the state no longer shows the old list.
  ffmpeg_.set_output("Auto-detected sources for video4linux2,v4l2:\n");
  EXPECT_EQ(call("cmd_refresh_camera_discovery"), json(nullptr));
  EXPECT_EQ(call("cmd_refresh_camera_discovery"), json(nullptr));
  // One listing from the first state read plus one per refresh makes 3; a refresh answered from a
  // cache would leave the count at 1.
  EXPECT_EQ(ffmpeg_.runs(), 3);
  EXPECT_EQ(call("cmd_get_lumetra_state")["discoveredDevices"], json::array());

  runtime::Notify& wake = state_.hub->lumetra.get()->lumetra_registry_wake;
  // Two refreshes leave a single stored wake-up: the first zero-length wait consumes it and the
  // second finds none.
  EXPECT_TRUE(corvane::testing::run_coro(wake.wait_for(0s)));
  EXPECT_FALSE(corvane::testing::run_coro(wake.wait_for(0s))) << "wake-ups do not pile up";
}

class HostInfo : public testing::LumetraCommandsTest {
 protected:
  HostInfo() {
    std::filesystem::create_directories(root_ / "proc");
    std::filesystem::create_directories(root_ / "etc");
    write_file(root_ / "proc/stat", "cpu  10 0 10 80 0 0 0 0 0 0\n");
    write_file(root_ / "proc/meminfo", "MemTotal:       16000000 kB\nMemAvailable:    4000000 kB\n");
    write_file(root_ / "etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  }
  json host(env::FactSource source) {
    // With no gap the test does not sleep between CPU samples. The fixture's counters never change
    // either, so there is no difference to compute a load from and cpu_percent is null.
    source.cpu_sample_gap = 0ms;
    LumetraCommandDeps deps;
    deps.host_facts = std::move(source);
    start({}, deps);
    return call("cmd_get_host_info");
  }

  std::filesystem::path root_ = dir_.path() / "root";
  // Fixes the hostname in the answer, whatever the machine running the test is called.
  ScopedEnv computername_{"COMPUTERNAME", "desk-3"};
};

TEST_F(HostInfo, FixtureFactsAndMissingOnes) {
  env::FactSource source;
  source.root = root_;
  source.uname = env::UnameFacts{"6.1.0-18-amd64", "x86_64"};
  // Memory in use is total minus available, turned from kB into bytes: 16000000 - 4000000 =
  // 12000000, times 1024. The version is the uname release, not the os-release name.
  EXPECT_EQ(host(source), (json{{"hostname", "desk-3"},
                                {"os", "Linux"},
                                {"os_version", "6.1.0-18-amd64"},
                                {"cpu_percent", nullptr},
                                {"mem_used_bytes", 12000000ull * 1024},
                                {"mem_total_bytes", 16000000ull * 1024}}));

  // host() takes its source by value, so the same one serves again; losing meminfo nulls only the
  // two memory figures.
  std::filesystem::remove(root_ / "proc/meminfo");
  const json no_memory = host(source);
  EXPECT_EQ(no_memory["mem_used_bytes"], nullptr);
  EXPECT_EQ(no_memory["mem_total_bytes"], nullptr);
  EXPECT_EQ(no_memory["hostname"], "desk-3");
  EXPECT_EQ(no_memory["os_version"], "6.1.0-18-amd64");

  env::FactSource empty;
  // This folder is never created, so every file read fails. An empty uname release is still
  // answered as an empty string, not null.
  empty.root = dir_.path() / "empty-root";
  empty.uname = env::UnameFacts{"", ""};
  EXPECT_EQ(host(empty), (json{{"hostname", "desk-3"},
                               {"os", "Linux"},
                               {"os_version", ""},
                               {"cpu_percent", nullptr},
                               {"mem_used_bytes", nullptr},
                               {"mem_total_bytes", nullptr}}));
}

TEST_F(HostInfo, ThisComputer) {
  // A default source reads the real machine, so only types and presence can be checked; the load
  // may be null because two samples without a gap can be equal.
  const json out = host(env::FactSource{});
  EXPECT_EQ(out["os"], "Linux");
  EXPECT_FALSE(out["os_version"].get<std::string>().empty());
  EXPECT_TRUE(out["mem_total_bytes"].is_number_unsigned()) << out;
  EXPECT_TRUE(out["cpu_percent"].is_null() || out["cpu_percent"].is_number()) << out;
}

}  // namespace
}  // namespace corvane::app
