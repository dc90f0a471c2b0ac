// ffprobe's JSON answer about a camera stream (read_ffprobe_json) on arbitrary text: nothing throws,
// a stream is read only with a codec name, its dimensions are the answer's when they fit and 0
// otherwise, a frame rate is finite and positive, and what is read serialises.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "core/vision/discovery/stream_check.hpp"
#include "tests/fuzz/fuzz_check.hpp"

using nlohmann::json;
namespace discovery = corvane::vision::discovery;

namespace {

// The dimension an answer's member should read as.
std::uint32_t expected_dimension(const json& stream, const char* key) {
  const auto it = stream.find(key);
  if (it == stream.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    const std::uint64_t value = it->get<std::uint64_t>();
    return value <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(value) : 0;
  }
  const std::int64_t value = it->get<std::int64_t>();
  return value >= 0 && value <= std::int64_t{std::numeric_limits<std::uint32_t>::max()}
             ? static_cast<std::uint32_t>(value)
             : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::optional<discovery::StreamInfo> info = discovery::read_ffprobe_json(text);
  const auto verdict = discovery::classify_ffprobe_run(true, text, {});
  FUZZ_CHECK(verdict.is_usable() == info.has_value(), "a usable run is one whose answer reads");
  if (!info) return 0;

  FUZZ_CHECK(!info->codec.empty(), "a stream always has a codec");
  const json answer = json::parse(text, nullptr, false);
  FUZZ_CHECK(!answer.is_discarded() && answer.is_object(), "a stream comes from a JSON object");
  const json& first = answer.at("streams").at(0);
  FUZZ_CHECK(first.at("codec_name") == info->codec, "the codec is the first stream's");
  FUZZ_CHECK(info->width == expected_dimension(first, "width"), "the width is the answer's when it fits, else 0");
  FUZZ_CHECK(info->height == expected_dimension(first, "height"), "the height is the answer's when it fits, else 0");
  if (info->fps) FUZZ_CHECK(std::isfinite(*info->fps) && *info->fps > 0, "a frame rate is finite and positive");
  FUZZ_CHECK(verdict.number() == (info->fps ? 1 : 0), "the stored number says whether a rate came");

  const std::string dumped = info->to_json().dump();
  const json back = json::parse(dumped, nullptr, false);
  FUZZ_CHECK(!back.is_discarded() && back.at("codec") == info->codec, "what is read serialises");
  return 0;
}
