// GetDeviceInformation answers: the four texts are pieces of the answer.
#include <cstdint>
#include <string_view>

#include "core/vision/onvif/onvif_scan.hpp"
#include "tests/fuzz/fuzz_check.hpp"

// Parses the input as one answer, with no branch for a failed parse, then searches that same input
// for each returned text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer = fuzz::as_text(data, size);
  const auto info = corvane::vision::parse_device_information(answer);
  for (const std::string_view text : {std::string_view(info.manufacturer), std::string_view(info.model),
                                      std::string_view(info.firmware_version), std::string_view(info.serial_number)}) {
    // find gives 0 for an empty text, so an empty field passes; a field decoded to "A&B" from
    // "A&amp;B" alone would fail.
    FUZZ_CHECK(answer.find(text) != std::string_view::npos, "a field is a piece of the answer");
  }
  return 0;
}
