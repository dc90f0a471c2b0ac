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
//   corvane_bench_host cameras --address URL --count N [--model FILE]
//       records N vision cameras of the RTSP stream URL into their rings, as the vision sync starts
//       them for the hub's camera rows; with --model (the YOLOX-shaped net at 416), each camera also
//       gets a detection worker with the intrusion detector, as the detection runtime runs a plan.
//       Serves until SIGTERM or SIGINT.
//   corvane_bench_host bare-detect --model FILE --period-ms P --commands FILE
//       the detection's floor: runs each command of FILE (one a line, arguments split by \x1f; each
//       writes MJPEG to its standard output), and every P ms per command decodes the newest picture
//       and runs the model on it bare with OpenCV, one network for all. Until SIGTERM or SIGINT.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <fmt/format.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "app/feature_wiring.hpp"
#include "app/startup.hpp"
#include "core/base/base64.hpp"
#include "core/base/hash.hpp"
#include "core/config/config_store.hpp"
#include "core/config/hub_config.hpp"
#include "core/hub/edge_state.hpp"
#include "core/hub/hub_state.hpp"
#include "core/logging/logging.hpp"
#include "core/platform/sealer.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/update/minisign.hpp"
#include "core/vision/detectors/vision_models.hpp"
#include "core/vision/detectors/yolox_backend.hpp"
#include "core/vision/ingest/vision_ingest.hpp"
#include "core/vision/ingest/vision_ingest_supervisor.hpp"
#include "core/vision/ingest/vision_roster_sync.hpp"
#include "core/vision/workers/vision_detect_runtime.hpp"
#include "core/vision/workers/vision_detect_worker.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/tokens.hpp"
#include "core/ws/ws_server.hpp"

extern char** environ;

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

  if (Status logging = logging::init_logging(); !logging)
    std::fprintf(stderr, "logging: %s\n", logging.error().text.c_str());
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

sigset_t block_stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int cameras(const std::map<std::string, std::string, std::less<>>& args) {
  sigset_t stop_signals = block_stop_signals();
  const auto address = args.find("--address");
  const auto count_arg = args.find("--count");
  if (address == args.end() || count_arg == args.end()) return fail("cameras", "--address and --count are required");
  const int count = std::stoi(count_arg->second);
  if (Status logging = logging::init_logging(); !logging)
    std::fprintf(stderr, "logging: %s\n", logging.error().text.c_str());
  auto folder = config::config_dir();
  if (!folder) return fail("config folder", folder.error().text);

  // What the roster sync publishes for the hub's rows: the ring settings, the rows, one supervisor each.
  const vision::RingSettings settings{*folder / vision::kRingFolderName, vision::kDefaultRingSeconds, 60};
  auto ring = vision::new_vision_ring_index(settings, true, false);
  std::vector<vision::VisionCameraRow> rows;
  for (int i = 0; i < count; ++i) {
    vision::VisionCameraRow row;
    row.id = fmt::format("bench-cam-{}", i + 1);
    row.source_ref = address->second;
    row.stream_main = address->second;
    row.adapter_code = "generic_rtsp";
    rows.push_back(row);
  }
  ring->with_registry([&](vision::IngestRegistry& registry) { registry.rows = rows; });
  runtime::TaskRuntime tasks(2, "bench-cameras");
  struct Supervisor {
    std::shared_ptr<std::atomic<bool>> stop;
    runtime::TaskHandle task;
  };
  std::vector<Supervisor> supervisors;
  for (const auto& row : rows) {
    auto status = std::make_shared<runtime::RwValue<vision::IngestStatus>>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    supervisors.push_back(
        {stop, runtime::TaskHandle::spawn(
                   tasks.executor(), vision::run_ingest_supervisor(vision::vision_source_from_row(row, std::nullopt),
                                                                   settings, ring, status, stop))});
    // A supervisor ends early only when it refuses the camera: say why, for the bench's log.
    tasks.spawn([task = supervisors.back().task, status, stop, id = row.id]() -> boost::asio::awaitable<void> {
      while (!co_await task.wait_ended(std::chrono::hours(1))) {
      }
      if (stop->load()) co_return;
      const auto ended = co_await status->copy();
      std::fprintf(stderr, "corvane_bench_host: camera %s ended: %s\n", id.c_str(), ended.status_text.c_str());
    });
  }

  // The detection runtime as the program makes it, its model store over the given file.
  std::unique_ptr<vision::ModelStore> store;
  std::shared_ptr<vision::DetectionRuntime> detection;
  if (const auto model = args.find("--model"); model != args.end()) {
    const std::filesystem::path models = *folder / "bench-models";
    std::filesystem::create_directories(models);
    vision::PinnedModelTable table = vision::built_in_model_table();
    for (auto& pinned : table) {
      if (pinned.id != "yolox_nano") continue;
      std::filesystem::copy_file(model->second, models / pinned.file_name,
                                 std::filesystem::copy_options::overwrite_existing);
      pinned.sha256 = sha256_hex(read_whole(models / pinned.file_name));
    }
    ::setenv("VISION_MODEL_DIR", models.c_str(), 1);
    store = std::make_unique<vision::ModelStore>(std::move(table));
    vision::DetectionWorkerOptions worker;
    worker.loaders = vision::detector_loaders(*store);
    vision::DetectionRuntimeOptions options;
    options.worker = vision::detection_worker_body(std::move(worker));
    detection = vision::new_detection_runtime(*folder, ring, std::make_shared<edge::EdgeState>(), std::move(options));
    std::vector<vision::CameraDetectConfig> plans;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      vision::CameraDetectConfig plan;
      plan.camera_id = rows[i].id;
      plan.organization_id = "bench-org";
      plan.detect_config = nlohmann::json{{"detectors",
                                           {{"intrusion", {{"min_confidence", 0.5}}},
                                            {"camera_offline", {{"enabled", false}}},
                                            {"camera_occlusion", {{"enabled", false}}}}}};
      plan.config_fingerprint = fmt::format("{:016x}", i + 1);
      plans.push_back(std::move(plan));
    }
    tasks.block_on(vision::reconcile_detection_workers(std::move(plans), detection));
  }

  int signal = 0;
  sigwait(&stop_signals, &signal);
  // The writers close their segments; the pumps' ffmpeg go with their workers.
  if (detection) detection->shutdown();
  for (auto& s : supervisors) s.stop->store(true);
  for (auto& s : supervisors) (void)tasks.block_on(s.task.wait_ended(std::chrono::seconds(20)));
  logging::flush_log();
  std::fflush(nullptr);
  std::_Exit(0);
}

