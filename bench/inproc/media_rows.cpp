// The in-process rows of ffmpeg, JPEG and RTP: 9, 13 and 14.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>
#include <turbojpeg.h>

#include <nlohmann/json.hpp>
#include <srtp2/srtp.h>

#include "bench/inproc/harness.hpp"
#include "core/base/clock.hpp"
#include "core/capture/ffmpeg_exec.hpp"
#include "core/live/webrtc/dtls_srtp.hpp"
#include "core/live/webrtc/rtp_h264.hpp"
#include "core/lumetra/cloud_sync/keyframe_extract.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/vision/detectors/vision_detectors.hpp"
#include "core/vision/detectors/vision_frames.hpp"

namespace corvane::bench::inproc {

// ---- row 9: one keyframe grab ----

Paths keyframe_grab(bool short_run) {
  struct State {
    std::filesystem::path folder;
    std::filesystem::path segment;
    std::filesystem::path ffmpeg;
    double offset = 30.0;
    corvane::runtime::TaskRuntime tasks;
    std::string last;
    ~State() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  };
  auto state = std::make_shared<State>();
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
  expect(::mkdtemp(pattern.data()) != nullptr, "no temporary folder");
  state->folder = pattern;
  state->segment = state->folder / "seg-20240501T100000.mp4";
  auto ffmpeg = state->tasks.block_on(corvane::capture::validate_ffmpeg_binary());
  expect(ffmpeg.has_value(), "no working ffmpeg");
  state->ffmpeg = *ffmpeg;
  // A recorder-like 1080p segment; the short run makes a 3 s one and grabs at 1 s.
  const std::string seconds = short_run ? "3" : "35";
  if (short_run) state->offset = 1.0;
  corvane::platform::Command make;
  make.program = state->ffmpeg.string();
  make.args = {"-hide_banner",
               "-loglevel",
               "error",
               "-f",
               "lavfi",
               "-i",
               "testsrc2=size=1920x1080:rate=25",
               "-t",
               seconds,
               "-c:v",
               "libx264",
               "-preset",
               "veryfast",
               "-g",
               "50",
               "-pix_fmt",
               "yuv420p",
               state->segment.string()};
  const auto made = corvane::platform::run(make, std::chrono::minutes{5});
  expect(made && made->success(), "the 1080p segment was not made");

  Paths paths;
  paths.hub = [state] {
    auto grabbed = state->tasks.block_on(corvane::lumetra::extract_keyframe(state->segment, "bench", state->offset));
    expect(grabbed.has_value(), grabbed ? "" : grabbed.error().text);
    state->last = std::move(*grabbed);
  };
  // The floor: one working-ffmpeg check (`-version`, its output read) and the grab, both bare.
  paths.floor = [state] {
    corvane::platform::Command version;
    version.program = state->ffmpeg.string();
    version.args = {"-version"};
    version.std_in = corvane::platform::Input::null();
    version.std_err = corvane::platform::Output::discard();
    const auto checked = corvane::platform::run(version, std::chrono::seconds{30});
    expect(checked && checked->success() && !checked->std_out.empty(), "the bare ffmpeg -version failed");
    corvane::platform::Command bare;
    bare.program = state->ffmpeg.string();
    bare.args = {"-hide_banner",
                 "-loglevel",
                 "error",
                 "-ss",
                 corvane::lumetra::keyframe_offset_text(state->offset),
                 "-i",
                 state->segment.string(),
                 "-frames:v",
                 "1",
                 "-q:v",
                 "3",
                 "-y",
                 (state->folder / "bare.jpg").string()};
    bare.std_out = corvane::platform::Output::discard();
    bare.std_err = corvane::platform::Output::discard();
    const auto ran = corvane::platform::run(bare, std::chrono::seconds{30});
    expect(ran && ran->success(), "the bare grab failed");
  };
  paths.check = [state] {
    expect(state->last.size() > 2 && static_cast<unsigned char>(state->last[0]) == 0xFF &&
               static_cast<unsigned char>(state->last[1]) == 0xD8,
           "the grab is a JPEG");
    expect(std::filesystem::file_size(state->folder / "bare.jpg") > 0, "the bare grab wrote a picture");
  };
  return paths;
}

// ---- row 13: packetise and protect a 720p IDR unit ----

Paths packetise_and_protect(bool) {
  namespace webrtc = corvane::live::webrtc;
  struct State {
    std::string unit;
    webrtc::H264Packetizer packetizer{0x5eed5eed, 1};
    std::unique_ptr<webrtc::SrtpSession> srtp;
    srtp_t floor_session = nullptr;
    std::vector<std::string> plain;  // the unit's packets, for the floor
    std::vector<std::string> buffers;
    std::size_t hub_packets = 0;
    std::size_t hub_bytes = 0;
    ~State() {
      if (floor_session) srtp_dealloc(floor_session);
    }
  };
  auto state = std::make_shared<State>();
  // A 720p IDR unit as the live tap writes it: SPS, PPS and an 80 kB slice (no start code inside).
  const std::string start("\0\0\0\1", 4);
  std::string slice(80000, '\0');
  std::uint32_t x = 12345;
  for (auto& c : slice) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(2 + (x >> 16) % 250);
  }
  slice[0] = '\x65';
  state->unit =
      start + std::string("\x67\x64\x00\x1f\xac\xd9", 6) + start + std::string("\x68\xeb\xe3\xcb", 4) + start + slice;
  webrtc::SrtpKeys keys{std::string(30, '\x11'), std::string(30, '\x22')};
  auto srtp = webrtc::SrtpSession::create(keys, webrtc::DtlsRole::kServer);
  expect(srtp.has_value(), "no SRTP session");
  state->srtp = std::move(*srtp);
  // The floor: libsrtp2 alone, same policy and key, on the same packets in place.
  srtp_policy_t policy{};
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  policy.ssrc.type = ssrc_any_outbound;
  std::string key = keys.server_key_salt;
  policy.key = reinterpret_cast<unsigned char*>(key.data());
  policy.window_size = 1024;
  policy.allow_repeat_tx = 1;  // the same packets every sample
  expect(srtp_create(&state->floor_session, &policy) == srtp_err_status_ok, "no floor SRTP session");
  webrtc::H264Packetizer for_floor(0x5eed5eed, 1);
  for_floor.packetize(96, 0, state->unit, state->plain);
  for (const auto& p : state->plain) state->buffers.emplace_back(p.size() + SRTP_MAX_TRAILER_LEN, '\0');

