// Serial scale wire bytes through toledo_framer and its parser: frames stay inside the buffer and
// every reading is a finite weight.
#include "core/devices/scale/scale_line_splitter.hpp"
#include "core/devices/scale/scale_protocols.hpp"
#include "tests/fuzz/fuzz_scale_serial.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::drive_serial(data, size, &corvane::devices::toledo_framer, {&corvane::devices::parse_toledo_frame});
  return 0;
}
