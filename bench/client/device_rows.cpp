// Rows 3 and 4: the devices the hub drives, each against its floor: a label through printer.print to
// the loopback TCP printer against the same bytes written directly, and a scale frame on a
// pseudo-terminal to scale.weight at the stream's holders against a plain reader on the pty.
#include <atomic>
#include <cerrno>
#include <cmath>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "bench/client/harness.hpp"
#include "bench/client/ws_client.hpp"
#include "bench/machine_state.hpp"

namespace corvane::bench::client {

// ---- the loopback TCP printer (row 3) ----

LoopbackPrinter::LoopbackPrinter() {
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

LoopbackPrinter::~LoopbackPrinter() {
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

LoopbackPrinter::Job LoopbackPrinter::next_job() {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, 60s, [this] { return !jobs_.empty(); })) throw PathBroken("the printer got no job");
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void LoopbackPrinter::accept_loop() {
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

std::string zpl_label() {
  std::string head =
      "^XA^CI28^PW812^LL1218^FO40,40^A0N,40,40^FDBENCH LABEL^FS^FO40,100^BCN,120,Y,N,N^FD1234567890^FS^FX";
  const std::string tail = "^FS^XZ\n";
  std::string label = head;
  while (label.size() + tail.size() < 1024) label.push_back(static_cast<char>('A' + label.size() % 26));
  return label + tail;
}

namespace {

// The label written straight to the printer: one connection, the bytes, the close.
void send_bare(const LoopbackPrinter& printer, const std::string& label) {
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
}

LoopbackPrinter::Job checked_job(LoopbackPrinter& printer, const std::string& label) {
  auto job = printer.next_job();
  if (job.bytes != label) throw PathBroken("the printer got other bytes (direct)");
  return job;
}

// The label written straight to the printer; the job as the printer got it.
LoopbackPrinter::Job print_bare(LoopbackPrinter& printer, const std::string& label) {
  send_bare(printer, label);
  return checked_job(printer, label);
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
// As the hub's timer stops at its event, this one stops at the second frame: the printer's taking
// of the job is looked at after it.
Figures reply_print_event_floor(std::uint16_t port, LoopbackPrinter& printer, const std::string& label, int warmup,
                                int count) {
  Client page(port, true);
  Figures figures;
  for (int i = 0; i < warmup + count; ++i) {
    const std::string text = "twice:" + print_request(i, printer, label);
    const auto t0 = Clock::now();
    page.send(text);
    const std::string first = page.read();
    send_bare(printer, label);
    const std::string second = page.read();
    const auto t1 = Clock::now();
    checked_job(printer, label);
    if (first != text || second != text) throw PathBroken("echo did not answer twice with the same bytes");
    if (i >= warmup) figures.add(ms_between(t0, t1));
  }
  return figures;
}

}  // namespace

void print_round_hub(LoopbackPrinter& printer, std::uint16_t hub_port, const std::string& label, int warmup, int count,
                     PrintPairs& pairs) {
  const PrintFigures got = printer_hub(printer, hub_port, label, warmup, count);
  pairs.hub_last_byte.add_all(got.last_byte.samples);
  pairs.hub_event.add_all(got.event.samples);
}

void print_round_floor(LoopbackPrinter& printer, std::uint16_t echo_port, const std::string& label, int warmup,
                       int count, PrintPairs& pairs) {
  pairs.echo_twice.add_all(reply_print_event_floor(echo_port, printer, label, warmup, count).samples);
  pairs.floor.add_all(printer_floor(printer, label, warmup, count).samples);
}

void print_rows(Run& run, const PrintPairs& pairs, bool hub_measured) {
  const auto hub = [hub_measured](const Figures& figures) { return hub_measured ? figures.to_json() : json(nullptr); };
  run.rows.push_back(row("3", "1 KiB ZPL via printer.print -> last byte at the TCP printer", hub(pairs.hub_last_byte),
                         pairs.floor.to_json(), "same bytes written directly", "p50 <= 50x floor; was p50 < 2 ms"));
  run.rows.push_back(row("3b", "reply then event: printer.print -> print.job_completed at the client",
                         hub(pairs.hub_event), pairs.echo_twice.to_json(), kReplyPrintEventFloor,
                         "p50, p99 <= 6x floor"));
  if (!hub_measured) run.notes.push_back("rows 3, 3b: the hub side was not measured");
}

// ---- the scale on a pseudo-terminal (row 4) ----

Pty::Pty() {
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

Pty::~Pty() {
  ::close(master);
  ::close(slave);
}

namespace {

std::string scale_frame(int grams) { return std::to_string(grams) + ".0 g\r\n"; }

}  // namespace

namespace {

// The floor of rows 4 and 4b: a reader thread blocked on a pty of its own, as the hub's reader is,
// stamps each whole frame. A pty of its own: the hub's reader may keep its device open after a
// stream ends, and two readers of one pty would split its bytes; so the floor's samples can be
// taken between the hub's, each pair under the same load.
class PlainPtyReader {
 public:
  PlainPtyReader() : thread_([this] { read_loop(); }) {}
  ~PlainPtyReader() {
    stop_ = true;
    thread_.join();
  }
  PlainPtyReader(const PlainPtyReader&) = delete;
  PlainPtyReader& operator=(const PlainPtyReader&) = delete;

  // One frame written on the master -> read whole by the thread, in ms.
  double sample(const std::string& frame) {
    const auto t0 = Clock::now();
    send_all(pty_.master, frame);
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, 60s, [&] { return !frames_.empty(); })) throw PathBroken("the pty reader got nothing");
    auto [bytes, t1] = std::move(frames_.front());
    frames_.pop_front();
    if (bytes != frame) throw PathBroken("the pty reader got other bytes");
    return ms_between(t0, t1);
  }

 private:
  void read_loop() {
    std::string got;
    while (!stop_) {
      pollfd p{pty_.slave, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(pty_.slave, buffer, sizeof buffer);
      if (n <= 0) continue;
      got.append(buffer, static_cast<std::size_t>(n));
      const auto end = got.find('\n');
      if (end == std::string::npos) continue;
      const auto at = Clock::now();
      {
        std::lock_guard lock(mutex_);
        frames_.emplace_back(got.substr(0, end + 1), at);
      }
      got.erase(0, end + 1);
      cv_.notify_one();
    }
  }

  Pty pty_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, Clock::time_point>> frames_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it reads everything above
};

// A hub row's samples and the floor's taken right after each of them.
struct ScalePairs {
  Figures hub, floor;
};

ScalePairs scale_hub(Pty& pty, std::uint16_t port, PlainPtyReader& plain, int warmup, int count) {
  Client page(port, true);
  const json start{
      {"id", "s-start"}, {"action", "scale.stream.start"}, {"token", kToken}, {"params", {{"device_id", kScaleId}}}};
  page.send(start.dump());
  const json started = page.reply_to("s-start");
  if (!started.value("ok", false) || !started["data"].value("streaming", false)) {
    throw PathBroken("scale.stream.start refused: " + started.dump());
  }
  ScalePairs figures;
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
    const double floor = plain.sample(scale_frame(100 + i));
    if (i >= warmup) {
      figures.hub.add(ms_between(t0, t1));
      figures.floor.add(floor);
    }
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
ScalePairs scale_fan_out(Pty& pty, std::uint16_t port, PlainPtyReader& plain, int holders, int warmup, int count) {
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
  ScalePairs figures;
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
    const double floor = plain.sample(scale_frame(100 + i));
    if (i >= warmup) {
      figures.hub.add(ms_between(t0, t1));
      figures.floor.add(floor);
    }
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

}  // namespace

void scale_rows(Run& run, Pty& pty, std::uint16_t hub_port) {
  PlainPtyReader plain;
  ScalePairs one, fan_out;
  const bool hub_measured = wants(run.options, "4");
  if (hub_measured) {
    run.notes.push_back(corvane::bench::announce_group("scale stream, hub and floor in pairs", run.work));
    one = scale_hub(pty, hub_port, plain, run.counts.scale_warmup, run.counts.scale);
    run.notes.push_back(corvane::bench::announce_group("scale fan-out, hub and floor in pairs", run.work));
    fan_out = scale_fan_out(pty, hub_port, plain, 16, run.counts.scale_warmup, run.counts.scale);
  } else {
    run.notes.push_back("rows 4, 4b: the hub side was not measured");
    for (int i = 0; i < run.counts.scale_warmup + run.counts.scale; ++i) {
      const double floor = plain.sample(scale_frame(100 + i));
      if (i >= run.counts.scale_warmup) one.floor.add(floor);
    }
    fan_out.floor = one.floor;
  }
  const auto hub = [hub_measured](const Figures& figures) { return hub_measured ? figures.to_json() : json(nullptr); };
  run.rows.push_back(row("4", "scale frame on a pty -> scale.weight at the stream holder", hub(one.hub),
                         one.floor.to_json(), "plain reader on a pty, a sample after each of the hub's",
                         "p50 <= 400x floor; was p50 < 5 ms"));
  run.rows.push_back(row("4b", "event fan-out: scale frame on a pty -> scale.weight at the last of 16 holders",
                         hub(fan_out.hub), fan_out.floor.to_json(),
                         "plain reader on a pty, a sample after each of the hub's",
                         "p99 <= 80x floor; was p99 < 2 ms"));
}

}  // namespace corvane::bench::client
