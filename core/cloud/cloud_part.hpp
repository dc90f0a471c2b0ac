#pragma once
// The cloud link's part of the hub state (hub::HubState::cloud): the services of other subsystems
// that the cloud link's tasks call, handed in by the program's wiring at start-up.
//
// Threading: fixed once built; read from any thread.
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/ws/ws_hooks.hpp"

namespace corvane::cloud {

class CloudPart {
 public:
  using SubmitDiagnostic = std::function<boost::asio::awaitable<void>(ws::DiagnosticReport)>;

  explicit CloudPart(SubmitDiagnostic submit_diagnostic, std::string default_api_base = {})
      : submit_diagnostic_(std::move(submit_diagnostic)), default_api_base_(std::move(default_api_base)) {}

  // Queues a diagnostic event and finishes when it is queued; empty while the program has no
  // diagnostics service (callers then only log).
  const SubmitDiagnostic& submit_diagnostic() const { return submit_diagnostic_; }

  // The hub API base to use when neither a binding nor the configuration names one (the build's
  // setting; tests give a loopback base). Empty: none.
  const std::string& default_api_base() const { return default_api_base_; }

 private:
  SubmitDiagnostic submit_diagnostic_;
  std::string default_api_base_;
};

}  // namespace corvane::cloud
