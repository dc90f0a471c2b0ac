#pragma once
// What the caller of a measurement asked to measure: read by the upload record and the history row.
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::dimensioning {

struct MeasureSubject {
  std::string subject_type;  // "item", "carton", "pallet"
  std::optional<std::string> subject_ref;
  std::optional<std::string> subject_code;
  std::optional<std::int64_t> weight_g;
};

}  // namespace corvane::dimensioning
