#pragma once
// The roster cycle's report of the capture devices this hub sees: one upsert per resolved device
// into `pack_hub_discovered_cameras` (keyed by hub and local key), screen-capture sources and
// devices without a key left out, stopped at the first refusal; then the summary line.
//
// Threading: one coroutine per cycle; the upserts run one after another.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/capture/capture_device.hpp"
#include "core/cloud/rest_client.hpp"
#include "core/lumetra/cameras/roster_diagnostics.hpp"

namespace corvane::lumetra {

inline constexpr const char* kDiscoveredCamerasTable = "pack_hub_discovered_cameras";
inline constexpr const char* kDiscoveredCamerasConflict = "hub_id,local_key";

struct DiscoveryReportContext {
  std::string cycle_id;
  std::string org_id;
  std::string hub_row_id;
  cloud::RestClient client;
};

// What one cycle's report did.
struct DiscoveryReport {
  std::vector<nlohmann::json> reported;  // the rows sent, in order
  std::uint64_t accepted = 0;
  std::optional<std::string> last_rejection;  // the refusal that stopped the report
  std::vector<std::string> dropped;           // texts of the devices left out
};

// Upserts a row per resolved device in order until one is refused, then writes the summary line;
// the first refusal of the process also gives a warning (`diagnostics` keeps that flag).
// `listed` is the number of devices the listing gave. `last_seen_at` of every row is the report's
// start time by `clock`.
boost::asio::awaitable<DiscoveryReport> report_discovered_cameras(DiscoveryReportContext context,
                                                                  std::vector<capture::CaptureDevice> resolved,
                                                                  std::size_t listed, const Clock& clock,
                                                                  RosterDiagnostics& diagnostics);

}  // namespace corvane::lumetra
