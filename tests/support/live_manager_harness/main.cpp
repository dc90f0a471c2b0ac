// The Lumetra live manager served as the product serves it, for a browser test: a lavfi camera
// recorded by Debian's ffmpeg with the recorder's own command line (live tap on), and a hub whose
// live manager claims from the fake cloud named by CORVANE_E2E_CLOUD_BASE (anon key in
// CORVANE_E2E_ANON_KEY, its CA in SSL_CERT_FILE), admits the session on that camera, starts its
// ingest and its signalling bridge with the product's peer. Configuration and knobs live under
// APPDATA. Events go out on standard output, one JSON object a line:
//   {"event": "ready", "camera_id": ...}       the recorder runs; the manager starts
//   {"event": "admitted", "session_id": ...}   the session is in the registry
//   {"event": "diagnostic", "code": ..., "message": ...}
//   {"event": "registry_empty"}                sessions and ingests gone after an admission; then it ends
//   {"event": "harness_failed", "why": ...}
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/cloud/cloud_part.hpp"
#include "core/live/live_debug.hpp"
#include "core/live/live_manager.hpp"
#include "core/live/live_peer_session.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/json_lines.hpp"
#include "tests/support/tap_recorder.hpp"

namespace {

using nlohmann::json;
namespace live = corvane::live;

using corvane::testing::emit_json_line;
using corvane::testing::harness_failed;

// Shorter claim rounds, metering periods and idle grace than the defaults, so the test runs in seconds.
constexpr const char* kKnobs =
    "claim_poll_interval_secs = 1\nmeter_report_interval_secs = 5\ningest_idle_grace_secs = 5\n";

}  // namespace

int main() {
  const char* base = std::getenv("CORVANE_E2E_CLOUD_BASE");
  const char* anon = std::getenv("CORVANE_E2E_ANON_KEY");
  const char* appdata = std::getenv("APPDATA");
  if (!base || !anon || !appdata)
    return harness_failed("CORVANE_E2E_CLOUD_BASE, CORVANE_E2E_ANON_KEY and APPDATA are needed");
  const std::filesystem::path folder = std::filesystem::path(appdata) / "QuilloryHub";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "live-debug.toml") << kKnobs;

  auto recorder = corvane::testing::TapRecorder::start("lv-e2e-");
  if (!recorder) return harness_failed(recorder.error().text);

  corvane::config::HubConfig config;
  config.cloud.enabled = true;
  config.cloud.supabase_url = base;
  config.cloud.supabase_anon_key = anon;
  config.cloud.organization_id = "org-1";
  config.cloud.hub_row_id = "row-1";
  config.cloud.api_base = base;
  corvane::config::LocalCameraEntry camera;
  camera.local_key = "e2e";
  camera.camera_id = (*recorder)->camera_id();
  camera.fps = 30;
  config.lumetra.cameras = {camera};

  auto hub = corvane::ws::create_hub_state(std::move(config));
  hub->live_peer.set(std::make_shared<live::LivePeerState>());
  hub->lumetra_runtime.set(corvane::lumetra::LumetraRuntime::create(hub->clock_ptr()));
  hub->cloud.set(std::make_shared<corvane::cloud::CloudPart>(
      [](corvane::records::DiagEvent event) -> boost::asio::awaitable<void> {
        emit_json_line({{"event", "diagnostic"}, {"code", event.error_code.value_or("")}, {"message", event.message}});
        co_return;
      }));

  live::LiveManagerSeams seams;
  seams.live_debug = live::live_debug_hooks(live::LiveDebugInputs{.config_folder = folder});
  auto manager = std::make_shared<live::LiveManager>(hub, std::move(seams));
  const std::shared_ptr<live::LiveRegistry> registry = manager->registry();

  corvane::runtime::TaskRuntime tasks(2, "e2e");
  tasks.spawn([](std::shared_ptr<live::LiveManager> m) -> boost::asio::awaitable<void> {
    co_await m->start();
    for (;;) co_await m->round();
  }(manager));
  emit_json_line({{"event", "ready"}, {"camera_id", (*recorder)->camera_id()}});

  // The registry's first session, then its emptiness (the bridge released the session and the
  // reap stopped the idle ingest).
  bool admitted = false;
  for (;;) {
    bool empty = false;
    {
      std::lock_guard lock(registry->mutex);
      if (!admitted && !registry->session_cameras.empty()) {
        admitted = true;
        emit_json_line({{"event", "admitted"}, {"session_id", registry->session_cameras.begin()->first}});
      }
      empty = admitted && registry->session_cameras.empty() && registry->camera_ingests.empty();
    }
    if (empty) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  emit_json_line({{"event", "registry_empty"}});
  recorder->reset();
  std::cout.flush();
  std::_Exit(0);  // the manager never ends
}
