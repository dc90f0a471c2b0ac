#pragma once
// The loopback ONVIF device of tests/fakes/onvif/onvif_device.py (see its header for the control
// API and the modes): device and media services on 127.0.0.1 and a port of its own choosing, and
// on any further addresses and ports the test names; in this process's network namespace or a named
// one (through `ip netns exec`), where the control requests go to the first further address.
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace corvane::testing {

class FakeOnvifDevice {
 public:
  // Throws std::runtime_error when the device does not report ready within 30 s.
  // Each of `listens` ("127.0.0.2:80", "[::1]:8000") serves the device too.
  explicit FakeOnvifDevice(const std::vector<std::string>& listens = {},
                           const std::optional<std::string>& netns = std::nullopt);
  ~FakeOnvifDevice();  // closes its stdin, then SIGKILL after 10 s
  FakeOnvifDevice(const FakeOnvifDevice&) = delete;
  FakeOnvifDevice& operator=(const FakeOnvifDevice&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (in a named namespace "http://<first listen>"): the control base.
  std::string base() const;
  // POST /control with the change; throws std::runtime_error when the device refuses it.
  void control(const nlohmann::json& change);
  // Every request the device saw, in order.
  nlohmann::json log();
  // Every TCP connection it accepted, in order: [{"address", "port"}, ...] (local side; the
  // control requests' own on 127.0.0.1 included).
  nlohmann::json connections();

 private:
  void stop();
  nlohmann::json get_json(const std::string& path);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
  std::string control_base_;
};

}  // namespace corvane::testing
