#include "core/vision/discovery/stream_check.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/json_reader.hpp"
#include "core/base/text.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/capture/input_list.hpp"
#include "core/env/ffmpeg_locate.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::vision::discovery {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// What is kept of each of ffprobe's outputs; the rest is read and dropped.
constexpr std::size_t kOutputCap = std::size_t{1} << 20;

// A dimension that is no whole number within 32 bits is unknown (0), never cut to its low bits.
std::uint32_t dimension(const json& stream, const char* key) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  const auto it = stream.find(key);
  if (it == stream.end()) return 0;
  if (it->is_number_unsigned()) {
    const std::uint64_t value = it->get<std::uint64_t>();
    return value <= kMax ? static_cast<std::uint32_t>(value) : 0;
  }
  if (it->is_number_integer()) {
    const std::int64_t value = it->get<std::int64_t>();
    return value >= 0 && static_cast<std::uint64_t>(value) <= kMax ? static_cast<std::uint32_t>(value) : 0;
  }
  return 0;
}

std::optional<double> decimal(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> frame_rate(const json& stream) {
  const auto it = stream.find("avg_frame_rate");
  if (it == stream.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  const auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const auto num = decimal(std::string_view(text).substr(0, slash));
  const auto den = decimal(std::string_view(text).substr(slash + 1));
  if (!num || !den || !(*num > 0) || !(*den > 0)) return std::nullopt;
  const double fps = *num / *den;
  // "inf/inf" and the like: JSON has no number for them.
  if (!std::isfinite(fps)) return std::nullopt;
  return fps;
}

using text::ascii_lower;

bool rtsp_scheme(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = ascii_lower(url.substr(0, sep));
  return scheme == "rtsp" || scheme == "rtsps";
}

// Reads a pipe to its end, keeping the first kOutputCap bytes.
asio::awaitable<std::string> read_capped(UniqueFd fd) {
  std::string out;
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  pipe.assign(fd.get(), ec);
  if (ec) co_return out;
  (void)fd.release();
  std::array<char, 16 * 1024> buffer{};
  for (;;) {
    auto [error, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0 && out.size() < kOutputCap) out.append(buffer.data(), std::min(n, kOutputCap - out.size()));
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    if (error) co_return out;
  }
}

}  // namespace

nlohmann::ordered_json StreamInfo::to_json() const {
  nlohmann::ordered_json out;
  out["codec"] = codec;
  out["width"] = width;
  out["height"] = height;
  if (fps) out["fps"] = *fps;
  return out;
}

std::uint8_t StreamVerdict::number() const {
  switch (kind) {
    case Kind::kUsable: return info && info->fps ? 1 : 0;
    case Kind::kUnauthorized: return 2;
    case Kind::kFailed: return 3;
    case Kind::kTimedOut: return 4;
  }
  return 3;
}

std::optional<StreamInfo> read_ffprobe_json(std::string_view stdout_text) {
  const json answer = codec::parse_json(stdout_text).value_or(nullptr);
  if (!answer.is_object()) return std::nullopt;
  const auto streams = answer.find("streams");
  if (streams == answer.end() || !streams->is_array() || streams->empty()) return std::nullopt;
  const json& first = streams->front();
  if (!first.is_object()) return std::nullopt;
  const auto codec = first.find("codec_name");
  if (codec == first.end() || !codec->is_string() || codec->get_ref<const std::string&>().empty()) return std::nullopt;
  return StreamInfo{codec->get<std::string>(), dimension(first, "width"), dimension(first, "height"),
                    frame_rate(first)};
}

StreamVerdict classify_ffprobe_run(bool exit_ok, std::string_view stdout_text, std::string_view stderr_text) {
  if (exit_ok) {
    auto info = read_ffprobe_json(stdout_text);
    return info ? StreamVerdict::usable(std::move(*info)) : StreamVerdict::failed();
  }
  const std::string err = ascii_lower(stderr_text);
  const auto has = [&](std::string_view word) { return err.find(word) != std::string::npos; };
  if (has("401") || has("unauthorized") || has("403 forbidden")) return StreamVerdict::unauthorized();
  if (has("timed out") || has("timeout")) return StreamVerdict::timed_out();
  return StreamVerdict::failed();
}

std::vector<std::string> ffprobe_arguments(std::string_view url) {
  return {"-v",
          "error",
          "-rtsp_transport",
          "tcp",
          "-show_entries",
          "stream=codec_name,width,height,avg_frame_rate",
          "-of",
          "json",
          "-protocol_whitelist",
          std::string(capture::kRtspProtocolWhitelist),
          "-i",
          std::string(url)};
}

std::filesystem::path ffprobe_beside(const std::filesystem::path& ffmpeg) { return ffmpeg.parent_path() / "ffprobe"; }

FfprobeStreamProber::FfprobeStreamProber(FfmpegCandidates candidates, std::chrono::milliseconds version_limit)
    : candidates_(std::move(candidates)), version_limit_(version_limit) {
  if (!candidates_) candidates_ = [] { return env::resolve_ffmpeg_path(); };
}

asio::awaitable<StreamVerdict> FfprobeStreamProber::probe_rtsp_stream(std::string url,
                                                                      std::chrono::nanoseconds time_limit) const {
  // Pinning lets only these through; anything else must not reach ffprobe's command line.
  if (!rtsp_scheme(url)) co_return StreamVerdict::failed();
  auto search = [candidates = candidates_, limit = version_limit_] {
    return env::first_working_ffmpeg(candidates(), limit);
  };
  const std::optional<env::WorkingFfmpeg> ffmpeg = co_await runtime::run_blocking(std::move(search));
  if (!ffmpeg) co_return StreamVerdict::failed();
  if (time_limit <= std::chrono::nanoseconds::zero()) co_return StreamVerdict::timed_out();

  platform::Command command;
  command.program = ffprobe_beside(ffmpeg->path).string();
  command.args = ffprobe_arguments(url);
  command.std_in = platform::Input::null();
  command.std_out = platform::Output::pipe();
  command.std_err = platform::Output::pipe();
  if (!capture::hide_input_logins(command)) co_return StreamVerdict::failed();
  auto spawned = platform::spawn(command);
  if (!spawned) co_return StreamVerdict::failed();
  platform::Child child = std::move(*spawned);

  const auto limit = std::chrono::ceil<std::chrono::milliseconds>(time_limit);
  using namespace asio::experimental::awaitable_operators;
  // A cancelled wait kills and reaps ffprobe's group (await_exit) before the cancellation goes on;
  // so does the limit, after which both pipes end.
  auto [out, err, exit] = co_await (read_capped(child.take_stdout_pipe()) && read_capped(child.take_stderr_pipe()) &&
                                    platform::await_exit(child, limit));
  if (!exit) co_return StreamVerdict::failed();
  if (!*exit) co_return StreamVerdict::timed_out();
  co_return classify_ffprobe_run((*exit)->success(), text::to_valid_utf8(out), text::to_valid_utf8(err));
}

}  // namespace corvane::vision::discovery
