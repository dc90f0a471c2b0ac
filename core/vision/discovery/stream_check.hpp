#pragma once
// Whether ffprobe can open one stream URL within a time limit, and what its first stream looks
// like. Every outcome is one of four verdicts; nothing here logs, and ffprobe's error text only
// decides between them. The URL carries credentials, so it never leaves the check.
//
// Threading: many checks may run at once, each in its caller's task with its own child processes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace corvane::vision::discovery {

struct StreamInfo {
  std::string codec;  // never empty
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<double> fps;

  // {"codec", "width", "height"} and "fps" only when present.
  nlohmann::ordered_json to_json() const;
  bool operator==(const StreamInfo&) const = default;
};

struct StreamVerdict {
  enum class Kind : std::uint8_t { kUsable, kUnauthorized, kFailed, kTimedOut };

  Kind kind = Kind::kFailed;
  std::optional<StreamInfo> info;  // kUsable only

  static StreamVerdict usable(StreamInfo info) { return {Kind::kUsable, std::move(info)}; }
  static StreamVerdict unauthorized() { return {Kind::kUnauthorized, std::nullopt}; }
  static StreamVerdict failed() { return {Kind::kFailed, std::nullopt}; }
  static StreamVerdict timed_out() { return {Kind::kTimedOut, std::nullopt}; }

  bool is_usable() const { return kind == Kind::kUsable; }
  // The number channel results store: usable 0 or 1 (whether fps is present), then 2, 3, 4.
  std::uint8_t number() const;
  bool operator==(const StreamVerdict&) const = default;
};

// The first stream of ffprobe's JSON answer; none without a stream or a codec name.
std::optional<StreamInfo> read_ffprobe_json(std::string_view stdout_text);

// A finished run: exit code 0 reads the answer; otherwise the error output decides (an
// authorisation refusal before a time-out, anything else failed).
StreamVerdict classify_ffprobe_run(bool exit_ok, std::string_view stdout_text, std::string_view stderr_text);

// ffprobe's arguments for `url`: the stream entries as JSON over RTSP/TCP, only the RTSP family of
// protocols allowed, the URL last after "-i" (with a login it then leaves for a list:
// capture::hide_input_logins).
std::vector<std::string> ffprobe_arguments(std::string_view url);

// "ffprobe" in the folder of the given ffmpeg.
std::filesystem::path ffprobe_beside(const std::filesystem::path& ffmpeg);

// What a channel check probes through (shared read-only by every check of a job).
class StreamProber {
 public:
  virtual ~StreamProber() = default;
  // Never throws except for the caller's own cancellation.
  virtual boost::asio::awaitable<StreamVerdict> probe_rtsp_stream(std::string url,
                                                                  std::chrono::nanoseconds time_limit) const = 0;
};

// Candidate ffmpeg executables, in order (the product's: env::resolve_ffmpeg_path()).
using FfmpegCandidates = std::function<std::vector<std::filesystem::path>()>;

// The product's prober: each check searches for a working ffmpeg again (one "-version" run per
// candidate tried, each limited to `version_limit`), then runs the ffprobe beside it. Past
// `time_limit`, or when the check is cancelled, ffprobe's process group is killed and reaped.
class FfprobeStreamProber final : public StreamProber {
 public:
  explicit FfprobeStreamProber(FfmpegCandidates candidates = {},
                               std::chrono::milliseconds version_limit = std::chrono::seconds{10});

  boost::asio::awaitable<StreamVerdict> probe_rtsp_stream(std::string url,
                                                          std::chrono::nanoseconds time_limit) const override;

 private:
  FfmpegCandidates candidates_;
  std::chrono::milliseconds version_limit_;
};

}  // namespace corvane::vision::discovery
