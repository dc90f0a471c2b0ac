#include "core/records/diag_report.hpp"

namespace corvane::records {

using codec::kDefault;
using codec::kOmitAbsent;

// Optional members: missing, null, or left off the end of the array form; left out when absent.
constexpr codec::Flags kOptional = kDefault | kOmitAbsent;

const codec::RecordInfo& describe(codec::Tag<PrinterSnapshot>) {
  static const codec::RecordInfo info = codec::record<PrinterSnapshot>("PrinterSnapshot")
                                            .field("name", &PrinterSnapshot::name)
                                            .field("model", &PrinterSnapshot::model, kOptional)
                                            .field("connection", &PrinterSnapshot::connection, kOptional);
  return info;
}

std::string write_printer_snapshot_json_for_tests(const PrinterSnapshot& printer) { return codec::write_json(printer); }

const codec::RecordInfo& describe(codec::Tag<StoredDiagEvent>) {
  // Names come from kStoredDiagEventKeys, so the descriptor and the matcher cannot drift apart.
  const auto& k = kStoredDiagEventKeys;
  static const codec::RecordInfo info = codec::record<StoredDiagEvent>("StoredDiagEvent")
                                            .field(std::string(k[0]), &StoredDiagEvent::seq)
                                            .field(std::string(k[1]), &StoredDiagEvent::occurred_at)
                                            .field(std::string(k[2]), &StoredDiagEvent::level)
                                            .field(std::string(k[3]), &StoredDiagEvent::step)
                                            .field(std::string(k[4]), &StoredDiagEvent::error_code, kOptional)
                                            .field(std::string(k[5]), &StoredDiagEvent::message)
                                            .field(std::string(k[6]), &StoredDiagEvent::device_id, kOptional)
                                            .field(std::string(k[7]), &StoredDiagEvent::job_id, kOptional)
                                            .field(std::string(k[8]), &StoredDiagEvent::session_id, kOptional)
                                            .field(std::string(k[9]), &StoredDiagEvent::camera_id, kOptional)
                                            .field(std::string(k[10]), &StoredDiagEvent::printer, kOptional)
                                            .field(std::string(k[11]), &StoredDiagEvent::hub_version)
                                            .field(std::string(k[12]), &StoredDiagEvent::brand)
                                            .field(std::string(k[13]), &StoredDiagEvent::os);
  return info;
}

std::optional<std::size_t> match_stored_diag_event_field_for_tests(std::string_view key) {
  for (std::size_t i = 0; i < kStoredDiagEventKeys.size(); ++i) {
    if (kStoredDiagEventKeys[i] == key) return i;
  }
  return std::nullopt;
}

const codec::RecordInfo& describe(codec::Tag<DiagDailyCounts>) {
  static const codec::RecordInfo info = codec::record<DiagDailyCounts>("DiagDailyCounts")
                                            .field("date", &DiagDailyCounts::date)
                                            .field("device_key", &DiagDailyCounts::device_key)
                                            .field("ok", &DiagDailyCounts::ok)
                                            .field("failed", &DiagDailyCounts::failed);
  return info;
}

void write_diag_daily_counts_json_for_tests(const DiagDailyCounts& counts, std::string& out,
                                            std::string_view indent_unit, std::size_t depth) {
  // The codec indents by two spaces from depth 0; JSON strings hold no raw line breaks, so every
  // line break is followed by that indentation, which is re-laid in the caller's unit and depth.
  const std::string text = codec::write_json_indented(counts);
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i++];
    out += c;
    if (c != '\n') continue;
    std::size_t spaces = 0;
    while (i < text.size() && text[i] == ' ') {
      ++spaces;
      ++i;
    }
    for (std::size_t level = 0; level < depth + spaces / 2; ++level) out += indent_unit;
  }
}

}  // namespace corvane::records
