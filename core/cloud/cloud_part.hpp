#pragma once
// The cloud link's part of the hub state (hub::HubState::cloud): the services of other subsystems
// that the cloud link's tasks call, handed in by the program's wiring at start-up.
//
// Threading: fixed once built; read from any thread. The report hooks are called on cloud tasks
// and must not block for long (they build small JSON objects from memory).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/cloud/fallback_mapping.hpp"
#include "core/cloud/rest_client.hpp"
#include "core/config/hub_config.hpp"
#include "core/ws/ws_hooks.hpp"

namespace corvane::hub {
class HubState;
}

namespace corvane::cloud {

// The longest print job row read, its document (Base64) included: the job poll keeps rows up to
// this long, and a realtime frame carries one such record.
inline constexpr std::size_t kMaxPrintJobRowBytes = 4 * 1024 * 1024;

// Services of later subsystems that a cloud channel calls. An empty hook does nothing.
struct ChannelHooks {
  using PollJobs = std::function<boost::asio::awaitable<void>(std::shared_ptr<hub::HubState>, RestClient,
                                                              std::vector<PrinterCloudMapping>)>;
  using RunJob = std::function<boost::asio::awaitable<void>(std::shared_ptr<hub::HubState>, RestClient,
                                                            std::vector<PrinterCloudMapping>, nlohmann::json record)>;
  PollJobs poll_print_jobs;                // queued cloud print jobs of the mapped printers
  RunJob execute_print_job;                // one inserted job whose device is mapped
  std::function<void()> wake_vision_ring;  // one-shot wake-up of the vision segment ring
  // The polling pause of a channel without realtime, in seconds; empty: 30.
  std::function<double()> sync_fallback_interval_secs;
};

// The dimensioning station's status report and a digest of its content (equal content, equal
// fingerprint); the hub row carries the report as `dim_status_report`.
struct DimStatusReport {
  nlohmann::json report;
  std::uint64_t fingerprint = 0;
};

// Report segments of later subsystems for the hub row. An empty hook means the subsystem is not
// there: its segment is never sent.
struct ReportHooks {
  // The report for this configuration at this time.
  std::function<DimStatusReport(const config::HubConfig&, WallTime)> dim_status_report;
  // {"live_status_report": {...}} for the hub row id, or nothing.
  std::function<std::optional<nlohmann::json>(const std::string& hub_row_id)> build_live_status_report;
};

class CloudPart {
 public:
  using SubmitDiagnostic = std::function<boost::asio::awaitable<void>(records::DiagEvent)>;

  explicit CloudPart(SubmitDiagnostic submit_diagnostic, std::string default_api_base = {}, ReportHooks reports = {},
                     ChannelHooks channel = {})
      : submit_diagnostic_(std::move(submit_diagnostic)),
        default_api_base_(std::move(default_api_base)),
        reports_(std::move(reports)),
        channel_(std::move(channel)) {}

  // Queues a diagnostic event and finishes when it is queued; empty while the program has no
  // diagnostics service (callers then only log).
  const SubmitDiagnostic& submit_diagnostic() const { return submit_diagnostic_; }

  // The hub API base to use when neither a binding nor the configuration names one (the build's
  // setting; tests give a loopback base). Empty: none.
  const std::string& default_api_base() const { return default_api_base_; }

  // The hub row's report segments from other subsystems.
  const ReportHooks& reports() const { return reports_; }

  // What a cloud channel calls of other subsystems.
  const ChannelHooks& channel() const { return channel_; }

 private:
  SubmitDiagnostic submit_diagnostic_;
  std::string default_api_base_;
  ReportHooks reports_;
  ChannelHooks channel_;
};

}  // namespace corvane::cloud
