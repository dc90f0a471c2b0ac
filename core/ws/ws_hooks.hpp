#pragma once
// Services of later subsystems that every local API connection may call, handed to the server by
// the program's wiring. Empty hooks are skipped.
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace corvane::ws {

// A diagnostic event for the diagnostics service.
struct DiagnosticReport {
  std::string level;
  std::string component;
  std::string code;
  std::string message;
};

struct WsHooks {
  // Submits a diagnostic event; the connection waits for it.
  std::function<boost::asio::awaitable<void>(DiagnosticReport)> submit_diagnostic;
  // Stops the local playback session if it is still the current one.
  std::function<boost::asio::awaitable<void>(std::string session_id)> stop_playback;
};

}  // namespace corvane::ws
