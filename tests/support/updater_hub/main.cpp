// Stands in for the hub program around its updater, for the tests that run the real update service:
// the program's own logging, configuration, hub state and updater start-up job, then what the
// window's "download and install" command does. The configuration folder and the hub log follow
// HOME (and APPDATA) as for the program.
//
//   corvane_updater_hub start SETTINGS     the updater's start-up job of a normal start, then exit 0
//   corvane_updater_hub install SETTINGS   the start-up job, then check, download and install; the
//                                          update service's acceptance ends the process with 0, any
//                                          other end prints the command's answer and exits 3
//   corvane_updater_hub                    as the update service relaunches the program: writes
//                                          "relaunched" into the program's own folder, exits 0
//
// SETTINGS is a JSON file: "socket_path" and "trusted_uid" of the update service, the channel
// manifest's address "endpoint", the release key "public_key", "current_version" and the rollback
// manifest's address "rollback_manifest_url".
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/updater/download_install.hpp"
#include "app/updater/facility.hpp"
#include "app/updater/remote_upgrade.hpp"
#include "app/updater/updater_shared.hpp"
#include "app/updater/updater_startup.hpp"
#include "core/config/config_store.hpp"
#include "core/hub/hub_state.hpp"
#include "core/hub/upgrade_commands.hpp"
#include "core/logging/logging.hpp"
#include "core/platform/sealer.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/runtime/timers.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/fake_app_handle.hpp"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void leave(int code) {
  logging::flush_log();
  std::fflush(nullptr);
  // Tasks of the updater still run on their threads: no orderly tear-down, as after a hand-over.
  std::_Exit(code);
}

[[noreturn]] void give_up(const std::string& what) {
  std::fprintf(stderr, "corvane_updater_hub: %s\n", what.c_str());
  leave(3);
}

int relaunched() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return 1;
  std::ofstream(self.parent_path() / "relaunched") << "relaunched\n";
  return 0;
}

nlohmann::json read_settings(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// A wait that outlives the process: the scheduled check and the health watch stay out of the way.
boost::asio::awaitable<void> never(std::chrono::nanoseconds) { co_await runtime::pause_for(std::chrono::hours{24}); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return relaunched();
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  if (mode != "start" && mode != "install") return 2;
  const nlohmann::json settings = read_settings(argv[2]);

  if (auto logging_ready = logging::init_logging(); !logging_ready) give_up("logging: " + logging_ready.error().text);
  const auto sealer = std::make_shared<const platform::SecretSealer>(platform::SecretSealer::for_current_user());
  auto config = config::load_config(sealer.get());
  if (!config) give_up("config.toml: " + config.error().text);
  hub::HubStateOptions hub_options;
  hub_options.sealer = sealer;
  auto hub = ws::create_hub_state(std::move(*config), hub_options);
  hub->upgrade_commands.get()->set_manifest_url(settings.at("rollback_manifest_url").get<std::string>());

  auto shared =
      std::make_shared<app::UpdaterShared>(std::make_shared<app::testing::FakeApp>(), hub, "Quillory Corvane");
  app::UpdateFacilityConfig facility = app::build_update_facility_config();
  facility.endpoint = settings.at("endpoint").get<std::string>();
  facility.public_key = settings.at("public_key").get<std::string>();
  facility.current_version = settings.at("current_version").get<std::string>();
  shared->set_update_facility_config_for_tests(std::make_shared<app::UpdateFacilityConfig>(facility));

  app::UpdaterStartOptions options;
  options.service.socket_path = settings.at("socket_path").get<std::string>();
  options.service.trusted_uid = settings.at("trusted_uid").get<uid_t>();
  options.self_register.socket = options.service;
  // Nothing here records: the hand-over ends this stand-in at once.
  options.exit_process = [](int code) { leave(code); };
  options.health.wait = never;
  options.check.wait = never;
  options.remote_executor = app::remote_upgrade_executor();

  runtime::TaskRuntime runtime{1, "updater-hub"};
  app::init_updater(shared, runtime, false, std::move(options));
  if (mode == "start") leave(0);

  auto answer = runtime.block_on(app::cmd_download_and_install_update(shared));
  if (!answer) give_up("answer: " + answer.error().text);
  give_up("answer: " + answer->value_or("restarting"));
}
