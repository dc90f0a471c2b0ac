/*
 * Runs ffmpeg and ffprobe for tests and makes the media files they work on. A recording goes from
 * start_ffmpeg through wait_for_segments, which polls the folder, to stop_with_sigint, which ends
 * the child and collects its messages. The ffprobe helper answers every failure with empty text,
 * which the functions built on it turn into no streams, false or -1. The searches for child
 * processes read /proc and so need Linux.
 */
#include "tests/support/ffmpeg_segments.hpp"

#include <algorithm>
#include <csignal>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/text.hpp"
#include "core/capture/recorder_args.hpp"
#include "core/capture/rtsp_url.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

platform::Child start_ffmpeg(std::vector<std::string> args) {
  platform::Command command;
  command.program = "ffmpeg";
  command.args = std::move(args);
  command.std_out = platform::Output::discard();
  command.std_err = platform::Output::capture(256 * 1024);
  auto child = platform::spawn(command);
  // The check is not fatal, so after a failed start the caller goes on with an empty Child.
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().text);
  return child ? std::move(*child) : platform::Child{};
}

std::vector<fs::path> segment_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error code a folder that does not exist yet gives an empty list instead of an
  // exception, so polling may begin before the writer has made it.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("seg-") && name.ends_with(".mp4")) out.push_back(entry.path());
  }
  // Directory order is unspecified; callers rely on the names being in order.
  std::sort(out.begin(), out.end());
  return out;
}

