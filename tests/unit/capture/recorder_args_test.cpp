// The recorder's ffmpeg command line, the live push output, the backend registry and the tap port;
// the recorder line is also run by Debian's ffmpeg (segments, key frames, the tap's MPEG-TS).
#include "core/capture/recorder_args.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/text.hpp"
#include "core/config/hub_config.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/platform/process.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/rtsp_camera.hpp"
#include "tests/support/tap_recorder.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::capture;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// Elements of the live tap output.
constexpr std::size_t kTapArgs = 59;
// The tap's picture filter.
constexpr const char* kFitTo720p =
    "scale=w=1280:h=720:force_original_aspect_ratio=decrease:force_divisible_by=2,"
    "pad=w=1280:h=720:x=(ow-iw)/2:y=(oh-ih)/2";

const std::string kUnknownRtspText = "不认识的视频源类型「RTSP」，已支持的源：uvc、rtsp、lavfi";

config::LumetraSection settings_for(std::string source_type) {
  config::LumetraSection settings;
  settings.source_type = std::move(source_type);
  settings.live_enabled = false;
  settings.segment_seconds = 60;
  return settings;
}

CaptureInputConfig lavfi_capture(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  CaptureInputConfig capture;
  capture.width = width;
  capture.height = height;
  capture.fps = fps;
  return capture;
}

Args segment_output(const std::string& seconds, const std::string& pattern) {
  return {"-map", "0:v", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
          // The camera's own timing: no picture is repeated to fill a frame rate ffmpeg guessed.
          "-fps_mode", "vfr", "-enc_time_base", "-1", "-force_key_frames", "expr:gte(t,n_forced*" + seconds + ")",
          "-x264-params", "repeat-headers=1", "-f", "segment", "-segment_time", seconds, "-segment_format", "mp4",
          "-segment_format_options", "flush_packets=1", "-reset_timestamps", "1", "-strftime", "1", pattern};
}

Args tail_of(const Args& args, std::size_t n) {
  return n > args.size() ? args : Args(args.end() - static_cast<std::ptrdiff_t>(n), args.end());
}

}  // namespace

TEST(CaptureBackendRegistry, LooksUpTrimmedCaseSensitiveNames) {
  struct Case {
    std::string source_type;
    std::optional<std::string> backend;
  };
  const std::vector<Case> cases = {
      {"uvc", "uvc"},        {" rtsp ", "rtsp"}, {"\tlavfi\n", "lavfi"},       {"RTSP", std::nullopt},
      {"usb", std::nullopt}, {"", std::nullopt}, {"rtsp lavfi", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto backend = capture_backend_for(c.source_type);
    ASSERT_EQ(backend != nullptr, c.backend.has_value()) << c.source_type;
    if (backend) EXPECT_EQ(backend->name(), *c.backend) << c.source_type;
  }
  EXPECT_THAT(supported_backend_names(), ::testing::ElementsAre("uvc", "rtsp", "lavfi"));
}

TEST(RecorderArgs, SourceTypeSelectsTheBackendOrFailsNamingIt) {
  CaptureInputConfig capture;
  capture.device = "cam.local/stream1";
  const fs::path folder = "/rec/cam";

  auto rtsp = build_recorder_ffmpeg_args(settings_for(" rtsp "), folder, capture);
  ASSERT_TRUE(rtsp.has_value()) << rtsp.error().text;
  Args expected{"-hide_banner",
                "-loglevel",
                "warning",
                "-y",
                "-rtsp_transport",
                "tcp",
                "-protocol_whitelist",
                std::string(kRtspProtocolWhitelist),
                "-timeout",
                "3000000",
                "-i",
                "rtsp://cam.local/stream1"};
  const Args segments = segment_output("60", "/rec/cam/seg-%Y%m%dT%H%M%S.mp4");
  expected.insert(expected.end(), segments.begin(), segments.end());
  EXPECT_EQ(*rtsp, expected);

  auto upper = build_recorder_ffmpeg_args(settings_for("RTSP"), folder, capture);
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().text, kUnknownRtspText);
  // The text quotes the source type as configured, blanks and all.
  EXPECT_EQ(build_recorder_ffmpeg_args(settings_for(" usb "), folder, capture).error().text,
            "不认识的视频源类型「 usb 」，已支持的源：uvc、rtsp、lavfi");

  // A backend's refusal is the result, unchanged.
  capture.device = "  ";
  auto refused = build_recorder_ffmpeg_args(settings_for("rtsp"), folder, capture);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, kEmptyCameraAddressText);
}

