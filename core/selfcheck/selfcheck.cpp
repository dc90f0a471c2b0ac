/*
 * Runs one round of self-checks against its own copy of the configuration and builds a report from
 * the answers. run_selfcheck gathers an environment snapshot and device lists in parallel, then
 * starts the checks as separate tasks and collects them in starting order under a whole-run
 * budget; a planned key left without an answer is reported as skipped_timeout. Results travel
 * through mutex-guarded slots held by shared_ptr, so work that outlives its limit still writes to
 * live memory. The SelfCheckTable supplies the gatherers and the check bodies, and
 * default_selfcheck_table fills it for the program.
 */
#include "core/selfcheck/selfcheck.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "core/base/clock.hpp"
#include "core/base/exception_text.hpp"
#include "core/base/text.hpp"
#include "core/capture/video_source.hpp"
#include "core/config/config_store.hpp"
#include "core/config/env_inputs.hpp"
#include "core/devices/printer/discovery.hpp"
#include "core/devices/printer/pdf_engine.hpp"
#include "core/devices/scale/scale_discovery.hpp"
#include "core/logging/logging.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/run_on.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/selfcheck/selfcheck_cloud_checks.hpp"
#include "core/selfcheck/selfcheck_device_checks.hpp"
#include "core/selfcheck/selfcheck_env_checks.hpp"
#include "core/selfcheck/selfcheck_registry.hpp"

namespace corvane::selfcheck {

namespace asio = boost::asio;
using records::selfcheck_result;
using records::SelfCheckItem;
using Steady = std::chrono::steady_clock;

namespace {

const logging::Logger kLog{"corvane_core::selfcheck"};

void report_panic(std::string_view text, std::string_view where) { kLog.error("panic: {}（位置 {}）", text, where); }

// --- gathering --------------------------------------------------------------------------------------

// The gatherers' shared slots. Each gatherer stores its result and counts itself done; the runner
// reads the slots only when all are done within the limit, so a late result is simply dropped.
struct Gathering {
  std::mutex mutex;
  int pending = 0;
  std::optional<env::EnvSnapshot> env;
  SelfCheckDevices devices;
  runtime::Notify finished;

