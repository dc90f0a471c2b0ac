// The vision ring writer's folders, adapters and command line; the command line is also run by
// Debian's ffmpeg against a replayed file, the loopback RTSP camera and a listening RTSP receiver.
#include "core/vision/ingest/ring_writer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/capture/capture_backend.hpp"
#include "core/capture/recorder_args.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/platform/port_owner.hpp"
#include "core/platform/process.hpp"
#include "core/vision/ingest/vision_ingest.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/rtsp_camera.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::vision;
using namespace std::chrono_literals;
using capture::VisionSourceEntry;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// The muxer expands this through strftime when it opens a segment, so the file name carries the
// start time that expect_video_only_segments later parses back.
const std::string kPattern = "seg-%Y%m%dT%H%M%S.mp4";

// A new state for each caller, so no test sees an address or adapter another one left behind. Its
// ONVIF adapter is the one ingest_adapter_for hands out.
std::shared_ptr<VisionRingState> empty_state() { return new_vision_ring_index(RingSettings{}, true, false); }

// Credentials stay unset here; the camera tests add them to the entry afterwards.
VisionSourceEntry source(std::string id, std::string adapter_code, std::string source_ref) {
  VisionSourceEntry out;
  out.id = std::move(id);
  out.adapter_code = std::move(adapter_code);
  out.source_ref = std::move(source_ref);
  return out;
}

// The expected tail of a ring command. The path has to come last, because ffmpeg applies output
// options to the next output it reads.
Args segment_muxer(const std::string& seconds, const fs::path& folder) {
  return {"-f",
          "segment",
          "-segment_time",
          seconds,
          "-segment_format",
          "mp4",
          "-segment_format_options",
          "flush_packets=1",
          "-strftime",
          "1",
          (folder / kPattern).string()};
}

// Joins the parts in the order given. That order matters: ffmpeg ties options to the input or
// output that follows them, so input options must stand before their -i.
Args concat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The options every expected command starts with. With -y ffmpeg overwrites an existing file
// instead of asking, which would stall a process nobody answers.
const Args kHead{"-hide_banner", "-loglevel", "warning", "-y"};

}  // namespace

// Replacement counts characters, not bytes: the three Chinese characters take nine bytes in UTF-8
// and still give three underscores. Spaces at the ends are replaced rather than trimmed, letter
// case is kept, and an empty id gets a name of its own.
TEST(RingFolders, OneUnderscorePerReplacedCharacter) {
  struct Case {
    std::string id, folder;
  };
  const std::vector<Case> cases = {
      {"cam/01 A", "cam_01_A"}, {"仓库门", "___"},      {"", "unknown"},    {"a.b", "a_b"},
      {"a_b", "a_b"},           {" cam-9 ", "_cam-9_"}, {"Cam-9", "Cam-9"}, {"..", "__"},
  };
  for (const auto& c : cases) EXPECT_EQ(ring_dir_name(c.id), c.folder) << c.id;
  EXPECT_EQ(camera_ring_dir("/cfg/vision-ring", "a.b"), fs::path("/cfg/vision-ring/a_b"));
  // The mapping is not one to one: ids that differ in a replaced character alone share a folder.
  EXPECT_EQ(camera_ring_dir("/cfg/vision-ring", "a.b"), camera_ring_dir("/cfg/vision-ring", "a_b"));
  // Both dots and the slash are replaced, giving three underscores before the x, so an id cannot
  // climb out of the ring root.
  EXPECT_EQ(camera_ring_dir("/cfg/vision-ring", "../x"), fs::path("/cfg/vision-ring/___x"));
}