// The newest whole JPEG picture of `buffer` (SOI to EOI), the bytes before its end dropped.
std::optional<std::string> newest_jpeg(std::string& buffer) {
  std::optional<std::string> newest;
  for (;;) {
    const auto start = buffer.find("\xFF\xD8");
    if (start == std::string::npos) break;
    const auto end = buffer.find("\xFF\xD9", start + 2);
    if (end == std::string::npos) {
      buffer.erase(0, start);
      return newest;
    }
    newest = buffer.substr(start, end + 2 - start);
    buffer.erase(0, end + 2);
  }
  return newest;
}

int bare_detect(const std::map<std::string, std::string, std::less<>>& args) {
  sigset_t stop_signals = block_stop_signals();
  const auto model = args.find("--model");
  const auto period_arg = args.find("--period-ms");
  const auto commands_arg = args.find("--commands");
  if (model == args.end() || period_arg == args.end() || commands_arg == args.end()) {
    return fail("bare-detect", "--model, --period-ms and --commands are required");
  }
  const auto period = std::chrono::milliseconds(std::stoi(period_arg->second));
  const std::string bytes = read_whole(model->second);
  cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  std::mutex net_mutex;

  std::vector<std::vector<std::string>> commands;
  {
    std::ifstream in(commands_arg->second);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> argv;
      std::size_t from = 0;
      for (std::size_t at; (at = line.find('\x1f', from)) != std::string::npos; from = at + 1) {
        argv.push_back(line.substr(from, at - from));
      }
      argv.push_back(line.substr(from));
      if (!argv.empty() && !argv[0].empty()) commands.push_back(std::move(argv));
    }
  }
  std::vector<pid_t> children;
  std::vector<int> pipes;
  for (const auto& argv : commands) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("bare-detect", "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) return fail("bare-detect", "cannot start " + argv[0]);
    children.push_back(pid);
    pipes.push_back(fds[0]);
  }

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> inferences{0};
  std::vector<std::thread> readers;
  for (const int fd : pipes) {
    readers.emplace_back([&, fd] {
      tjhandle decoder = tjInitDecompress();
      std::string buffer;
      std::optional<std::string> newest;
      std::vector<char> chunk(32768);
      std::vector<unsigned char> pixels;
      std::vector<cv::Mat> out;
      auto next = std::chrono::steady_clock::now() + period;
      while (!stop) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= next && newest) {
          next += period;
          if (next < now) next = now + period;
          int w = 0, h = 0, sub = 0, space = 0;
          const auto* jpeg = reinterpret_cast<const unsigned char*>(newest->data());
          if (tjDecompressHeader3(decoder, jpeg, newest->size(), &w, &h, &sub, &space) == 0) {
            pixels.resize(static_cast<std::size_t>(w) * h * 3);
            if (tjDecompress2(decoder, jpeg, newest->size(), pixels.data(), w, 0, h, TJPF_RGB, 0) == 0) {
              const cv::Mat picture(h, w, CV_8UC3, pixels.data());
              cv::Mat sized;
              cv::resize(picture, sized, cv::Size(416, 416), 0, 0, cv::INTER_AREA);
              const cv::Mat blob = cv::dnn::blobFromImage(sized);
              std::lock_guard lock(net_mutex);
              net.setInput(blob, "image");
              net.forward(out, std::vector<cv::String>{"output"});
              ++inferences;
            }
          }
          newest.reset();
        }
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::clamp<long>(wait.count(), 1, 100))) <= 0) continue;
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got <= 0) break;
        buffer.append(chunk.data(), static_cast<std::size_t>(got));
        if (auto picture = newest_jpeg(buffer)) newest = std::move(picture);
      }
      tjDestroy(decoder);
    });
  }

  int signal = 0;
  sigwait(&stop_signals, &signal);
  stop = true;
  for (const pid_t pid : children) ::kill(pid, SIGKILL);
  for (auto& t : readers) t.join();
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
  std::fprintf(stderr, "bare-detect: %llu inferences\n", static_cast<unsigned long long>(inferences.load()));
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  std::map<std::string, std::string, std::less<>> args;
  for (int i = 2; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (mode == "seed") return seed(args);
  if (mode == "serve") return serve();
  if (mode == "verify") return verify(args);
  if (mode == "cameras") return cameras(args);
  if (mode == "bare-detect") return bare_detect(args);
  std::fprintf(stderr,
               "usage: corvane_bench_host seed --token T --origin O [--printer ADDR] [--scale PORT] | serve | verify "
               "--package P --signature S --public-key-file K --report R | cameras --address URL --count N [--model "
               "FILE] | bare-detect --model FILE --period-ms P --commands FILE\n");
  return 2;
}
