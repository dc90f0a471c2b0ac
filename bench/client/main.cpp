// The benchmark client: talks to the hub's local API from outside, as a page would, and to the
// floors of each path in the same run (a bare Beast echo server, the loopback TCP printer written
// directly, a plain reader on the scale's pseudo-terminal). Writes the figures as JSON.
//
//   corvane_bench --host <corvane_bench_host> --echo <corvane_bench_echo> --out <file> [--short]
//                 [--app <quillory_corvane>] [--camera <rtsp_camera.py> --models <dir>]
//
// --app adds the footprint rows: the real program under Xvfb and dbus-run-session, started with
// --minimized, its PSS and threads and those of every child process with the window hidden and
// then shown.
// --camera and --models add the per-camera rows: the bench host recording (and detecting) 1, 2, 4
// and 8 cameras of the project's loopback RTSP camera, next to the same ffmpeg command lines run
// bare; <dir> holds the models of tests/fakes/models/make_models.py.
//
// --only-cameras runs the per-camera rows alone.
//
// --short runs a few requests per path and checks replies and bytes only; the exit code is non-zero
// only when a path breaks (no reply, a wrong reply, wrong bytes). Times are never judged.
//
// The rows are written in the order of run() below; each group's rows are in the file of its group
// (bench/client/*_rows.cpp), what they share in bench/client/harness.hpp.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <stdexcept>

#include <signal.h>
#include <stdlib.h>

#include "bench/client/harness.hpp"

namespace {

using namespace corvane::bench::client;

std::filesystem::path make_work_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Writes the figures to --out (or standard output) and removes the work folder; the exit code.
int write_figures(const Run& run) {
  json out{{"short", run.options.short_run},
           {"rows", run.rows},
           {"notes", run.notes},
           {"counts",
            {{"single", run.counts.single},
             {"multi_each", run.counts.multi_each},
             {"print", run.counts.print},
             {"scale", run.counts.scale},
             {"starts", run.counts.starts}}}};
  if (!run.options.out.empty()) {
    std::ofstream file(run.options.out);
    file << out.dump(2) << "\n";
  } else {
    std::printf("%s\n", out.dump(2).c_str());
  }
  std::error_code ignored;
  std::filesystem::remove_all(run.work, ignored);
  return 0;
}

// The rows the options ask for, after the API's (which start the hub they use).
void rows_after_the_api(Run& run, Process& hub) {
  if (!run.options.app.empty()) {
    footprint_rows(run, hub);
  } else {
    run.notes.push_back("row 7 (footprint of the program) not run: no --app");
  }
  if (!run.options.camera.empty() && !run.options.models.empty()) {
    per_camera_rows(run);
  } else {
    run.notes.push_back("row 29 (per camera) not run: no --camera and --models");
  }
  // The signature rows are left out with --skip 8.
  if (wants(run.options, "8")) signature_rows(run);
}

int run_bench(const Options& options) {
  Run run;
  run.options = options;
  run.counts =
      options.short_run ? Counts{5, 50, 2, 3, 1, 3, 1, 3, 1, 2} : Counts{500, 5000, 20, 200, 20, 500, 20, 300, 5, 100};
  run.work = make_work_dir();
  run.log = run.work / "processes.log";
  ::setenv("APPDATA", (run.work / "appdata").c_str(), 1);
  ::setenv("HOME", (run.work / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (run.work / "data").c_str(), 1);
  std::filesystem::create_directories(run.work / "home");
  const std::uint16_t hub_port = free_port();
  const std::uint16_t echo_port = free_port();
  ::setenv("CORVANE_WS_PORT", std::to_string(hub_port).c_str(), 1);

  LoopbackPrinter printer;
  Pty pty;

  try {
    if (options.only_cameras) {
      if (options.camera.empty() || options.models.empty()) {
        throw PathBroken("--only-cameras needs --camera and --models");
      }
      per_camera_rows(run);
      return write_figures(run);
    }
    const Servers servers = api_rows(run, printer, pty, hub_port, echo_port);
    rows_after_the_api(run, *servers.hub);
    if (!servers.hub->alive()) throw PathBroken("the hub ended during the run");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: FAILED: %s (process output in %s)\n", e.what(), run.log.c_str());
    return 1;
  }

  return write_figures(run);
}

}  // namespace

// A failure (a bad argument, a socket that will not open) ends the run with its reason, not an abort.
int main(int argc, char** argv) try {
  ::signal(SIGPIPE, SIG_IGN);
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--host")
      options.host = value();
    else if (arg == "--echo")
      options.echo = value();
    else if (arg == "--out")
      options.out = value();
    else if (arg == "--app")
      options.app = value();
    else if (arg == "--camera")
      options.camera = value();
    else if (arg == "--models")
      options.models = value();
    else if (arg == "--skip")
      options.skip = value();
    else if (arg == "--short")
      options.short_run = true;
    else if (arg == "--only-cameras")
      options.only_cameras = true;
    else {
      std::fprintf(stderr,
                   "usage: corvane_bench --host PATH --echo PATH [--out FILE] [--app PATH] [--camera "
                   "RTSP_CAMERA_SCRIPT --models DIR [--only-cameras]] [--short] [--skip 3,4]\n");
      return 2;
    }
  }
  if (options.host.empty() || options.echo.empty()) {
    std::fprintf(stderr, "corvane_bench: --host and --echo are required\n");
    return 2;
  }
  return run_bench(options);
} catch (const std::exception& e) {
  std::fprintf(stderr, "corvane_bench: %s\n", e.what());
  return 1;
} catch (...) {
  std::fprintf(stderr, "corvane_bench: unknown failure\n");
  return 1;
}
