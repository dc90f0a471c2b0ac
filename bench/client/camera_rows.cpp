// Rows 29: what one more camera costs the hub's process tree (the bench host recording the vision
// cameras as the program does, and with a detection worker each), above the host with the same
// options and no camera, against the same ffmpeg command lines run bare (and, detecting, one bare
// inference per sampled frame), all three measured side by side in one window; then, judged, what
// each camera added costs (the slope over the camera counts) against the floor's.
#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/client/harness.hpp"
#include "bench/machine_state.hpp"
#include "tests/support/proc_tree.hpp"

namespace corvane::bench::client {

namespace {

using corvane::testing::process_name;
using corvane::testing::process_tree;

// The project's loopback RTSP camera (tests/fakes/rtsp_camera/rtsp_camera.py, no login): it runs
// while its standard input stays open.
class RtspCamera {
 public:
  RtspCamera(const std::string& script, const std::filesystem::path& log) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw PathBroken("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> argv{"/usr/bin/python3", script,   "--user", "-", "--password", "-",
                                  "--no-auth",        "--path", "/cam"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) throw PathBroken("cannot start the RTSP camera");
    // Python and GStreamer start slowly on a loaded machine.
    std::string line;
    const auto limit = Clock::now() + 90s;
    char c = 0;
    while (Clock::now() < limit) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      if (::read(out[0], &c, 1) != 1) break;
      if (c == '\n') break;
      line.push_back(c);
    }
    ::close(out[0]);
    const json ready = json::parse(line, nullptr, false);
    if (!ready.is_object() || !ready.contains("port")) throw PathBroken("the RTSP camera did not start: " + line);
    url_ = "rtsp://127.0.0.1:" + std::to_string(ready.at("port").get<int>()) + ready.value("path", std::string("/cam"));
  }
  ~RtspCamera() {
    ::close(stdin_);
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  RtspCamera(const RtspCamera&) = delete;
  RtspCamera& operator=(const RtspCamera&) = delete;
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string url_;
};

// One reading of the processes below `roots`, roots included: each thread's time on a CPU (ns) and
// each process's PSS, with the roots and the ffmpeg processes told apart.
struct TreeUsage {
  std::map<std::pair<pid_t, pid_t>, std::uint64_t> thread_ns;  // (pid, tid) -> time on a CPU
  std::vector<pid_t> roots;
  std::vector<pid_t> pids;
  double pss_mib = 0;
  double root_pss_mib = 0;    // the roots alone
  double ffmpeg_pss_mib = 0;  // the ffmpeg processes alone
  Clock::time_point at{};
};

std::uint64_t thread_run_ns(pid_t pid, const std::string& tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + tid + "/schedstat");
  std::uint64_t ns = 0;
  in >> ns;
  return ns;
}

TreeUsage tree_usage(const std::vector<pid_t>& roots) {
  TreeUsage usage;
  usage.roots = roots;
  usage.at = Clock::now();
  for (pid_t root : roots) {
    for (pid_t pid : process_tree(root)) {
      usage.pids.push_back(pid);
      std::error_code ec;
      for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const std::string tid = task.path().filename().string();
        usage.thread_ns[{pid, static_cast<pid_t>(std::stol(tid))}] = thread_run_ns(pid, tid);
      }
      const double mib = proc_kb(pid, "smaps_rollup", "Pss:").value_or(0) / 1024.0;
      usage.pss_mib += mib;
      if (pid == root) usage.root_pss_mib += mib;
      if (process_name(pid) == "ffmpeg") usage.ffmpeg_pss_mib += mib;
    }
  }
  return usage;
}

