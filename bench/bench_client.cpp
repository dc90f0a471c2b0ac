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
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "bench/machine_state.hpp"
#include "tests/support/proc_tree.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using corvane::testing::maps_file;
using corvane::testing::process_ended;
using corvane::testing::process_name;
using corvane::testing::process_tree;

constexpr const char* kToken = "bench-token-0123456789abcdef";
constexpr const char* kOrigin = "https://app.quillory.example";
constexpr const char* kScaleId = "bench-scale";

// A failed path: the run stops and says which.
struct PathBroken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// ---- figures ----

struct Figures {
  std::vector<double> samples;
  void add(double v) { samples.push_back(v); }
  void add_all(const std::vector<double>& more) { samples.insert(samples.end(), more.begin(), more.end()); }
  json to_json() const {
    std::vector<double> s = samples;
    std::sort(s.begin(), s.end());
    if (s.empty()) return nullptr;
    auto at = [&](double q) {
      const auto k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(s.size()))) - 1;
      return s[std::min(k, s.size() - 1)];
    };
    return json{{"p50", at(0.50)}, {"p99", at(0.99)}, {"max", s.back()}, {"n", s.size()}};
  }
};

json one_value(double v, const char* unit) { return json{{"value", v}, {"unit", unit}}; }
json one_value(int v, const char* unit) { return json{{"value", v}, {"unit", unit}}; }