TEST(RecorderArgs, LavfiInputThenSegmentOutput) {
  struct Case {
    std::uint32_t width, height, fps, segment_seconds;
    std::string input, seconds;
  };
  const std::vector<Case> cases = {
      {640, 480, 15, 60, "testsrc2=size=640x480:rate=15", "60"},
      {1920, 1080, 30, 30, "testsrc2=size=1920x1080:rate=30", "30"},
      // Nothing is bounded or defaulted here.
      {0, 0, 0, 0, "testsrc2=size=0x0:rate=0", "0"},
  };
  for (const auto& c : cases) {
    auto settings = settings_for("lavfi");
    settings.segment_seconds = c.segment_seconds;
    auto args = build_recorder_ffmpeg_args(settings, "/rec/lavfi", lavfi_capture(c.width, c.height, c.fps));
    ASSERT_TRUE(args.has_value()) << args.error().text;
    Args expected{"-hide_banner", "-loglevel", "warning", "-y", "-re", "-f", "lavfi", "-i", c.input};
    const Args segments = segment_output(c.seconds, "/rec/lavfi/seg-%Y%m%dT%H%M%S.mp4");
    expected.insert(expected.end(), segments.begin(), segments.end());
    EXPECT_EQ(*args, expected) << c.input;
  }
}

TEST(RecorderArgs, OmittedConfigurationKeysGiveUvcAndSixtySecondSegments) {
  auto config = config::read_hub_config_toml("[lumetra]\nenabled = true\ndevice = \"/dev/video7\"\n", nullptr);
  ASSERT_TRUE(config.has_value()) << config.error().text;
  CaptureInputConfig capture;
  capture.device = config->lumetra.device;
  capture.width = 1280;
  capture.height = 720;
  auto args = build_recorder_ffmpeg_args(config->lumetra, "/rec/usb", capture);
  ASSERT_TRUE(args.has_value()) << args.error().text;
  Args expected{"-hide_banner", "-loglevel",   "warning",  "-y", "-f",
                "v4l2",         "-video_size", "1280x720", "-i", "/dev/video7"};
  // Live view is on by default, but without a camera id there is no tap.
  const Args segments = segment_output("60", "/rec/usb/seg-%Y%m%dT%H%M%S.mp4");
  expected.insert(expected.end(), segments.begin(), segments.end());
  EXPECT_EQ(*args, expected);
}