// CPU time (ns) between two readings, of every thread or (`roots_only`) of the roots' own threads:
// threads seen in both by their difference, threads new in the second by all they used (they started
// in between); threads that ended in between are lost, so readings are taken a few seconds apart.
std::uint64_t ns_between(const TreeUsage& a, const TreeUsage& b, bool roots_only) {
  std::uint64_t ns = 0;
  for (const auto& [key, value] : b.thread_ns) {
    if (roots_only && std::find(b.roots.begin(), b.roots.end(), key.first) == b.roots.end()) continue;
    const auto before = a.thread_ns.find(key);
    ns += before == a.thread_ns.end() ? value : value - std::min(value, before->second);
  }
  return ns;
}

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string cmdline_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> split_cmdline(const std::string& raw) {
  std::vector<std::string> argv;
  std::string part;
  for (char c : raw) {
    if (c == '\0') {
      argv.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) argv.push_back(part);
  return argv;
}

// A group of processes over the window: cores from the sum of its consecutive readings, PSS the
// median of its readings (a reading is one moment; other programs' ffmpeg come and go and change how
// the shared library pages split).
struct Steady {
  double cores = 0;
  double pss_mib = 0;
  double root_cores = 0;
  double root_pss_mib = 0;
  double ffmpeg_pss_mib = 0;
};

struct CameraTiming {
  std::chrono::seconds settle, window, reading;  // reading: the time between two readings
};

// Lets the processes settle, then reads every group of roots together every `timing.reading` for
// `timing.window`. The groups run side by side, so the machine's load and the splitting of shared
// pages between processes are the same for each; the order of reading turns round each time.
std::vector<Steady> measure_together(const std::vector<std::vector<pid_t>>& groups, const CameraTiming& timing) {
  std::this_thread::sleep_for(timing.settle);
  std::vector<std::vector<TreeUsage>> readings(groups.size());
  const auto start = Clock::now();
  for (std::size_t turn = 0;; ++turn) {
    for (std::size_t k = 0; k < groups.size(); ++k) {
      const std::size_t g = (k + turn) % groups.size();
      readings[g].push_back(tree_usage(groups[g]));
    }
    if (Clock::now() - start >= timing.window) break;
    std::this_thread::sleep_until(start + (turn + 1) * timing.reading);
  }
  std::vector<Steady> out;
  for (const auto& series : readings) {
    Steady steady;
    std::uint64_t ns = 0, root_ns = 0;
    std::vector<double> pss, root_pss, ffmpeg_pss;
    for (std::size_t i = 0; i < series.size(); ++i) {
      if (i > 0) {
        ns += ns_between(series[i - 1], series[i], false);
        root_ns += ns_between(series[i - 1], series[i], true);
      }
      pss.push_back(series[i].pss_mib);
      root_pss.push_back(series[i].root_pss_mib);
      ffmpeg_pss.push_back(series[i].ffmpeg_pss_mib);
    }
    const double seconds = std::chrono::duration<double>(series.back().at - series.front().at).count();
    steady.cores = static_cast<double>(ns) / 1e9 / seconds;
    steady.root_cores = static_cast<double>(root_ns) / 1e9 / seconds;
    steady.pss_mib = median_of(pss);
    steady.root_pss_mib = median_of(root_pss);
    steady.ffmpeg_pss_mib = median_of(ffmpeg_pss);
    out.push_back(steady);
  }
  return out;
}

// The ffmpeg processes below `root`: (ring writers, frame pumps) by their command lines.
struct FfmpegLines {
  std::vector<std::string> writers, pumps;
  std::vector<pid_t> pids;
};

FfmpegLines ffmpeg_lines(pid_t root) {
  FfmpegLines lines;
  for (pid_t pid : process_tree(root)) {
    if (process_name(pid) != "ffmpeg") continue;
    const std::string raw = cmdline_of(pid);
    if (raw.find("image2pipe") != std::string::npos) {
      lines.pumps.push_back(raw);
      lines.pids.push_back(pid);
    } else if (raw.find(std::string("segment\0", 8)) != std::string::npos) {
      lines.writers.push_back(raw);
      lines.pids.push_back(pid);
    }
  }
  return lines;
}

std::vector<pid_t> ffmpeg_pids(const std::vector<pid_t>& roots) {
  std::vector<pid_t> pids;
  for (pid_t root : roots) {
    for (pid_t pid : process_tree(root)) {
      if (process_name(pid) == "ffmpeg") pids.push_back(pid);
    }
  }
  return pids;
}

// Ends the ffmpeg processes that a stopped root may have left behind (pids read from its tree before).
void end_leftovers(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    if (process_name(pid) == "ffmpeg") ::kill(pid, SIGKILL);
  }
}