// ---- processes ----

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Where a started process's standard streams go: both into the bench's log (standard input the
// bench's own), or as the hub starts its camera writers: input and output /dev/null, errors into a
// pipe that is read (here by a thread of the bench, so that the reading is not the floor's cost).
enum class Stdio { kLog, kLikeHubWriter };

class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::filesystem::path& log, char** env = environ,
          Stdio stdio = Stdio::kLog) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int errors[2] = {-1, -1};
    if (stdio == Stdio::kLikeHubWriter) {
      if (::pipe2(errors, O_CLOEXEC) != 0) throw PathBroken("pipe");
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    started_ = Clock::now();
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    if (errors[1] >= 0) {
      ::close(errors[1]);
      // Read to the end (the process's end closes it), the bytes dropped.
      drain_ = std::thread([fd = errors[0]] {
        char buffer[4096];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::close(fd);
      });
    }
    if (rc != 0) {
      pid_ = -1;
      if (drain_.joinable()) drain_.join();
      throw PathBroken("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
  }
  ~Process() {
    stop();
    if (drain_.joinable()) drain_.join();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Runs to its end; its exit code. With `usage`, the resources it used.
  int wait(rusage* usage = nullptr) {
    if (pid_ <= 0) return 128;  // reaped before
    int status = 0;
    rusage ignored{};
    ::wait4(pid_, &status, 0, usage != nullptr ? usage : &ignored);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
  // Waits up to `limit` for the process to end by itself; true when it did (and is reaped).
  bool ended_within(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return true;
    const auto end = Clock::now() + limit;
    int status = 0;
    do {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(10ms);
    } while (Clock::now() < end);
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Whether it still runs. An exited child stays a zombie until it is reaped, and kill(pid, 0) still
  // succeeds on one: it is reaped here, so an ended process reads as ended.
  bool alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  pid_t pid() const { return pid_; }
  // Start to the port accepting TCP connections, in ms; throws when it never does within 60 s (only a
  // broken start is that slow, even on a loaded machine).
  double wait_accepting(std::uint16_t port) {
    const auto limit = started_ + 60s;
    while (Clock::now() < limit) {
      if (port_accepts(port)) return ms_between(started_, Clock::now());
      if (!alive()) throw PathBroken("process ended before its port accepted");
      std::this_thread::sleep_for(200us);
    }
    throw PathBroken("port " + std::to_string(port) + " not accepting after 60 s");
  }
  // Resident set size in MiB, from /proc.
  double rss_mib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    throw PathBroken("no VmRSS for pid " + std::to_string(pid_));
  }
  // What the resident set is made of: the anonymous and file-backed pages and the thread count.
  std::string memory_parts() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    std::string out;
    while (std::getline(in, line)) {
      for (const char* key : {"RssAnon:", "RssFile:", "Threads:"}) {
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(std::strlen(key));
        value.erase(0, value.find_first_not_of(" \t"));
        out += (out.empty() ? "" : ", ") + std::string(key, std::strlen(key) - 1) + " " + value;
      }
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  Clock::time_point started_;
  std::thread drain_;  // reads the standard error pipe of Stdio::kLikeHubWriter
};

// ---- WebSocket client ----

class Client {
 public:
  Client(std::uint16_t port, bool with_origin) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.next_layer().set_option(tcp::no_delay(true));
    timeval tv{10, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (with_origin) {
      ws_.set_option(websocket::stream_base::decorator(
          [](websocket::request_type& request) { request.set(beast::http::field::origin, kOrigin); }));
    }
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
    ws_.text(true);
  }
  void send(const std::string& text) { ws_.write(asio::buffer(text)); }
  std::string read() {
    buffer_.clear();
    beast::error_code ec;
    ws_.read(buffer_, ec);
    if (ec) throw PathBroken("no message from the server: " + ec.message());
    return beast::buffers_to_string(buffer_.data());
  }
  // The reply to request `id`; events that arrive meanwhile are kept.
  json reply_to(const std::string& id) {
    for (;;) {
      json message = json::parse(read());
      if (message.contains("event")) {
        events_.push_back(std::move(message));
        continue;
      }
      if (message.value("id", "") != id) throw PathBroken("reply for another request: " + message.dump());
      return message;
    }
  }
  // The next event named `name`, skipping others.
  json event(const std::string& name) {
    for (;;) {
      json message;
      if (!events_.empty()) {
        message = std::move(events_.front());
        events_.pop_front();
      } else {
        message = json::parse(read());
      }
      if (message.value("event", "") == name) return message;
    }
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  beast::flat_buffer buffer_;
  std::deque<json> events_;
};

// ---- request round trips (rows 1 and 2) ----

enum class Target { kHub, kEcho };

std::string request_text(const std::string& id, bool authenticated) {
  if (authenticated) {
    return R"({"id":")" + id + R"(","action":"hub.bindings_list","token":")" + kToken + R"("})";
  }
  return R"({"id":")" + id + R"(","action":"hub.info"})";
}

// Checks one reply. Cheap on the timed path (the reply's head), whole when `full`.
void check_reply(Target target, const std::string& sent, const std::string& got, const std::string& id,
                 bool authenticated, bool full) {
  if (target == Target::kEcho) {
    if (got != sent) throw PathBroken("echo returned other bytes");
    return;
  }
  const std::string head = R"({"id":")" + id + R"(","ok":true,"data":)";
  if (got.compare(0, head.size(), head) != 0) throw PathBroken("unexpected reply: " + got.substr(0, 300));
  if (!full) return;
  const json reply = json::parse(got);
  if (authenticated) {
    const json& rows = reply["data"]["bindings"];
    const bool found = rows.is_array() && std::any_of(rows.begin(), rows.end(), [](const json& row) {
                         return row.value("origin", "") == kOrigin && row.value("state", "") == "active";
                       });
    if (!found) throw PathBroken("bindings_list without the bench binding: " + got.substr(0, 300));
  } else if (reply["data"].value("app", "") != "quillory-corvane") {
    throw PathBroken("hub.info without the product id: " + got.substr(0, 300));
  }
}

// One connection: `warmup` untimed then `count` timed round trips; with `all_connected`, only once
// every connection of the row is open, so that no handshake falls among the timed requests.
std::vector<double> run_connection(Target target, std::uint16_t port, bool authenticated, int warmup, int count,
                                   int conn_no, bool full_checks, std::latch* all_connected = nullptr) {
  std::optional<Client> connected;
  try {
    connected.emplace(port, true);
  } catch (...) {
    if (all_connected) all_connected->count_down();  // the others go on without it
    throw;
  }
  if (all_connected) all_connected->arrive_and_wait();
  Client& client = *connected;
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < warmup + count; ++i) {
    const std::string id = "c" + std::to_string(conn_no) + "-" + std::to_string(i);
    const std::string text = request_text(id, authenticated);
    const auto t0 = Clock::now();
    client.send(text);
    const std::string got = client.read();
    const auto t1 = Clock::now();
    const bool full = full_checks || i == 0 || i + 1 == warmup + count;
    check_reply(target, text, got, id, authenticated, full);
    if (i >= warmup) out.push_back(ms_between(t0, t1));
  }
  return out;
}

Figures round_trips(Target target, std::uint16_t port, bool authenticated, int connections, int warmup, int count,
                    bool full_checks) {
  Figures figures;
  if (connections == 1) {
    figures.add_all(run_connection(target, port, authenticated, warmup, count, 0, full_checks));
    return figures;
  }
  std::vector<std::vector<double>> results(static_cast<std::size_t>(connections));
  std::vector<std::string> errors(static_cast<std::size_t>(connections));
  std::vector<std::thread> threads;
  std::latch all_connected(connections);
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      try {
        results[static_cast<std::size_t>(c)] =
            run_connection(target, port, authenticated, warmup, count, c, full_checks, &all_connected);
      } catch (const std::exception& e) {
        errors[static_cast<std::size_t>(c)] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t c = 0; c < results.size(); ++c) {
    if (!errors[c].empty()) throw PathBroken("connection " + std::to_string(c) + ": " + errors[c]);
    figures.add_all(results[c]);
  }
  return figures;
}

// ---- the loopback TCP printer (row 3) ----

// Accepts connections on 127.0.0.1 and hands over each connection's bytes, with the moment the
// last of them arrived, once the sender closes.
class LoopbackPrinter {
 public:
  struct Job {
    std::string bytes;
    Clock::time_point last_byte;
  };

  LoopbackPrinter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
      throw PathBroken("printer cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackPrinter() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

  Job next_job() {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, 60s, [this] { return !jobs_.empty(); })) throw PathBroken("the printer got no job");
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

 private:
  void accept_loop() {
    for (;;) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      Job job;
      char buffer[8192];
      for (;;) {
        const ssize_t n = ::read(conn, buffer, sizeof buffer);
        if (n <= 0) break;
        job.last_byte = Clock::now();
        job.bytes.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(conn);
      {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
      }
      ready_.notify_one();
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
};

// A 1 KiB label: one ZPL format padded with a comment field to exactly 1024 bytes.
std::string zpl_label() {
  std::string head =
      "^XA^CI28^PW812^LL1218^FO40,40^A0N,40,40^FDBENCH LABEL^FS^FO40,100^BCN,120,Y,N,N^FD1234567890^FS^FX";
  const std::string tail = "^FS^XZ\n";
  std::string label = head;
  while (label.size() + tail.size() < 1024) label.push_back(static_cast<char>('A' + label.size() % 26));
  return label + tail;
}

void send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw PathBroken("write failed");
    done += static_cast<std::size_t>(n);
  }
}

// The label written straight to the printer: one connection, the bytes, the close; the job as the
// printer got it.
LoopbackPrinter::Job print_bare(LoopbackPrinter& printer, const std::string& label) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(printer.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw PathBroken("printer connect");
  }
  send_all(fd, label);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  auto job = printer.next_job();
  if (job.bytes != label) throw PathBroken("the printer got other bytes (direct)");
  return job;
}

Figures printer_floor(LoopbackPrinter& printer, const std::string& label, int warmup, int count) {
  Figures figures;
  for (int i = 0; i < warmup + count; ++i) {
    const auto t0 = Clock::now();
    const auto job = print_bare(printer, label);
    if (i >= warmup) figures.add(ms_between(t0, job.last_byte));
  }
  return figures;
}

// The printer.print request of row 3 for the `i`th label.
std::string print_request(int i, const LoopbackPrinter& printer, const std::string& label) {
  const std::string device = "net:127.0.0.1:" + std::to_string(printer.port());
  return json{{"id", "p" + std::to_string(i)},
              {"action", "printer.print"},
              {"token", kToken},
              {"params", {{"device_id", device}, {"data", label}}}}
      .dump();
}

struct PrintFigures {
  Figures last_byte;  // request -> last byte at the printer
  Figures event;      // request -> print.job_completed at the client
};

PrintFigures printer_hub(LoopbackPrinter& printer, std::uint16_t port, const std::string& label, int warmup,
                         int count) {
  Client page(port, true);
  PrintFigures figures;
  for (int i = 0; i < warmup + count; ++i) {
    const std::string id = "p" + std::to_string(i);
    const std::string text = print_request(i, printer, label);
    const auto t0 = Clock::now();
    page.send(text);
    // The printer thread stamps the last byte whenever it comes; the reply may come first.
    const json reply = page.reply_to(id);
    if (!reply.value("ok", false)) throw PathBroken("printer.print refused: " + reply.dump());
    const std::string job_id = reply["data"].value("job_id", "");
    // The event is read before the printer's job is looked at, so its time is when it came.
    const json done = page.event("print.job_completed");
    const auto t_event = Clock::now();
    if (done["data"].value("job_id", "") != job_id || !done["data"].value("ok", false)) {
      throw PathBroken("print.job_completed: " + done.dump());
    }
    const auto job = printer.next_job();
    if (job.bytes != label) throw PathBroken("the printer got other bytes (through the hub)");
    if (i >= warmup) {
      figures.last_byte.add(ms_between(t0, job.last_byte));
      figures.event.add(ms_between(t0, t_event));
    }
  }
  return figures;
}

constexpr const char* kReplyPrintEventFloor =
    "echo of the same request: reply, then a 2nd frame at once, the label written straight to the printer between";

// The floor of a reply followed by an event, what the hub does without the hub: the echo server
// answers the same request (behind "twice:") with two frames, the second at once, and between the
// reply and the second frame the label is written straight to the printer; request -> second frame.
Figures reply_print_event_floor(std::uint16_t port, LoopbackPrinter& printer, const std::string& label, int warmup,
                                int count) {
  Client page(port, true);
  Figures figures;
  for (int i = 0; i < warmup + count; ++i) {
    const std::string text = "twice:" + print_request(i, printer, label);
    const auto t0 = Clock::now();
    page.send(text);
    const std::string first = page.read();
    print_bare(printer, label);
    const std::string second = page.read();
    const auto t1 = Clock::now();
    if (first != text || second != text) throw PathBroken("echo did not answer twice with the same bytes");
    if (i >= warmup) figures.add(ms_between(t0, t1));
  }
  return figures;
}

// ---- the scale on a pseudo-terminal (row 4) ----

struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;
  Pty() {
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw PathBroken("openpty failed");
    path = name;
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
};

std::string scale_frame(int grams) { return std::to_string(grams) + ".0 g\r\n"; }

// A reader thread blocked on the pty, as the hub's reader is, stamps each whole frame.
Figures scale_floor(Pty& pty, int warmup, int count) {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::pair<std::string, Clock::time_point>> frames;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::string got;
    while (!stop) {
      pollfd p{pty.slave, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(pty.slave, buffer, sizeof buffer);
      if (n <= 0) continue;
      got.append(buffer, static_cast<std::size_t>(n));
      const auto end = got.find('\n');
      if (end == std::string::npos) continue;
      const auto at = Clock::now();
      {
        std::lock_guard lock(mutex);
        frames.emplace_back(got.substr(0, end + 1), at);
      }
      got.erase(0, end + 1);
      cv.notify_one();
    }
  });
  Figures figures;
  std::string failure;
  for (int i = 0; i < warmup + count && failure.empty(); ++i) {
    const std::string frame = scale_frame(100 + i);
    const auto t0 = Clock::now();
    send_all(pty.master, frame);
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, 60s, [&] { return !frames.empty(); })) {
      failure = "the pty reader got nothing";
      break;
    }
    auto [bytes, t1] = std::move(frames.front());
    frames.pop_front();
    if (bytes != frame) failure = "the pty reader got other bytes";
    if (i >= warmup) figures.add(ms_between(t0, t1));
  }
  stop = true;
  reader.join();
  if (!failure.empty()) throw PathBroken(failure);
  return figures;
}

