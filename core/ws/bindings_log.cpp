#include "core/ws/bindings_log.hpp"

#include "core/logging/logging.hpp"

namespace corvane::ws {
namespace {

const logging::Logger kLog{"corvane_core::ws::bindings"};

}  // namespace

void log_bindings_warning(std::string_view text) { kLog.event(logging::Level::warn, text); }

}  // namespace corvane::ws
