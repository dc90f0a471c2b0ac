#pragma once
// The one JSON view of the dimensioning station that the window, the dispatch view and the local API
// read: identity keys, calibration words, upload backlog, gates and monthly counts. Built fresh from a
// configuration copy and the station files on every call; it never fails and stores nothing.
// Blocking (reads station files): callers on a runtime run it through run_blocking.
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/config/hub_config.hpp"

namespace corvane::dimensioning {

// Present and not blank after Unicode white-space trimming.
bool text_set(const std::optional<std::string>& text);

// A finite number as a JSON number, anything else as null.
nlohmann::json finite_or_null(std::optional<double> value);

// The snapshot over the station files of `config_folder`.
nlohmann::json dimensioning_status_snapshot(const config::HubConfig& config, const std::filesystem::path& config_folder,
                                            const Clock& clock);

// The same over the configuration folder of this process; station files count 0 when it has none.
nlohmann::json dimensioning_status_snapshot(const config::HubConfig& config, const Clock& clock = system_clock());

}  // namespace corvane::dimensioning
