#pragma once
// Records of the diagnostics journal: a queued event as one line of diag-queue.jsonl, the printer it
// concerns, and a per-device daily tally of outcomes inside diag-state.json. They are read and
// written with the record codec (codec::read_json / codec::write_json); absent optional members are
// left out, never written as null.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/record_codec.hpp"

namespace corvane::records {

// The printer a diagnostic event concerns.
struct PrinterSnapshot {
  std::string name;
  std::optional<std::string> model;
  std::optional<std::string> connection;

  bool operator==(const PrinterSnapshot&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<PrinterSnapshot>);

// Compact JSON object: `name`, then `model` and `connection` when present.
std::string write_printer_snapshot_json_for_tests(const PrinterSnapshot& printer);

struct StoredDiagEvent {
  std::uint64_t seq = 0;
  std::string occurred_at;
  std::string level;
  std::string step;
  std::optional<std::string> error_code;
  std::string message;
  std::optional<std::string> device_id;
  std::optional<std::string> job_id;
  std::optional<std::string> session_id;
  std::optional<std::string> camera_id;
  std::optional<PrinterSnapshot> printer;
  std::string hub_version;
  std::string brand;
  std::string os;

  bool operator==(const StoredDiagEvent&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<StoredDiagEvent>);

// The member names of a stored event, by position (also the positions of its array form).
inline constexpr std::array<std::string_view, 14> kStoredDiagEventKeys = {
    "seq",    "occurred_at", "level",     "step",    "error_code",  "message", "device_id",
    "job_id", "session_id",  "camera_id", "printer", "hub_version", "brand",   "os",
};

// The position of a member name (escapes already resolved) in kStoredDiagEventKeys; none for any
// other text, whose member is skipped with its value. Only a byte-exact match counts.
std::optional<std::size_t> match_stored_diag_event_field_for_tests(std::string_view key);

// One tally of outcomes of a device on a calendar day; an element of the state file's `daily` list.
struct DiagDailyCounts {
  std::string date;
  std::string device_key;
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;

  bool operator==(const DiagDailyCounts&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<DiagDailyCounts>);

// Appends the tally as an indented JSON object whose braces stand at `depth` indent units; its
// members one level deeper, one per line. The codec's indented writer gives the same layout with
// a two-space unit.
void write_diag_daily_counts_json_for_tests(const DiagDailyCounts& counts, std::string& out,
                                            std::string_view indent_unit, std::size_t depth);

}  // namespace corvane::records
