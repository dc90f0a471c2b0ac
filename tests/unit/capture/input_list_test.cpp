// Inputs that carry a login leave ffmpeg's command line for a list file: which arguments move,
// which stay, how the list quotes, that the list file is private and goes with its holder, and
// that Debian's ffmpeg opens a camera with a login through it.
#include "core/capture/input_list.hpp"

#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/capture/capture_backend.hpp"
#include "core/capture/recorder_args.hpp"
#include "core/capture/rtsp_url.hpp"
#include "tests/support/rtsp_camera.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::capture {
namespace {
namespace input_list {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

const std::string kWhitelist(kRtspProtocolWhitelist);

unsigned mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(FfconcatQuoting, QuotesEveryWordAndRefusesWhatALineCannotCarry) {
  struct Case {
    const char* name;
    std::string word;
    std::optional<std::string> quoted;
  };
  const std::vector<Case> cases = {
      {"plain", "rtsp://u:p@cam/1", "'rtsp://u:p@cam/1'"},
      {"a quote", "it's", "'it'\\''s'"},
      {"a backslash stays literal in quotes", "a\\b", "'a\\b'"},
      {"spaces and a hash", "a b#c", "'a b#c'"},
      {"empty", "", "''"},
      {"a line feed", "a\nfile 'x'", std::nullopt},
      {"a carriage return", "a\rb", std::nullopt},
      {"a tab", "a\tb", std::nullopt},
      {"a NUL", std::string("a\0b", 3), std::nullopt},
      {"DEL", "a\x7f", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ffconcat_quoted(c.word), c.quoted) << c.name;
}

TEST(RtspLogin, OnlyRtspUrlsWithUserInfoCount) {
  EXPECT_TRUE(rtsp_url_has_login("rtsp://u:p@10.0.0.2:554/s"));
  EXPECT_TRUE(rtsp_url_has_login("RTSPS://u@cam/s"));
  EXPECT_FALSE(rtsp_url_has_login("rtsp://10.0.0.2/s?who=a@b"));
  EXPECT_FALSE(rtsp_url_has_login("rtsp://10.0.0.2/a@b"));
  EXPECT_FALSE(rtsp_url_has_login("http://u:p@host/x"));
  EXPECT_FALSE(rtsp_url_has_login("/dev/video0"));
}

// What hide_input_logins makes of an argument list: the command line that remains (the list's
// path as "LIST") and the list's text.
struct Hidden {
  Args args;
  std::vector<std::string> lists;
};

Hidden hide(Args args) {
  auto hidden = hide_input_logins(std::move(args));
  EXPECT_TRUE(hidden) << hidden.error().text;
  if (!hidden) return {};
  Hidden out;
  for (const auto& file : hidden->files) {
    out.lists.push_back(testing::read_file(file->path()));
    for (auto& arg : hidden->args) {
      if (arg == file->path().string()) arg = "LIST";
    }
  }
  out.args = std::move(hidden->args);
  return out;
}

TEST(HideInputLogins, MovesTheInputAndItsRtspOptionsIntoTheListAndKeepsTheRest) {
  const std::string url = "rtsp://viewer:s3cret@127.0.0.1:554/cam";
  struct Case {
    const char* name;
    Args args;
    Args expected_args;
    std::vector<std::string> expected_lists;
  };
  const std::vector<Case> cases = {
      {"the recorder's input",
       {"-hide_banner", "-y", "-timeout", "3000000", "-rtsp_transport", "tcp", "-protocol_whitelist", kWhitelist, "-i",
        url, "-map", "0:v", "out.mp4"},
       {"-hide_banner", "-y", "-f", "concat", "-safe", "0", "-protocol_whitelist", "file", "-i", "LIST", "-map", "0:v",
        "out.mp4"},
       {"ffconcat version 1.0\nfile '" + url +
        "'\noption timeout '3000000'\noption rtsp_transport 'tcp'\noption protocol_whitelist '" + kWhitelist + "'\n"}},
      {"decoder options among them stay on the command line, in their order",
       {"-flags", "low_delay", "-rtsp_transport", "tcp", "-protocol_whitelist", kWhitelist, "-thread_type", "slice",
        "-re", "-i", url, "-f", "null", "-"},
       {"-flags", "low_delay", "-thread_type", "slice", "-re", "-f", "concat", "-safe", "0", "-protocol_whitelist",
        "file", "-i", "LIST", "-f", "null", "-"},
       {"ffconcat version 1.0\nfile '" + url + "'\noption rtsp_transport 'tcp'\noption protocol_whitelist '" +
        kWhitelist + "'\n"}},
      {"the push's input gets the RTSP whitelist it had not named",
       {"-loglevel", "warning", "-rtsp_transport", "tcp", "-i", url, "-c", "copy", "-f", "whip", "https://r/w?token=t"},
       {"-loglevel", "warning", "-f", "concat", "-safe", "0", "-protocol_whitelist", "file", "-i", "LIST", "-c", "copy",
        "-f", "whip", "https://r/w?token=t"},
       {"ffconcat version 1.0\nfile '" + url + "'\noption rtsp_transport 'tcp'\noption protocol_whitelist '" +
        kWhitelist + "'\n"}},
      {"probe sizes go to both readers",
       {"-analyzeduration", "1000000", "-rtsp_transport", "tcp", "-i", url},
       {"-analyzeduration", "1000000", "-f", "concat", "-safe", "0", "-protocol_whitelist", "file", "-i", "LIST"},
       {"ffconcat version 1.0\nfile '" + url +
        "'\noption analyzeduration '1000000'\noption rtsp_transport 'tcp'\noption protocol_whitelist '" + kWhitelist +
        "'\n"}},
      {"an address without a login stays as it is",
       {"-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:554/cam", "-f", "null", "-"},
       {"-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:554/cam", "-f", "null", "-"},
       {}},
      {"a device and a test pattern stay as they are",
       {"-f", "v4l2", "-i", "/dev/video0", "-re", "-f", "lavfi", "-i", "testsrc2"},
       {"-f", "v4l2", "-i", "/dev/video0", "-re", "-f", "lavfi", "-i", "testsrc2"},
       {}},
      {"two inputs with logins, two lists",
       {"-rtsp_transport", "tcp", "-i", url, "-rtsp_transport", "udp", "-i", "rtsp://a:b@cam2/s"},
       {"-f", "concat", "-safe", "0", "-protocol_whitelist", "file", "-i", "LIST", "-f", "concat", "-safe", "0",
        "-protocol_whitelist", "file", "-i", "LIST"},
       {"ffconcat version 1.0\nfile '" + url + "'\noption rtsp_transport 'tcp'\noption protocol_whitelist '" +
            kWhitelist + "'\n",
        "ffconcat version 1.0\nfile 'rtsp://a:b@cam2/s'\noption rtsp_transport 'udp'\noption protocol_whitelist '" +
            kWhitelist + "'\n"}},
  };
  for (const auto& c : cases) {
    const Hidden hidden = hide(c.args);
    EXPECT_EQ(hidden.args, c.expected_args) << c.name;
    EXPECT_EQ(hidden.lists, c.expected_lists) << c.name;
  }
}

TEST(HideInputLogins, TheRecordersCommandLineKeepsNoPasswordAndTheSegmentOptions) {
  config::LumetraSection settings;
  settings.source_type = "rtsp";
  settings.segment_seconds = 4;
  CaptureInputConfig capture;
  capture.device = "127.0.0.1:8554/cam";
  capture.rtsp_credentials = RtspCredentials{"viewer", "Zq's\\9x"};
  auto args = build_recorder_ffmpeg_args(settings, "/rec", capture);
  ASSERT_TRUE(args) << args.error().text;
  const Hidden hidden = hide(*args);
  for (const auto& arg : hidden.args) EXPECT_EQ(arg.find("Zq"), std::string::npos) << arg;
  // Everything after the input is as it was.
  const auto input_end = std::find(args->begin(), args->end(), "-map");
  const auto hidden_end = std::find(hidden.args.begin(), hidden.args.end(), "-map");
  EXPECT_EQ(Args(hidden_end, hidden.args.end()), Args(input_end, args->end()));
  ASSERT_EQ(hidden.lists.size(), 1u);
  EXPECT_NE(hidden.lists[0].find("option timeout '" + std::string(kSegmentReadTimeoutMicros) + "'"), std::string::npos)
      << hidden.lists[0];
}

TEST(HideInputLogins, RefusesAnAddressWithALineBreakAndWritesNothing) {
  auto hidden = hide_input_logins(Args{"-i", "rtsp://u:p@cam/s\nfile 'rtsp://evil/'"});
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().text.find("evil"), std::string::npos);
}

TEST(HideInputLogins, TheListIsPrivateAndGoesWithItsLastHolder) {
  auto hidden = hide_input_logins(Args{"-i", "rtsp://u:p@cam/s"});
  ASSERT_TRUE(hidden) << hidden.error().text;
  ASSERT_EQ(hidden->files.size(), 1u);
  const fs::path list = hidden->files[0]->path();
  EXPECT_EQ(mode_of(list), 0600u);
  EXPECT_EQ(mode_of(list.parent_path()), 0700u);
  hidden->files.clear();
  EXPECT_FALSE(fs::exists(list));
}

// Quotes and backslashes in the login as a user may type them into the address: ffmpeg reads the
// list back to the same login, and the camera lets it in.
TEST(HideInputLogins, FfmpegOpensACameraWithALoginThroughTheList) {
  const std::string user = "o'neil";
  const std::string password = "pa\\ss'wd";
  testing::TempDir dir;
  testing::FakeRtspCamera camera(user, password);
  const fs::path out = dir / "frame.jpg";
  platform::Command command;
  command.program = "ffmpeg";
  command.args = {"-hide_banner", "-nostdin", "-y"};
  for (auto& arg : rtsp_url_input_args("rtsp://" + user + ":" + password + "@" + camera.address())) {
    command.args.push_back(std::move(arg));
  }
  command.args.insert(command.args.end(), {"-frames:v", "1", out.string()});
  ASSERT_TRUE(hide_input_logins(command));
  for (const auto& arg : command.args) EXPECT_EQ(arg.find("pa\\ss"), std::string::npos) << arg;
  ASSERT_EQ(command.held_files.size(), 1u);
  const fs::path list = command.held_files[0]->path();

  auto run = platform::run(command, 60s);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_TRUE(run->success()) << run->status.describe() << "\n" << redact_url_credentials(run->std_err);
  EXPECT_EQ(testing::read_file(out).substr(0, 2), "\xFF\xD8");
  command.held_files.clear();
  EXPECT_FALSE(fs::exists(list)) << "the child was reaped and its command let go";
}

TEST(NameListedInputs, TheAddressTakesTheListsPlaceInFfmpegsErrors) {
  struct Case {
    const char* name;
    std::string text;
    std::string named;
  };
  const std::vector<Case> cases = {
      {"a refused camera",
       "[concat @ 0x1] Impossible to open 'rtsp://u:p@cam/x'\n/tmp/corvane-a/input-b.ffconcat: Connection refused",
       "[concat @ 0x1] Impossible to open 'rtsp://u:p@cam/x'\nrtsp://u:p@cam/x: Connection refused"},
      {"a trailing line feed stays", "[concat @ 0x1] Impossible to open 'rtsp://c/s'\n/l.ffconcat: Timeout\n",
       "[concat @ 0x1] Impossible to open 'rtsp://c/s'\nrtsp://c/s: Timeout\n"},
      {"without the concat line the path stays", "/tmp/x/input-b.ffconcat: Connection timed out",
       "/tmp/x/input-b.ffconcat: Connection timed out"},
      {"other lines stay", "rtsp://u:p@cam/x: Server returned 401 Unauthorized\n[tcp @ 0x2] refused",
       "rtsp://u:p@cam/x: Server returned 401 Unauthorized\n[tcp @ 0x2] refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_listed_inputs(c.text), c.named) << c.name;
}

}  // namespace input_list
}  // namespace
}  // namespace corvane::capture
