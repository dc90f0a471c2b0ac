// Camera bytes cut into pictures and units: the MJPEG cutter returns only whole pictures (FF D8 up to
// an FF D9 at least two bytes on), in order, however the bytes were split between reads; the Annex B
// splitter returns non-empty units inside its input that end in no zero byte and hold no start code.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/live/webrtc/rtp_h264.hpp"
#include "core/vision/detectors/vision_frames.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

std::vector<std::string> cut(std::string_view bytes, std::size_t split) {
  corvane::vision::MjpegCutter cutter;
  std::vector<std::string> out;
  for (std::string_view part : {bytes.substr(0, split), bytes.substr(split)}) {
    cutter.append(part);
    while (auto picture = cutter.next()) {
      FUZZ_CHECK(picture->size() >= 4 && picture->starts_with("\xFF\xD8") && picture->ends_with("\xFF\xD9"),
                 "a picture runs from a start to an end marker");
      FUZZ_CHECK(picture->find("\xFF\xD9", 2) == picture->size() - 2,
                 "a picture ends at the first end marker after its start");
      out.emplace_back(*picture);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto whole = cut(bytes, size);
  // A split can only delay a picture into the second read, never change or lose one.
  FUZZ_CHECK(cut(bytes, size == 0 ? 0 : data[0] % size) == whole, "the split between reads changes nothing");

  for (std::string_view unit : corvane::live::webrtc::split_annexb(bytes)) {
    FUZZ_CHECK(!unit.empty() && unit.back() != '\0', "a unit is not empty and ends in no zero byte");
    FUZZ_CHECK(unit.data() >= bytes.data() && unit.data() + unit.size() <= bytes.data() + bytes.size(),
               "a unit lies inside its input");
    FUZZ_CHECK(unit.find(std::string_view("\0\0\1", 3)) == std::string_view::npos, "a unit holds no start code");
  }
  return 0;
}
