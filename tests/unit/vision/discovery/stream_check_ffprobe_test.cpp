// The stream check with Debian's ffprobe against the loopback RTSP camera, a silent listener and
// ffmpeg candidates that do not work.
#include <chrono>
#include <filesystem>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/unique_fd.hpp"
#include "core/capture/rtsp_url.hpp"
#include "core/vision/discovery/stream_check.hpp"
#include "tests/support/proc_tree.hpp"
#include "tests/support/rtsp_camera.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::vision::discovery {
namespace {

using namespace std::chrono_literals;
using VerdictKind = StreamVerdict::Kind;

StreamVerdict probe(const std::string& url, std::chrono::nanoseconds limit) {
  const FfprobeStreamProber prober;
  return testing::run_coro(prober.probe_rtsp_stream(url, limit));
}

// Built through build_rtsp_url because the test password "p@ss:1" holds '@' and ':', which
// separate the parts of a URL's login and host when written raw.
std::string camera_url(const testing::FakeRtspCamera& camera, const std::string& password) {
  return *capture::build_rtsp_url(camera.address(), capture::RtspCredentials{"viewer", password});
}

// Looks only below this process, so an ffprobe started by something else on the machine does not
// count.
std::vector<pid_t> ffprobe_children() {
  std::vector<pid_t> found;
  for (const pid_t pid : testing::process_tree(::getpid())) {
    if (pid != ::getpid() && testing::process_name(pid) == "ffprobe") found.push_back(pid);
  }
  return found;
}

TEST(FfprobeStreamCheck, TheCameraWithGoodAndWrongCredentials) {
  const testing::FakeRtspCamera camera("viewer", "p@ss:1");
  const auto good = probe(camera_url(camera, "p@ss:1"), 60s);
  // Has to stop the test on any other verdict, because the lines below dereference info.
  ASSERT_EQ(good.kind, VerdictKind::kUsable);
  EXPECT_EQ(good.info->codec, "mjpeg");
  EXPECT_EQ(good.info->width, 320u);
  EXPECT_EQ(good.info->height, 240u);
  EXPECT_EQ(probe(camera_url(camera, "wrong"), 60s).kind, VerdictKind::kUnauthorized);
}

TEST(FfprobeStreamCheck, ASilentListenerTimesOutAndFfprobeIsGone) {
  // Connections complete in the backlog; nothing is ever read or written.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the initialisation, so the kernel picks a free one; getsockname
  // then reads it back for the URL.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/cam";

  EXPECT_EQ(probe(url, 1s).kind, VerdictKind::kTimedOut);
  // Checked as soon as the probe has returned, so the prober must have ended its child by then and
  // not at some later time.
  EXPECT_TRUE(ffprobe_children().empty());
  // ffprobe did connect: the silence, not a refusal, ran out the limit.
  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  EXPECT_TRUE(accepted);
}

// The verdict is kFailed in each of these tests, so it cannot tell whether ffprobe ran. The mark
// file can: the fake ffprobe writes it before it exits with 1.
class FfmpegCandidateTest : public ::testing::Test {
 protected:
  // An "ffmpeg" script with this body and an "ffprobe" beside it that leaves a mark.
  void make_tools(const std::string& ffmpeg_body, bool with_ffprobe) {
    testing::write_file(temp_ / "ffmpeg", "#!/bin/sh\n" + ffmpeg_body + "\n");
    // The kernel runs a script only if it has an execute bit, which owner_all includes.
    std::filesystem::permissions(temp_ / "ffmpeg", std::filesystem::perms::owner_all);
    if (with_ffprobe) {
      testing::write_file(temp_ / "ffprobe", "#!/bin/sh\necho ran > '" + mark().string() + "'\nexit 1\n");
      std::filesystem::permissions(temp_ / "ffprobe", std::filesystem::perms::owner_all);
    }
  }
  std::filesystem::path mark() const { return temp_ / "ffprobe-ran"; }

  testing::TempDir temp_;
};

TEST_F(FfmpegCandidateTest, AnFfmpegThatFailsVersionRunsNoFfprobe) {
  // The script fails whatever its arguments are, so this candidate is turned down and the ffprobe
  // beside it must stay unused.
  make_tools("exit 1", true);
  const testing::ScopedEnv override("QUILLORY_FFMPEG", (temp_ / "ffmpeg").c_str());
  EXPECT_EQ(probe("rtsp://127.0.0.1:9/cam", 10s).kind, VerdictKind::kFailed);
  EXPECT_FALSE(std::filesystem::exists(mark()));
}

TEST_F(FfmpegCandidateTest, AWorkingFfmpegWithoutFfprobeBesideItFails) {
  // The candidate passes as a working ffmpeg here, so the failure comes from the missing
  // neighbour.
  make_tools("echo 'ffmpeg version 6'", false);
  const testing::ScopedEnv override("QUILLORY_FFMPEG", (temp_ / "ffmpeg").c_str());
  EXPECT_EQ(probe("rtsp://127.0.0.1:9/cam", 10s).kind, VerdictKind::kFailed);
}

TEST_F(FfmpegCandidateTest, TheFfprobeBesideTheChosenFfmpegRunsForRtspOnly) {
  make_tools("echo 'ffmpeg version 6'", true);
  const testing::ScopedEnv override("QUILLORY_FFMPEG", (temp_ / "ffmpeg").c_str());
  // The file URL has to be probed before the rtsp one: the mark stays once written, and the check
  // that it is absent would then fail.
  EXPECT_EQ(probe("file:///etc/passwd", 10s).kind, VerdictKind::kFailed);
  EXPECT_FALSE(std::filesystem::exists(mark())) << "only rtsp and rtsps reach ffprobe";
  // Same tools and same verdict as for the file URL, but this time the mark appears, which shows
  // that the scheme alone kept ffprobe from running before.
  EXPECT_EQ(probe("rtsp://127.0.0.1:9/cam", 10s).kind, VerdictKind::kFailed);
  EXPECT_TRUE(std::filesystem::exists(mark()));
}

}  // namespace
}  // namespace corvane::vision::discovery
