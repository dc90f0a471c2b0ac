/*
 * Sends each vision warning either to the hook, when one is set, or to the hub log. The hook is a
 * function-local static shared by both functions under one mutex.
 */
#include "core/records/vision_log.hpp"

#include <mutex>
#include <utility>

#include "core/logging/logging.hpp"

namespace corvane::records {
namespace {

std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(std::string_view)>& hook() {
  static std::function<void(std::string_view)> value;
  return value;
}

}  // namespace

void log_vision_warning(std::string_view target, std::string_view text) {
  {
    std::lock_guard lock(hook_mutex());
    if (hook()) {
      // Called with the mutex held, so the hook must not call either function here.
      hook()(text);
      return;
    }
  }
  logging::log_event(logging::Level::warn, target, text);
}

void set_vision_log_hook(std::function<void(std::string_view)> value) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(value);
}

}  // namespace corvane::records
