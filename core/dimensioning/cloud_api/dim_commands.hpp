#pragma once
// The records and rules of the cloud's measure requests (rows of `dim_measure_requests`): reading a
// fetched row, which rows this hub may claim and which claims have timed out, the station's
// accessories and the choice of its scale, the outcome of a measure result and the update bodies
// that complete a row. Pure functions: no file, lock or server is touched here; the request loop
// does the fetching, claiming and updating.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/config/printer_scale_entries.hpp"

namespace corvane::dimensioning {

// One fetched row. Texts are trimmed; optional ones are absent unless a non-blank string.
struct MeasureRequest {
  std::string id;
  std::string organization_id;  // may be empty
  std::string hub_id;
  std::string iot_device_id;
  std::optional<std::string> station_id;
  std::string subject_type = "item";
  std::optional<std::string> subject_ref;
  std::optional<std::string> subject_code;
  std::optional<std::string> scale_hint;
  std::string status;
  std::optional<std::string> claimed_at;  // RFC 3339, as written
  std::optional<std::string> expires_at;  // RFC 3339, as written

  bool operator==(const MeasureRequest&) const = default;
};

// None for a row that is not an object or lacks `id`, `hub_id`, `iot_device_id` or `status` (each
// must be a string that is not blank).
std::optional<MeasureRequest> read_measure_request(const nlohmann::json& row);

// "pending", this hub's, and not expired (an expiry equal to `now` is expired; an unparsable one
// counts as none).
bool request_claimable(const MeasureRequest& request, std::string_view hub_id, WallTime now);

// "claimed", this hub's, and claimed more than 60 whole seconds ago (the fraction dropped); a
// missing or unparsable claim time has timed out.
bool claim_timed_out(const MeasureRequest& request, std::string_view hub_id, WallTime now);

struct EvidenceCamera {
  std::string ref_match_key;
  std::string ref_source;  // empty when the row has none

  bool operator==(const EvidenceCamera&) const = default;
};

struct StationAccessories {
  std::optional<std::string> scale_ref;
  std::optional<EvidenceCamera> evidence_camera;

  bool operator==(const StationAccessories&) const = default;
};

// The first usable row of kind "scale" and of kind "evidence_camera"; rows without a non-blank
// `kind` and `ref_match_key` are skipped. Anything but an array gives neither.
StationAccessories parse_station_accessories(const nlohmann::json& rows);

// The hint ("none": no scale) by exact name, else the accessory reference by exact name, else the
// first default scale, else the only scale. Null when nothing fits. Points into `scales`.
const config::ScaleEntry* pick_request_scale(std::span<const config::ScaleEntry> scales,
                                             const std::optional<std::string>& scale_hint,
                                             const std::optional<std::string>& accessory_scale);

struct MeasuredOutcome {
  std::optional<std::int64_t> weight_g;
  std::string client_ref;
  std::optional<std::string> measurement_id;
  std::optional<nlohmann::json> result_detail;

  bool operator==(const MeasuredOutcome&) const = default;
};
struct RejectedOutcome {
  std::string reject_code;
  std::string reject_message;

  bool operator==(const RejectedOutcome&) const = default;
};
struct FailedOutcome {
  std::string failure_reason;

  bool operator==(const FailedOutcome&) const = default;
};
using MeasureRequestOutcome = std::variant<MeasuredOutcome, RejectedOutcome, FailedOutcome>;

// {scale_name, dispatch, evidence} of a measured result (missing members as null); none otherwise.
std::optional<nlohmann::json> measure_result_detail(const nlohmann::json& result,
                                                    const std::optional<std::string>& scale_name);

// Not measured: rejected with the result's reason and message (the standard message of the reason
// when the result's is blank). Measured but refused by the hub API: failed. Otherwise measured.
MeasureRequestOutcome measure_outcome(const nlohmann::json& result, std::optional<std::int64_t> weight_g,
                                      const std::optional<std::string>& scale_name);

// The row's new status word and the update body (members in name order) completed at `completed_at`.
std::pair<std::string, nlohmann::json> completion_body(const MeasureRequestOutcome& outcome,
                                                       std::string_view completed_at);

// The body that fails a claim nobody finished: "hub_execution_timeout".
nlohmann::json timeout_completion_body(std::string_view completed_at);

}  // namespace corvane::dimensioning
