/*
 * Turns the hub configuration, the environment snapshot and URL probes into result rows. The two
 * link checks are coroutines: they settle the cases that need no request first, then await a
 * single probe. Both take the configuration by reference and read it only before that wait, so
 * nothing of the caller's is touched after a suspension. The three dimensioning checks are plain
 * functions that pass dimensioning_applies(config) as their row's flag, whatever the result. No
 * state is shared, so the checks can run in any order.
 */
#include "core/selfcheck/selfcheck_cloud_checks.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "core/base/text.hpp"
#include "core/dimensioning/rules/calibration_state.hpp"
#include "core/selfcheck/selfcheck.hpp"
#include "core/selfcheck/selfcheck_env_checks.hpp"
#include "core/selfcheck/selfcheck_registry.hpp"

namespace corvane::selfcheck {

namespace {

using records::selfcheck_result;
using records::SelfCheckItem;

// An absent text and one of white space only count the same, so a field saved as "  " is treated
// as unset.
bool non_blank(const std::optional<std::string>& text) { return text && !text::trim_white(*text).empty(); }

}  // namespace

boost::asio::awaitable<SelfCheckItem> check_cloud_link(const config::HubConfig& config,
                                                       std::chrono::milliseconds probe_limit) {
  std::string base(text::trim_white(config.cloud.supabase_url));
  if (base.empty()) {
    // The backend comes with pairing: a station not paired yet has nothing to reach, which is no fault.
    auto item = selfcheck_result("cloud_link", "na", false, "cloud");
    item.detail = "not_configured";
    co_return item;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The trailing slashes are gone by now, so a base stored with one or more of them still gives a
  // single slash before "rest".
  const bool reached = co_await probe_url_reachable(base + "/rest/v1/", probe_limit);
  co_return selfcheck_result("cloud_link", reached ? "pass" : "fail", true, "cloud");
}

boost::asio::awaitable<SelfCheckItem> check_cloud_relay(const config::HubConfig& config,
                                                        std::optional<std::string> default_api_base,
                                                        std::chrono::milliseconds probe_limit) {
  // Either a camera or the enabled switch is enough to make the relay matter; "na" needs both to
  // be missing.
  if (!config.lumetra.camera_id && !config.lumetra.enabled)
    co_return selfcheck_result("cloud_relay", "na", false, "lumetra");
  // The configured base as stored; only a blank one falls back to the default.
  const std::optional<std::string> base = non_blank(config.cloud.api_base)
                                              ? config.cloud.api_base
                                              : std::optional<std::string>(std::move(default_api_base));
  // With neither a configured nor a default base there is nothing to probe, which is a failure
  // here because Lumetra is in use.
  if (!base) co_return selfcheck_result("cloud_relay", "fail", true, "lumetra");
  const bool reached = co_await probe_url_reachable(*base, probe_limit);
  co_return selfcheck_result("cloud_relay", reached ? "pass" : "fail", true, "lumetra");
}

SelfCheckItem check_dimensioning_camera(const config::HubConfig& config, const env::EnvSnapshot& env) {
  // The snapshot's python_sidecar.present alone decides the result; a capture serial adds the
  // detail and never changes the grade.
  auto item =
      selfcheck_result("dimensioning_camera", json_true_at(env.report, {"python_sidecar", "present"}) ? "pass" : "fail",
                       dimensioning_applies(config), "dimensioning");
  if (non_blank(config.dimensioning.capture_serial)) item.detail = "serial_set";
  return item;
}

SelfCheckItem check_dimensioning_ready(const config::HubConfig& config) {
  const config::DimensioningSection& d = config.dimensioning;
  // A token that cannot be unsealed counts as none.
  std::optional<std::string> token;
  if (d.device_token) {
    // The text is copied because `plain` ends with this block. Only its blankness is used below,
    // so the token reaches no row.
    if (const auto plain = d.device_token->plain()) token = std::string(*plain);
  }
  // Reasons are collected in a fixed order and all are reported, not just the first.
  std::vector<std::string_view> reasons;
  if (!d.enabled) reasons.push_back("not_enabled");
  if (!non_blank(token)) reasons.push_back("no_device_token");
  if (!non_blank(d.api_base) && !non_blank(config.cloud.api_base)) reasons.push_back("no_api_base");
  if (!non_blank(d.station_code) && !non_blank(d.device_id)) reasons.push_back("no_station_or_device");
  // A disabled station is "warn" whatever else is missing: disabled and without a token gives
  // "warn" with "not_enabled,no_device_token", while enabled and without a token gives "fail" with
  // "no_device_token".
  const char* result = !d.enabled ? "warn" : reasons.empty() ? "pass" : "fail";
  auto item = selfcheck_result("dimensioning_ready", result, dimensioning_applies(config), "dimensioning");
  if (!reasons.empty()) {
    std::string detail;
    for (std::string_view reason : reasons) {
      if (!detail.empty()) detail += ',';
      detail += reason;
    }
    item.detail = std::move(detail);
  }
  return item;
}

SelfCheckItem check_calibration(const config::HubConfig& config, WallTime now) {
  const dimensioning::Validity validity = dimensioning::calibration_validity(config.dimensioning, now);
  // Only kInvalid fails and only kDue warns; any other validity passes, and the detail carries its
  // word in every case.
  const char* result = validity == dimensioning::Validity::kInvalid ? "fail"
                       : validity == dimensioning::Validity::kDue   ? "warn"
                                                                    : "pass";
  auto item = selfcheck_result("calibration", result, dimensioning_applies(config), "dimensioning");
  item.detail = std::string(dimensioning::validity_word(validity));
  return item;
}

}  // namespace corvane::selfcheck