Figures scale_hub(Pty& pty, std::uint16_t port, int warmup, int count) {
  Client page(port, true);
  const json start{
      {"id", "s-start"}, {"action", "scale.stream.start"}, {"token", kToken}, {"params", {{"device_id", kScaleId}}}};
  page.send(start.dump());
  const json started = page.reply_to("s-start");
  if (!started.value("ok", false) || !started["data"].value("streaming", false)) {
    throw PathBroken("scale.stream.start refused: " + started.dump());
  }
  Figures figures;
  for (int i = 0; i < warmup + count; ++i) {
    const int grams = 200 + i;
    const auto t0 = Clock::now();  // the frame is one write: its end follows within microseconds
    send_all(pty.master, scale_frame(grams));
    for (;;) {
      const json event = page.event("scale.weight");
      if (event["data"].value("device_id", "") != kScaleId) throw PathBroken("scale.weight of another device");
      const json& weight = event["data"]["weight_g"];
      if (weight.is_number() && std::abs(weight.get<double>() - grams) < 0.01) break;
    }
    const auto t1 = Clock::now();
    if (i >= warmup) figures.add(ms_between(t0, t1));
  }
  const json stop{
      {"id", "s-stop"}, {"action", "scale.stream.stop"}, {"token", kToken}, {"params", {{"device_id", kScaleId}}}};
  page.send(stop.dump());
  if (!page.reply_to("s-stop").value("ok", false)) throw PathBroken("scale.stream.stop refused");
  return figures;
}

