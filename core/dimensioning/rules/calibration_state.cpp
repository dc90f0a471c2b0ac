#include "core/dimensioning/rules/calibration_state.hpp"

#include <chrono>

#include "core/base/instant.hpp"
#include "core/base/text.hpp"
#include "core/dimensioning/rules/measure_gates.hpp"

namespace corvane::dimensioning {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

bool set_and_not_blank(const std::optional<std::string>& text) { return text && !text::trim_white(*text).empty(); }

// The error part of the rule; shared by the validity and the fact's status.
bool calibration_unusable(const config::CalibrationSection& calibration, const config::DimensioningSection& section) {
  if (calibration.scale <= 0) return true;  // a NaN scale passes, as the rule is written
  return calibration.last_check_err_mm && *calibration.last_check_err_mm > section.drift_tolerance_mm;
}

// `age > valid_days - warn_days` without overflow for any settings.
bool older_than_difference(std::int64_t age, std::int64_t valid_days, std::int64_t warn_days) {
  std::int64_t limit = 0;
  if (__builtin_sub_overflow(valid_days, warn_days, &limit)) return warn_days > 0;  // below the range: true
  return age > limit;
}

enum class NumberClass : std::uint8_t { kNonNegative, kNegative, kFloat };

NumberClass number_class(const nlohmann::json& v) {
  if (v.is_number_float()) return NumberClass::kFloat;
  if (v.is_number_unsigned()) return NumberClass::kNonNegative;
  return v.get<std::int64_t>() < 0 ? NumberClass::kNegative : NumberClass::kNonNegative;
}

bool numbers_equal(const nlohmann::json& a, const nlohmann::json& b) {
  const NumberClass kind = number_class(a);
  if (kind != number_class(b)) return false;
  switch (kind) {
    case NumberClass::kFloat: return a.get<double>() == b.get<double>();
    case NumberClass::kNonNegative: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    case NumberClass::kNegative: return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  return false;
}

std::optional<SideFacts> side_facts(std::string side, const std::optional<std::string>& device_id,
                                    const config::CalibrationSection& calibration,
                                    const config::DimensioningSection& section) {
  if (!set_and_not_blank(device_id)) return std::nullopt;
  auto fact = calibration_fact(calibration, section);
  if (!fact) return std::nullopt;
  (*fact)["device_id"] = *device_id;
  return SideFacts{std::move(side), std::move(*fact)};
}

bool already_reported(const SideFacts& facts, const std::optional<nlohmann::json>& stored) {
  return stored && !stored->is_null() && json_values_equal(facts.facts, *stored);
}

}  // namespace

std::string_view validity_word(Validity validity) {
  switch (validity) {
    case Validity::kValid: return "valid";
    case Validity::kDue: return "due";
    case Validity::kInvalid: return "invalid";
  }
  return "invalid";
}

std::string_view stale_word(Validity validity) { return validity == Validity::kValid ? "valid" : "stale"; }

std::int64_t whole_days_between(WallTime from, WallTime to) {
  // Split both into whole seconds and nanoseconds so that the difference cannot overflow.
  const auto split = [](WallTime t) {
    const std::int64_t count = t.time_since_epoch().count();
    std::int64_t seconds = count / kNanosPerSecond;
    std::int64_t nanos = count % kNanosPerSecond;
    if (nanos < 0) {
      nanos += kNanosPerSecond;
      --seconds;
    }
    return std::pair{seconds, nanos};
  };
  const auto [to_s, to_ns] = split(to);
  const auto [from_s, from_ns] = split(from);
  std::int64_t seconds = to_s - from_s;
  const std::int64_t nanos = to_ns - from_ns;
  if (seconds > 0 && nanos < 0) --seconds;
  if (seconds < 0 && nanos > 0) ++seconds;
  return seconds / kSecondsPerDay;
}

Validity calibration_validity_of(const config::CalibrationSection& calibration,
                                 const config::DimensioningSection& section, WallTime now) {
  if (calibration_unusable(calibration, section)) return Validity::kInvalid;
  if (!calibration.calibrated_at) return Validity::kInvalid;
  const auto calibrated = parse_rfc3339(*calibration.calibrated_at);
  if (!calibrated) return Validity::kInvalid;
  return whole_days_between(*calibrated, now) > section.valid_days ? Validity::kDue : Validity::kValid;
}

Validity calibration_validity(const config::DimensioningSection& section, WallTime now) {
  return calibration_validity_of(section.calibration, section, now);
}

Validity calibration_validity_b(const config::DimensioningSection& section, WallTime now) {
  return calibration_validity_of(section.calibration_b, section, now);
}

bool calibration_due_warn(const config::DimensioningSection& section, WallTime now) {
  if (calibration_validity(section, now) != Validity::kValid) return false;
  // Valid implies a readable calibration time.
  const auto calibrated = parse_rfc3339(*section.calibration.calibrated_at);
  return older_than_difference(whole_days_between(*calibrated, now), section.valid_days, section.due_warn_days);
}

std::optional<nlohmann::json> calibration_fact(const config::CalibrationSection& calibration,
                                               const config::DimensioningSection& section) {
  if (!calibration.calibrated_at) return std::nullopt;
  const auto written = parse_rfc3339_keeping_offset(*calibration.calibrated_at);
  if (!written) return std::nullopt;

  std::int64_t valid_seconds = 0;
  std::int64_t valid_nanos = 0;
  std::int64_t due_count = 0;
  if (__builtin_mul_overflow(section.valid_days, kSecondsPerDay, &valid_seconds) ||
      __builtin_mul_overflow(valid_seconds, kNanosPerSecond, &valid_nanos) ||
      __builtin_add_overflow(written->utc.time_since_epoch().count(), valid_nanos, &due_count)) {
    return std::nullopt;
  }
  const auto last_calibrated_at = format_rfc3339_at_offset(written->utc, written->offset_minutes);
  const auto due_at = format_rfc3339_at_offset(WallTime{std::chrono::nanoseconds{due_count}}, written->offset_minutes);
  if (!last_calibrated_at || !due_at) return std::nullopt;

  nlohmann::json fact = nlohmann::json::object();
  fact["last_calibrated_at"] = *last_calibrated_at;
  fact["due_at"] = *due_at;
  fact["status"] = calibration_unusable(calibration, section) ? "invalid" : "valid";
  fact["report_ref"] = nullptr;
  return fact;
}

bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_values_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end() || !json_values_equal(it.value(), *other)) return false;
      }
      return true;
    }
    default: return a == b;  // null, boolean, string, binary
  }
}

