/*
 * Builds table functions that give ready-made answers and steers them through one state object
 * that they co-own. A call leaves its trace under the mutex, then waits if it is held, and only
 * then throws or answers, so a test can see a call that is still waiting. Coroutines wait on a
 * `Notify` and blocking gatherers on a condition variable; `release` opens both. `released` is
 * never set back, so a hold asked for after that has no effect.
 */
#include "tests/fakes/fake_selfcheck_table.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "core/runtime/notify.hpp"
#include "core/selfcheck/selfcheck_registry.hpp"

namespace corvane::testing {

namespace asio = boost::asio;
using records::SelfCheckItem;
using selfcheck::CheckItem;

struct FakeSelfCheck::State {
  mutable std::mutex mutex;
  std::condition_variable released_cv;  // blocking holds
  runtime::Notify gate;                 // asynchronous holds: each woken waiter wakes the next
  runtime::Notify barrier;
  bool released = false;
  std::set<std::string> held_bodies;
  std::set<std::string> throwing_bodies;
  std::set<Gatherer> held_gatherers;
  std::size_t barrier_parties = 0;
  std::size_t barrier_arrived = 0;
  env::EnvSnapshot snapshot =
      env::make_env_snapshot("Debian GNU/Linux 12 (bookworm)", "x86_64", nlohmann::json::object());
  std::map<Gatherer, std::size_t> gatherer_calls;
  std::map<std::string, std::size_t> bodies_called;
  std::size_t invalidated = 0;
  std::vector<env::EnvInputs> inputs;
  std::vector<selfcheck::SelfCheckDevices> devices;

  bool is_released() const {
    std::lock_guard lock(mutex);
    return released;
  }

  void wait_blocking() {
    std::unique_lock lock(mutex);
    released_cv.wait(lock, [&] { return released; });
  }

  // The flag is tested before waiting, so a late caller goes straight through. `release` sends one
  // wake-up, and each coroutine leaving here sends another for the next waiter; without that, only
  // one of several held coroutines would go on.
  asio::awaitable<void> wait_async() {
    while (!is_released()) co_await gate.notified();
    gate.notify_one();
  }

  // Counts the call; true when the test holds `what`.
  bool enter_gatherer(Gatherer which) {
    std::lock_guard lock(mutex);
    ++gatherer_calls[which];
    return held_gatherers.contains(which);
  }

  // Counts the call and holds or throws as the test asked.
  asio::awaitable<void> enter_body(std::string key) {
    bool hold = false;
    bool fail = false;
    {
      // The answers are copied out so that the mutex is free before the coroutine suspends; a held
      // body keeping it would block `release`.
      std::lock_guard lock(mutex);
      ++bodies_called[key];
      hold = held_bodies.contains(key);
      fail = throwing_bodies.contains(key);
    }
    // A key both held and throwing waits for `release` first and throws afterwards.
    if (hold) co_await wait_async();
    if (fail) throw std::runtime_error("body " + key + " failed on purpose");
  }

  // With 2 parties, the first arrival makes the count 1 and waits; the second makes it 2, is the
  // last and starts the wake-ups, which each body passes on. The last one notifies before it waits
  // itself, so this needs `Notify` to keep a wake-up that nobody is waiting for yet. Zero parties
  // switches the barrier off.
  asio::awaitable<void> meet_printers() {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      if (barrier_parties == 0) co_return;
      last = ++barrier_arrived == barrier_parties;
    }
    if (last) barrier.notify_one();
    co_await barrier.notified();
    barrier.notify_one();
  }

  void record_devices(const selfcheck::SelfCheckDevices& seen) {
    std::lock_guard lock(mutex);
    devices.push_back(seen);
  }
};

namespace {

using StatePtr = std::shared_ptr<FakeSelfCheck::State>;

// Parameters are taken by value so that the coroutine's frame owns them across suspension. The
// result is "pass" even for a row that isn't applicable; applicability is reported separately.
CheckItem fixed_body(StatePtr state, std::string key, selfcheck::ConfigPtr config, selfcheck::EnvPtr) {
  co_await state->enter_body(key);
  const auto* spec = selfcheck::find_fixed_spec(selfcheck::FIXED_SPECS, key);
  co_return records::selfcheck_result(key, "pass", spec->applicable(*config), std::string(spec->capability));
}

// Holds, throws and counts go by `kind`, not by row key, so `hold_body("printer")` stops every
// printer's body. Devices are recorded before the barrier and the call is counted after it: while
// printers wait to meet, `devices_seen` already shows them but `body_calls` doesn't.
CheckItem device_body(StatePtr state, std::string kind, std::string key, std::string capability,
                      selfcheck::DevicesPtr devices) {
  state->record_devices(*devices);
  if (kind == "printer") co_await state->meet_printers();
  co_await state->enter_body(kind);
  co_return records::selfcheck_result(std::move(key), "pass", true, std::move(capability));
}

asio::awaitable<void> held_async(StatePtr state, FakeSelfCheck::Gatherer which) {
  if (state->enter_gatherer(which)) co_await state->wait_async();
}

}  // namespace

FakeSelfCheck::FakeSelfCheck() : state_(std::make_shared<State>()) {}