// This process's environment with APPDATA and HOME set to `home`, for a bench host of its own.
class HomeEnvironment {
 public:
  explicit HomeEnvironment(const std::filesystem::path& home) {
    std::filesystem::create_directories(home);
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("APPDATA=") && !entry.starts_with("HOME=")) text_.emplace_back(entry);
    }
    text_.push_back("APPDATA=" + (home / "appdata").string());
    text_.push_back("HOME=" + home.string());
    for (auto& e : text_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
  }
  char** data() { return pointers_.data(); }

 private:
  std::vector<std::string> text_;
  std::vector<char*> pointers_;
};

// A command line of the hub's tree for the floor: the floor's camera in place of the hub's (an
// identical server of its own), and every argument naming the hub's folder names the floor's
// instead (so that both may write side by side), the folders such an argument lies in made.
std::vector<std::string> floor_argv(const std::string& raw, const std::string& hub_url, const std::string& floor_url,
                                    const std::string& hub_home, const std::string& floor_home) {
  std::vector<std::string> argv = split_cmdline(raw);
  for (auto& arg : argv) {
    if (arg == hub_url) arg = floor_url;
    const auto at = arg.find(hub_home);
    if (at == std::string::npos) continue;
    arg.replace(at, hub_home.size(), floor_home);
    std::filesystem::create_directories(std::filesystem::path(arg).parent_path());
  }
  return argv;
}

struct PerCamera {
  int cameras = 0;
  bool detect = false;
  Steady hub, idle, floor;   // totals
  std::string note;          // what ended or restarted during the window; empty when nothing did
  bool hub_ended = false;    // a process of the hub's side (hub or host without cameras) ended or restarted
  bool floor_ended = false;  // a process of the floor's side ended
};

