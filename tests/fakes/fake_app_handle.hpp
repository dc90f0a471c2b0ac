#pragma once
// The running application (app::AppHandle) as the tests see it: window "main" is a FakeWindow, exits
// and restarts are counted, and every event is recorded as the page would have received it.
// `refuse` makes emit throw, as a closed window's bridge does.
//
// Threading: emit and exit may come from any thread; the recorded lists are read through their
// locked accessors; `restarts` is atomic. `main_window` and `exits` are for single-threaded tests.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "tests/fakes/fake_app_window.hpp"

namespace corvane::app::testing {

class FakeApp final : public AppHandle {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
    std::chrono::steady_clock::time_point at;
  };

  std::shared_ptr<FakeWindow> main_window = std::make_shared<FakeWindow>();
  std::vector<int> exits;
  std::atomic<int> restarts{0};
  std::atomic<bool> refuse{false};
  // Runs after each recorded event, outside the lock (something happening meanwhile); set before use.
  std::function<void(std::string_view event)> on_emit;

  std::shared_ptr<AppWindow> window(std::string_view label) override {
    if (label == "main") return main_window;
    return nullptr;
  }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exits.push_back(code);
  }
  void restart() override { ++restarts; }
  void emit(std::string_view event, const Json& payload) override {
    {
      std::lock_guard lock(mutex_);
      if (refuse) throw std::runtime_error("window closed");
      events_.push_back({std::string(event), nlohmann::json::parse(payload.dump()), std::chrono::steady_clock::now()});
    }
    if (on_emit) on_emit(event);
  }

  std::vector<int> exit_codes() {
    std::lock_guard lock(mutex_);
    return exits;
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The payloads of the events of one name, in order.
  std::vector<nlohmann::json> payloads(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& event : events_) {
      if (event.name == name) out.push_back(event.payload);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace corvane::app::testing
