/*
 * Builds printer entries, gathers log output and runs a printer coroutine to completion for the
 * tests in this folder. A test usually puts a LogLines sink into its context, passes the coroutine
 * to run_to_end, and reads the lines once that returns. The collected lines sit behind a mutex in
 * shared state, because they may be written from another thread.
 */
#pragma once
// Shared pieces of the printer tests: printer entries, a log catcher, running a print to its end.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config/printer_scale_entries.hpp"
#include "core/devices/printer/printer_context.hpp"
#include "core/runtime/task_runtime.hpp"

namespace corvane::testing {

inline config::PrinterEntry printer_entry(std::string connection, std::string address, std::string kind = "label",
                                          std::string name = "Desk 3") {
  config::PrinterEntry entry;
  // Built before the moves below empty both strings; "usb" and "0A5F:0166" give "usb:0A5F:0166".
  entry.device_id = connection + ":" + address;
  entry.name = std::move(name);
  entry.connection = std::move(connection);
  entry.address = std::move(address);
  entry.kind = std::move(kind);
  return entry;
}

// Collects log lines from any thread.
class LogLines {
 public:
  devices::PrinterLogFn sink() {
    // The callback holds the state itself, not this object, so a late log call stays valid after
    // the LogLines is gone.
    return [state = state_](std::string_view line) {
      std::lock_guard lock(state->mutex);
      state->lines.emplace_back(line);
    };
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }
  std::vector<std::string> containing(std::string_view part) const {
    std::vector<std::string> out;
    // all() returns a copy, so the search runs without holding the lock.
    for (auto& line : all()) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

template <class T>
T run_to_end(boost::asio::awaitable<T> task) {
  runtime::TaskRuntime runtime(1, "printer-test");
  return runtime.block_on(std::move(task));
}

}  // namespace corvane::testing
