#pragma once
// The program's start order up to the window: configuration, the port probe and its verdict, the
// brand record, HubState and the worker threads. main() runs it, then hands the outcome to the
// window set-up. Everything a later subsystem adds to the start is a hook in StartOptions, set by
// the program's wiring (app/feature_wiring.cpp's startup_hooks, which main hands in); an empty hook
// does nothing.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/result.hpp"
#include "core/base/toml_codec.hpp"
#include "core/hub/hub_state.hpp"
#include "core/ws/startup_probe.hpp"
#include "core/ws/ws_hooks.hpp"

namespace corvane::runtime {
class TaskRuntime;
}

namespace corvane::app {

class AppHandle;
class UpdaterShared;  // app/updater/updater_shared.hpp

inline constexpr std::string_view kStartTarget = "quillory_corvane";
inline constexpr int kFatalExitCode = 101;
// Threads of the cloud sync runtime ("cloud-1", "cloud-2"): its tasks wait on timers and the
// network and hand blocking work to the blocking pool.
inline constexpr std::size_t kCloudRuntimeThreads = 2;

// ---- hooks of later subsystems ----

// The tray as the updater sees it.
class TrayTooltip {
 public:
  virtual ~TrayTooltip() = default;
  virtual void set_tooltip(std::string text) = 0;
};

using HubTask = std::function<boost::asio::awaitable<void>(std::shared_ptr<hub::HubState>)>;

struct StartupHooks {
  // Launch bookkeeping of the updater (normal start only); may end the process.
  std::function<void()> updater_startup;
  // Sets the new hub state's parts of the areas above the local API and returns the connections'
  // hooks completed with what those parts serve; without it the hooks are used as given.
  std::function<ws::WsHooks(hub::HubState&, ws::WsHooks)> set_hub_parts;
  // Registers the local API's actions before the server accepts a connection; without it none is.
  std::function<void(hub::HubState&)> register_api_actions;
  // The cloud root task; without it the cloud sync thread is not started.
  HubTask cloud_root_task;
  // Run once on its own thread when the version changed; without it no thread starts.
  HubTask version_change_task;
  // The updater's start-up job in the window set-up: fills the window's updater object and starts
  // the updater's tasks on the window's task runtime.
  std::function<void(std::shared_ptr<UpdaterShared>, runtime::TaskRuntime&, bool yielded)> init_updater;
  // Sets the tray tooltip from the updater's state (and keeps the tray in the updater for later
  // changes); without it the tooltip is the product name.
  std::function<void(std::shared_ptr<UpdaterShared>, std::shared_ptr<TrayTooltip>)> set_update_tray_tooltip;
  // Every exit and restart, before the capture sweep: ends the recorders so that their open segments
  // are closed; without it the sweep alone ends them.
  std::function<void()> stop_recorders;
};

// ---- panics ----

// What a panic line says of a payload that is neither an exception nor a text (see exception_text).
inline constexpr std::string_view kOtherPanicPayload = "（非字符串 panic payload）";
// Logs ERROR "panic: {}（位置 {}）".
void log_panic(std::string_view message, std::string_view location);
std::string location_text(const std::source_location& where);
// std::set_terminate: logs the panic line, then calls the handler installed before.
void install_panic_hook();
// Runs a thread body; whatever escapes it is logged as a panic and ends only this thread.
void run_guarded(const std::function<void()>& body, std::source_location where = std::source_location::current());
// Detached worker thread with run_guarded; an error when it cannot be started.
Status start_worker_thread(std::function<void()> body, std::source_location where = std::source_location::current());

// ---- the start order ----

struct StartFlags {
  bool yielded = false;
  bool show_window = false;  // setup_done is false
  bool minimized = false;    // "--minimized" was given
};

struct StartOptions {
  std::vector<std::string> args;                // after the program name
  std::shared_ptr<const codec::Sealer> sealer;  // null: the current user's sealer
  ws::ProbePlan probe_plan = ws::default_probe_settings();
  // Builds the probe's runtime; null: a single-threaded TaskRuntime.
  std::function<Result<std::unique_ptr<runtime::TaskRuntime>>()> make_probe_runtime;
  // Starts the WebSocket service with `ws_hooks` as set_hub_parts completed them; null:
  // ws::start_ws_service_thread.
  std::function<void(std::shared_ptr<hub::HubState>, bool lan_mode, const ws::WsHooks& hooks)> start_ws_service;
  // Hooks of later subsystems for the start and for every local API connection.
  StartupHooks hooks;
  ws::WsHooks ws_hooks;
};

struct StartOutcome {
  std::shared_ptr<hub::HubState> hub;
  StartupHooks hooks;  // the start options' hooks, for the window set-up
  std::shared_ptr<const ws::StartupMode> startup_mode;
  StartFlags flags;
  bool version_changed = false;
  bool ws_thread_started = false;
  bool cloud_thread_started = false;
  bool version_thread_started = false;
};

// Exact, case-sensitive, anywhere among the arguments.
bool has_minimized_flag(std::span<const std::string> args);

// Raises the soft descriptor limit to the hard one and logs the change; the first step of the start
// order (the API's connection cap stays far below the raised limit).
void raise_descriptor_limit();

// Steps from the start line to the worker threads. Errors are fatal for the caller (exit 101):
// "加载本地配置失败: \"...\"" or a worker thread that could not be started.
Result<StartOutcome> run_start_order(const StartOptions& options);

// The fatal text of a failed desktop setup: a broken built-in resource (the tray icon) says so on
// its own, anything else after "Corvane 启动失败: ".
std::string setup_failure_text(const Error& error);

// Writes the text to standard error, logs it as a panic and ends the process with 101.
[[noreturn]] void fatal_exit(std::string_view text, std::source_location where = std::source_location::current());

}  // namespace corvane::app
