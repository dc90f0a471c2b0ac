#pragma once
// The self-check runner: plans one row per fixed check (FIXED_SPECS) and per configured camera,
// printer and scale, gathers the environment snapshot and the device lists once under the
// gathering limit, starts every check as a task of its own under the per-check limit, collects
// within the whole-run budget and grades the run. A run never fails and takes no lock; two runs may
// overlap. `save_selfcheck_report` also stores the report and marks the cached environment
// snapshot stale.
//
// Threading: the runner runs as a task on its caller's runtime and starts every check there (so a
// multi-threaded runtime runs them in parallel). Check bodies must not block their thread for long:
// a body is only ended at its waiting points. Released checks and abandoned gatherers keep running
// until their own end and then end silently; blocking gatherers run on the blocking pool and never
// come back to the caller's runtime, so the caller may stop its runtime after the run.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/capture/capture_device.hpp"
#include "core/config/hub_config.hpp"
#include "core/env/env_snapshot.hpp"
#include "core/records/device_records.hpp"
#include "core/records/selfcheck_report.hpp"
#include "core/selfcheck/selfcheck_registry.hpp"

namespace corvane::selfcheck {

struct SelfCheckLimits {
  std::chrono::milliseconds gathering{20'000};  // snapshot and device lists together
  std::chrono::milliseconds per_check{5'000};   // each body, from its task's first run
  std::chrono::milliseconds whole_run{30'000};  // from the start of the run
  std::chrono::milliseconds url_probe{4'000};   // probe_url_reachable, the whole request
};

using ConfigPtr = std::shared_ptr<const config::HubConfig>;
using EnvPtr = std::shared_ptr<const env::EnvSnapshot>;
using DevicesPtr = std::shared_ptr<const SelfCheckDevices>;
using CheckItem = boost::asio::awaitable<records::SelfCheckItem>;

// A fixed check's body; `env` is null for the five checks that need only the configuration.
using FixedCheckBody = std::function<CheckItem(ConfigPtr config, EnvPtr env)>;
using CameraCheckBody = std::function<CheckItem(ConfigPtr config, DevicesPtr devices)>;
using PrinterCheckBody = std::function<CheckItem(config::PrinterEntry printer, DevicesPtr devices)>;
using ScaleCheckBody = std::function<CheckItem(config::ScaleEntry scale, DevicesPtr devices)>;

// The five gatherers of one run. The blocking ones run on the blocking pool.
struct SelfCheckGatherers {
  std::function<env::EnvSnapshot(const env::EnvInputs& inputs)> env_snapshot;  // blocking, a fresh probe
  std::function<boost::asio::awaitable<std::vector<records::DiscoveredPrinter>>()> printers;
  std::function<boost::asio::awaitable<std::optional<std::vector<capture::CaptureDevice>>>()> capture_devices;
  std::function<std::vector<records::DiscoveredScale>()> hid_scales;     // blocking
  std::function<std::vector<records::DiscoveredScale>()> serial_scales;  // blocking
};

// What a run uses: the bodies by key (a missing body ends its check as a failed task), the
// gatherers, the limits, and what marks the cached environment snapshot stale after a save.
struct SelfCheckTable {
  std::map<std::string, FixedCheckBody, std::less<>> fixed;
  CameraCheckBody camera;
  PrinterCheckBody printer;
  ScaleCheckBody scale;
  SelfCheckGatherers gatherers;
  SelfCheckLimits limits;
  std::function<void()> invalidate_env_snapshot;
};

// The program's table: every body, the real gatherers (the snapshot with this build's PDF engine
// check) and the fixed limits; the caller sets what marks its hub's snapshot stale. `default_api_base` is the hub
// state's default hub API base (cloud::api_base_or_default), probed by cloud_relay when none is configured.
SelfCheckTable default_selfcheck_table(std::optional<std::string> default_api_base = std::nullopt);

// One run over the caller's copy of the configuration.
boost::asio::awaitable<records::SelfCheckReport> run_selfcheck(config::HubConfig snapshot,
                                                               SelfCheckTable table = default_selfcheck_table());

// Runs, stores the report as selfcheck-state.json in `config_dir` (a failure becomes the warning
// "自检结果落盘失败（本轮结果仍回 UI）: {}"), marks the cached snapshot stale and returns the report.
boost::asio::awaitable<records::SelfCheckReport> save_selfcheck_report(
    config::HubConfig snapshot, std::filesystem::path config_dir, SelfCheckTable table = default_selfcheck_table());

// Whether any HTTP response (any status) to a GET of `url` arrives within `limit`: no credentials,
// TLS verified, no redirects, the body not read. A blank URL gives false at once.
boost::asio::awaitable<bool> probe_url_reachable(std::string url,
                                                 std::chrono::milliseconds limit = SelfCheckLimits{}.url_probe);

}  // namespace corvane::selfcheck