  // A gatherer that failed counts as done too and leaves its slot at the default value. Otherwise
  // one broken probe would hold the runner until the limit and cost the round the results of the
  // others.
  void done() {
    {
      std::lock_guard lock(mutex);
      --pending;
    }
    finished.notify_one();
  }
};

// Runs `store` on the blocking pool. It never comes back to the caller's runtime, so a gatherer
// blocked in a device library can be abandoned even when that runtime is stopped later.
void gather_blocking(const std::shared_ptr<Gathering>& gathering, std::string where,
                     std::function<void(Gathering&)> store) {
  auto job = [gathering, where = std::move(where), store = std::move(store)] {
    try {
      store(*gathering);
    } catch (...) {
      report_panic(exception_text(std::current_exception()), where);
    }
    gathering->done();
  };
  // When posting throws, the job and its done() do not run, so the count is settled in the
  // handler.
  try {
    runtime::blocking_pool().post(std::move(job));
  } catch (...) {
    report_panic(exception_text(std::current_exception()), "selfcheck::gather");
    gathering->done();
  }
}

asio::awaitable<void> gather_printers(std::shared_ptr<Gathering> gathering,
                                      std::function<asio::awaitable<std::vector<records::DiscoveredPrinter>>()> find) {
  auto list = co_await find();
  // Locked only after the co_await, so the mutex is not held across a suspension, where the
  // coroutine could resume on another thread.
  std::lock_guard lock(gathering->mutex);
  gathering->devices.printers = std::move(list);
}

asio::awaitable<void> gather_capture_devices(
    std::shared_ptr<Gathering> gathering,
    std::function<asio::awaitable<std::optional<std::vector<capture::CaptureDevice>>>()> probe) {
  auto list = co_await probe();
  std::lock_guard lock(gathering->mutex);
  gathering->devices.capture_devices = std::move(list);
}

void gather_async(const asio::any_io_executor& executor, const std::shared_ptr<Gathering>& gathering, std::string where,
                  asio::awaitable<void> work) {
  // The completion handler runs for a return and for an exception alike, so both count down once.
  asio::co_spawn(executor, std::move(work), [gathering, where = std::move(where)](std::exception_ptr error) {
    if (error) report_panic(exception_text(error), where);
    gathering->done();
  });
}

// --- checks -------------------------------------------------------------------------------------------

using BodyCall = std::function<CheckItem()>;

// Carries one check's answer between tasks that may run on different threads. item stays empty
// when the writer threw or was cancelled before it stored anything.
struct ItemSlot {
  std::mutex mutex;
  std::optional<SelfCheckItem> item;
};

// Taking body by value moves the callable into this coroutine's frame. A coroutine lambda reads
// its captures through the closure object, so the closure has to live until the co_await is over.
asio::awaitable<void> run_body(BodyCall body, std::shared_ptr<ItemSlot> slot) {
  SelfCheckItem item = co_await body();
  std::lock_guard lock(slot->mutex);
  slot->item = std::move(item);
}

// One check's task: the body as a task of its own, raced against the per-check limit. At the limit
// the body is asked to stop at its next waiting point and not waited for. A body that threw ends
// this task by throwing too.
asio::awaitable<void> run_check(BodyCall body, PlannedCheck plan, std::chrono::milliseconds limit,
                                std::shared_ptr<ItemSlot> out) {
  const auto executor = runtime::inner_executor(co_await asio::this_coro::executor);
  // Kept apart from out: a body that answers after the limit writes into this slot, which nobody
  // reads any more, and cannot replace the skipped_timeout item.
  auto body_slot = std::make_shared<ItemSlot>();
  const auto body_task = runtime::TaskHandle::spawn(executor, run_body(std::move(body), body_slot));
  SelfCheckItem item;
  if (!co_await body_task.wait_ended(limit)) {
    body_task.abort();
    item = selfcheck_result(plan.key, "skipped_timeout", plan.applicable, plan.capability);
  } else {
    const auto outcome = body_task.outcome();
    std::optional<SelfCheckItem> answered;
    {
      std::lock_guard lock(body_slot->mutex);
      answered = std::move(body_slot->item);
    }
    // wait_ended also gives true for a body that threw or was cancelled, so the outcome and the
    // slot are both tested before the answer is used.
    if (!outcome || outcome->end != runtime::TaskEnd::kReturned || !answered) {
      const std::string text = outcome ? outcome->text : std::string("check ended without an item");
      report_panic(text, fmt::format("selfcheck::{}", plan.key));
      // Leaves out empty, which run_selfcheck turns into a fail item with the detail check_error.
      throw std::runtime_error(text);
    }
    item = std::move(*answered);
  }
  std::lock_guard lock(out->mutex);
  out->item = std::move(item);
}

// The lambda throws when it is called, not when it is built. The exception therefore surfaces
// inside run_body, and a gap in the table costs one failed row instead of the whole round.
BodyCall missing_body(std::string_view key) {
  return [key = std::string(key)]() -> CheckItem { throw std::logic_error(fmt::format("no check body for {}", key)); };
}

// Binds the round's configuration and snapshot into a call without arguments. An entry that exists
// but holds an empty function is treated like a missing one.
BodyCall fixed_body(const SelfCheckTable& table, std::string_view key, ConfigPtr config, EnvPtr env) {
  const auto it = table.fixed.find(key);
  if (it == table.fixed.end() || !it->second) return missing_body(key);
  return [body = it->second, config = std::move(config), env = std::move(env)] { return body(config, env); };
}

struct StartedCheck {
  std::string key;
  runtime::TaskHandle handle;
  std::shared_ptr<ItemSlot> slot;
};

}  // namespace

// --- the run -----------------------------------------------------------------------------------------

asio::awaitable<records::SelfCheckReport> run_selfcheck(config::HubConfig snapshot, SelfCheckTable table) {
  const auto started_at = Steady::now();
  const SelfCheckLimits limits = table.limits;
  // Shared and const because the check tasks read it concurrently and may still hold it after this
  // coroutine has returned.
  const ConfigPtr config = std::make_shared<const config::HubConfig>(config::clone_hub_config(snapshot));
  const auto executor = runtime::inner_executor(co_await asio::this_coro::executor);

  // What the configuration asks for.
  std::optional<env::CloudCoordinates> cloud;
  // A URL of nothing but white space counts as unset and leaves cloud empty; any other value is
  // passed on untrimmed.
  if (!text::trim_white(config->cloud.supabase_url).empty()) {
    cloud = env::CloudCoordinates{config->cloud.supabase_url, config->cloud.supabase_anon_key};
  }
  const bool need_printers = std::any_of(config->printers.begin(), config->printers.end(),
                                         [](const config::PrinterEntry& p) { return p.connection != "network"; });
  const bool camera_row = lumetra_in_use(*config);
  const bool need_capture_devices = camera_row && config->lumetra.source_type != "rtsp";
  const bool need_scales = !config->scales.empty();

  // Gathering: every gatherer at once, all results or none.
  auto gathering = std::make_shared<Gathering>();
  // Set before the first gatherer starts, since an early finisher would otherwise count down from
  // zero. The environment probe always runs, and scales need two searches, HID and serial: one
  // printer that is not on the network, no camera and one scale give 1 + 1 + 0 + 2 = 4.
  gathering->pending = 1 + (need_printers ? 1 : 0) + (need_capture_devices ? 1 : 0) + (need_scales ? 2 : 0);
  const auto& gatherers = table.gatherers;
  gather_blocking(
      gathering, "selfcheck::env_snapshot",
      [probe = gatherers.env_snapshot, inputs = config::env_inputs_from_config(*config, cloud)](Gathering& g) {
        // The probe runs before the lock is taken, so a slow one does not keep the other gatherers
        // from storing their results.
        auto snapshot = probe(inputs);
        std::lock_guard lock(g.mutex);
        g.env = std::move(snapshot);
      });
  if (need_printers)
    gather_async(executor, gathering, "selfcheck::printers", gather_printers(gathering, gatherers.printers));
  if (need_capture_devices) {
    gather_async(executor, gathering, "selfcheck::capture_devices",
                 gather_capture_devices(gathering, gatherers.capture_devices));
  }
  if (need_scales) {
    gather_blocking(gathering, "selfcheck::hid_scales", [find = gatherers.hid_scales](Gathering& g) {
      auto list = find();
      std::lock_guard lock(g.mutex);
      g.devices.hid_scales = std::move(list);
    });
    gather_blocking(gathering, "selfcheck::serial_scales", [find = gatherers.serial_scales](Gathering& g) {
      auto list = find();
      std::lock_guard lock(g.mutex);
      g.devices.serial_scales = std::move(list);
    });
  }
  // One fixed deadline for the whole loop, so repeated wake-ups cannot stretch the limit.
  const auto gathering_deadline = Steady::now() + limits.gathering;
  std::optional<env::EnvSnapshot> env;
  SelfCheckDevices devices;
  for (;;) {
    {
      std::lock_guard lock(gathering->mutex);
      if (gathering->pending == 0) {
        env = std::move(gathering->env);
        devices = std::move(gathering->devices);
        break;
      }
    }
    const auto now = Steady::now();
    if (now >= gathering_deadline) {
      kLog.warn("自检采集超时（{} ms），本轮没有环境快照与设备列表", limits.gathering.count());
      break;
    }
    // A wake-up may mean that just one of several gatherers is done, so the loop tests the count
    // again and waits only for the time that is left.
    co_await gathering->finished.wait_for(gathering_deadline - now);
  }
  // Null when the limit passed or the probe failed; the environment-dependent checks are then
  // planned but not started. devices_ptr is set in either case, with default lists when nothing
  // was gathered.
  const EnvPtr env_ptr = env ? std::make_shared<const env::EnvSnapshot>(std::move(*env)) : nullptr;
  const DevicesPtr devices_ptr = std::make_shared<const SelfCheckDevices>(std::move(devices));

  // Planning and starting.
  std::vector<PlannedCheck> planned;
  std::vector<StartedCheck> started;
  // Starts a check and records it twice: in started for collecting, in planned for the final
  // tally. plan.key is copied into started before plan is moved away.
  auto start = [&](PlannedCheck plan, BodyCall body) {
    auto slot = std::make_shared<ItemSlot>();
    auto handle = runtime::TaskHandle::spawn(executor, run_check(std::move(body), plan, limits.per_check, slot));
    started.push_back(StartedCheck{plan.key, std::move(handle), std::move(slot)});
    planned.push_back(std::move(plan));
  };
  // applicable is evaluated here, so a check that is planned but not started still reports it.
  auto plan_fixed = [&](std::string_view key, std::string_view missing_text) {
    const FixedSpec& spec = require_fixed_spec(FIXED_SPECS, key, missing_text);
    return PlannedCheck{std::string(key), std::string(spec.capability), spec.applicable(*config)};
  };
  std::size_t fixed_started = 0;
  for (const std::string_view key : ENV_DEPENDENT_KEYS) {
    if (env_ptr) {
      start(plan_fixed(key, kMissingStartedSpec), fixed_body(table, key, config, env_ptr));
      ++fixed_started;
    } else {
      // With no entry in started, this row has no answer later and ends up as skipped_timeout.
      planned.push_back(plan_fixed(key, kMissingDependentSpec));
    }
  }
  for (const std::string_view key : CONFIG_ONLY_KEYS) {
    start(plan_fixed(key, kMissingStartedSpec), fixed_body(table, key, config, nullptr));
    ++fixed_started;
  }
  // Without a snapshot the environment-dependent keys were planned only, so they are added by
  // number. A total that differs from the registered specs is logged and the round goes on.
  const std::size_t accounted = fixed_started + (env_ptr ? 0 : ENV_DEPENDENT_KEYS.size());
  if (accounted != FIXED_SPECS.size()) {
    kLog.error("自检固定项登记/spawn 不对位：登记 {} 项、spawn {} 项", FIXED_SPECS.size(), accounted);
  }
  if (camera_row) {
    BodyCall body = table.camera
                        ? BodyCall([body = table.camera, config, devices_ptr] { return body(config, devices_ptr); })
                        : missing_body("camera");
    start(PlannedCheck{camera_row_key(*config), std::string(kCameraCapability), true}, std::move(body));
  }
  for (const auto& printer : config->printers) {
    // The closure copies the printer entry, because the check may still be running when this
    // frame, and its reference to config, are gone.
    BodyCall body = table.printer
                        ? BodyCall([body = table.printer, printer, devices_ptr] { return body(printer, devices_ptr); })
                        : missing_body("printer");
    start(PlannedCheck{printer_row_key(printer), std::string(kPrinterCapability), true}, std::move(body));
  }
  for (const auto& scale : config->scales) {
    BodyCall body = table.scale
                        ? BodyCall([body = table.scale, scale, devices_ptr] { return body(scale, devices_ptr); })
                        : missing_body("scale");
    start(PlannedCheck{scale_row_key(scale), std::string(kScaleCapability), true}, std::move(body));
  }

  // Collecting in starting order within the whole-run budget; a handle not awaited is released.
  std::vector<SelfCheckItem> items;
  std::set<std::string, std::less<>> answered;
  for (const auto& check : started) {
    // Gathering time counts too, as started_at was taken on entry. With a budget of 10 s and 4 s
    // used, this check gets at most 6 s; once the budget is spent, the remaining checks are passed
    // over.
    const auto elapsed = Steady::now() - started_at;
    if (elapsed >= limits.whole_run) continue;
    if (!co_await check.handle.wait_ended(limits.whole_run - elapsed)) continue;
    const auto outcome = check.handle.outcome();
    std::optional<SelfCheckItem> item;
    if (outcome && outcome->end == runtime::TaskEnd::kReturned) {
      std::lock_guard lock(check.slot->mutex);
      item = check.slot->item;
    }
    // The check ended without an answer, so its planned row supplies the applicability and
    // capability of the fail item.
    if (!item) {
      const auto row =
          std::find_if(planned.begin(), planned.end(), [&](const PlannedCheck& p) { return p.key == check.key; });
      item = row != planned.end() ? selfcheck_result(check.key, "fail", row->applicable, row->capability)
                                  : selfcheck_result(check.key, "fail", true, "global");
      item->detail = "check_error";
    }
    // Records the key the item carries, not check.key, so a body has to answer under its planned
    // key; otherwise the planned row is added as skipped as well.
    answered.insert(item->key);
    items.push_back(std::move(*item));
  }
  // Covers checks that were not started as well as those the budget cut off; their rows follow the
  // answered ones in planning order.
  for (const auto& plan : planned) {
    if (!answered.contains(plan.key)) {
      items.push_back(selfcheck_result(plan.key, "skipped_timeout", plan.applicable, plan.capability));
    }
  }
  co_return records::build_selfcheck_report(std::move(items));
}

asio::awaitable<records::SelfCheckReport> save_selfcheck_report(config::HubConfig snapshot,
                                                                std::filesystem::path config_dir,
                                                                SelfCheckTable table) {
  // Copied out first, because table is moved into run_selfcheck on the next line.
  auto invalidate = table.invalidate_env_snapshot;
  records::SelfCheckReport report = co_await run_selfcheck(std::move(snapshot), std::move(table));
  const Status saved =
      co_await runtime::run_blocking([&] { return records::save_selfcheck_state(config_dir, report); });
  if (!saved) kLog.warn("自检结果落盘失败（本轮结果仍回 UI）: {}", saved.error().text);
  // Also runs when saving failed, but not when run_selfcheck threw.
  if (invalidate) invalidate();
  co_return report;
}

asio::awaitable<bool> probe_url_reachable(std::string url, std::chrono::milliseconds limit) {
  if (text::trim_white(url).empty()) co_return false;
  net::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.connect_timeout = std::chrono::milliseconds{0};  // the whole-request limit covers it
  request.total_timeout = limit;
  // Only the head matters: refusing it ends the transfer before any of the body is read.
  request.on_head = [](const net::HttpResponse&) -> Status { return fail("head only"); };
  const net::HttpResult result = co_await net::http_send(std::move(request));
  // Refusing the head turns the transfer into an error, so a reachable server normally shows
  // through head_arrived. The status is not looked at: a 404 counts as reachable too.
  co_return result.has_value() || result.error().head_arrived;
}

// --- the program's table ---------------------------------------------------------------------------

SelfCheckTable default_selfcheck_table(std::optional<std::string> default_api_base) {
  SelfCheckTable table;
  // Copied into the cloud checks as they are built, so changing url_probe in the returned table
  // does not affect them.
  const std::chrono::milliseconds probe = table.limits.url_probe;
  // config is a by-value parameter, so the coroutine frame holds its own reference for as long as
  // the check is suspended.
  table.fixed.emplace("cloud_link", [probe](ConfigPtr config, EnvPtr) -> CheckItem {
    co_return co_await check_cloud_link(*config, probe);
  });
  table.fixed.emplace("cloud_relay", [probe, default_api_base](ConfigPtr config, EnvPtr) -> CheckItem {
    co_return co_await check_cloud_relay(*config, default_api_base, probe);
  });
  // A body that dereferences env belongs under a key of ENV_DEPENDENT_KEYS, whose checks start
  // only with a snapshot; those of CONFIG_ONLY_KEYS receive null.
  table.fixed.emplace("dimensioning_camera", [](ConfigPtr config, EnvPtr env) -> CheckItem {
    co_return check_dimensioning_camera(*config, *env);
  });
  table.fixed.emplace("dimensioning_ready",
                      [](ConfigPtr config, EnvPtr) -> CheckItem { co_return check_dimensioning_ready(*config); });
  table.fixed.emplace("calibration", [](ConfigPtr config, EnvPtr) -> CheckItem {
    co_return check_calibration(*config, system_clock().wall_now());
  });
  // devices is not null here, but its lists hold defaults when gathering ran out of time or was
  // not needed.
  table.camera = [](ConfigPtr config, DevicesPtr devices) -> CheckItem {
    co_return co_await check_camera(*config, *devices);
  };
  table.printer = [](config::PrinterEntry printer, DevicesPtr devices) -> CheckItem {
    co_return co_await check_printer(printer, *devices);
  };
  table.scale = [](config::ScaleEntry scale, DevicesPtr devices) -> CheckItem {
    co_return check_scale(scale, *devices);
  };
  table.fixed.emplace("os_baseline", [](ConfigPtr, EnvPtr env) -> CheckItem { co_return check_os_baseline(*env); });
  table.fixed.emplace("ffmpeg", [](ConfigPtr, EnvPtr env) -> CheckItem { co_return check_ffmpeg(*env); });
  table.fixed.emplace("pdfium", [](ConfigPtr, EnvPtr env) -> CheckItem { co_return check_pdfium(*env); });
  table.fixed.emplace("python_sidecar",
                      [](ConfigPtr config, EnvPtr env) -> CheckItem { co_return check_python_sidecar(*config, *env); });
  table.fixed.emplace("clock", [](ConfigPtr, EnvPtr env) -> CheckItem { co_return check_clock(*env); });
  table.fixed.emplace(
      "storage", [](ConfigPtr config, EnvPtr env) -> CheckItem { co_return co_await check_storage(*config, *env); });
  table.fixed.emplace("local_state", [](ConfigPtr, EnvPtr) -> CheckItem { co_return check_local_state(); });
  table.fixed.emplace("process_privacy", [](ConfigPtr config, EnvPtr) -> CheckItem {
    co_return check_process_privacy(ProcessPrivacyFiles{}, static_cast<std::uint32_t>(::geteuid()),
                                    command_line_secrets_configured(*config));
  });

  // Called through gather_blocking, so it may block. The printer and capture device gatherers
  // return awaitables instead and run on the round's executor.
  table.gatherers.env_snapshot = [](const env::EnvInputs& inputs) {
    env::EnvProbeOptions options;
    options.pdf_engine_check = devices::pdf_engine_available;
    return env::probe_env_snapshot_blocking(inputs, options);
  };
  table.gatherers.printers = [] { return devices::discover_printers(); };
  table.gatherers.capture_devices = [] { return capture::probe_capture_devices_for_selfcheck(true); };
  table.gatherers.hid_scales = [] { return devices::discover_hid_scales(); };
  table.gatherers.serial_scales = [] { return devices::discover_serial_scales(); };
  return table;
}

}  // namespace corvane::selfcheck
