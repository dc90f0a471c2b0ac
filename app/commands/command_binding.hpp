#pragma once
// Helpers shared by the files that bind the window's commands to the router.

#include <stdexcept>
#include <utility>

#include "app/command_router.hpp"
#include "core/base/result.hpp"

namespace corvane::app {

// Binding fails only for a misspelt command name, which the router's table test catches.
inline void must(Status bound) {
  if (!bound) throw std::logic_error(bound.error().text);
}

// A command that answers nothing: null, or the failure.
inline Result<Json> null_or(Status status) {
  if (!status) return std::unexpected(std::move(status.error()));
  return Json(nullptr);
}

// A station's JSON answer as the window's reply.
inline Result<Json> to_reply(Result<nlohmann::json> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return Json(*result);
}

}  // namespace corvane::app