// One scale stream held by `holders` connections: frame written on the pty -> scale.weight at the
// last of them. The holders are read one after the other; an event that came while an earlier one
// was being read waits in its socket, so the time taken is that of the last arrival plus the
// reading of the others (microseconds each).
Figures scale_fan_out(Pty& pty, std::uint16_t port, int holders, int warmup, int count) {
  std::vector<std::unique_ptr<Client>> pages;
  for (int c = 0; c < holders; ++c) {
    auto page = std::make_unique<Client>(port, true);
    const std::string id = "f-start-" + std::to_string(c);
    const json start{
        {"id", id}, {"action", "scale.stream.start"}, {"token", kToken}, {"params", {{"device_id", kScaleId}}}};
    page->send(start.dump());
    const json started = page->reply_to(id);
    if (!started.value("ok", false) || !started["data"].value("streaming", false)) {
      throw PathBroken("scale.stream.start refused (holder " + std::to_string(c) + "): " + started.dump());
    }
    pages.push_back(std::move(page));
  }
  Figures figures;
  for (int i = 0; i < warmup + count; ++i) {
    const int grams = 300 + i;
    const auto t0 = Clock::now();
    send_all(pty.master, scale_frame(grams));
    for (auto& page : pages) {
      for (;;) {
        const json event = page->event("scale.weight");
        if (event["data"].value("device_id", "") != kScaleId) throw PathBroken("scale.weight of another device");
        const json& weight = event["data"]["weight_g"];
        if (weight.is_number() && std::abs(weight.get<double>() - grams) < 0.01) break;
      }
    }
    const auto t1 = Clock::now();
    if (i >= warmup) figures.add(ms_between(t0, t1));
  }
  for (std::size_t c = 0; c < pages.size(); ++c) {
    const std::string id = "f-stop-" + std::to_string(c);
    const json stop{
        {"id", id}, {"action", "scale.stream.stop"}, {"token", kToken}, {"params", {{"device_id", kScaleId}}}};
    pages[c]->send(stop.dump());
    if (!pages[c]->reply_to(id).value("ok", false)) throw PathBroken("scale.stream.stop refused");
  }
  return figures;
}

// ---- footprint of the real program ----

// The value of `key` (kB) in a /proc file such as smaps_rollup or status; none when unreadable.
std::optional<double> proc_kb(pid_t pid, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size()));
  }
  return std::nullopt;
}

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

// Polls `done` every 50 ms until it holds or `limit` has passed.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

struct AppFootprint {
  Footprint hidden, shown;
};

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

// ---- per camera: recording and detecting, against the same ffmpeg command lines run bare ----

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

std::filesystem::path make_work_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

bool wants(const Options& options, const char* row) { return options.skip.find(row) == std::string::npos; }

json row(const char* id, const char* path, json hub, json floor, const char* floor_name, const char* target) {
  return json{{"id", id},
              {"path", path},
              {"hub", std::move(hub)},
              {"floor", std::move(floor)},
              {"floor_name", floor_name},
              {"target", target}};
}