// One camera count and mode, three groups side by side: the bench host recording (and detecting)
// `cameras` cameras, the bench host with the same options and no camera (the fixed part, taken off
// the hub's figures), and the hub's ffmpeg command lines run bare (with the bare inference for
// detection) on a camera of their own, started once the hub's are seen.
PerCamera per_camera_run(const std::string& host, const std::string& model, const std::string& url,
                         const std::string& floor_url, int cameras, bool detect, const std::filesystem::path& work,
                         const std::filesystem::path& log, const CameraTiming& timing) {
  PerCamera out;
  out.cameras = cameras;
  out.detect = detect;
  const auto base = work / ("cameras-" + std::to_string(cameras) + (detect ? "-detect" : "-record"));
  const auto hub_home = base / "hub", idle_home = base / "idle", floor_home = base / "floor";
  std::filesystem::remove_all(base);  // a window measured again starts afresh
  HomeEnvironment hub_env(hub_home), idle_env(idle_home);
  std::filesystem::create_directories(floor_home);

  const std::size_t wanted = static_cast<std::size_t>(cameras) * (detect ? 2 : 1);
  std::vector<std::string> argv{host, "cameras", "--address", url, "--count", std::to_string(cameras)};
  if (detect) argv.insert(argv.end(), {"--model", model});
  Process hub(argv, log, hub_env.data());
  argv[5] = "0";
  Process idle(argv, log, idle_env.data());
  const auto hub_started = [&] {
    if (!hub.alive()) throw PathBroken("the bench host ended while starting its cameras");
    if (!idle.alive()) throw PathBroken("the bench host without cameras ended");
    const FfmpegLines now = ffmpeg_lines(hub.pid());
    return now.writers.size() + now.pumps.size() == wanted;
  };
  if (!wait_for(hub_started, 120s)) throw PathBroken("the hub's cameras: the processes did not start");
  const FfmpegLines lines = ffmpeg_lines(hub.pid());

  std::vector<std::unique_ptr<Process>> bare;
  for (const auto& raw : lines.writers) {
    // Standard streams as the hub gives its writers: what ffmpeg does with them is part of its cost.
    bare.push_back(std::make_unique<Process>(floor_argv(raw, url, floor_url, hub_home.string(), floor_home.string()),
                                             log, environ, Stdio::kLikeHubWriter));
  }
  if (detect) {
    const auto commands = floor_home / "pump-commands.txt";
    std::ofstream file(commands);
    for (const auto& raw : lines.pumps) {
      const auto pump = floor_argv(raw, url, floor_url, hub_home.string(), floor_home.string());
      for (std::size_t i = 0; i < pump.size(); ++i) file << (i ? "\x1f" : "") << pump[i];
      file << "\n";
    }
    file.close();
    // The worker samples at its fastest detector's rate: 5 a second for the intrusion detector.
    bare.push_back(
        std::make_unique<Process>(std::vector<std::string>{host, "bare-detect", "--model", model, "--period-ms", "200",
                                                           "--commands", commands.string()},
                                  log));
  }
  std::vector<pid_t> roots;
  for (const auto& p : bare) roots.push_back(p->pid());
  const auto floor_started = [&] { return ffmpeg_pids(roots).size() == wanted; };
  if (!wait_for(floor_started, 120s)) throw PathBroken("the bare command lines: the processes did not start");
  const std::vector<pid_t> floor_ffmpeg = ffmpeg_pids(roots);

  const std::vector<Steady> measured = measure_together({{hub.pid()}, {idle.pid()}, roots}, timing);
  out.hub = measured[0];
  out.idle = measured[1];
  out.floor = measured[2];
  // An ended process counts as ended whether or not it was reaped (process_name and alive() say so).
  const auto add_note = [&out](const char* what) { out.note += (out.note.empty() ? "" : "; ") + std::string(what); };
  if (!hub.alive() || !idle.alive()) {
    add_note("a bench host ended during the window");
    out.hub_ended = true;
  } else if (ffmpeg_lines(hub.pid()).pids != lines.pids) {
    add_note("the hub's ffmpeg ended or restarted during the window");
    out.hub_ended = true;
  }
  const bool bare_alive = std::all_of(bare.begin(), bare.end(), [](const auto& p) { return p->alive(); });
  if (!bare_alive || ffmpeg_pids(roots) != floor_ffmpeg) {
    add_note("a bare ffmpeg ended during the window");
    out.floor_ended = true;
  }

  std::vector<pid_t> pids = process_tree(hub.pid());
  pids.insert(pids.end(), lines.pids.begin(), lines.pids.end());
  pids.insert(pids.end(), floor_ffmpeg.begin(), floor_ffmpeg.end());
  for (pid_t root : roots) {
    for (pid_t pid : process_tree(root)) pids.push_back(pid);
  }
  bare.clear();
  hub.stop();
  idle.stop();
  end_leftovers(pids);
  return out;
}

// One mode's totals by camera count, for the slopes: the hub above the host without cameras, and
// the floor.
struct Totals {
  std::vector<double> cameras, hub_cores, hub_pss, floor_cores, floor_pss;
  bool hub_ended = false, floor_ended = false;  // at some count, in both windows
  std::vector<std::string> again;               // the counts measured again
};