// Codes are trimmed before the lookup but compared with their case, and file replay is available
// just when development sources are switched on. A code without an adapter gives a null pointer.
TEST(IngestAdapter, OnvifCamerasShareTheStatesAdapter) {
  const auto state = empty_state();
  struct Case {
    std::string code;
    bool dev_sources;
    std::optional<std::string_view> adapter;
  };
  const std::vector<Case> cases = {
      {" generic_onvif_rtsp ", false, kGenericOnvifRtspCode},
      {"generic_rtsp", false, kGenericRtspCode},
      {" hub_uvc ", false, kHubUvcCode},
      {"file_replay", false, std::nullopt},
      {"file_replay", true, kFileReplayCode},
      {"GENERIC_RTSP", true, std::nullopt},
      {"", true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto adapter = ingest_adapter_for(*state, c.code, c.dev_sources);
    // Null must coincide with nullopt in the table. This stops the test on a mismatch, so the
    // dereference of c.adapter below has a value to read.
    ASSERT_EQ(adapter != nullptr, c.adapter.has_value()) << c.code;
    if (adapter) EXPECT_EQ(adapter->code(), *c.adapter) << c.code;
  }
  // Neither the padding nor the development switch changes which object comes back. Pointers are
  // compared, since two adapters with the same code would look equal otherwise.
  const auto first = ingest_adapter_for(*state, " generic_onvif_rtsp ", false);
  const auto second = ingest_adapter_for(*state, "generic_onvif_rtsp", true);
  EXPECT_EQ(first.get(), state->onvif_adapter().get());
  EXPECT_EQ(second.get(), state->onvif_adapter().get());
  // Other codes get an adapter of their own each time.
  EXPECT_NE(ingest_adapter_for(*state, "generic_rtsp", false).get(),
            ingest_adapter_for(*state, "generic_rtsp", false).get());
}

// Whole argument lists are compared, so an added, dropped or moved option fails the test and not
// just a wrong value.
TEST(RingArgs, CopyForNetworkCamerasEncodeForUsbCameras) {
  const auto state = empty_state();
  const fs::path folder = "/cfg/vision-ring/cam-1";
  const Args rtsp_input{
      "-rtsp_transport", "tcp", "-protocol_whitelist", std::string(capture::kRtspProtocolWhitelist), "-timeout",
      "3000000",         "-i",  "rtsp://10.0.0.9/main"};
  // Mapping 0:v takes the video alone, so a camera's audio never reaches the ring; copying leaves
  // the pictures as the camera encoded them.
  const Args copy{"-map", "0:v", "-c", "copy"};
  // USB pictures are encoded before they are stored. The variable frame rate and the encoder time
  // base of -1, which takes over the input's, keep the device's own timing instead of forcing a
  // constant rate.
  const Args encode{"-map",     "0:v",     "-c:v",      "libx264", "-preset",        "veryfast",
                    "-pix_fmt", "yuv420p", "-fps_mode", "vfr",     "-enc_time_base", "-1"};
  const Args uvc_input{"-f", "v4l2", "-video_size", "1280x720", "-i", "/dev/video3"};
  struct Case {
    std::string label;
    VisionSourceEntry source;
    std::uint32_t segment_seconds;
    Args expected;
  };
  // With no cached stream address the ONVIF adapter falls back to source_ref, hence the same
  // command as for generic_rtsp. The segment length shows up in -segment_time and nowhere else.
  const std::vector<Case> cases = {
      {"generic_rtsp", source("cam-1", "generic_rtsp", "10.0.0.9/main"), 60,
       concat({kHead, rtsp_input, copy, segment_muxer("60", folder)})},
      {"segment length", source("cam-1", "generic_rtsp", "10.0.0.9/main"), 30,
       concat({kHead, rtsp_input, copy, segment_muxer("30", folder)})},
      {"onvif without cache", source("cam-1", "generic_onvif_rtsp", "10.0.0.9/main"), 60,
       concat({kHead, rtsp_input, copy, segment_muxer("60", folder)})},
      {"hub_uvc", source("cam-1", "hub_uvc", "/dev/video3"), 60,
       concat({kHead, uvc_input, encode, segment_muxer("60", folder)})},
      // The video handling compares the code as stored: a padded hub_uvc is copied.
      {"padded hub_uvc", source("cam-1", " hub_uvc ", "/dev/video3"), 60,
       concat({kHead, uvc_input, copy, segment_muxer("60", folder)})},
  };
  for (const auto& c : cases) {
    // The lookup trims the code while the argument builder below sees the entry unchanged. That is
    // how the padded hub_uvc gets the USB input together with the copy options.
    const auto adapter = ingest_adapter_for(*state, c.source.adapter_code, false);
    ASSERT_NE(adapter, nullptr) << c.label;
    auto args = build_ring_ffmpeg_args(*adapter, c.source, folder, c.segment_seconds);
    // The message is evaluated on failure alone, so error() is not touched when there is a value.
    ASSERT_TRUE(args.has_value()) << c.label << ": " << args.error().text;
    EXPECT_EQ(*args, c.expected) << c.label;
    // One whitelist for a network input and none for a device. The label decides which is
    // expected, so a new USB case needs "uvc" in its label.
    EXPECT_EQ(std::count(args->begin(), args->end(), "-protocol_whitelist"),
              c.label.find("uvc") == std::string::npos ? 1 : 0)
        << c.label;
  }
}

// build_ring_ffmpeg_args passes the adapter's own text on unchanged and returns no partial
// command. A camera address of nothing but spaces counts as empty.
TEST(RingArgs, AdapterRefusalIsTheResult) {
  const auto state = empty_state();
  struct Case {
    VisionSourceEntry source;
    std::string text;
  };
  const std::vector<Case> cases = {
      {source("cam-1", "generic_rtsp", "  "), std::string(capture::kEmptyCameraAddressText)},
      {source("cam-1", "file_replay", ""), std::string(kNoReplayFileText)},
      {source("cam-1", "hub_uvc", ""), std::string(capture::kNoUvcDeviceText)},
  };
  for (const auto& c : cases) {
    // Development sources are on because file_replay would otherwise have no adapter to refuse
    // with.
    const auto adapter = ingest_adapter_for(*state, c.source.adapter_code, true);
    ASSERT_NE(adapter, nullptr);
    auto args = build_ring_ffmpeg_args(*adapter, c.source, "/ring/cam-1", 60);
    ASSERT_FALSE(args.has_value()) << c.source.adapter_code;
    EXPECT_EQ(args.error().text, c.text);
  }
}

// The live push is a second output of the same ffmpeg, so the camera is opened once for both the
// ring and the viewer.
TEST(RingArgs, LiveSplitAppendsThePushAfterTheRing) {
  const Args ring = concat({kHead, {"-i", "in.mp4", "-map", "0:v", "-c", "copy"}, segment_muxer("60", "/ring/c")});
  // Without a split the command comes back untouched, including the default threading of its
  // decoder.
  EXPECT_EQ(add_live_split_args(ring, std::nullopt), ring);

  // The session id leaves no trace in the arguments: the result below equals transcode_args, which
  // is given just the ring command and the push address.
  const Args split = add_live_split_args(ring, LiveSplit{"session-7", "rtsp://relay.example/live/c"});
  // The push's viewer waits on the pictures: the input is decoded without frame threads.
  const Args decoded = concat(
      {kHead, {"-thread_type", "slice", "-i", "in.mp4", "-map", "0:v", "-c", "copy"}, segment_muxer("60", "/ring/c")});
  // The ring has 4 + 6 + 11 = 21 arguments, the two for slice threading make 23, and the push adds
  // 23 more for 46 in all. The check must come before the next line, which reads the first 23 and
  // would run past the end of a shorter list.
  ASSERT_EQ(split.size(), decoded.size() + 23);
  EXPECT_EQ(Args(split.begin(), split.begin() + static_cast<std::ptrdiff_t>(decoded.size())), decoded);
  EXPECT_EQ(split, capture::transcode_args(ring, "rtsp://relay.example/live/c"));
  EXPECT_EQ(split.back(), "rtsp://relay.example/live/c");
}

// A reference counts as a device once it holds anything besides white space; spaces around a name
// do not matter, and the name is not looked up on the machine.
TEST(RingStatus, UvcDeviceNamed) {
  for (const auto& [ref, named] : std::vector<std::pair<std::string, bool>>{
           {"", false}, {" \t ", false}, {"/dev/video0", true}, {" cam ", true}}) {
    EXPECT_EQ(uvc_device_named(source("c", "hub_uvc", ref)), named) << ref;
  }
}

namespace {

// A private ring root and the test's input files.
class RingWriterRun : public ::testing::Test {
 protected:
  // An MP4 of testsrc2 H.264 with a key frame every second (10 fps), plus a sine audio track.
  fs::path make_h264_file(const std::string& name, const std::string& size, int seconds) {
    const fs::path file = dir_ / name;
    // Copied video can be cut at key frames only, so the one-second spacing is what lets the tests
    // ask for 1 s segments. The sound is there to show that the ring leaves it out.
    corvane::testing::make_media({"-f",        "lavfi",
                                  "-i",        "testsrc2=size=" + size + ":rate=10",
                                  "-f",        "lavfi",
                                  "-i",        "sine=frequency=440:sample_rate=8000",
                                  "-t",        std::to_string(seconds),
                                  "-c:v",      "libx264",
                                  "-preset",   "ultrafast",
                                  "-g",        "10",
                                  "-pix_fmt",  "yuv420p",
                                  "-c:a",      "aac",
                                  "-shortest", file.string()});
    return file;
  }

  // Builds the ring command for an entry as the writer would, with development sources on so that
  // file_replay works. A failure is recorded and gives an empty list.
  Args ring_args(const VisionSourceEntry& entry, std::uint32_t segment_seconds) {
    const auto adapter = ingest_adapter_for(*state_, entry.adapter_code, true);
    // A fatal assertion needs a function returning void, so the failure is noted here and the next
    // line leaves by hand.
    EXPECT_NE(adapter, nullptr);
    if (!adapter) return {};
    // The folder must exist before ffmpeg starts, as its segment muxer does not create it.
    fs::create_directories(camera_ring_dir(ring_root(), entry.id));
    auto args = build_ring_ffmpeg_args(*adapter, entry, camera_ring_dir(ring_root(), entry.id), segment_seconds);
    EXPECT_TRUE(args.has_value()) << args.error().text;
    return args ? *args : Args{};
  }

  fs::path ring_root() const { return dir_ / "vision-ring"; }

  // Every segment holds exactly one stream: H.264 video of the given size.
  static void expect_video_only_segments(const fs::path& folder, std::size_t at_least, int width, int height) {
    const auto files = corvane::testing::segment_files(folder);
    // A fatal failure here ends this helper and not the calling test, which is why the tests call
    // it last.
    ASSERT_GE(files.size(), at_least);
    for (const auto& file : files) {
      // The name must read back as a time, which proves that ffmpeg expanded the pattern.
      EXPECT_TRUE(lumetra::parse_segment_time(file.filename().string()).has_value()) << file;
      const auto streams = corvane::testing::probe_streams(file);
      // Exactly one stream proves the audio was dropped, and it has to hold before streams[0] is
      // read.
      ASSERT_EQ(streams.size(), 1u) << file;
      EXPECT_EQ(streams[0].type, "video") << file;
      EXPECT_EQ(streams[0].codec, "h264") << file;
      EXPECT_EQ(streams[0].width, width) << file;
      EXPECT_EQ(streams[0].height, height) << file;
    }
  }

  corvane::testing::TempDir dir_;
  // Shared by the ring_args calls of one test; gtest builds a new fixture, and with it a new state
  // and folder, for the next.
  std::shared_ptr<VisionRingState> state_ = empty_state();
};

// Used while polling for a file that may not exist yet. On an error file_size returns the largest
// value, which would pass any "at least" test, so it is turned into 0.
std::uintmax_t size_or_zero(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

bool listening_on(std::uint16_t port) {
  const std::string text = corvane::testing::read_file("/proc/net/tcp");
  return platform::pick_listen_row(platform::parse_proc_net_tcp(text, false), port).has_value();
}

// An ffmpeg that takes one RTSP push at `target` (on `port`) and copies it into `received`, once
// it listens; a child that has ended (the test fails) when it does not within the deadline.
platform::Child rtsp_receiver(std::uint16_t port, const std::string& target, const fs::path& received) {
  // The listen flag makes the -i side an RTSP server, so ffmpeg waits for the push instead of
  // connecting out.
  auto receiver =
      corvane::testing::start_ffmpeg({"-hide_banner", "-loglevel", "warning", "-nostdin", "-y", "-rtsp_flags", "listen",
                                      "-i", target, "-c", "copy", received.string()});
  const auto until = std::chrono::steady_clock::now() + corvane::testing::kFfmpegDeadline;
  bool listening = false;
  // The loop ends when the port listens, when ffmpeg has exited, or at the deadline; the failure
  // below covers the last two.
  while (!listening && receiver.running() && std::chrono::steady_clock::now() < until) {
    listening = listening_on(port);
    if (!listening) std::this_thread::sleep_for(20ms);  // a poll of /proc/net/tcp, bounded above
  }
  if (!listening) ADD_FAILURE() << "no RTSP receiver\n" << corvane::testing::stop_with_sigint(receiver).std_err;
  return receiver;
}

}  // namespace

// The slash in the id becomes an underscore, so the segments are looked for in replay_1.
TEST_F(RingWriterRun, FileReplayCopiesOnlyTheVideo) {
  const fs::path input = make_h264_file("replay.mp4", "320x240", 3);
  const auto entry = source("replay/1", "file_replay", input.string());
  auto ffmpeg = corvane::testing::start_ffmpeg(ring_args(entry, 1));
  const fs::path folder = ring_root() / "replay_1";
  const bool written = corvane::testing::wait_for_segments(folder, 2, ffmpeg);
  // Stopped before the assertions, so its messages are at hand for them. SIGINT also lets ffmpeg
  // finish the open MP4, which could not be probed without its index.
  const auto stopped = corvane::testing::stop_with_sigint(ffmpeg);
  ASSERT_TRUE(written) << stopped.std_err;
  ASSERT_TRUE(stopped.status.has_value()) << stopped.std_err;
  expect_video_only_segments(folder, 2, 320, 240);
}

TEST_F(RingWriterRun, GenericRtspCameraWithCredentialsInItsEntry) {
  const fs::path input = make_h264_file("camera.mp4", "320x240", 6);
  const std::string user = "viewer";
  // The @ and the colon separate the parts of an address, so left as they are they would move
  // where the host begins.
  const std::string password = "p@ss:w0rd";
  corvane::testing::FakeRtspCamera camera(user, password, input);

  auto entry = source("cam-rtsp", "generic_rtsp", camera.h264_address());
  entry.credentials = capture::RtspCredentials{user, password};
  const Args args = ring_args(entry, 1);
  // The credentials travel in the URL, percent-encoded.
  EXPECT_NE(std::find(args.begin(), args.end(), "rtsp://viewer:p%40ss%3Aw0rd@" + camera.h264_address()), args.end());

  auto ffmpeg = corvane::testing::start_ffmpeg(args);
  const fs::path folder = ring_root() / "cam-rtsp";
  const bool written = corvane::testing::wait_for_segments(folder, 2, ffmpeg);
  const auto stopped = corvane::testing::stop_with_sigint(ffmpeg);
  ASSERT_TRUE(written) << stopped.std_err;
  ASSERT_TRUE(stopped.status.has_value()) << stopped.std_err;
  expect_video_only_segments(folder, 2, 320, 240);
}

TEST_F(RingWriterRun, LiveSplitPushesAt720LinesWhileTheRingRecords) {
  // Larger than the push, so that scaling shows: 1080 lines become 720, and the width follows as
  // 1920 * 720 / 1080 = 1280.
  const fs::path input = make_h264_file("big.mp4", "1920x1080", 2);
  const std::uint16_t port = corvane::testing::free_port();
  const std::string target = "rtsp://127.0.0.1:" + std::to_string(port) + "/x";
  const fs::path received = dir_ / "out.ts";
  // The receiver has to listen before the pusher starts, because the pusher connects to it.
  auto receiver = rtsp_receiver(port, target, received);
  ASSERT_TRUE(receiver.running());

  const auto entry = source("cam-big", "file_replay", input.string());
  const Args args = add_live_split_args(ring_args(entry, 1), LiveSplit{"session-1", target});
  auto pusher = corvane::testing::start_ffmpeg(args);
  const fs::path folder = ring_root() / "cam-big";

  // The push arrives, and the ring keeps adding segments after it does.
  bool pushed = false;
  const auto push_until = std::chrono::steady_clock::now() + corvane::testing::kFfmpegDeadline;
  while (!pushed && pusher.running() && std::chrono::steady_clock::now() < push_until) {
    // Some output must really have arrived, not just a created file. MPEG-TS has no closing index,
    // so it is usable while it grows.
    pushed = size_or_zero(received) >= 64 * 1024;
    if (!pushed) std::this_thread::sleep_for(20ms);
  }
  // Counted after the push has arrived, so one more segment than this must have been started or
  // finished while both outputs were running.
  const std::size_t segments_then = corvane::testing::segment_files(folder).size();
  // Without a push the wait is skipped, and the test goes straight to stopping ffmpeg and
  // reporting.
  const bool ring_goes_on = pushed && corvane::testing::wait_for_segments(folder, segments_then + 1, pusher);
  const auto pusher_stopped = corvane::testing::stop_with_sigint(pusher);
  ASSERT_TRUE(pushed) << pusher_stopped.std_err;
  ASSERT_TRUE(ring_goes_on) << pusher_stopped.std_err;
  ASSERT_TRUE(pusher_stopped.status.has_value()) << pusher_stopped.std_err;

  // The receiver ends when the pusher tears the session down.
  auto receiver_end = receiver.wait_for(corvane::testing::kFfmpegDeadline);
  ASSERT_TRUE(receiver_end.has_value() && receiver_end->has_value())
      << corvane::testing::stop_with_sigint(receiver).std_err;

  const auto pushed_streams = corvane::testing::probe_streams(received);
  ASSERT_EQ(pushed_streams.size(), 1u);
  EXPECT_EQ(pushed_streams[0].codec, "h264");
  EXPECT_EQ(pushed_streams[0].height, 720);
  EXPECT_EQ(pushed_streams[0].width, 1280);
  // The ring keeps the full size, so the scaling touched the push alone.
  expect_video_only_segments(folder, 2, 1920, 1080);
}

// A camera whose frame rate ffmpeg can only guess gets the stream's 90 kHz clock for one; the push
// keeps the camera's own timing and carries each picture once.
TEST_F(RingWriterRun, LiveSplitOfACameraOfGuessedFrameRatePushesEachPictureOnce) {
  corvane::testing::FakeRtspCamera camera("viewer", "desk-pass",
                                          corvane::testing::make_wavering_camera_file(dir_.path()));
  // The port is picked before the receiver starts and goes into the target, which the receiver and
  // the pusher must share.
  const std::uint16_t port = corvane::testing::free_port();
  const std::string target = "rtsp://127.0.0.1:" + std::to_string(port) + "/x";
  const fs::path received = dir_ / "out.ts";
  auto receiver = rtsp_receiver(port, target, received);
  ASSERT_TRUE(receiver.running());

  auto entry = source("cam-guess", "generic_rtsp", camera.h264_address());
  entry.credentials = capture::RtspCredentials{"viewer", "desk-pass"};
  // With 60 s segments the whole recording is expected in one file, which makes its pictures easy
  // to count.
  auto pusher = corvane::testing::start_ffmpeg(add_live_split_args(ring_args(entry, 60), LiveSplit{"s-1", target}));
  // The camera serves its file once through: the ring writer ends with it, and the receiver with the push.
  auto pushed = pusher.wait_for(std::chrono::minutes(3));
  // A pusher that is still running is stopped here, before its messages are taken and before a
  // failed assertion leaves the test.
  if (!pushed || !*pushed) (void)corvane::testing::stop_with_sigint(pusher);
  const std::string err = pusher.take_stderr();
  ASSERT_TRUE(pushed && *pushed) << "the ring writer did not end with the camera's stream\n" << err;
  auto receiver_end = receiver.wait_for(corvane::testing::kFfmpegDeadline);
  ASSERT_TRUE(receiver_end.has_value() && receiver_end->has_value())
      << corvane::testing::stop_with_sigint(receiver).std_err;

  // The count must match exactly: filling up to the guessed rate would repeat pictures and give
  // more, while dropping would give fewer.
  EXPECT_EQ(corvane::testing::decoded_frames(received), corvane::testing::kWaveringCameraFrames) << err;
  const auto files = corvane::testing::segment_files(ring_root() / "cam-guess");
  // Must hold before files[0] is read, and makes the count below cover the whole recording.
  ASSERT_EQ(files.size(), 1u) << err;
  EXPECT_EQ(corvane::testing::decoded_frames(files[0]), corvane::testing::kWaveringCameraFrames) << err;
}