TEST(RecorderArgs, LiveTapNeedsLiveEnabledAndANonBlankCameraId) {
  struct Case {
    bool live_enabled;
    std::optional<std::string> camera_id;
    bool tap;
  };
  const std::vector<Case> cases = {
      {true, std::nullopt, false}, {true, "", false},     {true, " \t ", false},
      {false, "cam-1", false},     {true, "cam-1", true}, {true, " cam-1 ", true},
  };
  for (const auto& c : cases) {
    auto settings = settings_for("lavfi");
    settings.live_enabled = c.live_enabled;
    settings.camera_id = c.camera_id;
    auto args = build_recorder_ffmpeg_args(settings, "/rec/x", lavfi_capture(640, 480, 15));
    ASSERT_TRUE(args.has_value());
    const std::string label = c.camera_id.value_or("(none)");
    if (!c.tap) {
      EXPECT_EQ(args->size(), 4u + 5u + 29u) << label;
      EXPECT_EQ(args->back(), "/rec/x/seg-%Y%m%dT%H%M%S.mp4") << label;
      continue;
    }
    ASSERT_EQ(args->size(), 4u + 7u + 29u + kTapArgs) << label;
    // The tap's viewer waits on each picture: the camera is decoded without frame threads.
    EXPECT_EQ(Args(args->begin() + 4, args->begin() + 11),
              (Args{"-re", "-f", "lavfi", "-thread_type", "slice", "-i", "testsrc2=size=640x480:rate=15"}))
        << label;
    // The port is that of the id as stored, blanks included. Real time: no B-frames or look-ahead,
    // the SDP's Constrained Baseline 3.1, each picture once on the 30 fps grid, a key frame a second,
    // every packet flushed with its length.
    const Args expected{"-map",
                        "0:v",
                        "-c:v",
                        "libx264",
                        "-preset",
                        "veryfast",
                        "-tune",
                        "zerolatency",
                        "-profile:v",
                        "baseline",
                        "-level:v",
                        "3.1",
                        "-bf",
                        "0",
                        "-pix_fmt",
                        "yuv420p",
                        "-vf",
                        kFitTo720p,
                        "-fpsmax",
                        "30",
                        "-fps_mode",
                        "vfr",
                        "-enc_time_base",
                        "1:30",
                        "-b:v",
                        "1500k",
                        "-maxrate",
                        "1500k",
                        "-bufsize",
                        "3000k",
                        "-force_key_frames",
                        "expr:gte(t,n_forced*1)",
                        "-x264-params",
                        "repeat-headers=1",
                        "-muxdelay",
                        "0",
                        "-muxpreload",
                        "0",
                        "-fflags",
                        "+flush_packets",
                        "-flush_packets",
                        "1",
                        "-f",
                        "fifo",
                        "-fifo_format",
                        "mpegts",
                        "-format_opts",
                        "omit_video_pes_length=0:listen=1",
                        "-queue_size",
                        "8",
                        "-drop_pkts_on_overflow",
                        "1",
                        "-attempt_recovery",
                        "1",
                        "-recover_any_error",
                        "1",
                        "-restart_with_keyframe",
                        "1",
                        "unix:" + live_tap_socket_path(*c.camera_id)->string()};
    EXPECT_EQ(tail_of(*args, kTapArgs), expected) << label;
    EXPECT_EQ((*args)[4 + 7 + 28], "/rec/x/seg-%Y%m%dT%H%M%S.mp4") << label;
  }
  EXPECT_NE(live_ingest_tap_helper("cam-1"), live_ingest_tap_helper(" cam-1 "));
}