// Rows 29: what one more camera costs the hub's process tree (the bench host recording the vision
// cameras as the program does, and with a detection worker each), above the host with the same
// options and no camera, against the same ffmpeg command lines run bare (and, detecting, one bare
// inference per sampled frame), all three measured side by side in one window; then, judged, what
// each camera added costs (the slope over the camera counts) against the floor's. The short run: one
// and two cameras.
void per_camera_rows(const Options& options, const std::filesystem::path& work, const std::filesystem::path& log,
                     json& rows, json& notes) {
  const std::vector<int> counts = options.short_run ? std::vector<int>{1, 2} : std::vector<int>{1, 2, 4, 8};
  const CameraTiming timing = options.short_run ? CameraTiming{2s, 3s, 1s} : CameraTiming{10s, 40s, 5s};
  const std::string model = (std::filesystem::path(options.models) / "yolox_416.onnx").string();
  if (!std::filesystem::exists(model)) throw PathBroken(model + " is missing: run tests/fakes/models/make_models.py");
  notes.push_back(corvane::bench::announce_group("per camera", work));
  char letter = 'a';
  // Totals by camera count, for the slopes: the hub above the host without cameras, and the floor.
  struct Totals {
    std::vector<double> cameras, hub_cores, hub_pss, floor_cores, floor_pss;
    bool hub_ended = false, floor_ended = false;  // at some count, in both windows
    std::vector<std::string> again;               // the counts measured again
  };
  Totals totals[2];
  for (const bool detect : {false, true}) {
    for (const int n : counts) {
      // A camera of its own for each run: the test server's shared stream can fail when its last
      // client leaves while the next one joins. Recording, hub and floor read the one server (at most
      // 16 clients, which it holds), so that both get the stream alike; detecting puts twice as many
      // on it, more than it holds, and the floor reads an identical server of its own. A window in
      // which an ffmpeg restarted (a server failed, or a detection worker restarted its pump) is
      // measured once more.
      const auto measure = [&] {
        RtspCamera hub_camera(options.camera, log);
        std::optional<RtspCamera> floor_camera;
        if (detect) floor_camera.emplace(options.camera, log);
        return per_camera_run(options.host, model, hub_camera.url(),
                              floor_camera ? floor_camera->url() : hub_camera.url(), n, detect, work, log, timing);
      };
      PerCamera run = measure();
      std::string again;  // why the window was measured again
      if (!run.note.empty()) {
        again = "first window: " + run.note + "; measured again";
        notes.push_back("row 29" + std::string(1, letter) + ", " + again);
        run = measure();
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
      const double hub_cores = (run.hub.cores - run.idle.cores) / n;
      const double hub_pss = (run.hub.pss_mib - run.idle.pss_mib) / n;
      Totals& t = totals[detect ? 1 : 0];
      t.cameras.push_back(n);
      t.hub_cores.push_back(100 * (run.hub.cores - run.idle.cores));
      t.hub_pss.push_back(run.hub.pss_mib - run.idle.pss_mib);
      t.floor_cores.push_back(100 * run.floor.cores);
      t.floor_pss.push_back(run.floor.pss_mib);
      const std::string what = std::string(detect ? "detecting" : "recording") + ", " + std::to_string(n) +
                               (n == 1 ? " camera" : " cameras");
      // Information: a few cameras carry the recording path's code pages once; the goal is on the slope.
      const char* goal = "information; the goal is on the slope (rows 29q-29t)";
      const char* floor_name =
          detect ? "same ffmpeg lines bare + bare inference per sampled frame" : "same ffmpeg lines bare";
      const std::string id = std::string("29") + letter++;
      const std::string cpu_path = "per camera, " + what + ": CPU (% of one core)";
      rows.push_back(mark(row(id.c_str(), cpu_path.c_str(), side(one_value(100 * hub_cores, "%"), run.hub_ended),
                              side(one_value(100 * run.floor.cores / n, "%"), run.floor_ended), floor_name, goal)));
      const std::string pss_id = std::string("29") + letter++;
      const std::string pss_path = "per camera, " + what + ": PSS (MiB)";
      rows.push_back(mark(row(pss_id.c_str(), pss_path.c_str(), side(one_value(hub_pss, "MiB"), run.hub_ended),
                              side(one_value(run.floor.pss_mib / n, "MiB"), run.floor_ended), floor_name, goal)));
      t.hub_ended = t.hub_ended || run.hub_ended;
      t.floor_ended = t.floor_ended || run.floor_ended;
      if (!again.empty()) t.again.push_back(std::to_string(n));
      // Like with like: the ffmpeg processes of both trees, and the bench host's own process above
      // the one without cameras.
      char detail[400];
      std::snprintf(detail, sizeof detail,
                    "rows %s-%s, per camera: ffmpeg PSS %.2f MiB in the hub's tree, %.2f MiB bare; the hub's own "
                    "process +%.4f %% of one core, +%.2f MiB PSS; the host without cameras %.4f %% of one core, "
                    "%.1f MiB PSS",
                    id.c_str(), pss_id.c_str(), run.hub.ffmpeg_pss_mib / n, run.floor.ffmpeg_pss_mib / n,
                    100 * (run.hub.root_cores - run.idle.root_cores) / n,
                    (run.hub.root_pss_mib - run.idle.root_pss_mib) / n, 100 * run.idle.cores, run.idle.pss_mib);
      notes.push_back(detail);
      if (!run.note.empty()) notes.push_back("row " + id + ": " + run.note);
    }
  }
  // What each camera added costs: the least-squares slope of the totals over the camera counts, the
  // hub's against the floor's.
  const auto slope = [](const std::vector<double>& x, const std::vector<double>& y) {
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
  };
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
    rows.push_back(
        mark(row(cpu_id.c_str(), cpu_path.c_str(), sloped(t.hub_cores, "%", t.hub_ended),
                 sloped(t.floor_cores, "%", t.floor_ended), floor_name, detect ? "<= 1.3x floor" : "<= 1.10x floor")));
    const std::string pss_id = std::string("29") + letter++;
    const std::string pss_path = std::string("each camera added, ") + mode + ", " + span + ": PSS (MiB)";
    rows.push_back(
        mark(row(pss_id.c_str(), pss_path.c_str(), sloped(t.hub_pss, "MiB", t.hub_ended),
                 sloped(t.floor_pss, "MiB", t.floor_ended), floor_name, detect ? "<= 1.3x floor" : "<= 1.05x floor")));
  }
  notes.push_back(
      std::string(
          "rows 29: the project's RTSP test camera (320x240 MJPEG, 10 fps), one server shared by every camera of "
          "the hub and the floor when recording, an identical second one for the floor's when detecting; the hub, "
          "the host without cameras and the bare command lines side by side, ") +
      (options.short_run ? "2 s settling, a 3 s window read every second"
                         : "10 s settling, a 40 s window read every 5 s") +
      "; CPU over the window, PSS the median of the readings; detecting: the intrusion detector (YOLOX-shaped net at "
      "416) at its 5 frames a second");
}

// Row 8: the update service's signature check of a 64 MiB package against minisign itself on the
// same file and signature (a fresh key made here), run by turns after one warm-up of each (the file
// then sits in the page cache). Ours: the verify_minisign call inside the bench host (whose own
// start-up, a large program's, is left out) and how much its peak RSS grew during the call; the
// floor: the whole minisign process and its peak RSS.
struct VerifyFigures {
  Figures ours, floor;
  double ours_rss_growth_mib = 0, floor_rss_mib = 0;
};

