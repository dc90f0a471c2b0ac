#pragma once
// The desk outputs of a measurement: a daily CSV file, a serial line (any writable path) and a
// keyboard wedge that types into the focused window; their templates, the channel test, the
// validation of a settings patch, and the monthly counters of the statistics file.
//
// Every channel reports its outcome as a text and never fails its caller: "ok", "off", "timeout",
// "ok (unknown columns skipped: …)" or "error: …"; a system error's text ends with the error's
// name, as in "error: Permission denied (EACCES)". Every driver is bounded in time, so a direct run
// (re-dispatch, channel test) cannot hang a command; spawn_dispatch_output adds a worker thread whose
// answer is waited for at most `worker_limit`.
//
// Everything here blocks (files, a serial write, child processes): callers on a task runtime run it
// on the blocking pool. The CSV file and the statistics file are changed under their process-wide
// locks (file_path_mutex), so concurrent runs neither repeat a header nor lose a count.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/config/dimensioning_subsections.hpp"

namespace corvane::dimensioning {

inline constexpr std::string_view kDispatchCsvFolderName = "varnello-csv";

// What the channels depend on besides their settings: the wall clock (the CSV file's UTC date) and
// the time limits. The clock is shared because a worker may outlive its caller.
struct DispatchEnv {
  std::shared_ptr<const Clock> clock = system_clock_ptr();
  // One xdotool run (typing, then the Enter key).
  std::chrono::milliseconds wedge_limit{10'000};
  // Writing the whole serial line.
  std::chrono::milliseconds serial_limit{10'000};
  // How long spawn_dispatch_output waits for its worker.
  std::chrono::milliseconds worker_limit{10'000};
};

// The fourteen columns (and record keys) the channels know, in their fixed order. The nine
// columns of a new configuration are config::default_csv_columns().
const std::vector<std::string>& known_csv_columns();

// The CSV folder: `csv_dir` as configured (untrimmed) when it is set and not blank, else
// "varnello-csv" in the configuration folder.
std::filesystem::path dispatch_csv_folder(const config::DimDispatchSection& section,
                                          const std::filesystem::path& config_folder);

// The record's placeholders filled in: "{L}" "{W}" "{H}" "{VOL_CM3}" "{WEIGHT_G}" (integers),
// "{VOL_L}" (one decimal) "{WEIGHT_KG}" (two decimals), "{REF}" "{CODE}" "{TYPE}" "{STATION}"
// "{CLIENT_REF}" "{MEASURED_AT}" (strings), "{FLAGS}" (string elements joined with "|"). A known
// name without a value inserts nothing; any other name (lower case too) stays with its braces; a
// last "{" without a "}" stays as it is.
std::string render_dispatch_template(std::string_view template_text, const nlohmann::json& record);

// Channel drivers; each yields the channel's result text. The serial and wedge drivers ignore the
// folder.
//
// CSV: appends one row to "varnello-<UTC date>.csv" in the folder (created with its parents), with
// the header line first when the file is empty. Cells are written as they are (no formula guard:
// desk software reads the values), quoted only when they hold a comma, a double quote, LF or CR.
std::string csv_dispatch_append(const config::DimDispatchSection& section, const nlohmann::json& record,
                                const std::filesystem::path& csv_folder, const DispatchEnv& env = {});
// Serial: the rendered `serial_template` and CR LF, appended to `serial_path` (a tty or any file)
// without blocking, within `serial_limit` ("error: serial write timed out"; what a terminal still
// queues then is dropped). The line settings stay as the system holds them.
std::string serial_dispatch_write(const config::DimDispatchSection& section, const nlohmann::json& record,
                                  const std::filesystem::path& csv_folder, const DispatchEnv& env = {});
// Wedge: `xdotool type --file -` (found on PATH) with the rendered `wedge_template` on standard
// input, then `xdotool key Return` when `wedge_enter`. The text never reaches a shell or an
// argument. Needs an X display (DISPLAY); under Wayland only XWayland windows receive the keys.
std::string wedge_send_keys(const config::DimDispatchSection& section, const nlohmann::json& record,
                            const std::filesystem::path& csv_folder, const DispatchEnv& env = {});

// Runs csv, serial and wedge in this order on the calling thread; a disabled channel is "off", a
// driver that throws is "error: driver panicked". Result: {"csv", "serial", "wedge"}.
nlohmann::json dispatch_channel_run(const config::DimDispatchSection& section, const nlohmann::json& record,
                                    const std::filesystem::path& csv_folder, const DispatchEnv& env = {});

// dispatch_channel_run on a detached worker thread (on copies), waited for at most
// `env.worker_limit`: then all three read "timeout" and the worker's late result is dropped. When no
// thread can be started, each channel reads "error: " and the system's text.
nlohmann::json spawn_dispatch_output(const config::DimDispatchSection& section, const nlohmann::json& record,
                                     const std::filesystem::path& csv_folder, const DispatchEnv& env = {});

// One channel by name ("csv", "serial", "wedge"), whether enabled or not; any other name is
// "error: unknown channel <name>".
std::string dispatch_test_channel(const config::DimDispatchSection& section, std::string_view channel,
                                  const nlohmann::json& record, const std::filesystem::path& csv_folder,
                                  const DispatchEnv& env = {});

// The record a channel test sends: sides 100 mm, 1000 cm³, 1000 g, references "TEST".
nlohmann::json dispatch_test_sample(std::string_view measured_at, const std::optional<std::string>& station_code);

// The current section with a patch of its fields applied, or the first error code:
// "dispatch_template_empty", "dispatch_csv_unknown_column:<name>", "dispatch_csv_columns_empty",
// "dispatch_serial_path_required". Values of another JSON type, unknown keys and a patch that is no
// object change nothing; the serial rule applies to the result in every case. `current` is never
// changed.
Result<config::DimDispatchSection> validate_dispatch_section(const config::DimDispatchSection& current,
                                                             const nlohmann::json& patch);

// ---- monthly counters ("dimensioning-stats.json") ----

// The month key of a time: its UTC date as "%Y-%m".
std::string dispatch_month_key(WallTime time);

// The statistics, under the file's lock. Unreadable or blank: {"months": {}}. Text that is not JSON,
// or JSON that is neither an object nor null, is renamed to "<name>.bad-<Unix seconds>" (the line
// "[dim-dispatch] stats file corrupt; backed up to <path>" goes to standard error) and reads as
// {"months": {}}.
nlohmann::json load_dispatch_stats(const std::filesystem::path& stats_path, const Clock& clock = system_clock());

// Adds one to `counter` ("measured" or "rejected") of the current UTC month, under the file's lock,
// and replaces the file (two-space indent, members in byte order). Never fails its caller; a month
// entry that is no object is left as it is, a counter that is no integer restarts at 1.
void bump_monthly_counter(const std::filesystem::path& stats_path, std::string_view counter,
                          const Clock& clock = system_clock());

// {"month", "measured", "rejected"} of the current UTC month; missing or non-integer counts are 0.
nlohmann::json monthly_usage_summary(const std::filesystem::path& stats_path, const Clock& clock = system_clock());

}  // namespace corvane::dimensioning