// Rows 29a-29p, one camera count and mode: CPU and PSS per camera (information), the totals kept in
// `t` for the slopes; `letter` names the next row.
void count_rows(Run& run, const std::string& model, const CameraTiming& timing, int n, bool detect, char& letter,
                Totals& t) {
  // A camera of its own for each run: the test server's shared stream can fail when its last
  // client leaves while the next one joins. Recording, hub and floor read the one server (at most
  // 16 clients, which it holds), so that both get the stream alike; detecting puts twice as many
  // on it, more than it holds, and the floor reads an identical server of its own. A window in
  // which an ffmpeg restarted (a server failed, or a detection worker restarted its pump) is
  // measured once more.
  const auto measure = [&] {
    RtspCamera hub_camera(run.options.camera, run.log);
    std::optional<RtspCamera> floor_camera;
    if (detect) floor_camera.emplace(run.options.camera, run.log);
    return per_camera_run(run.options.host, model, hub_camera.url(),
                          floor_camera ? floor_camera->url() : hub_camera.url(), n, detect, run.work, run.log, timing);
  };
  PerCamera measured = measure();
  std::string again;  // why the window was measured again
  if (!measured.note.empty()) {
    again = "first window: " + measured.note + "; measured again";
    run.notes.push_back("row 29" + std::string(1, letter) + ", " + again);
    measured = measure();
  }
  // A side whose process ended in the second window too measured no work: its rows are not judged
  // as met.
  const auto side = [](json figure, bool ended) {
    if (ended) figure["no_work"] = true;
    return figure;
  };
  const auto mark = [&again](json r) {
    if (!again.empty()) r["measured_again"] = again;
    return r;
  };
  const double hub_cores = (measured.hub.cores - measured.idle.cores) / n;
  const double hub_pss = (measured.hub.pss_mib - measured.idle.pss_mib) / n;
  t.cameras.push_back(n);
  t.hub_cores.push_back(100 * (measured.hub.cores - measured.idle.cores));
  t.hub_pss.push_back(measured.hub.pss_mib - measured.idle.pss_mib);
  t.floor_cores.push_back(100 * measured.floor.cores);
  t.floor_pss.push_back(measured.floor.pss_mib);
  const std::string what =
      std::string(detect ? "detecting" : "recording") + ", " + std::to_string(n) + (n == 1 ? " camera" : " cameras");
  // Information: a few cameras carry the recording path's code pages once; the goal is on the slope.
  const char* goal = "information; the goal is on the slope (rows 29q-29t)";
  const char* floor_name =
      detect ? "same ffmpeg lines bare + bare inference per sampled frame" : "same ffmpeg lines bare";
  const std::string id = std::string("29") + letter++;
  const std::string cpu_path = "per camera, " + what + ": CPU (% of one core)";
  run.rows.push_back(
      mark(row(id.c_str(), cpu_path.c_str(), side(one_value(100 * hub_cores, "%"), measured.hub_ended),
               side(one_value(100 * measured.floor.cores / n, "%"), measured.floor_ended), floor_name, goal)));
  const std::string pss_id = std::string("29") + letter++;
  const std::string pss_path = "per camera, " + what + ": PSS (MiB)";
  run.rows.push_back(
      mark(row(pss_id.c_str(), pss_path.c_str(), side(one_value(hub_pss, "MiB"), measured.hub_ended),
               side(one_value(measured.floor.pss_mib / n, "MiB"), measured.floor_ended), floor_name, goal)));
  t.hub_ended = t.hub_ended || measured.hub_ended;
  t.floor_ended = t.floor_ended || measured.floor_ended;
  if (!again.empty()) t.again.push_back(std::to_string(n));
  // Like with like: the ffmpeg processes of both trees, and the bench host's own process above
  // the one without cameras.
  char detail[400];
  std::snprintf(detail, sizeof detail,
                "rows %s-%s, per camera: ffmpeg PSS %.2f MiB in the hub's tree, %.2f MiB bare; the hub's own "
                "process +%.4f %% of one core, +%.2f MiB PSS; the host without cameras %.4f %% of one core, "
                "%.1f MiB PSS",
                id.c_str(), pss_id.c_str(), measured.hub.ffmpeg_pss_mib / n, measured.floor.ffmpeg_pss_mib / n,
                100 * (measured.hub.root_cores - measured.idle.root_cores) / n,
                (measured.hub.root_pss_mib - measured.idle.root_pss_mib) / n, 100 * measured.idle.cores,
                measured.idle.pss_mib);
  run.notes.push_back(detail);
  if (!measured.note.empty()) run.notes.push_back("row " + id + ": " + measured.note);
}

// The least-squares slope of `y` over `x`.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= static_cast<double>(x.size());
  my /= static_cast<double>(x.size());
  double sxy = 0, sxx = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
  }
  return sxx > 0 ? sxy / sxx : 0.0;
}