  Paths paths;
  paths.hub = [state] {
    std::vector<std::string> packets;
    state->packetizer.packetize(96, 0, state->unit, packets);
    std::size_t bytes = 0;
    for (const auto& p : packets) {
      auto protected_packet = state->srtp->protect_rtp(p);
      expect(protected_packet.has_value(), "protect failed");
      bytes += protected_packet->size();
    }
    state->hub_packets = packets.size();
    state->hub_bytes = bytes;
    g_sink = g_sink + bytes;
  };
  paths.floor = [state] {
    for (std::size_t i = 0; i < state->plain.size(); ++i) {
      auto& b = state->buffers[i];
      std::copy(state->plain[i].begin(), state->plain[i].end(), b.begin());
      int len = static_cast<int>(state->plain[i].size());
      expect(srtp_protect(state->floor_session, b.data(), &len) == srtp_err_status_ok, "srtp_protect failed");
      g_sink = g_sink + static_cast<std::uint64_t>(len);
    }
  };
  paths.check = [state] {
    expect(state->hub_packets == state->plain.size() && state->hub_packets >= 70, "the unit spans its packets");
    std::size_t plain_bytes = 0;
    for (const auto& p : state->plain) plain_bytes += p.size() + 10;
    expect(state->hub_bytes == plain_bytes, "each packet carries a 10-byte tag");
  };
  return paths;
}

