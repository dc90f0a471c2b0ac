// Rows 7: the footprint of the real program under Xvfb and dbus-run-session, started with
// --minimized: its PSS and threads and those of every child process with the window hidden and
// then shown, against the bench host serving the same API without a window.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include <signal.h>

#include "bench/client/harness.hpp"
#include "bench/machine_state.hpp"
#include "tests/support/proc_tree.hpp"

namespace corvane::bench::client {

namespace {

using corvane::testing::maps_file;
using corvane::testing::process_ended;
using corvane::testing::process_name;
using corvane::testing::process_tree;

std::string exe_of(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

struct Footprint {
  double main_pss_mib = 0;
  double all_pss_mib = 0;
  int main_threads = 0;
  int all_threads = 0;
  bool web_process = false;     // a WebKit web process runs below the program
  bool main_maps_llvm = false;  // the program has the software GL's compiler (libLLVM) mapped
  std::string breakdown;        // "name pid: MiB" per process
};

Footprint footprint_of(pid_t program) {
  Footprint out;
  for (pid_t pid : process_tree(program)) {
    const auto pss = proc_kb(pid, "smaps_rollup", "Pss:");
    if (!pss) continue;  // ended meanwhile, or a kernel thread
    const double mib = *pss / 1024.0;
    out.all_pss_mib += mib;
    const int threads = static_cast<int>(proc_kb(pid, "status", "Threads:").value_or(0));
    out.all_threads += threads;
    if (pid == program) {
      out.main_pss_mib = mib;
      out.main_threads = threads;
      out.main_maps_llvm = maps_file(pid, "libLLVM");
    }
    if (process_name(pid).rfind("WebKitWebProces", 0) == 0) out.web_process = true;
    char part[160];
    std::snprintf(part, sizeof part, "%s%s %d: %.1f MiB", out.breakdown.empty() ? "" : ", ", process_name(pid).c_str(),
                  static_cast<int>(pid), mib);
    out.breakdown += part;
  }
  return out;
}

double pss_mib(pid_t pid) {
  const auto pss = proc_kb(pid, "smaps_rollup", "Pss:");
  if (!pss) throw PathBroken("no Pss for pid " + std::to_string(pid));
  return *pss / 1024.0;
}

// The program's environment variable `name`, read from /proc (the display Xvfb chose).
std::string environ_of(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
  }
  return {};
}

struct AppFootprint {
  Footprint hidden, shown;
};

// This process's environment with the program's own folders, local API port and no accessibility
// bus in place of this process's.
std::vector<std::string> program_environment(const std::filesystem::path& home, const std::filesystem::path& run_dir,
                                             std::uint16_t port) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    bool ours = false;
    for (const char* key : {"HOME=", "APPDATA=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_RUNTIME_DIR=",
                            "CORVANE_WS_PORT=", "DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "NO_AT_BRIDGE="}) {
      ours = ours || entry.starts_with(key);
    }
    if (!ours) env_text.emplace_back(entry);
  }
  env_text.push_back("HOME=" + home.string());
  env_text.push_back("APPDATA=" + (home / "appdata").string());
  env_text.push_back("XDG_CONFIG_HOME=" + (home / "xdg").string());
  env_text.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env_text.push_back("XDG_RUNTIME_DIR=" + run_dir.string());
  env_text.push_back("CORVANE_WS_PORT=" + std::to_string(port));
  env_text.push_back("NO_AT_BRIDGE=1");
  return env_text;
}

// The real program under a private X server and session bus, in its own folders, with a paired
// binding seeded. Hidden: started with --minimized, read once its local API accepts and a settling
// time has passed (the web view is made at the first show). Shown: a second start raises the
// window; read once the page's processes run and the same settling time has passed.
AppFootprint app_footprint(const std::string& app, const std::string& host, const std::filesystem::path& work,
                           const std::filesystem::path& log, bool short_run) {
  const auto home = work / "app-home";
  const auto run_dir = work / "app-run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(run_dir);
  std::filesystem::permissions(run_dir, std::filesystem::perms::owner_all);
  const std::uint16_t port = free_port();
  std::vector<std::string> env_text = program_environment(home, run_dir, port);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  {
    Process seed({host, "seed", "--token", kToken, "--origin", kOrigin}, log, env.data());
    if (seed.wait() != 0) throw PathBroken("seeding the program's configuration failed");
  }
  // Xvfb picks its own free display (-displayfd): xvfb-run -a guesses one from lock files, which
  // races with other X servers starting at the same time. X servers starting at the same moment can
  // also take each other's sockets, so the start holds the tests' lock until the display takes clients.
  // -noreset: a server that resets when its last client leaves refuses connections made meanwhile.
  const std::string session_script =
      "xvfb=\"\"; trap '[ -n \"$xvfb\" ] && kill $xvfb' EXIT; "
      "exec 9>>/tmp/corvane-test-xvfb-start.lock; flock 9; "
      "Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>\"$0/display\" 2>\"$0/xvfb.txt\" 9>&- & "
      "xvfb=$!; "
      "while [ ! -s \"$0/display\" ]; do kill -0 $xvfb || exit 1; sleep 0.05; done; "
      "DISPLAY=:$(cat \"$0/display\") xdotool getdisplaygeometry >/dev/null || exit 1; "
      "flock -u 9; exec 9>&-; "
      "DISPLAY=:$(cat \"$0/display\") dbus-run-session -- \"$@\"";
  Process session({"/bin/sh", "-c", session_script, work.string(), app, "--minimized"}, log, env.data());
  const std::string app_exe = std::filesystem::canonical(app).string();
  pid_t program = -1;
  // Whatever happens, the program goes first: dbus-run-session and then the session script end
  // with it and take their servers along (the script killed first would leave its X server behind).
  struct EndProgram {
    pid_t& pid;
    Process& session;
    ~EndProgram() {
      if (pid > 0) ::kill(pid, SIGTERM);
      session.ended_within(15s);
    }
  } end_program{program, session};
  auto program_runs = [&] {
    for (pid_t pid : process_tree(session.pid())) {
      if (exe_of(pid) == app_exe) program = pid;
    }
    return program > 0;
  };
  if (!wait_for(program_runs, 90s)) throw PathBroken("the program did not start");
  if (!wait_for([&] { return port_accepts(port); }, 60s)) throw PathBroken("the program's local API is not accepting");
  // The program settles; the full run gives it a while, as a station would sit.
  std::this_thread::sleep_for(short_run ? 2s : 15s);
  AppFootprint out;
  out.hidden = footprint_of(program);
  if (!session.alive() || process_ended(program)) throw PathBroken("the program ended while hidden");

  // A second start raises the window of the first and leaves.
  {
    Process second({app, "--minimized"}, log, env.data());
    if (second.wait() != 0) throw PathBroken("the second start did not hand over");
  }
  // The session's display and authority file (none), as the program got them.
  const std::string display = environ_of(program, "DISPLAY");
  const std::string authority = environ_of(program, "XAUTHORITY");
  auto visible = [&] {
    const std::string command = "DISPLAY='" + display + "' XAUTHORITY='" + authority +
                                "' xdotool search --onlyvisible --name . >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  };
  if (display.empty() || !wait_for(visible, 60s)) throw PathBroken("the window did not show on a second start");
  if (!wait_for([&] { return corvane::testing::has_web_process(program); }, 90s))
    throw PathBroken("the shown window did not start its web process");
  // The page loads and settles.
  std::this_thread::sleep_for(short_run ? 2s : 15s);
  out.shown = footprint_of(program);
  if (process_ended(program)) throw PathBroken("the program ended while shown");
  return out;
}

}  // namespace

void footprint_rows(Run& run, Process& host) {
  json& rows = run.rows;
  json& notes = run.notes;
  notes.push_back(corvane::bench::announce_group("footprint of the program", run.work));
  const double host_pss = pss_mib(host.pid());
  const int host_threads = static_cast<int>(proc_kb(host.pid(), "status", "Threads:").value_or(0));
  const AppFootprint app = app_footprint(run.options.app, run.options.host, run.work, run.log, run.options.short_run);
  const json host_floor = one_value(host_pss, "MiB");
  const json host_thread_floor = one_value(host_threads, "threads");
  rows.push_back(row("7a", "PSS, window hidden: program and all its children (MiB)",
                     one_value(app.hidden.all_pss_mib, "MiB"), host_floor, "bench host (API, no window)",
                     "<= 2.5x floor; was < 60 MiB"));
  rows.push_back(row("7b", "PSS, window hidden: program's own process (MiB)", one_value(app.hidden.main_pss_mib, "MiB"),
                     host_floor, "bench host (API, no window)", "<= 1.8x floor; was < 40 MiB"));
  rows.push_back(row("7c", "PSS, window shown: program and all its children (MiB)",
                     one_value(app.shown.all_pss_mib, "MiB"), host_floor, "bench host (API, no window)", "-"));
  rows.push_back(row("7d", "PSS, window shown: program's own process (MiB)", one_value(app.shown.main_pss_mib, "MiB"),
                     host_floor, "bench host (API, no window)", "-"));
  rows.push_back(row("7e", "threads, window hidden: program's own process",
                     one_value(app.hidden.main_threads, "threads"), host_thread_floor, "bench host (API, no window)",
                     "<= 0.6x floor; was < 24"));
  rows.push_back(row("7f", "threads, window shown: program's own process", one_value(app.shown.main_threads, "threads"),
                     host_thread_floor, "bench host (API, no window)", "-"));
  rows.push_back(row("7g", "threads, window hidden: program and all its children",
                     one_value(app.hidden.all_threads, "threads"), host_thread_floor, "bench host (API, no window)",
                     "-"));
  rows.push_back(row("7h", "threads, window shown: program and all its children",
                     one_value(app.shown.all_threads, "threads"), host_thread_floor, "bench host (API, no window)",
                     "-"));
  const auto yes_no = [](bool b) { return std::string(b ? "yes" : "no"); };
  notes.push_back("row 7, hidden: web process " + yes_no(app.hidden.web_process) + ", libLLVM mapped in the program " +
                  yes_no(app.hidden.main_maps_llvm) + "; shown: web process " + yes_no(app.shown.web_process) +
                  ", libLLVM mapped " + yes_no(app.shown.main_maps_llvm));
  notes.push_back("row 7, hidden: " + std::to_string(app.hidden.main_threads) + " threads in the program; " +
                  app.hidden.breakdown);
  notes.push_back("row 7, shown: " + std::to_string(app.shown.main_threads) + " threads in the program; " +
                  app.shown.breakdown);
}

}  // namespace corvane::bench::client
