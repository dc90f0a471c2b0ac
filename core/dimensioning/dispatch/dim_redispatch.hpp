#pragma once
// Sending a measurement of the station history once more to the desk outputs (CSV, serial, wedge),
// e.g. after a connected program missed it. The history row is found by its `client_ref` and `at`,
// turned back into the record the channels read, and the channels run directly on the calling
// thread (each driver is bounded in time). Nothing is logged, counted or queued again, and the
// history is never changed. Blocking: callers on a task runtime run it on the blocking pool.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/config/dimensioning_section.hpp"
#include "core/dimensioning/dispatch/dim_dispatch.hpp"

namespace corvane::dimensioning {

// The first row of the history file whose string members `client_ref` and `at` equal the two texts
// byte for byte. A file that cannot be opened has no row. Blank lines, lines that are not UTF-8 and
// lines that are not JSON are skipped (one torn line must not hide the rest); a failed read is
// "读取记录文件失败: <reason>". Takes no lock.
Result<std::optional<nlohmann::json>> read_redispatch_row(const std::filesystem::path& history_path,
                                                          std::string_view client_ref, std::string_view at);

// The record the channels read, rebuilt from a history row: its subject, sides, weight, client_ref
// and calibration_state (null when missing), `dim_volume_cm3` (else `true_volume_cm3`), `measured_at`
// = the row's `at`, and `station_code` (null without one). No `method`, no `flags`.
nlohmann::json redispatch_record(const nlohmann::json& row, const std::optional<std::string>& station_code);

// The whole re-dispatch with a copy of the `dimensioning` section: the row of the history in
// `config_folder`, its eligibility (state "queued" or "measured"), the channels of the section's
// `dispatch` table. Answers {"results": {"csv", "serial", "wedge"}}, or "redispatch_row_key_required"
// (an empty key, before any read), the reader's error, "history_row_not_found" or
// "redispatch_not_applicable".
Result<nlohmann::json> redispatch_history_row(const config::DimensioningSection& section,
                                              const std::filesystem::path& config_folder, std::string_view client_ref,
                                              std::string_view at, const DispatchEnv& env = {});

}  // namespace corvane::dimensioning