// Rows 29q-29t: what each camera added costs, the slope of the totals over the camera counts, the
// hub's against the floor's.
void slope_rows(Run& run, const std::array<Totals, 2>& totals, const std::vector<int>& counts, char& letter) {
  const std::string span = std::to_string(counts.front()) + " to " + std::to_string(counts.back()) + " cameras";
  for (const bool detect : {false, true}) {
    const Totals& t = totals[detect ? 1 : 0];
    const char* mode = detect ? "detecting" : "recording";
    const char* floor_name = detect ? "slope of the same ffmpeg lines bare + bare inference per sampled frame"
                                    : "slope of the same ffmpeg lines bare";
    // A slope over a count whose side measured no work measured none either.
    const auto sloped = [&](const std::vector<double>& y, const char* unit, bool ended) {
      json figure = one_value(slope(t.cameras, y), unit);
      if (ended) figure["no_work"] = true;
      return figure;
    };
    const auto mark = [&t](json r) {
      if (!t.again.empty()) {
        std::string counts;
        for (const auto& c : t.again) counts += (counts.empty() ? "" : ", ") + c;
        r["measured_again"] = "the window of " + counts + " cameras measured again";
      }
      return r;
    };
    const std::string cpu_id = std::string("29") + letter++;
    const std::string cpu_path = std::string("each camera added, ") + mode + ", " + span + ": CPU (% of one core)";
    run.rows.push_back(
        mark(row(cpu_id.c_str(), cpu_path.c_str(), sloped(t.hub_cores, "%", t.hub_ended),
                 sloped(t.floor_cores, "%", t.floor_ended), floor_name, detect ? "<= 1.3x floor" : "<= 1.10x floor")));
    const std::string pss_id = std::string("29") + letter++;
    const std::string pss_path = std::string("each camera added, ") + mode + ", " + span + ": PSS (MiB)";
    run.rows.push_back(
        mark(row(pss_id.c_str(), pss_path.c_str(), sloped(t.hub_pss, "MiB", t.hub_ended),
                 sloped(t.floor_pss, "MiB", t.floor_ended), floor_name, detect ? "<= 1.3x floor" : "<= 1.05x floor")));
  }
}

}  // namespace

// Each camera count's window, then the slopes. The short run: one and two cameras.
void per_camera_rows(Run& run) {
  const std::vector<int> counts = run.options.short_run ? std::vector<int>{1, 2} : std::vector<int>{1, 2, 4, 8};
  // Recording costs a tenth of a percent of a core a camera, and the hub's own process a few percent
  // of that: its window is twice as long, so that the slope's verdict holds from run to run.
  const CameraTiming detecting = run.options.short_run ? CameraTiming{2s, 3s, 1s} : CameraTiming{10s, 40s, 5s};
  const CameraTiming recording = run.options.short_run ? detecting : CameraTiming{10s, 80s, 5s};
  const std::string model = (std::filesystem::path(run.options.models) / "yolox_416.onnx").string();
  if (!std::filesystem::exists(model)) throw PathBroken(model + " is missing: run tests/fakes/models/make_models.py");
  run.notes.push_back(corvane::bench::announce_group("per camera", run.work));
  char letter = 'a';
  std::array<Totals, 2> totals;
  for (const bool detect : {false, true}) {
    for (const int n : counts) {
      count_rows(run, model, detect ? detecting : recording, n, detect, letter, totals[detect ? 1 : 0]);
    }
  }
  slope_rows(run, totals, counts, letter);
  run.notes.push_back(
      std::string(
          "rows 29: the project's RTSP test camera (320x240 MJPEG, 10 fps), one server shared by every camera of "
          "the hub and the floor when recording, an identical second one for the floor's when detecting; the hub, "
          "the host without cameras and the bare command lines side by side, ") +
      (run.options.short_run ? "2 s settling, a 3 s window read every second"
                             : "10 s settling, a window read every 5 s of 80 s recording and 40 s detecting") +
      "; CPU over the window, PSS the median of the readings; detecting: the intrusion detector (YOLOX-shaped net at "
      "416) at its 5 frames a second");
}

}  // namespace corvane::bench::client
