#pragma once
// The station status report that the cloud link adds to its writes of the hub's row, and its
// fingerprint. The fingerprint ignores `sent_at`, so the cloud link can leave out a report that has
// not changed; it is only compared within this process, never stored, sent or logged.
// Blocking (reads station files).
#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/config/hub_config.hpp"

namespace corvane::dimensioning {

struct StatusReport {
  nlohmann::json message;  // members in ascending name order
  std::uint64_t fingerprint = 0;
};

// The fingerprint of a message: SipHash-1-3 (zero key) of its compact JSON without `sent_at`,
// followed by one byte 0xFF.
std::uint64_t status_report_fingerprint(const nlohmann::json& message);

// The report at `now` over the station files of `config_folder` (empty: none, counts 0).
StatusReport dim_status_report(const config::HubConfig& config, WallTime now,
                               const std::filesystem::path& config_folder);
// The same over the configuration folder of this process.
StatusReport dim_status_report(const config::HubConfig& config, WallTime now);

// {"dim_status_report": message}.
nlohmann::json dim_status_report_json_for_tests(const nlohmann::json& message);

}  // namespace corvane::dimensioning