VerifyFigures verify_figures(const std::string& host, const std::filesystem::path& work,
                             const std::filesystem::path& log, bool short_run) {
  const auto dir = work / "verify";
  std::filesystem::create_directories(dir);
  const auto pub = dir / "key.pub", sec = dir / "key.sec", package = dir / "package.bin";
  const auto signature = dir / "package.bin.sig", report = dir / "report.txt";
  const auto must = [&](const std::vector<std::string>& argv, const char* what) {
    Process process(argv, log);
    if (process.wait() != 0) throw PathBroken(what);
  };
  must({"minisign", "-G", "-W", "-p", pub, "-s", sec}, "minisign cannot make a key");
  {
    std::ofstream out(package, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 16);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 64 * 1024 * 1024 / static_cast<int>(block.size() * 8); ++i) {
      for (auto& word : block) word = (x = x * 6364136223846793005ull + 1442695040888963407ull);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  must({"minisign", "-S", "-s", sec, "-m", package, "-x", signature, "-t",
        "corvane-release version=1.0.0 channel=bench expires=4102444800"},
       "minisign cannot sign");
  VerifyFigures figures;
  const int runs = short_run ? 1 : 11;
  for (int i = 0; i < runs; ++i) {
    {
      Process process({host, "verify", "--package", package, "--signature", signature, "--public-key-file", pub,
                       "--report", report},
                      log);
      if (process.wait() != 0) throw PathBroken("verify_minisign refused the package");
      std::ifstream in(report);
      double ms = 0, growth_kib = 0;
      if (!(in >> ms >> growth_kib)) throw PathBroken("the bench host wrote no verify report");
      if (i > 0 || short_run) {
        figures.ours.add(ms);
        figures.ours_rss_growth_mib = std::max(figures.ours_rss_growth_mib, growth_kib / 1024.0);
      }
    }
    {
      rusage usage{};
      const auto start = Clock::now();
      Process process({"minisign", "-V", "-q", "-p", pub, "-x", signature, "-m", package}, log);
      if (process.wait(&usage) != 0) throw PathBroken("minisign -V refused the package");
      const double ms = ms_between(start, Clock::now());
      if (i > 0 || short_run) {
        figures.floor.add(ms);
        figures.floor_rss_mib = std::max(figures.floor_rss_mib, static_cast<double>(usage.ru_maxrss) / 1024.0);
      }
    }
  }
  std::filesystem::remove_all(dir);
  return figures;
}

// Writes the figures to --out (or standard output) and removes the work folder; the exit code.
int write_figures(const Options& options, const std::filesystem::path& work, const json& rows, const json& notes,
                  const Counts& counts) {
  json out{{"short", options.short_run},
           {"rows", rows},
           {"notes", notes},
           {"counts",
            {{"single", counts.single},
             {"multi_each", counts.multi_each},
             {"print", counts.print},
             {"scale", counts.scale},
             {"starts", counts.starts}}}};
  if (!options.out.empty()) {
    std::ofstream file(options.out);
    file << out.dump(2) << "\n";
  } else {
    std::printf("%s\n", out.dump(2).c_str());
  }
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
  return 0;
}

int run(const Options& options) {
  const Counts counts =
      options.short_run ? Counts{5, 50, 2, 3, 1, 3, 1, 3, 1, 2} : Counts{500, 5000, 20, 200, 20, 500, 20, 300, 5, 100};
  const auto work = make_work_dir();
  const auto log = work / "processes.log";
  ::setenv("APPDATA", (work / "appdata").c_str(), 1);
  ::setenv("HOME", (work / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  std::filesystem::create_directories(work / "home");
  const std::uint16_t hub_port = free_port();
  const std::uint16_t echo_port = free_port();
  ::setenv("CORVANE_WS_PORT", std::to_string(hub_port).c_str(), 1);

  LoopbackPrinter printer;
  Pty pty;
  const std::string label = zpl_label();
  json rows = json::array();
  json notes = json::array();

  try {
    if (options.only_cameras) {
      if (options.camera.empty() || options.models.empty()) {
        throw PathBroken("--only-cameras needs --camera and --models");
      }
      per_camera_rows(options, work, log, rows, notes);
      return write_figures(options, work, rows, notes, counts);
    }
    {
      Process seed({options.host, "seed", "--token", kToken, "--origin", kOrigin, "--printer",
                    "127.0.0.1:" + std::to_string(printer.port()), "--scale", pty.path},
                   log);
      if (seed.wait() != 0) throw PathBroken("seeding the configuration failed");
    }

    // Row 5, start-up: a few starts of each, the last ones kept running for the other rows.
    Figures hub_start, echo_start;
    std::unique_ptr<Process> hub, echo;
    for (int i = 0; i < counts.starts; ++i) {
      hub.reset();
      hub = std::make_unique<Process>(std::vector<std::string>{options.host, "serve"}, log);
      hub_start.add(hub->wait_accepting(hub_port));
      echo.reset();
      echo = std::make_unique<Process>(std::vector<std::string>{options.echo, std::to_string(echo_port)}, log);
      echo_start.add(echo->wait_accepting(echo_port));
    }
    const auto idle_since = Clock::now();

    // Idle RSS 10 s after start (the short run reads it at once); meanwhile the echo server serves
    // one untimed pass of its floors' connections, so that its figure holds what serving them leaves.
    round_trips(Target::kEcho, echo_port, false, 256, counts.multi_warmup, 0, true);
    round_trips(Target::kEcho, echo_port, true, 64, counts.multi_warmup, 0, true);
    if (!options.short_run) std::this_thread::sleep_until(idle_since + 10s);
    const double hub_idle = hub->rss_mib();
    const double echo_idle = echo->rss_mib();
    notes.push_back("row 5b: hub " + hub->memory_parts() + "; echo " + echo->memory_parts());
    // 1,000 requests, then RSS again.
    notes.push_back(corvane::bench::announce_group("1000 requests", work));
    const int thousand = options.short_run ? 100 : 1000;
    round_trips(Target::kHub, hub_port, true, 1, 0, thousand, options.short_run);
    round_trips(Target::kEcho, echo_port, true, 1, 0, thousand, options.short_run);
    const double hub_busy = hub->rss_mib();
    const double echo_busy = echo->rss_mib();

    // The scale's floor before the hub first holds the pty: the hub's reader may keep the device
    // open after a stream ends, and two readers of one pty would split its bytes.
    notes.push_back(corvane::bench::announce_group("scale floor", work));
    const Figures scale_direct = scale_floor(pty, counts.scale_warmup, counts.scale);

    // Rows 1-3: hub and floor by turns in rounds, each a share of the samples after its own warm-up.
    notes.push_back(corvane::bench::announce_group("round trips and printer.print, hub and floor in rounds", work));
    const int rounds = options.short_run ? 2 : 10;
    const auto share = [&](int count) { return (count + rounds - 1) / rounds; };
    struct Pair {
      Figures hub, floor;
    };
    Pair info_1, info_64, info_256, auth_1, auth_64, auth_256, print_last_byte, print_event;
    struct Case {
      Pair* pair;
      bool authenticated;
      int connections, warmup, count;
    };
    const std::vector<Case> cases{{&info_1, false, 1, counts.single_warmup, share(counts.single)},
                                  {&info_64, false, 64, counts.multi_warmup, share(counts.multi_each)},
                                  {&auth_1, true, 1, counts.single_warmup, share(counts.single)},
                                  {&auth_64, true, 64, counts.multi_warmup, share(counts.multi_each)},
                                  {&info_256, false, 256, counts.multi_warmup, share(counts.many_each)},
                                  {&auth_256, true, 256, counts.multi_warmup, share(counts.many_each)}};
    const bool print_hub = wants(options, "3");
    Figures print_floor, echo_twice;
    for (int round = 0; round < rounds; ++round) {
      // The side that goes first turns round every round.
      const bool hub_first = round % 2 == 1;
      for (const Case& c : cases) {
        for (int side = 0; side < 2; ++side) {
          const bool hub_side = (side == 0) == hub_first;
          const Figures got =
              round_trips(hub_side ? Target::kHub : Target::kEcho, hub_side ? hub_port : echo_port, c.authenticated,
                          c.connections, c.warmup, c.count, hub_side ? options.short_run : true);
          (hub_side ? c.pair->hub : c.pair->floor).add_all(got.samples);
        }
      }
      for (int side = 0; side < 2; ++side) {
        const bool hub_side = (side == 0) == hub_first;
        if (hub_side && print_hub) {
          const PrintFigures got = printer_hub(printer, hub_port, label, counts.print_warmup, share(counts.print));
          print_last_byte.hub.add_all(got.last_byte.samples);
          print_event.hub.add_all(got.event.samples);
        } else if (!hub_side) {
          echo_twice.add_all(
              reply_print_event_floor(echo_port, printer, label, counts.print_warmup, share(counts.print)).samples);
          print_floor.add_all(printer_floor(printer, label, counts.print_warmup, share(counts.print)).samples);
        }
      }
    }
    const Figures& hub_1 = info_1.hub;
    const Figures& echo_1 = info_1.floor;
    const Figures& hub_64 = info_64.hub;
    const Figures& echo_64 = info_64.floor;
    const Figures& hub_256 = info_256.hub;
    const Figures& echo_256 = info_256.floor;
    const Figures& hub_auth_1 = auth_1.hub;
    const Figures& echo_auth_1 = auth_1.floor;
    const Figures& hub_auth_64 = auth_64.hub;
    const Figures& echo_auth_64 = auth_64.floor;
    const Figures& hub_auth_256 = auth_256.hub;
    const Figures& echo_auth_256 = auth_256.floor;

    rows.push_back(row("1a", "hub.info round trip, 1 connection", hub_1.to_json(), echo_1.to_json(), "Beast echo",
                       "p50 <= 3x floor"));
    rows.push_back(row("1b", "hub.info round trip, 64 connections", hub_64.to_json(), echo_64.to_json(), "Beast echo",
                       "p50 <= 3x floor, p99 <= 2x floor; was p99 < 1 ms"));
    rows.push_back(row("1c", "hub.info round trip, 256 connections", hub_256.to_json(), echo_256.to_json(),
                       "Beast echo", "p99 <= 2x floor; was p99 < 3 ms"));
    rows.push_back(row("2a", "authenticated request (hub.bindings_list), 1 connection", hub_auth_1.to_json(),
                       echo_auth_1.to_json(), "Beast echo", "-"));
    rows.push_back(row("2b", "authenticated request (hub.bindings_list), 64 connections", hub_auth_64.to_json(),
                       echo_auth_64.to_json(), "Beast echo", "p99 <= 2x floor"));
    rows.push_back(row("2c", "authenticated request (hub.bindings_list), 256 connections", hub_auth_256.to_json(),
                       echo_auth_256.to_json(), "Beast echo", "p99 <= 2x floor"));

    if (print_hub) {
      rows.push_back(row("3", "1 KiB ZPL via printer.print -> last byte at the TCP printer",
                         print_last_byte.hub.to_json(), print_floor.to_json(), "same bytes written directly",
                         "p50 <= 50x floor; was p50 < 2 ms"));
      rows.push_back(row("3b", "reply then event: printer.print -> print.job_completed at the client",
                         print_event.hub.to_json(), echo_twice.to_json(), kReplyPrintEventFloor,
                         "p50, p99 <= 6x floor"));
    } else {
      rows.push_back(row("3", "1 KiB ZPL via printer.print -> last byte at the TCP printer", nullptr,
                         print_floor.to_json(), "same bytes written directly", "p50 <= 50x floor; was p50 < 2 ms"));
      rows.push_back(row("3b", "reply then event: printer.print -> print.job_completed at the client", nullptr,
                         echo_twice.to_json(), kReplyPrintEventFloor, "p50, p99 <= 6x floor"));
      notes.push_back("rows 3, 3b: the hub side was not measured");
    }
    if (wants(options, "4")) {
      notes.push_back(corvane::bench::announce_group("scale stream", work));
      const Figures hub_scale = scale_hub(pty, hub_port, counts.scale_warmup, counts.scale);
      rows.push_back(row("4", "scale frame on a pty -> scale.weight at the stream holder", hub_scale.to_json(),
                         scale_direct.to_json(), "plain reader on the pty", "p50 <= 400x floor; was p50 < 5 ms"));
      notes.push_back(corvane::bench::announce_group("scale fan-out", work));
      const Figures hub_fan_out = scale_fan_out(pty, hub_port, 16, counts.scale_warmup, counts.scale);
      rows.push_back(row("4b", "event fan-out: scale frame on a pty -> scale.weight at the last of 16 holders",
                         hub_fan_out.to_json(), scale_direct.to_json(), "plain reader on the pty",
                         "p99 <= 80x floor; was p99 < 2 ms"));
    } else {
      rows.push_back(row("4", "scale frame on a pty -> scale.weight at the stream holder", nullptr,
                         scale_direct.to_json(), "plain reader on the pty", "p50 <= 400x floor; was p50 < 5 ms"));
      rows.push_back(row("4b", "event fan-out: scale frame on a pty -> scale.weight at the last of 16 holders", nullptr,
                         scale_direct.to_json(), "plain reader on the pty", "p99 <= 80x floor; was p99 < 2 ms"));
      notes.push_back("rows 4, 4b: the hub side was not measured");
    }

    rows.push_back(row("5a", "start -> local API port accepting (ms)", hub_start.to_json(), echo_start.to_json(),
                       "Beast echo start", "p50 <= 100x floor; was < 300 ms"));
    rows.push_back(row("5b", options.short_run ? "RSS idle, read at once (MiB)" : "RSS idle 10 s after start (MiB)",
                       one_value(hub_idle, "MiB"), one_value(echo_idle, "MiB"), "Beast echo",
                       "<= 6x floor; was < 40 MB"));
    rows.push_back(row("5c", "RSS after 1,000 authenticated requests (MiB)", one_value(hub_busy, "MiB"),
                       one_value(echo_busy, "MiB"), "Beast echo", "-"));
    if (options.short_run) notes.push_back("short run: few samples; 5c after 100 requests");

    if (!options.app.empty()) {
      notes.push_back(corvane::bench::announce_group("footprint of the program", work));
      const double host_pss = pss_mib(hub->pid());
      const int host_threads = static_cast<int>(proc_kb(hub->pid(), "status", "Threads:").value_or(0));
      const AppFootprint app = app_footprint(options.app, options.host, work, log, options.short_run);
      const json host_floor = one_value(host_pss, "MiB");
      const json host_thread_floor = one_value(host_threads, "threads");
      rows.push_back(row("7a", "PSS, window hidden: program and all its children (MiB)",
                         one_value(app.hidden.all_pss_mib, "MiB"), host_floor, "bench host (API, no window)",
                         "<= 2.5x floor; was < 60 MiB"));
      rows.push_back(row("7b", "PSS, window hidden: program's own process (MiB)",
                         one_value(app.hidden.main_pss_mib, "MiB"), host_floor, "bench host (API, no window)",
                         "<= 1.8x floor; was < 40 MiB"));
      rows.push_back(row("7c", "PSS, window shown: program and all its children (MiB)",
                         one_value(app.shown.all_pss_mib, "MiB"), host_floor, "bench host (API, no window)", "-"));
      rows.push_back(row("7d", "PSS, window shown: program's own process (MiB)",
                         one_value(app.shown.main_pss_mib, "MiB"), host_floor, "bench host (API, no window)", "-"));
      rows.push_back(row("7e", "threads, window hidden: program's own process",
                         one_value(app.hidden.main_threads, "threads"), host_thread_floor,
                         "bench host (API, no window)", "<= 0.6x floor; was < 24"));
      rows.push_back(row("7f", "threads, window shown: program's own process",
                         one_value(app.shown.main_threads, "threads"), host_thread_floor, "bench host (API, no window)",
                         "-"));
      rows.push_back(row("7g", "threads, window hidden: program and all its children",
                         one_value(app.hidden.all_threads, "threads"), host_thread_floor, "bench host (API, no window)",
                         "-"));
      rows.push_back(row("7h", "threads, window shown: program and all its children",
                         one_value(app.shown.all_threads, "threads"), host_thread_floor, "bench host (API, no window)",
                         "-"));
      const auto yes_no = [](bool b) { return std::string(b ? "yes" : "no"); };
      notes.push_back("row 7, hidden: web process " + yes_no(app.hidden.web_process) +
                      ", libLLVM mapped in the program " + yes_no(app.hidden.main_maps_llvm) + "; shown: web process " +
                      yes_no(app.shown.web_process) + ", libLLVM mapped " + yes_no(app.shown.main_maps_llvm));
      notes.push_back("row 7, hidden: " + std::to_string(app.hidden.main_threads) + " threads in the program; " +
                      app.hidden.breakdown);
      notes.push_back("row 7, shown: " + std::to_string(app.shown.main_threads) + " threads in the program; " +
                      app.shown.breakdown);
    } else {
      notes.push_back("row 7 (footprint of the program) not run: no --app");
    }

    if (!options.camera.empty() && !options.models.empty()) {
      per_camera_rows(options, work, log, rows, notes);
    } else {
      notes.push_back("row 29 (per camera) not run: no --camera and --models");
    }

    if (wants(options, "8")) {
      notes.push_back(corvane::bench::announce_group("package signature check", work));
      const VerifyFigures verify = verify_figures(options.host, work, log, options.short_run);
      rows.push_back(row("11a", "verify_minisign 64 MiB", verify.ours.to_json(), verify.floor.to_json(),
                         "minisign -Vm (whole process), same file and signature", "<= 1.5x floor"));
      rows.push_back(row("11b", "verify_minisign 64 MiB: peak RSS growth during the call (MiB)",
                         one_value(verify.ours_rss_growth_mib, "MiB"), one_value(verify.floor_rss_mib, "MiB"),
                         "minisign -Vm peak RSS", "<= 0.5x floor; flat: no whole-file read"));
    }

    if (!hub->alive()) throw PathBroken("the hub ended during the run");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: FAILED: %s (process output in %s)\n", e.what(), log.c_str());
    return 1;
  }

  return write_figures(options, work, rows, notes, counts);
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
  return run(options);
} catch (const std::exception& e) {
  std::fprintf(stderr, "corvane_bench: %s\n", e.what());
  return 1;
} catch (...) {
  std::fprintf(stderr, "corvane_bench: unknown failure\n");
  return 1;
}
