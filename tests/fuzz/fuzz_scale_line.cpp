// Serial scale wire bytes through the line splitter and the parsers that read lines (generic ASCII
// with a unit hint, A&D): frames stay inside the buffer and every reading is a finite weight.
#include "core/devices/scale/scale_line_splitter.hpp"
#include "core/devices/scale/scale_protocols.hpp"
#include "tests/fuzz/fuzz_scale_serial.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace devices = corvane::devices;
  fuzz::drive_serial(data, size, &devices::scale_line_splitter,
                     {&devices::parse_generic_ascii, &devices::parse_and_frame});
  return 0;
}
