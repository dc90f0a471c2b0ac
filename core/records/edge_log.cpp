/*
 * Passes each warning to the hook if one is set, otherwise to the hub log; one mutex guards the
 * hook.
 */
#include "core/records/edge_log.hpp"

#include <mutex>
#include <utility>

#include "core/logging/logging.hpp"

namespace corvane::edge {
namespace {

const logging::Logger kLog{"corvane_core::records::edge"};

std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(std::string_view)>& hook() {
  static std::function<void(std::string_view)> value;
  return value;
}

}  // namespace

void log_edge_warning(std::string_view text) {
  {
    // Held while the hook runs, so a hook must not call either function of this namespace again.
    std::lock_guard lock(hook_mutex());
    if (hook()) {
      hook()(text);
      return;
    }
  }
  kLog.event(logging::Level::warn, text);
}

void set_edge_log_hook(std::function<void(std::string_view)> value) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(value);
}

}  // namespace corvane::edge
