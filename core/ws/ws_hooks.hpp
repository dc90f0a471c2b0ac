#pragma once
// Services of later subsystems that every local API connection may call, handed to the server by
// the program's wiring. Empty hooks are skipped.
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/records/diag_journal.hpp"

namespace corvane::ws {

struct WsHooks {
  // Submits a diagnostic event. A connection never waits for it: its failed handshakes go through
  // the server's HandshakeFailureReports.
  std::function<boost::asio::awaitable<void>(records::DiagEvent)> submit_diagnostic;
  // Stops the local playback session if it is still the current one.
  std::function<boost::asio::awaitable<void>(std::string session_id)> stop_playback;
};

}  // namespace corvane::ws
