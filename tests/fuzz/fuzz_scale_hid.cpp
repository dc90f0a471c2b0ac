// HID scale reports (POS scale page and DYMO): a decoded report is a finite weight with a unit.
#include <cmath>
#include <cstdint>

#include "core/devices/scale/scale.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace devices = corvane::devices;
  std::span<const std::uint8_t> report(data, size);
  for (auto decode : {&devices::parse_pos_scale_report, &devices::parse_dymo_report}) {
    auto reading = decode(report);
    if (!reading) {
      FUZZ_CHECK(!reading.error().display_text().empty(), "an error says why");
      continue;
    }
    FUZZ_CHECK(std::isfinite(reading->weight_g), "a reading is a finite weight");
    FUZZ_CHECK(!reading->unit.empty(), "a reading names its unit");
  }
  return 0;
}
