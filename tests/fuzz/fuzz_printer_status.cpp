// "~HS" replies of label printers: the reply never reads as offline (only a failed query says so),
// both overloads agree, and bytes outside the STX..ETX frames (without STX or ETX themselves) before
// or after the reply change nothing.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/devices/printer/raw_transport.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace devices = corvane::devices;
  using devices::PrinterStatus;
  const std::span<const std::uint8_t> reply(data, size);
  const PrinterStatus state = devices::parse_host_status_reply(reply);
  FUZZ_CHECK(state != PrinterStatus::Offline, "a reply never reads as offline");
  FUZZ_CHECK(devices::parse_host_status_reply(fuzz::as_text(data, size)) == state, "both overloads agree");

  std::vector<std::uint8_t> noise;
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 8); ++i) {
    if (data[i] != 0x02 && data[i] != 0x03) noise.push_back(data[i]);
  }
  noise.push_back('\n');
  std::vector<std::uint8_t> around(noise);
  around.insert(around.end(), reply.begin(), reply.end());
  around.insert(around.end(), noise.begin(), noise.end());
  FUZZ_CHECK(devices::parse_host_status_reply(around) == state, "noise outside the frames changes nothing");
  return 0;
}