TEST(RecorderArgs, TapBitrateHasAFloorOfOneHundred) {
  struct Case {
    std::uint32_t kbps;
    std::string rate, buffer;
  };
  const std::vector<Case> cases = {
      {1500, "1500k", "3000k"}, {50, "100k", "200k"},  {0, "100k", "200k"},
      {100, "100k", "200k"},    {101, "101k", "202k"}, {4'000'000'000u, "4000000000k", "8000000000k"},
  };
  for (const auto& c : cases) {
    auto settings = settings_for("lavfi");
    settings.live_enabled = true;
    settings.camera_id = "cam-1";
    settings.live_bitrate_kbps = c.kbps;
    auto args = build_recorder_ffmpeg_args(settings, "/rec/x", lavfi_capture(640, 480, 15));
    ASSERT_TRUE(args.has_value());
    const Args tap = tail_of(*args, kTapArgs);
    EXPECT_EQ(Args(tap.begin() + 24, tap.begin() + 30),
              (Args{"-b:v", c.rate, "-maxrate", c.rate, "-bufsize", c.buffer}))
        << c.kbps;
  }
}

TEST(TranscodeArgs, AppendsTheLivePushAsTheLastOutput) {
  const Args push{"-map",
                  "0:v",
                  "-vf",
                  "scale=-2:'min(720,ih)'",
                  "-c:v",
                  "libx264",
                  "-preset",
                  "ultrafast",
                  "-tune",
                  "zerolatency",
                  "-force_key_frames",
                  "expr:gte(t,n_forced*1)",
                  "-pix_fmt",
                  "yuv420p",
                  "-fps_mode",
                  "vfr",
                  "-enc_time_base",
                  "-1",
                  "-f",
                  "rtsp",
                  "-rtsp_transport",
                  "tcp",
                  "rtsp://relay.example/live/cam-1"};
  EXPECT_EQ(transcode_args({}, "rtsp://relay.example/live/cam-1"), push);

  auto settings = settings_for("lavfi");
  settings.live_enabled = true;
  settings.camera_id = "cam-1";
  auto recorder = build_recorder_ffmpeg_args(settings, "/rec/x", lavfi_capture(640, 480, 15));
  ASSERT_TRUE(recorder.has_value());
  Args expected = *recorder;
  expected.insert(expected.end(), push.begin(), push.end());
  EXPECT_EQ(transcode_args(*recorder, "rtsp://relay.example/live/cam-1"), expected);

  // Without the tap the push's viewer is the one waiting on the pictures: the decoder options come
  // in before the input.
  settings.live_enabled = false;
  auto segments_only = build_recorder_ffmpeg_args(settings, "/rec/x", lavfi_capture(640, 480, 15));
  ASSERT_TRUE(segments_only.has_value());
  const Args pushed = transcode_args(*segments_only, "rtsp://relay.example/live/cam-1");
  EXPECT_EQ(Args(pushed.begin() + 4, pushed.begin() + 11),
            (Args{"-re", "-f", "lavfi", "-thread_type", "slice", "-i", "testsrc2=size=640x480:rate=15"}));
  EXPECT_EQ(pushed.size(), segments_only->size() + 2 + push.size());
}

TEST(LiveDecoding, DecoderOptionsGoRightBeforeTheFirstInputOnce) {
  const struct {
    Args in, out;
  } cases[] = {
      {{"-rtsp_transport", "tcp", "-i", "rtsp://h/x", "-map", "0:v"},
       {"-rtsp_transport", "tcp", "-thread_type", "slice", "-i", "rtsp://h/x", "-map", "0:v"}},
      // A list file read by the concat demuxer: the options still reach the decoder of its input.
      {{"-f", "concat", "-safe", "0", "-i", "/run/list", "-i", "second"},
       {"-f", "concat", "-safe", "0", "-thread_type", "slice", "-i", "/run/list", "-i", "second"}},
      {{"-thread_type", "slice", "-i", "x"}, {"-thread_type", "slice", "-i", "x"}},
      {{"-map", "0:v", "out.mp4"}, {"-map", "0:v", "out.mp4"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_live_decoding(c.in), c.out) << fmt::format("{}", fmt::join(c.in, " "));
  }
}

TEST(TapPort, EqualsCPythonsBytesHashUnderSeedZero) {
  const std::vector<std::string> ids = {"",
                                        "cam-1",
                                        "cam-2",
                                        " cam-1 ",
                                        "仓库-相机01",
                                        "abc",
                                        "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                                        std::string(200, 'x')};
  // Fixed values every station must agree on, whatever the interpreter says.
  const std::map<std::string, std::uint16_t> fixed = {{"cam-1", 49973}, {"abc", 50141}, {"", 50271}};
  platform::Command command;
  command.program = corvane::testing::kPython;
  command.args = {"-c",
                  "import os, sys\n"
                  "for a in sys.argv[1:]:\n"
                  "    print(49152 + (hash(os.fsencode(a) + b'\\xff') & (2**64 - 1)) % 2000)\n"};
  command.args.insert(command.args.end(), ids.begin(), ids.end());
  command.env.set("PYTHONHASHSEED", "0");
  auto run = platform::run(command, 60s);
  ASSERT_TRUE(run.has_value()) << run.error().text;
  ASSERT_TRUE(run->success()) << run->std_err;
  const auto lines = text::lines(run->std_out);
  ASSERT_EQ(lines.size(), ids.size()) << run->std_out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::uint16_t port = live_ingest_tap_helper(ids[i]);
    EXPECT_EQ(std::to_string(port), lines[i]) << ids[i];
    EXPECT_GE(port, 49152) << ids[i];
    EXPECT_LE(port, 51151) << ids[i];
    EXPECT_EQ(live_ingest_tap_helper(ids[i]), port) << ids[i];
    if (const auto it = fixed.find(ids[i]); it != fixed.end()) EXPECT_EQ(port, it->second) << ids[i];
  }
}

TEST(SanitizedChars, OneUnderscorePerCharacterAppended) {
  struct Case {
    std::string prefix, text, expected;
  };
  const std::vector<Case> cases = {
      {"", "cam/01 A", "cam_01_A"}, {"", "仓库门", "___"},           {"ring-", "a.b_c", "ring-a_b_c"},
      {"", "Az09-", "Az09-"},       {"", "\xF0\x9F\x93\xB7x", "_x"},  // one four-byte character
      {"", "a\xFF\xC3z", "a__z"},                                     // bytes that start no character, one each
      {"", "\xE4\xBB", "__"},                                         // a cut-off sequence
  };
  for (const auto& c : cases) {
    std::string out = c.prefix;
    push_sanitized_chars(out, c.text);
    EXPECT_EQ(out, c.expected) << c.text;
  }
}

TEST(SegmentPattern, FolderJoinedWithThePatternAsText) {
  EXPECT_EQ(segment_output_pattern("/var/rec/cam 1"), "/var/rec/cam 1/seg-%Y%m%dT%H%M%S.mp4");
  EXPECT_EQ(segment_output_pattern(fs::path("/var/rec/\xFF")), "/var/rec/\xEF\xBF\xBD/seg-%Y%m%dT%H%M%S.mp4");
}

namespace {

// A TCP client of the recorder's tap that keeps everything it reads (up to a cap) until the stream ends.
class TapReader {
 public:
  explicit TapReader(std::filesystem::path socket) : socket_(std::move(socket)) {}
  ~TapReader() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // ends a read that still waits
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects, trying again until the deadline (ffmpeg opens its listening socket on its own thread).
  bool connect_within(std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      fd_ = corvane::testing::connect_tap_socket(socket_).release();
      if (fd_ >= 0) {
        thread_ = std::thread([this] { read_all(); });
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  bool wait_for_bytes(std::size_t count, std::chrono::seconds deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return bytes_.size() >= count || ended_; }) &&
           bytes_.size() >= count;
  }

  std::string bytes_after_end() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  static constexpr std::size_t kCap = 8 << 20;

  void read_all() {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      if (bytes_.size() < kCap) bytes_.append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }

  std::filesystem::path socket_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string bytes_;
  bool ended_ = false;
};

}  // namespace

TEST(RecorderFfmpeg, LavfiSegmentsStartOnKeyFramesAndTheTapServesMpegTs) {
  corvane::testing::TempDir dir;
  const fs::path segments = dir / "segments";
  fs::create_directories(segments);
  const auto held = corvane::testing::HeldTapPort::take_or_throw("tap-test-");
  const std::string& camera_id = held.camera_id();

  config::LumetraSection settings = settings_for("lavfi");
  settings.camera_id = camera_id;
  settings.live_enabled = true;
  settings.segment_seconds = 2;
  auto args = build_recorder_ffmpeg_args(settings, segments, lavfi_capture(640, 480, 15));
  ASSERT_TRUE(args.has_value()) << args.error().text;

  auto ffmpeg = corvane::testing::start_ffmpeg(*args);
  // Nobody reads the tap yet: the segment output must go on regardless.
  ASSERT_TRUE(corvane::testing::wait_for_segments(segments, 2, ffmpeg))
      << corvane::testing::stop_with_sigint(ffmpeg).std_err;

  TapReader tap(held.tap_socket());
  ASSERT_TRUE(tap.connect_within(corvane::testing::kFfmpegDeadline));
  const bool got_stream = tap.wait_for_bytes(188 * 400, corvane::testing::kFfmpegDeadline);
  // Stopped while the reader is connected: ffmpeg closes every output and ends.
  const auto stopped = corvane::testing::stop_with_sigint(ffmpeg);
  ASSERT_TRUE(got_stream) << stopped.std_err;
  ASSERT_TRUE(stopped.status.has_value()) << "ffmpeg did not end after SIGINT\n" << stopped.std_err;

  const std::string ts = tap.bytes_after_end();
  ASSERT_GE(ts.size(), 188u * 400);
  for (std::size_t at = 0; at + 188 <= ts.size(); at += 188) {
    ASSERT_EQ(ts[at], '\x47') << "no sync byte at " << at;
  }
  corvane::testing::write_file(dir / "tap.ts", ts);
  const auto tap_streams = corvane::testing::probe_streams(dir / "tap.ts");
  ASSERT_EQ(tap_streams.size(), 1u);
  EXPECT_EQ(tap_streams[0].codec, "h264");
  EXPECT_EQ(tap_streams[0].width, 1280);
  EXPECT_EQ(tap_streams[0].height, 720);

  const auto files = corvane::testing::segment_files(segments);
  ASSERT_GE(files.size(), 2u);
  for (const auto& file : files) {
    EXPECT_TRUE(lumetra::parse_segment_time(file.filename().string()).has_value()) << file;
    EXPECT_TRUE(corvane::testing::opens_on_key_frame(file)) << file;
    const auto streams = corvane::testing::probe_streams(file);
    ASSERT_EQ(streams.size(), 1u) << file;
    EXPECT_EQ(streams[0].codec, "h264") << file;
    EXPECT_EQ(streams[0].width, 640) << file;
    EXPECT_EQ(streams[0].height, 480) << file;
    // Every segment starts at time zero, not at its place in the recording.
    const std::string start = corvane::testing::ffprobe({"-show_entries", "format=start_time", "-of", "csv=p=0"}, file);
    ASSERT_FALSE(start.empty()) << file;
    EXPECT_LT(std::stod(start), 1.0) << file;
  }
}

// The tap's cap of 30 pictures a second: a camera at 30 keeps every picture, one a 30th of a second
// after the other; one at 60 is thinned to at most 30, none closer than a 30th. Read from the
// timestamps the tap sends (the test camera's are exact, whatever the machine's load).
TEST(RecorderFfmpeg, TheTapKeepsEveryPictureOfACameraAt30AndThinsOneAt60) {
  struct Case {
    std::uint32_t fps;
    double min_rate, max_rate;
  };
  for (const Case c : {Case{30, 29.5, 30.5}, Case{60, 20.0, 30.5}}) {
    SCOPED_TRACE(fmt::format("{} fps", c.fps));
    corvane::testing::TempDir dir;
    const auto held = corvane::testing::HeldTapPort::take_or_throw("tap-cap-");
    config::LumetraSection settings = settings_for("lavfi");
    settings.camera_id = held.camera_id();
    settings.live_enabled = true;
    auto args = build_recorder_ffmpeg_args(settings, dir.path(), lavfi_capture(640, 360, c.fps));
    ASSERT_TRUE(args.has_value()) << args.error().text;
    auto ffmpeg = corvane::testing::start_ffmpeg(*args);
    TapReader tap(held.tap_socket());
    ASSERT_TRUE(tap.connect_within(corvane::testing::kFfmpegDeadline));
    const bool got_stream = tap.wait_for_bytes(188 * 2000, corvane::testing::kFfmpegDeadline);
    const auto stopped = corvane::testing::stop_with_sigint(ffmpeg);
    ASSERT_TRUE(got_stream) << stopped.std_err;
    corvane::testing::write_file(dir / "tap.ts", tap.bytes_after_end());

    std::vector<double> times;
    std::istringstream probed(corvane::testing::ffprobe(
        {"-select_streams", "v", "-show_entries", "packet=pts_time", "-of", "csv=p=0"}, dir / "tap.ts"));
    for (std::string line; std::getline(probed, line);) {
      if (!text::trim_white(line).empty()) times.push_back(std::stod(line));
    }
    ASSERT_GE(times.size(), 20u) << stopped.std_err;
    std::sort(times.begin(), times.end());
    // A 30th of a second, less the rounding of the stream's 90 kHz clock.
    constexpr double kStep = 1.0 / 30 - 0.0005;
    double closest = 1;
    for (std::size_t i = 1; i < times.size(); ++i) closest = std::min(closest, times[i] - times[i - 1]);
    EXPECT_GE(closest, kStep) << fmt::format("{}", fmt::join(times, " "));
    // The tap may leave out a run while its reader lags (its queue drops, then restarts at a key
    // frame): the rate is taken where pictures came one after the other.
    std::size_t steps = 0;
    double span = 0;
    for (std::size_t i = 1; i < times.size(); ++i) {
      const double gap = times[i] - times[i - 1];
      if (gap < 0.1) {
        ++steps;
        span += gap;
      }
    }
    ASSERT_GT(span, 0) << fmt::format("{}", fmt::join(times, " "));
    const double rate = static_cast<double>(steps) / span;
    EXPECT_GE(rate, c.min_rate) << fmt::format("{}", fmt::join(times, " "));
    EXPECT_LE(rate, c.max_rate) << fmt::format("{}", fmt::join(times, " "));
  }
}

// A camera whose frame rate ffmpeg can only guess gets the stream's 90 kHz clock for one. The
// recorder keeps the camera's own timing: each picture is recorded once, not repeated thousands of
// times (which no encoder keeps up with), and the live tap gets its pictures, each once, all the same.
TEST(RecorderFfmpeg, ACameraOfGuessedFrameRateIsRecordedPictureForPicture) {
  corvane::testing::TempDir dir;
  const fs::path segments = dir / "segments";
  fs::create_directories(segments);
  corvane::testing::FakeRtspCamera camera("viewer", "desk-pass",
                                          corvane::testing::make_wavering_camera_file(dir.path()));
  const auto held = corvane::testing::HeldTapPort::take_or_throw("tap-guess-");

  config::LumetraSection settings = settings_for("rtsp");
  settings.camera_id = held.camera_id();
  settings.live_enabled = true;
  CaptureInputConfig capture;
  capture.device = camera.h264_address();
  capture.rtsp_credentials = RtspCredentials{"viewer", "desk-pass"};
  auto args = build_recorder_ffmpeg_args(settings, segments, capture);
  ASSERT_TRUE(args.has_value()) << args.error().text;

  // The camera serves its file once through; ffmpeg ends with it.
  auto ffmpeg = corvane::testing::start_ffmpeg(*args);
  TapReader tap(held.tap_socket());
  const bool tapped = tap.connect_within(corvane::testing::kFfmpegDeadline);
  auto ended = ffmpeg.wait_for(std::chrono::minutes(3));
  const bool exited = ended.has_value() && ended->has_value();
  if (!exited) (void)corvane::testing::stop_with_sigint(ffmpeg);
  const std::string err = ffmpeg.take_stderr();
  ASSERT_TRUE(exited) << "ffmpeg did not end with the camera's stream\n" << err;
  ASSERT_TRUE(tapped) << err;

  const auto files = corvane::testing::segment_files(segments);
  ASSERT_EQ(files.size(), 1u) << err;
  EXPECT_EQ(corvane::testing::decoded_frames(files[0]), corvane::testing::kWaveringCameraFrames) << err;
  const std::string ts = tap.bytes_after_end();
  ASSERT_FALSE(ts.empty()) << err;
  corvane::testing::write_file(dir / "tap.ts", ts);
  // The tap too shows each picture at most once (its reader may join after the first ones): a
  // constant rate would repeat them up to its cap of 30 a second.
  const int tapped_frames = corvane::testing::decoded_frames(dir / "tap.ts");
  EXPECT_GT(tapped_frames, 0) << err;
  EXPECT_LE(tapped_frames, corvane::testing::kWaveringCameraFrames) << err;
}
