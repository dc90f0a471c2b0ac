// The hub's local API server, run headless for the benchmarks: the same start-up steps the program
// takes for its WebSocket service (logging, config.toml, HubState, the action families, the service
// thread), without the window. The configuration folder comes from APPDATA, the port from
// CORVANE_WS_PORT, as for the program.
//
//   corvane_bench_host seed --token T --origin O [--printer ADDRESS] [--scale PORT]
//       writes config.toml and bindings.toml: one active binding of origin O whose local token is T,
//       a network label printer "bench-printer" at ADDRESS, a serial scale "bench-scale" on PORT
//   corvane_bench_host serve
//       serves until SIGTERM or SIGINT
//   corvane_bench_host verify --package P --signature S --public-key-file K --report R
//       verify_minisign of P against S with the minisign public key file K; exit 0 when it verifies.
//       R gets the call's wall time in ms and how much the peak RSS grew during it in KiB (the
//       process's start-up, large for this program, is left out).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <sys/resource.h>

#include "app/feature_wiring.hpp"
#include "app/startup.hpp"
#include "core/base/base64.hpp"
#include "core/config/config_store.hpp"
#include "core/config/hub_config.hpp"
#include "core/logging/logging.hpp"
#include "core/platform/sealer.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/hub/hub_state.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/tokens.hpp"
#include "core/ws/ws_server.hpp"
#include "core/update/minisign.hpp"

using namespace corvane;

namespace {

int fail(std::string_view what, std::string_view text) {
  std::fprintf(stderr, "corvane_bench_host: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(text.size()), text.data());
  return 1;
}

int seed(const std::map<std::string, std::string, std::less<>>& args) {
  const auto token = args.find("--token");
  const auto origin = args.find("--origin");
  if (token == args.end() || origin == args.end()) return fail("seed", "--token and --origin are required");

  const auto sealer = platform::SecretSealer::for_current_user();
  config::HubConfig config;
  config.hub.token_salt = config::generate_token_salt();
  config.hub.setup_done = true;
  if (const auto printer = args.find("--printer"); printer != args.end()) {
    config::PrinterEntry entry;
    entry.device_id = "net:" + printer->second;
    entry.name = "bench-printer";
    entry.connection = "network";
    entry.address = printer->second;
    entry.is_default = true;
    config.printers.push_back(entry);
  }
  if (const auto scale = args.find("--scale"); scale != args.end()) {
    config::ScaleEntry entry;
    entry.device_id = "bench-scale";
    entry.name = "bench-scale";
    entry.port = scale->second;
    entry.protocol = "generic_ascii";
    entry.is_default = true;
    config.scales.push_back(entry);
  }
  if (Status saved = config::save_config(config, &sealer); !saved) return fail("config.toml", saved.error().text);

  auto folder = config::config_dir();
  if (!folder) return fail("config folder", folder.error().text);
  ws::BindingsFile file;
  file.folder = *folder;
  ws::BindingEntry entry;
  entry.local_key = "bench";
  entry.hub_row_id = "bench-row";
  entry.origin = origin->second;
  entry.brand = "quillory";
  entry.org_id = "bench-org";
  entry.org_name = "Bench";
  entry.local_token_hash = ws::hash_token(config.hub.token_salt, token->second);
  entry.api_base = "https://hub-api.quillory.example";
  entry.state = ws::BindingState::kActive;
  entry.bound_at = system_clock().wall_now();
  file.entries.push_back(entry);
  if (Status saved = ws::save_bindings_file(file); !saved) return fail("bindings.toml", saved.error().text);
  return 0;
}

int serve() {
  // Stop signals are taken by sigwait below, so block them before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (Status logging = logging::init_logging(); !logging) std::fprintf(stderr, "logging: %s\n", logging.error().text.c_str());
  app::raise_descriptor_limit();
  auto sealer = std::make_shared<const platform::SecretSealer>(platform::SecretSealer::for_current_user());
  auto config = config::load_config(sealer.get());
  if (!config) return fail("config.toml", config.error().text);
  const bool lan_mode = config->hub.lan_mode;

  hub::HubStateOptions options;
  options.sealer = sealer;
  auto state = ws::create_hub_state(std::move(*config), options);
  // The same action families the program serves.
  app::register_api_actions(*state);
  ws::start_ws_service_thread(state, lan_mode);

  int signal = 0;
  sigwait(&stop, &signal);
  // The service thread is detached and runs until the process ends.
  logging::flush_log();
  std::fflush(nullptr);
  std::_Exit(0);
}

int verify(const std::map<std::string, std::string, std::less<>>& args) {
  const auto package = args.find("--package");
  const auto signature = args.find("--signature");
  const auto key_file = args.find("--public-key-file");
  const auto report = args.find("--report");
  if (package == args.end() || signature == args.end() || key_file == args.end() || report == args.end()) {
    return fail("verify", "--package, --signature, --public-key-file and --report are required");
  }
  std::ifstream key_in(key_file->second, std::ios::binary);
  std::ostringstream key_text;
  key_text << key_in.rdbuf();
  // The build setting's form: base64 of the public key file.
  const std::string key = base64_encode(key_text.str());
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  auto verified = update::verify_minisign(package->second, signature->second, key);
  const auto end = std::chrono::steady_clock::now();
  ::getrusage(RUSAGE_SELF, &after);
  if (!verified) return fail("verify", verified.error().text);
  std::ofstream(report->second) << std::chrono::duration<double, std::milli>(end - start).count() << " "
                                << (after.ru_maxrss - before.ru_maxrss) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  std::map<std::string, std::string, std::less<>> args;
  for (int i = 2; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (mode == "seed") return seed(args);
  if (mode == "serve") return serve();
  if (mode == "verify") return verify(args);
  std::fprintf(stderr, "usage: corvane_bench_host seed --token T --origin O [--printer ADDR] [--scale PORT] | serve | verify --package P --signature S --public-key-file K --report R\n");
  return 2;
}
