#pragma once
// The WS-Discovery device stand-in of tests/fakes/wsdiscovery/responder.py (see its header), run
// inside a network namespace. Its log holds one JSON object per datagram it received.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/platform/process.hpp"

namespace corvane::testing {

class WsDiscoveryResponder {
 public:
  // Starts it in `netns`, joined to the group on the interface of `address`, answering every probe
  // with the named files of tests/fakes/wsdiscovery/replies/ ("camera.xml", ...). Throws
  // std::runtime_error when it does not report ready within 30 s.
  WsDiscoveryResponder(const std::string& netns, const std::string& address, std::vector<std::string> replies,
                       std::filesystem::path log);
  ~WsDiscoveryResponder();  // closes its stdin (its cue to leave), kills it after 10 s
  WsDiscoveryResponder(const WsDiscoveryResponder&) = delete;
  WsDiscoveryResponder& operator=(const WsDiscoveryResponder&) = delete;

  const std::filesystem::path& log_path() const { return log_; }

 private:
  std::filesystem::path log_;
  platform::Child child_;
};

std::filesystem::path ws_discovery_reply_file(const std::string& name);

// The complete lines of a responder log, each parsed.
std::vector<nlohmann::json> read_responder_log(const std::filesystem::path& log);
// Waits until the log holds at least `count` lines; returns them (fewer when `limit` passed first).
std::vector<nlohmann::json> wait_for_responder_log(const std::filesystem::path& log, std::size_t count,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace corvane::testing
