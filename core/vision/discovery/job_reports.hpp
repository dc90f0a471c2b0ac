#pragma once
// The three messages of recorder (NVR) discovery, sent through the signed vision-edge client: a
// claimed job's progress report, its final result, and the report of the devices a WS-Discovery
// pass found. Each builds its body when called and returns a task that sends it and reads the reply
// into a small outcome. None retries or logs: the job and the LAN scan decide both.
//
// Threading: the tasks run on their caller's executor and share only the HubState handle.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/vision/discovery/ws_discovery.hpp"

namespace corvane::hub {
class HubState;
}

namespace corvane::vision::discovery {

// The outcome of one progress report. Log lines print it as its name, a Transient one with its
// code: Transient("http_5xx").
struct NvrProgressOutcome {
  enum class Kind { Accepted, FenceSuspect, Transient };
  Kind kind = Kind::Transient;
  std::string code;  // Transient only: "transport", "vn_auth", "http_other" or "http_5xx"

  static NvrProgressOutcome accepted() { return {Kind::Accepted, {}}; }
  static NvrProgressOutcome fence_suspect() { return {Kind::FenceSuspect, {}}; }
  static NvrProgressOutcome transient(std::string code) { return {Kind::Transient, std::move(code)}; }
  std::string display() const;
  bool operator==(const NvrProgressOutcome&) const = default;
};

// Written (true), fenced: refused as no longer current (false), or a failure text.
using NvrFinalOutcome = std::expected<bool, std::string>;
// Done, or a failure text.
using NvrReportOutcome = std::expected<void, std::string>;

// The keys of a caller's result object that a final result carries.
inline constexpr std::string_view kFinalResultKeys[] = {"channels", "progress", "failure_reason", "failure_detail",
                                                        "line_hint"};

boost::asio::awaitable<NvrProgressOutcome> post_nvr_job_progress(std::shared_ptr<hub::HubState> state,
                                                                 std::string job_id, std::string attempt_token,
                                                                 std::string stage, nlohmann::json progress);

boost::asio::awaitable<NvrFinalOutcome> post_nvr_job_final(std::shared_ptr<hub::HubState> state, std::string job_id,
                                                           std::string attempt_token, const nlohmann::json& result);

// Each device's "found_at" is its own reading of the hub state's clock.
boost::asio::awaitable<NvrReportOutcome> post_nvr_discovery_report(std::shared_ptr<hub::HubState> state,
                                                                   const std::vector<WsDiscoveryDevice>& devices);

// One element of the report's "hosts": host, source, found_at, and port, device_name and model when
// the device has them (its service addresses are not reported).
nlohmann::json discovered_device_json(const WsDiscoveryDevice& device, const Clock& clock);

}  // namespace corvane::vision::discovery