std::vector<SideFacts> unreported_calibration_facts(const config::DimensioningSection& section,
                                                    const records::dim::DimSyncState& reported) {
  std::vector<SideFacts> out;
  auto a = side_facts("a", section.device_id, section.calibration, section);
  if (a && !already_reported(*a, reported.calibration_reported_a)) out.push_back(std::move(*a));
  auto b = side_facts("b", section.device_id_b, section.calibration_b, section);
  if (b && !already_reported(*b, reported.calibration_reported_b)) out.push_back(std::move(*b));
  return out;
}

std::optional<std::string> resolve_dim_api_base(const config::HubConfig& config) {
  if (set_and_not_blank(config.dimensioning.api_base)) return config.dimensioning.api_base;
  if (set_and_not_blank(config.cloud.api_base)) return config.cloud.api_base;
  return std::nullopt;
}

std::optional<std::string> support_baseline_id(const config::DimensioningSection& section) {
  const auto& support = section.support;
  if (!pad_height_valid(support) || !support.pad_calibrated_at) return std::nullopt;
  const std::string label =
      set_and_not_blank(support.pad_label) ? std::string(text::trim_white(*support.pad_label)) : std::string("pad");
  return "pad:" + label + ":" + *support.pad_calibrated_at;
}

}  // namespace corvane::dimensioning
