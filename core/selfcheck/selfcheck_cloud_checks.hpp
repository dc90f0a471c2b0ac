#pragma once
// The checks of the cloud links and of the dimensioning station: cloud_link (the backend answers),
// cloud_relay (the hub API answers), dimensioning_camera, dimensioning_ready and calibration. A
// check never fails: every problem becomes its item's result and detail.
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/config/hub_config.hpp"
#include "core/env/env_snapshot.hpp"
#include "core/records/selfcheck_report.hpp"

namespace corvane::selfcheck {

// Probes the backend's "/rest/v1/" (no credentials; any HTTP answer passes).
boost::asio::awaitable<records::SelfCheckItem> check_cloud_link(const config::HubConfig& config,
                                                                std::chrono::milliseconds probe_limit);
// Probes the configured hub API base, else `default_api_base` (the build's, normalised; none when
// refused). "na" while Lumetra is off and has no camera.
boost::asio::awaitable<records::SelfCheckItem> check_cloud_relay(const config::HubConfig& config,
                                                                 std::optional<std::string> default_api_base,
                                                                 std::chrono::milliseconds probe_limit);
records::SelfCheckItem check_dimensioning_camera(const config::HubConfig& config, const env::EnvSnapshot& env);
records::SelfCheckItem check_dimensioning_ready(const config::HubConfig& config);
// Camera A's calibration by the station's own validity rule, at `now`.
records::SelfCheckItem check_calibration(const config::HubConfig& config, WallTime now);

}  // namespace corvane::selfcheck
