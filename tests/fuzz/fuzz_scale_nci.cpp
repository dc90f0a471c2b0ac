// Serial scale wire bytes through etx_framer and its parser: frames stay inside the buffer and
// every reading is a finite weight.
#include "core/devices/scale/scale_line_splitter.hpp"
#include "core/devices/scale/scale_proto_nci.hpp"
#include "tests/fuzz/fuzz_scale_serial.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::drive_serial(data, size, &corvane::devices::etx_framer, {&corvane::devices::parse_nci_frame});
  return 0;
}
