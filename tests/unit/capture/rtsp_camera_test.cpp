// The rtsp backend's input arguments against a real RTSP server with basic authentication, opened
// by Debian's ffmpeg.
#include "tests/support/rtsp_camera.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/capture/capture_backend.hpp"
#include "core/capture/rtsp_url.hpp"
#include "core/platform/process.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::capture {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "viewer";
// "@", ":" and "!" as cameras allow them; "/" and "%" break a URL unless percent-encoded.
constexpr const char* kPassword = "p@ss:w!rd/%";

// ffmpeg reading one picture from the camera through the rtsp backend's arguments.
platform::RunResult grab_one_frame(const testing::FakeRtspCamera& camera, const RtspCredentials& credentials,
                                   const std::filesystem::path& out) {
  CaptureInputConfig config;
  config.device = camera.address();
  config.rtsp_credentials = credentials;
  auto input = RtspBackend{}.open(config);
  EXPECT_TRUE(input.has_value()) << input.error().text;
  platform::Command command;
  command.program = "ffmpeg";
  command.args = {"-hide_banner", "-nostdin", "-y"};
  command.args.insert(command.args.end(), input->begin(), input->end());
  command.args.insert(command.args.end(), {"-frames:v", "1", out.string()});
  auto run = platform::run(command, 60s);
  EXPECT_TRUE(run.has_value()) << run.error().text;
  return run ? std::move(*run) : platform::RunResult{};
}

TEST(RtspCamera, FfmpegReadsAFrameWithEncodedCredentials) {
  testing::TempDir dir;
  testing::FakeRtspCamera camera(kUser, kPassword);
  const auto out = dir / "frame.jpg";

  const auto run = grab_one_frame(camera, RtspCredentials{kUser, kPassword}, out);
  ASSERT_TRUE(run.success()) << run.status.describe() << "\n" << redact_url_credentials(run.std_err);
  const std::string jpeg = testing::read_file(out);
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
}

TEST(RtspCamera, RedactionHidesTheCredentialsFfmpegPrints) {
  testing::TempDir dir;
  testing::FakeRtspCamera camera(kUser, kPassword);
  const std::string wrong_password = "wr@ng:pw!";
  const std::string encoded_password = percent_encode_userinfo(wrong_password);

  const auto run = grab_one_frame(camera, RtspCredentials{kUser, wrong_password}, dir / "frame.jpg");
  EXPECT_FALSE(run.success());
  EXPECT_FALSE(std::filesystem::exists(dir / "frame.jpg"));
  // ffmpeg names the URL it was given, credentials and all.
  ASSERT_NE(run.std_err.find(kUser), std::string::npos) << run.std_err;
  ASSERT_NE(run.std_err.find(encoded_password), std::string::npos) << run.std_err;

  const std::string redacted = redact_url_credentials(run.std_err);
  EXPECT_EQ(redacted.find(kUser), std::string::npos) << redacted;
  EXPECT_EQ(redacted.find(encoded_password), std::string::npos) << redacted;
  EXPECT_EQ(redacted.find(wrong_password), std::string::npos) << redacted;
  EXPECT_NE(redacted.find("rtsp://***@" + camera.address()), std::string::npos) << redacted;
}

}  // namespace
}  // namespace corvane::capture
