#pragma once
// The cloud link's part of the hub state (hub::HubState::cloud): the services of other subsystems
// that the cloud link's tasks call, handed in by the program's wiring at start-up.
//
// Threading: fixed once built; read from any thread.
#include <functional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/ws/ws_hooks.hpp"

namespace corvane::cloud {

class CloudPart {
 public:
  using SubmitDiagnostic = std::function<boost::asio::awaitable<void>(ws::DiagnosticReport)>;

  explicit CloudPart(SubmitDiagnostic submit_diagnostic) : submit_diagnostic_(std::move(submit_diagnostic)) {}

  // Queues a diagnostic event and finishes when it is queued; empty while the program has no
  // diagnostics service (callers then only log).
  const SubmitDiagnostic& submit_diagnostic() const { return submit_diagnostic_; }

 private:
  SubmitDiagnostic submit_diagnostic_;
};

}  // namespace corvane::cloud