bool wait_for_segments(const fs::path& folder, std::size_t count, platform::Child& child,
                       std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (segment_files(folder).size() >= count) return true;
    // Counted again because the child may write its last file between the count above and its
    // exit: with 1 of 2 seen, then the second written and the child gone, the answer is still
    // true.
    if (!child.running()) return segment_files(folder).size() >= count;
    // A poll of the folder, not a wait for time to pass: the deadline above bounds it.
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

StopResult stop_with_sigint(platform::Child& child, std::chrono::seconds deadline) {
  StopResult out;
  (void)child.signal(SIGINT);
  auto waited = child.wait_for(deadline);
  // The outer check is for an error while waiting, the inner one for a deadline that passed.
  // Either way the whole process tree is killed, and the status stays empty.
  if (waited && *waited) {
    out.status = **waited;
  } else {
    (void)child.kill_tree(SIGKILL);
    (void)child.wait_for(10s);
  }
  // Taken after the exit or the kill, so it includes what ffmpeg prints while closing. Input
  // addresses in it may hold logins, hence the masking.
  out.std_err = capture::redact_url_credentials(text::to_valid_utf8(child.take_stderr()));
  return out;
}

std::string ffprobe(const std::vector<std::string>& args, const fs::path& file) {
  platform::Command command;
  command.program = "ffprobe";
  command.args = {"-v", "error"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.args.push_back(file.string());
  auto run = platform::run(command, kFfmpegDeadline);
  if (!run || !run->success()) return {};
  return run->std_out;
}

std::vector<ProbedStream> probe_streams(const fs::path& file) {
  const auto json = nlohmann::json::parse(
      ffprobe({"-show_entries", "stream=codec_type,codec_name,width,height", "-of", "json"}, file), nullptr, false);
  std::vector<ProbedStream> out;
  // Empty text from a failed ffprobe parses to a discarded value, which is no object, so it ends
  // here too.
  if (!json.is_object() || !json.contains("streams")) return out;
  for (const auto& stream : json.at("streams")) {
    ProbedStream probed;
    probed.type = stream.value("codec_type", "");
    probed.codec = stream.value("codec_name", "");
    probed.width = stream.value("width", 0);
    probed.height = stream.value("height", 0);
    out.push_back(std::move(probed));
  }
  return out;
}

bool opens_on_key_frame(const fs::path& file) {
  const std::string flags = ffprobe(
      {"-select_streams", "v:0", "-read_intervals", "%+#1", "-show_entries", "frame=key_frame", "-of", "csv=p=0"},
      file);
  // Only the first packet is read, and the output is "1" or "0" with a line end after it, hence
  // the prefix test. Empty text gives false.
  return flags.starts_with("1");
}

// ASSERT needs a function that returns void, and it leaves only this one: a caller continues after
// a failure. With -y an existing output file is overwritten without a question.
void make_media(std::vector<std::string> args) {
  platform::Command command;
  command.program = "ffmpeg";
  command.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  auto run = platform::run(command, kFfmpegDeadline);
  ASSERT_TRUE(run.has_value()) << run.error().text;
  ASSERT_TRUE(run->success()) << run->status.describe() << "\n" << run->std_err;
}

fs::path make_wavering_camera_file(const fs::path& workdir) {
  const fs::path untimed = workdir / "untimed.mp4";
  platform::Command command;
  command.program = kPython;
  command.args = {"-B", (fakes_dir().parent_path() / "support" / "untimed_h264.py").string(), untimed.string(),
                  std::to_string(kWaveringCameraFrames)};
  const auto made = platform::run(command, kFfmpegDeadline);
  EXPECT_TRUE(made.has_value() && made->success())
      << (made ? made->status.describe() + "\n" + made->std_err : made.error().text);
  // The timestamps in the 90 kHz units of the file's track: 100 ms apart, give or take 40 ms.
  const fs::path wavering = workdir / "wavering.mp4";
  // N*9000 is the even 100 ms step and 3600 the 40 ms swing. Frame 1 lands at 9000 + 2365 = 11365,
  // about 126 ms, and frame 2 at 21566, about 240 ms. Neighbours stay at least 9000 - 7200 = 1800
  // units (20 ms) apart, so time never runs backwards. The frames are copied, not encoded again,
  // and the track timescale keeps these units exact.
  make_media({"-i", untimed.string(), "-c", "copy", "-bsf:v", "setts=time_base=1/90000:ts=N*9000+3600*sin(N*7)",
              "-video_track_timescale", "90000", wavering.string()});
  return wavering;
}

PowerCutSegment make_power_cut_segment(const fs::path& workdir) {
  // 8 s at 10 frames a second with key frames forced at 0 s and 4 s. The segmenter can cut only at
  // a key frame, so this gives part-0 and part-1 with 40 frames each.
  make_media({"-f",
              "lavfi",
              "-i",
              "testsrc2=size=320x240:rate=10",
              "-t",
              "8",
              "-c:v",
              "libx264",
              "-preset",
              "veryfast",
              "-pix_fmt",
              "yuv420p",
              "-force_key_frames",
              "expr:gte(t,n_forced*4)",
              "-f",
              "segment",
              "-segment_time",
              "4",
              "-segment_format",
              "mp4",
              "-reset_timestamps",
              "1",
              (workdir / "part-%d.mp4").string()});
  const std::string whole = read_file(workdir / "part-1.mp4");
  // A box is a 4-byte length followed by its 4-byte type, so each begins 4 bytes before its name.
  // The index comes last, so its name is searched from the end, past frame bytes that might spell
  // it. With "mdat" at 40 and "moov" at 90004, the result is bytes 0 to 35, the 8-byte open box
  // header, and bytes 44 to 89999.
  const std::size_t moov = whole.rfind("moov");
  const std::size_t mdat = whole.find("mdat");
  // The lengths computed below are unsigned and would wrap if a box were missing or the index
  // stood before the frames.
  if (moov == std::string::npos || mdat == std::string::npos || mdat < 4 || moov < mdat) {
    ADD_FAILURE() << "ffmpeg wrote no closed segment to cut";
    return {workdir / "part-0.mp4", {}};
  }
  // The frame box as written before the close: length 0, frames up to where the index begins.
  return {workdir / "part-0.mp4",
          whole.substr(0, mdat - 4) + std::string("\0\0\0\0mdat", 8) + whole.substr(mdat + 4, moov - 4 - mdat - 4)};
}

namespace {

// The children of this process (zombies too): pid, command name and /proc folder of each.
std::vector<std::tuple<pid_t, std::string, fs::path>> own_children() {
  std::vector<std::tuple<pid_t, std::string, fs::path>> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces and parentheses, so it
    // runs from the first "(" to the last ")". "4711 (a) b) S 4700" gives the name "a) b", state S
    // and parent 4700.
    const auto open = stat.find('(');
    const auto paren = stat.rfind(')');
    if (open == std::string::npos || paren == std::string::npos || paren < open) continue;
    std::istringstream rest(stat.substr(paren + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != ::getpid()) continue;
    found.emplace_back(static_cast<pid_t>(std::stol(name)), stat.substr(open + 1, paren - open - 1), entry.path());
  }
  return found;
}

}  // namespace

std::optional<pid_t> child_writing_into(const fs::path& folder) {
  for (const auto& [pid, command, proc] : own_children()) {
    // The arguments in cmdline are separated by zero bytes, which the string search passes over.
    // An ended child that is not yet reaped has an empty cmdline, so it is not found here.
    if (read_file(proc / "cmdline").find(folder.string()) != std::string::npos) return pid;
  }
  return std::nullopt;
}

std::vector<pid_t> own_ffmpeg_children() {
  std::vector<pid_t> found;
  for (const auto& [pid, command, proc] : own_children()) {
    // The name comes from stat, which a zombie still has, so ended children are listed too.
    if (command == "ffmpeg") found.push_back(pid);
  }
  return found;
}

std::string segment_name_at(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  ::localtime_r(&t, &local);
  // The expanded name and its terminator must fit into these 32 bytes.
  char text[32];
  std::strftime(text, sizeof text, std::string(capture::kSegmentNamePattern).c_str(), &local);
  return text;
}

int decoded_frames(const fs::path& file) {
  const std::string out = ffprobe(
      {"-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0"}, file);
  // An MPEG-TS file lists its stream twice, once in its program: the first line counts.
  const std::string digits(text::trim_white(std::string_view(out).substr(0, out.find('\n'))));
  // Text such as "N/A" would make stoi throw, so anything but plain digits becomes -1. "40" on two
  // lines gives 40.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(digits);
}

PlantedSegment plant_segment_of_this_second(const fs::path& folder, const fs::path& closed) {
  PlantedSegment planted;
  // Decoded before the wait for a fresh second, because decoding takes time that would otherwise
  // be lost from that second.
  planted.frames = decoded_frames(closed);
  EXPECT_GT(planted.frames, 0) << closed;
  // Early in a second whose name is still free: the restart that follows has most of it to go.
  const bool early = eventually([&] {
    const auto now = std::chrono::system_clock::now();
    const auto into = now.time_since_epoch() % std::chrono::seconds{1};
    // At 90 ms into a second the name is tried; at 400 ms the poll goes on until the next second
    // begins. One reading of the clock serves both this check and the name, so they cannot fall
    // into different seconds.
    if (into >= std::chrono::milliseconds{150}) return false;
    planted.path = folder / segment_name_at(now);
    return !fs::exists(planted.path);
  });
  EXPECT_TRUE(early) << "no free second";
  // Without an overwrite option the copy fails on an existing file, so a segment already there is
  // not replaced.
  fs::copy_file(closed, planted.path);
  planted.size = fs::file_size(planted.path);
  return planted;
}

}  // namespace corvane::testing
