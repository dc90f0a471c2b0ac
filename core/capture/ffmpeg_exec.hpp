#pragma once
// Which ffmpeg executable a job runs. The ordinary ffmpeg (recording, frame grabs, device
// listings) is the first candidate of env's search that runs "-version"; live pushes prefer a
// streaming build "ffmpeg-stream" with the WHIP muxer, whose candidates are listed here together
// with the two text tests of the push self-test. Nothing is kept between calls.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvane::capture {

inline constexpr const char* kStreamFfmpegFileName = "ffmpeg-stream";
// Full path of a streaming ffmpeg that goes before the shipped one; counts only when it names an
// existing file.
inline constexpr const char* kStreamFfmpegOverrideVariable = "QUILLORY_FFMPEG_STREAM";

// The first candidate of env::resolve_ffmpeg_path() that runs "-version" with exit code 0 (each
// run killed and reaped at env's time-out); none when no candidate passes. Runs the candidates on
// the blocking pool on every call; logs nothing.
boost::asio::awaitable<std::optional<std::filesystem::path>> validate_ffmpeg_binary();

// "resources/ffmpeg-stream" beside the program, then "ffmpeg-stream" in its folder; none without a
// program folder. Existence is the caller's business.
std::vector<std::filesystem::path> shipped_stream_ffmpeg_candidates(
    const std::optional<std::filesystem::path>& program_folder);

// What stream_ffmpeg_candidates looks at; tests fill it in.
struct StreamFfmpegSearch {
  std::optional<std::string> override_path;  // the value of QUILLORY_FFMPEG_STREAM
  std::optional<std::filesystem::path> program_folder;
  std::vector<std::filesystem::path> ordinary;  // env::resolve_ffmpeg_path()
};

// In order, each path once: the override when it is an existing file, the shipped streaming
// builds that exist, the first ordinary candidate. Runs nothing.
std::vector<std::filesystem::path> stream_ffmpeg_candidates(const StreamFfmpegSearch& search);
// The same from the environment, the running program's folder and env's ffmpeg search.
std::vector<std::filesystem::path> stream_ffmpeg_candidates();

// Whether the standard output of "ffmpeg -hide_banner -muxers" lists the WHIP muxer: some
// white-space-separated word is exactly "whip".
bool muxer_list_has_whip(std::string_view listing);

enum class PushErrorClass : std::uint8_t {
  server_reached = 0,  // the push got an answer: an HTTP error, a server reply, undecodable data
  tls_failure = 1,     // certificate verification or the SSL layer failed
  unclassified = 2,
};

// Sorts the error output of a trial push by the phrases ffmpeg writes (ASCII case ignored).
PushErrorClass classify_push_error(std::string_view error_text);

}  // namespace corvane::capture
