// Which ffmpeg a job runs: the validated ordinary ffmpeg, the streaming candidates, and the two
// text tests of the push self-test.
#include "core/capture/ffmpeg_exec.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/env/ffmpeg_locate.hpp"
#include "core/platform/process.hpp"
#include "tests/fakes/fake_ffmpeg.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::capture;
using corvane::testing::FakeFfmpeg;
using corvane::testing::run_coro;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
namespace fs = std::filesystem;

TEST(ValidateFfmpeg, OverrideDecidesAloneAndDebianFfmpegServesWithoutIt) {
  ASSERT_TRUE(env::is_existing_file("/usr/bin/ffmpeg")) << "package ffmpeg is missing";
  TempDir dir;
  FakeFfmpeg fake(dir / "override/ffmpeg", /*version_passes=*/false);
  ScopedEnv path("PATH", "/usr/bin:/bin");
  {
    // The override fails "-version": nothing else is tried, not even the working ffmpeg on PATH.
    ScopedEnv override(env::kFfmpegOverrideVariable, fake.path().c_str());
    EXPECT_EQ(run_coro(validate_ffmpeg_binary()), std::nullopt);
    EXPECT_EQ(fake.starts(), std::vector<std::string>{"-version"});
    fake.set_version_passes(true);
    EXPECT_EQ(run_coro(validate_ffmpeg_binary()), fake.path());
  }
  ScopedEnv no_override(env::kFfmpegOverrideVariable, nullptr);
  EXPECT_EQ(run_coro(validate_ffmpeg_binary()), fs::path("/usr/bin/ffmpeg"));
}

TEST(StreamFfmpegCandidates, OverrideShippedAndOrdinaryInOrderEachOnce) {
  TempDir dir;
  const fs::path app = dir / "app";
  const fs::path in_resources = app / "resources" / "ffmpeg-stream";
  const fs::path beside = app / "ffmpeg-stream";
  const fs::path other = dir / "other" / "ffmpeg-stream";
  for (const auto& p : {in_resources, beside, other}) {
    fs::create_directories(p.parent_path());
    corvane::testing::write_file(p, "");
  }
  fs::create_directories(dir / "folder");
  const fs::path ordinary = "/usr/bin/ffmpeg";

  struct Case {
    const char* what;
    StreamFfmpegSearch search;
    std::vector<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {"override naming the shipped build in resources (spelled with a doubled slash)",
       {(app.string() + "/resources//ffmpeg-stream"), app, {ordinary, "/opt/ffmpeg/bin/ffmpeg"}},
       {in_resources, beside, ordinary}},
      {"override naming the program folder's copy goes before resources",
       {beside.string(), app, {ordinary}},
       {beside, in_resources, ordinary}},
      {"override elsewhere", {other.string(), app, {}}, {other, in_resources, beside}},
      {"a missing override is ignored",
       {(dir / "missing").string(), app, {ordinary}},
       {in_resources, beside, ordinary}},
      {"folder as override", {(dir / "folder").string(), std::nullopt, {ordinary}}, {ordinary}},
      {"nothing shipped: the first ordinary candidate only",
       {std::nullopt, dir / "empty-app", {ordinary, "/opt/ffmpeg/bin/ffmpeg"}},
       {ordinary}},
      {"the ordinary candidate is the shipped file", {std::nullopt, app, {beside}}, {in_resources, beside}},
      {"nothing at all", {std::nullopt, std::nullopt, {}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(stream_ffmpeg_candidates(c.search), c.expected) << c.what;

  EXPECT_TRUE(shipped_stream_ffmpeg_candidates(std::nullopt).empty());
  ScopedEnv override(kStreamFfmpegOverrideVariable, other.c_str());
  const auto from_environment = stream_ffmpeg_candidates();
  ASSERT_FALSE(from_environment.empty());
  EXPECT_EQ(from_environment.front(), other);
}

TEST(PushSelftestTexts, MuxerListingNamesWhip) {
  struct Case {
    std::string text;
    bool whip;
  };
  const std::vector<Case> cases = {
      {" E  whip            WHIP (WebRTC-HTTP ingestion protocol) muxer\n", true},
      {"Muxers:\r\n D. = Demuxing supported\r\n ---\r\n E  webm\r\n E  whip\r\n", true},
      {"whip", true},
      {"E\xE3\x80\x80whip\xE3\x80\x80muxer", true},  // ideographic spaces around it
      {" E  WHIP            WebRTC muxer\n", false},
      {" E  whipper\n E  webm_chunk     WebM Chunk Muxer\n", false},
      {" E  whip,rtp\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(muxer_list_has_whip(c.text), c.whip) << c.text;
}

TEST(PushSelftestTexts, DebianFfmpegHasNoWhipMuxer) {
  platform::Command command;
  command.program = "/usr/bin/ffmpeg";
  command.args = {"-hide_banner", "-muxers"};
  command.std_err = platform::Output::discard();
  const auto run = platform::run(command, std::chrono::seconds(30));
  ASSERT_TRUE(run.has_value()) << run.error().text;
  ASSERT_TRUE(run->success());
  ASSERT_NE(run->std_out.find(" mp4 "), std::string::npos);  // a real listing
  EXPECT_FALSE(muxer_list_has_whip(run->std_out));
}

TEST(PushSelftestTexts, PushErrorsByPhrase) {
  struct Case {
    std::string text;
    PushErrorClass expected;
  };
  const std::vector<Case> cases = {
      {"[tls] error:0A000086:SSL routines::certificate verify failed", PushErrorClass::tls_failure},
      {"Certificate Verify Failed", PushErrorClass::tls_failure},
      {"SSL routines:ssl3_read_bytes and then HTTP error 404 Not Found", PushErrorClass::tls_failure},
      {"https://relay/: Error in the pull function.\n[tls] Peer certificate failed verification",
       PushErrorClass::tls_failure},
      {"[https] HTTP error 401 Unauthorized", PushErrorClass::server_reached},
      {"Server returned 404 Not Found", PushErrorClass::server_reached},
      {"https://relay/: Invalid data found when processing input", PushErrorClass::server_reached},
      {"Connection refused", PushErrorClass::unclassified},
      {"", PushErrorClass::unclassified},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_push_error(c.text), c.expected) << c.text;
  EXPECT_EQ(static_cast<int>(PushErrorClass::server_reached), 0);
  EXPECT_EQ(static_cast<int>(PushErrorClass::tls_failure), 1);
  EXPECT_EQ(static_cast<int>(PushErrorClass::unclassified), 2);
}