// A run still waiting co-owns the state, so it can finish after the fake is gone.
FakeSelfCheck::~FakeSelfCheck() { release(); }

selfcheck::SelfCheckTable FakeSelfCheck::table(selfcheck::SelfCheckLimits limits) const {
  selfcheck::SelfCheckTable table;
  StatePtr state = state_;
  for (const auto& spec : selfcheck::FIXED_SPECS) {
    table.fixed.emplace(std::string(spec.key), [state, key = std::string(spec.key)](auto config, auto env) {
      return fixed_body(state, key, std::move(config), std::move(env));
    });
  }
  table.camera = [state](selfcheck::ConfigPtr config, selfcheck::DevicesPtr devices) {
    return device_body(state, "camera", selfcheck::camera_row_key(*config), "lumetra", std::move(devices));
  };
  table.printer = [state](config::PrinterEntry printer, selfcheck::DevicesPtr devices) {
    return device_body(state, "printer", selfcheck::printer_row_key(printer), "printing", std::move(devices));
  };
  table.scale = [state](config::ScaleEntry scale, selfcheck::DevicesPtr devices) {
    return device_body(state, "scale", selfcheck::scale_row_key(scale), "weighing", std::move(devices));
  };

  table.gatherers.env_snapshot = [state](const env::EnvInputs& inputs) {
    {
      std::lock_guard lock(state->mutex);
      state->inputs.push_back(inputs);
    }
    // The snapshot is read after the wait, so one set while the gatherer is held is the one
    // returned; the inputs are already recorded by then.
    if (state->enter_gatherer(Gatherer::env_snapshot)) state->wait_blocking();
    std::lock_guard lock(state->mutex);
    return state->snapshot;
  };
  // This lambda is itself a coroutine, and `state` stays in the lambda object rather than in the
  // frame. The table's function must therefore stay alive until the gatherer has finished; the
  // same goes for `capture_devices`.
  table.gatherers.printers = [state]() -> asio::awaitable<std::vector<records::DiscoveredPrinter>> {
    co_await held_async(state, Gatherer::printers);
    co_return std::vector<records::DiscoveredPrinter>{
        records::DiscoveredPrinter{"usb:04f9:2042:A1", "Label printer", std::nullopt, "usb", "A1", "ready", "label"}};
  };
  table.gatherers.capture_devices = [state]() -> asio::awaitable<std::optional<std::vector<capture::CaptureDevice>>> {
    co_await held_async(state, Gatherer::capture_devices);
    capture::CaptureDevice device;
    device.id = "/dev/video0";
    device.label = "Desk camera";
    co_return std::vector<capture::CaptureDevice>{device};
  };
  auto scales = [state](Gatherer which, const char* id) {
    return [state, which, id] {
      if (state->enter_gatherer(which)) state->wait_blocking();
      return std::vector<records::DiscoveredScale>{
          records::DiscoveredScale{id, "Scale", "serial", id, "ready", "serial", std::nullopt}};
    };
  };
  table.gatherers.hid_scales = scales(Gatherer::hid_scales, "scale:0eb8:f000");
  table.gatherers.serial_scales = scales(Gatherer::serial_scales, "scale-ser:/dev/ttyUSB0");
  table.limits = limits;
  table.invalidate_env_snapshot = [state] {
    std::lock_guard lock(state->mutex);
    ++state->invalidated;
  };
  return table;
}

void FakeSelfCheck::hold_body(std::string key) {
  std::lock_guard lock(state_->mutex);
  state_->held_bodies.insert(std::move(key));
}

void FakeSelfCheck::throw_in_body(std::string key) {
  std::lock_guard lock(state_->mutex);
  state_->throwing_bodies.insert(std::move(key));
}

void FakeSelfCheck::hold_gatherer(Gatherer which) {
  std::lock_guard lock(state_->mutex);
  state_->held_gatherers.insert(which);
}

void FakeSelfCheck::printers_meet(std::size_t parties) {
  std::lock_guard lock(state_->mutex);
  state_->barrier_parties = parties;
}

void FakeSelfCheck::release() {
  {
    // Set under the mutex so that a blocking waiter can't miss the change between testing the flag
    // and going to sleep.
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->released_cv.notify_all();
  state_->gate.notify_one();
}

void FakeSelfCheck::set_snapshot(env::EnvSnapshot snapshot) {
  std::lock_guard lock(state_->mutex);
  state_->snapshot = std::move(snapshot);
}

std::size_t FakeSelfCheck::calls(Gatherer which) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->gatherer_calls.find(which);
  return it == state_->gatherer_calls.end() ? 0 : it->second;
}

std::size_t FakeSelfCheck::body_calls(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->bodies_called.find(key);
  return it == state_->bodies_called.end() ? 0 : it->second;
}

std::size_t FakeSelfCheck::invalidations() const {
  std::lock_guard lock(state_->mutex);
  return state_->invalidated;
}

std::vector<env::EnvInputs> FakeSelfCheck::env_inputs() const {
  std::lock_guard lock(state_->mutex);
  return state_->inputs;
}

std::vector<selfcheck::SelfCheckDevices> FakeSelfCheck::devices_seen() const {
  std::lock_guard lock(state_->mutex);
  return state_->devices;
}

}  // namespace corvane::testing
