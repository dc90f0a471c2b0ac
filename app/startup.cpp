#include "app/startup.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "core/base/exception_text.hpp"
#include "core/config/config_store.hpp"
#include "core/logging/hub_log.hpp"
#include "core/logging/logging.hpp"
#include "core/platform/private_temp_dir.hpp"
#include "core/platform/process.hpp"
#include "core/platform/sealer.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/ws_server.hpp"

namespace corvane::app {
namespace {

const logging::Logger kLog{kStartTarget};

// process-wide: the process's terminate handler
std::terminate_handler g_previous_terminate = nullptr;

void on_terminate() {
  std::string message = "terminate called without an active exception";
  if (auto error = std::current_exception()) message = exception_text(error, kOtherPanicPayload);
  log_panic(message, "未知");
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

std::string location_text(const std::source_location& where) {
  return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

void log_panic(std::string_view message, std::string_view location) {
  kLog.error("panic: {}（位置 {}）", message, location);
}

void install_panic_hook() { g_previous_terminate = std::set_terminate(on_terminate); }

void run_guarded(const std::function<void()>& body, std::source_location where) {
  try {
    body();
  } catch (...) {
    log_panic(exception_text(std::current_exception(), kOtherPanicPayload), location_text(where));
  }
}

Status start_worker_thread(std::function<void()> body, std::source_location where) {
  try {
    std::thread([body = std::move(body), where] { run_guarded(body, where); }).detach();
  } catch (const std::system_error& e) {
    return failf("工作线程无法启动: {}", e.what());
  }
  return {};
}

bool has_minimized_flag(std::span<const std::string> args) {
  return std::ranges::find(args, std::string_view("--minimized")) != args.end();
}

std::string setup_failure_text(const Error& error) {
  if (error.kind == ErrorKind::kBuiltInAssetBroken) return error.text;
  return fmt::format("Corvane 启动失败: {}", error.text);
}

void fatal_exit(std::string_view text, std::source_location where) {
  const std::string line = fmt::format("{}\n", text);
  [[maybe_unused]] const ssize_t n = ::write(2, line.data(), line.size());
  log_panic(text, location_text(where));
  ::_exit(kFatalExitCode);
}

void raise_descriptor_limit() {
  const Result<platform::OpenFileLimit> limit = platform::raise_open_file_limit();
  if (!limit) {
    kLog.warn("文件描述符上限提高失败: {}", limit.error().text);
  } else if (limit->now != limit->before) {
    kLog.info("文件描述符上限已由 {} 提高到 {}", limit->before, limit->now);
  }
}

Result<StartOutcome> run_start_order(const StartOptions& options) {
  kLog.info("Corvane 启动，版本 v{}，日志：{}", CORVANE_VERSION, logging::hub_log_path().string());
  raise_descriptor_limit();
  // What an earlier run that was killed left in its private folders (input lists naming camera
  // logins) goes before anything else.
  platform::remove_abandoned_private_temp_folders();

  std::shared_ptr<const codec::Sealer> sealer = options.sealer;
  if (!sealer) sealer = std::make_shared<platform::SecretSealer>(platform::SecretSealer::for_current_user());

  auto loaded = config::load_config(sealer.get());
  if (!loaded) return failf("加载本地配置失败: \"{}\"", loaded.error().text);
  config::HubConfig config = std::move(*loaded);

  logging::set_debug_logging(config.hub.debug_logging);
  kLog.info("配置加载完成：setup_done={}，已配对={}，已配置打印机 {} 台", config.hub.setup_done,
            config.hub.token_hash.has_value(), config.printers.size());

  // The probe gets a runtime of its own that ends with this step.
  std::vector<ws::ProbeAttempt> attempts;
  {
    Result<std::unique_ptr<runtime::TaskRuntime>> probe_runtime =
        [&]() -> Result<std::unique_ptr<runtime::TaskRuntime>> {
      if (options.make_probe_runtime) return options.make_probe_runtime();
      try {
        return std::make_unique<runtime::TaskRuntime>(1, "probe");
      } catch (const std::exception& e) {
        return fail(e.what());
      }
    }();
    if (!probe_runtime) {
      kLog.error("让行探活 runtime 创建失败，按正常启动处理: {}", probe_runtime.error().text);
    } else {
      try {
        attempts = (*probe_runtime)->block_on(ws::run_startup_probe(config.hub.hub_id, options.probe_plan));
      } catch (const std::exception& e) {
        kLog.error("让行探活 runtime 创建失败，按正常启动处理: {}", e.what());
        attempts.clear();
      }
    }
  }
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    const ws::ProbeAttempt& a = attempts[i];
    kLog.info("启动探活第 {} 轮：分类={} 原因={} 对端版本={} 耗时={}ms", i + 1, ws::peer_class_text(a.peer_class),
              ws::probe_reason_text(a.reason), a.peer_version.value_or("-"), a.elapsed_ms);
  }
  const std::vector<std::string> summary_parts = ws::summarize_probe_attempts(attempts);
  const std::string summary = fmt::format("{}", fmt::join(summary_parts, ", "));
  const ws::StartupVerdict verdict = ws::peer_probe_verdict(attempts);
  const bool yielded = verdict.kind == ws::StartupVerdict::Kind::kYield;
  if (yielded) {
    const ws::ProbeAttempt& last = attempts.back();
    kLog.warn("让行（D139 §11.5）：对端分类={} 版本={}，本实例不启动 WS/云同步/updater，只显示让行说明",
              ws::peer_class_text(last.peer_class), last.peer_version.value_or("-"));
  } else if (verdict.kind == ws::StartupVerdict::Kind::kTakeover) {
    kLog.error(
        "启动探活接管（第 11 条）：连续 {} 轮无有效身份应答（{}），本实例照常启动全部服务；若端口绑定失败，界面将明示打印服务不可用",
        attempts.size(), summary);
  }

  if (yielded) {
    kLog.info("让行态：跳过品牌落盘与接管导入（不写 config/bindings），导入顺延到下一次非让行启动");
  } else if (auto warn = config::write_build_brand(config, sealer.get())) {
    kLog.warn("{}", *warn);
  }

  auto mode = std::make_shared<ws::StartupMode>(ws::make_startup_mode(attempts));
  if (yielded) mode->mode = "yielded";

  StartOutcome outcome;
  const StartupHooks& hooks = options.hooks;
  outcome.hooks = options.hooks;
  if (!yielded) {
    if (hooks.updater_startup) hooks.updater_startup();
    outcome.version_changed = config.hub.last_run_version != std::optional<std::string>(CORVANE_VERSION);
  }

  const bool lan_mode = config.hub.lan_mode;
  outcome.flags.yielded = yielded;
  outcome.flags.show_window = !config.hub.setup_done;
  outcome.hub = ws::create_hub_state(std::move(config), hub::HubStateOptions{.sealer = sealer});
  outcome.startup_mode = std::move(mode);
  const ws::WsHooks ws_hooks =
      hooks.set_hub_parts ? hooks.set_hub_parts(*outcome.hub, options.ws_hooks) : options.ws_hooks;
  if (hooks.register_api_actions) hooks.register_api_actions(*outcome.hub);

  if (!yielded) {
    if (options.start_ws_service)
      options.start_ws_service(outcome.hub, lan_mode, ws_hooks);
    else
      ws::start_ws_service_thread(outcome.hub, lan_mode, ws_hooks);
    outcome.ws_thread_started = true;

    if (hooks.cloud_root_task) {
      auto body = [hub = outcome.hub, task = hooks.cloud_root_task] {
        pthread_setname_np(pthread_self(), "cloud-sync");
        kLog.info("云同步线程启动");
        runtime::TaskRuntime runtime(kCloudRuntimeThreads, "cloud");
        runtime.block_on(task(hub));
      };
      if (auto started = start_worker_thread(std::move(body)); !started) return std::unexpected(started.error());
      outcome.cloud_thread_started = true;
    }
    if (outcome.version_changed && hooks.version_change_task) {
      auto body = [hub = outcome.hub, task = hooks.version_change_task] {
        pthread_setname_np(pthread_self(), "version-change");
        runtime::TaskRuntime runtime(1, "version");
        runtime.block_on(task(hub));
      };
      if (auto started = start_worker_thread(std::move(body)); !started) return std::unexpected(started.error());
      outcome.version_thread_started = true;
    }
  }

  outcome.flags.minimized = has_minimized_flag(options.args);
  return outcome;
}

}  // namespace corvane::app
