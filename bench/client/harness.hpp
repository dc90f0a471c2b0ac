#pragma once
// What the client's row groups share: the bench binding's token and origin, the figures, the
// processes it starts, the options and sample counts of a run, the table being written; and every
// group's entry, defined in the file of its group (bench/client/*_rows.cpp).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace corvane::bench::client {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr const char* kToken = "bench-token-0123456789abcdef";
inline constexpr const char* kOrigin = "https://app.quillory.example";
inline constexpr const char* kScaleId = "bench-scale";

// A failed path: the run stops and says which.
struct PathBroken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// ---- figures ----

struct Figures {
  std::vector<double> samples;
  void add(double v) { samples.push_back(v); }
  void add_all(const std::vector<double>& more) { samples.insert(samples.end(), more.begin(), more.end()); }
  json to_json() const;
};

json one_value(double v, const char* unit);
json one_value(int v, const char* unit);

// One row of the table.
json row(const char* id, const char* path, json hub, json floor, const char* floor_name, const char* target);

// ---- processes ----

std::uint16_t free_port();
bool port_accepts(std::uint16_t port);

// Where a started process's standard streams go: both into the bench's log (standard input the
// bench's own), or as the hub starts its camera writers: input and output /dev/null, errors into a
// pipe that is read (here by a thread of the bench, so that the reading is not the floor's cost).
enum class Stdio { kLog, kLikeHubWriter };

class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::filesystem::path& log, char** env = environ,
          Stdio stdio = Stdio::kLog);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Runs to its end; its exit code. With `usage`, the resources it used.
  int wait(rusage* usage = nullptr);
  // Waits up to `limit` for the process to end by itself; true when it did (and is reaped).
  bool ended_within(std::chrono::milliseconds limit);
  void stop();
  // Whether it still runs. An exited child stays a zombie until it is reaped, and kill(pid, 0) still
  // succeeds on one: it is reaped here, so an ended process reads as ended.
  bool alive();
  pid_t pid() const { return pid_; }
  // Start to the port accepting TCP connections, in ms; throws when it never does within 60 s (only a
  // broken start is that slow, even on a loaded machine).
  double wait_accepting(std::uint16_t port);
  // Resident set size in MiB, from /proc.
  double rss_mib() const;
  // What the resident set is made of: the anonymous and file-backed pages and the thread count.
  std::string memory_parts() const;

 private:
  pid_t pid_ = -1;
  Clock::time_point started_;
  std::thread drain_;  // reads the standard error pipe of Stdio::kLikeHubWriter
};

// The value of `key` (kB) in a /proc file such as smaps_rollup or status; none when unreadable.
std::optional<double> proc_kb(pid_t pid, const char* file, const std::string& key);

// Polls `done` every 50 ms until it holds or `limit` has passed.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit);

void send_all(int fd, const std::string& bytes);

// ---- the run ----

struct Options {
  std::string host;
  std::string echo;
  std::string out;
  std::string app;     // the real program, for the footprint rows
  std::string camera;  // tests/fakes/rtsp_camera/rtsp_camera.py, for the per-camera rows
  std::string models;  // the folder of tests/fakes/models/make_models.py, for the detecting case
  bool short_run = false;
  bool only_cameras = false;  // rows 29 alone
  std::string skip;           // rows left out, e.g. "3,4"
};

struct Counts {
  int single_warmup, single, multi_warmup, multi_each, print_warmup, print, scale_warmup, scale, starts;
  int many_each;  // requests per connection with 256 connections
};

bool wants(const Options& options, const char* row);

// What every row group works with: the run's options and sample counts, its work folder and the log
// its processes write to, and the table's rows and notes in the order they are written.
struct Run {
  Options options;
  Counts counts{};
  std::filesystem::path work;
  std::filesystem::path log;
  json rows = json::array();
  json notes = json::array();
};

// ---- the devices the hub drives (device_rows.cpp) ----

// Accepts connections on 127.0.0.1 and hands over each connection's bytes, with the moment the
// last of them arrived, once the sender closes.
class LoopbackPrinter {
 public:
  struct Job {
    std::string bytes;
    Clock::time_point last_byte;
  };

  LoopbackPrinter();
  ~LoopbackPrinter();
  LoopbackPrinter(const LoopbackPrinter&) = delete;
  LoopbackPrinter& operator=(const LoopbackPrinter&) = delete;
  std::uint16_t port() const { return port_; }

  Job next_job();

 private:
  void accept_loop();

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
};

// A raw pseudo-terminal: the bench writes the scale's frames on the master, the hub reads the slave.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
};

// A 1 KiB label: one ZPL format padded with a comment field to exactly 1024 bytes.
std::string zpl_label();

// The printer rows' samples, hub and floor, added to by each round of rows 1-3.
struct PrintPairs {
  Figures hub_last_byte;  // request -> last byte at the printer
  Figures hub_event;      // request -> print.job_completed at the client
  Figures floor;          // the label written straight to the printer
  Figures echo_twice;     // the echo's reply then second frame, the label written between
};

// One side of one round of rows 3 and 3b.
void print_round_hub(LoopbackPrinter& printer, std::uint16_t hub_port, const std::string& label, int warmup, int count,
                     PrintPairs& pairs);
void print_round_floor(LoopbackPrinter& printer, std::uint16_t echo_port, const std::string& label, int warmup,
                       int count, PrintPairs& pairs);
// Rows 3 and 3b; without `hub_measured`, the floor alone.
void print_rows(Run& run, const PrintPairs& pairs, bool hub_measured);

// Rows 4 and 4b: the hub's scale stream on `pty`, each sample followed by one of a plain reader on a
// pty of its own (the floor).
void scale_rows(Run& run, Pty& pty, std::uint16_t hub_port);

// ---- the row groups ----

// The bench host serving the hub's API and the Beast echo server, as the API rows leave them.
struct Servers {
  std::unique_ptr<Process> hub;
  std::unique_ptr<Process> echo;
};

// The hub's API under the bench host (its configuration seeded with `printer` and `pty`) and the
// echo server on their ports: start-up and memory (rows 5), round trips (rows 1 and 2),
// printer.print (rows 3) and the scale stream (rows 4), in the order measured (api_rows.cpp). Both
// stay running for the rows after.
Servers api_rows(Run& run, LoopbackPrinter& printer, Pty& pty, std::uint16_t hub_port, std::uint16_t echo_port);
// Rows 7: the real program's footprint, against the bench host `host` (footprint_rows.cpp).
void footprint_rows(Run& run, Process& host);
// Rows 29: what one more camera costs, recording and detecting (camera_rows.cpp).
void per_camera_rows(Run& run);
// Rows 11: the update service's package signature check (signature_rows.cpp).
void signature_rows(Run& run);

}  // namespace corvane::bench::client
