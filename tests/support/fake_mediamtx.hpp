#pragma once
// The media server test double of tests/fakes/mediamtx/ for one test: a private state folder
// (FAKE_MEDIAMTX_DIR) with its control file, start log and request log, free ports for the media
// plane, and the search record that finds the double through CORVANE_MEDIAMTX_PATH.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/live/live_debug.hpp"
#include "core/live/live_gateway.hpp"
#include "core/live/mediamtx_process.hpp"
#include "core/platform/process.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::testing {

class FakeMediamtx {
 public:
  FakeMediamtx();

  static std::filesystem::path executable();
  const std::filesystem::path& state_dir() const { return state_.path(); }
  // The configuration folder the hub writes "live/" into.
  const std::filesystem::path& config_dir() const { return config_.path(); }
  const live::MediaPlaneEndpoints& endpoints() const { return endpoints_; }

  // Replaces control.json (see the double's header).
  void set_control(const std::string& json) const;

  // The search that finds the double through the variable, nothing else.
  live::MediamtxSearch search() const;
  // A gateway on this double's ports.
  live::LiveGatewayOptions gateway_options() const;

  // Pids of the "serve" starts and the number of "--version" runs so far.
  std::vector<int> serve_pids() const;
  int version_runs() const;
  // The Authorization header of the hub's API user, as the users file in config_dir() names it
  // (none without that file), for a test's own requests to the control API.
  std::vector<std::pair<std::string, std::string>> api_headers() const;
  // "METHOD raw-path" per API request so far.
  std::vector<std::string> requests() const;
  // The status line's code of one RTSP request ("DESCRIBE" reads, "ANNOUNCE" publishes) on `path`
  // with a user's Basic credentials; -1 without an answer.
  int rtsp_status(const std::string& method, const std::string& path, const live::MediamtxUser& user) const;

  // How an instance the test starts itself is configured.
  enum class OwnUsers {
    kKnownToHub,  // fresh users, also written to the hub's users file (an earlier run of ours)
    kUnknown,     // fresh users the hub's folder does not know
    kNone,        // no users at all: an open server (an older configuration)
  };
  // An instance started by the test itself (not by a gateway) on these ports, with its own state
  // folder and control text; waits until its API answers when `wait_ready`.
  platform::Child start_own_instance(const std::string& control_json, bool wait_ready,
                                     OwnUsers users = OwnUsers::kKnownToHub) const;

 private:
  TempDir state_;
  TempDir config_;
  TempDir own_;
  ScopedEnv dir_env_;
  live::MediaPlaneEndpoints endpoints_;
};

// The live knobs with room for a loaded machine around the double: probes 2 s, start wait 20 s,
// program probe 10 s, control API requests 10 s.
live::LiveDebugParams roomy_mediamtx_knobs();

// Whether something accepts TCP connections on 127.0.0.1:port right now.
bool loopback_port_open(std::uint16_t port);

}  // namespace corvane::testing
