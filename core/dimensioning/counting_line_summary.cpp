#include "core/dimensioning/counting_line_summary.hpp"

#include <limits>

namespace corvane::dimensioning {
namespace {

// A wrapped sum would report fewer crossings than were counted; the ceiling is the truer figure.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

nlohmann::json direction_counts(std::uint64_t to_positive, std::uint64_t to_negative) {
  nlohmann::json out = nlohmann::json::object();
  out["to_negative"] = to_negative;
  out["to_positive"] = to_positive;
  out["total"] = saturating_sum(to_positive, to_negative);
  return out;
}

}  // namespace

nlohmann::json counting_line_summary_for_tests(const CountingLineCounts& line) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = line.line_id;
  out["person"] = direction_counts(line.persons_to_positive, line.persons_to_negative);
  out["vehicle"] = direction_counts(line.vehicles_to_positive, line.vehicles_to_negative);
  return out;
}

}  // namespace corvane::dimensioning