// ---- row 14: the frame pump's cut and decode ----

Paths frame_pump_decode(bool short_run) {
  struct State {
    std::vector<std::string> frames;  // the stream cut at its pictures, as ffmpeg wrote them
    vision::MjpegCutter cutter;       // the pump's read buffer
    corvane::JpegDecoder decoder;     // the pump's decoder
    std::size_t next = 0;             // of the hub path
    std::size_t floor_next = 0;       // of the floor
    std::optional<vision::DetectorFrame> last;
    tjhandle handle = nullptr;
    std::vector<unsigned char> pixels;
    ~State() {
      if (handle != nullptr) tjDestroy(handle);
    }
  };
  auto state = std::make_shared<State>();
  corvane::runtime::TaskRuntime tasks;
  auto ffmpeg = tasks.block_on(corvane::capture::validate_ffmpeg_binary());
  expect(ffmpeg.has_value(), "no working ffmpeg");
  // What the pump reads from ffmpeg: a moving 1280x720 picture as MJPEG at 8 pictures a second.
  // Written to a file: captured output comes back as text, not as bytes.
  std::string folder = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
  expect(::mkdtemp(folder.data()) != nullptr, "no temporary folder");
  const std::filesystem::path file = std::filesystem::path(folder) / "stream.mjpeg";
  corvane::platform::Command record;
  record.program = ffmpeg->string();
  record.args = {"-hide_banner",
                 "-loglevel",
                 "error",
                 "-f",
                 "lavfi",
                 "-i",
                 "testsrc2=size=1280x720:rate=8",
                 "-t",
                 short_run ? "2" : "4",
                 "-an",
                 "-f",
                 "image2pipe",
                 "-vcodec",
                 "mjpeg",
                 "-q:v",
                 "4",
                 file.string()};
  const auto recorded = corvane::platform::run(record, std::chrono::minutes{2});
  std::string stream;
  {
    std::ifstream in(file, std::ios::binary);
    stream.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  expect(recorded && recorded->success(), "the MJPEG stream was not recorded");
  {
    vision::MjpegCutter cutter;
    cutter.append(stream);
    while (auto jpeg = cutter.next()) state->frames.emplace_back(*jpeg);
  }
  expect(state->frames.size() >= 8, "the stream holds pictures");
  state->handle = tjInitDecompress();
  expect(state->handle != nullptr, "no decompressor");
  state->pixels.resize(std::size_t{1280} * 720 * 3);

  Paths paths;
  // One picture's bytes arrive; the pump cuts and decodes everything complete in its buffer.
  paths.hub = [state] {
    const std::string& bytes = state->frames[state->next++ % state->frames.size()];
    state->cutter.append(bytes);
    while (auto jpeg = state->cutter.next()) {
      auto frame = vision::decode_jpeg_frame(state->decoder, *jpeg, corvane::WallTime{});
      expect(frame.has_value(), frame ? "" : frame.error().text);
      state->last = std::move(*frame);
    }
  };
  paths.floor = [state] {
    const std::string& bytes = state->frames[state->floor_next++ % state->frames.size()];
    const int status = tjDecompress2(state->handle, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                     state->pixels.data(), 1280, 0, 720, TJPF_RGB, 0);
    expect(status == 0, "the bare decode failed");
    g_sink = g_sink + state->pixels[state->pixels.size() / 2];
  };
  paths.check = [state] {
    expect(state->last.has_value(), "a frame was decoded");
    expect(state->last->width == 1280 && state->last->height == 720, "the frame is 1280x720");
    expect(state->last->rgb.size() == std::size_t{1280} * 720 * 3, "3 bytes a pixel");
    expect(state->cutter.pending().empty(), "every picture was cut off the buffer");
  };
  return paths;
}

}  // namespace corvane::bench::inproc
