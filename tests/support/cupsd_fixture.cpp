/*
 * Runs a private cupsd in a folder of its own and plays the printer behind its queues. A raw queue
 * points at the catcher's loopback port, where a thread stores the bytes of each connection for
 * the test to read. Job states are asked from cupsd by IPP over its domain socket. A cupsd that
 * does not start leaves its reason in error_ instead of throwing, whereas a catcher that cannot
 * listen throws.
 */
#include "tests/support/cupsd_fixture.hpp"

#include <csignal>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cups/cups.h>

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// The caller owns the returned descriptor. On failure the result is -1 and `port` is left as it
// was.
int listen_loopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address has port 0, so the kernel picks a free one at bind, and getsockname reads back
  // which.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A host that starts with a slash is taken by libcups as a domain socket path. Gives up after 5000
// ms with null; otherwise the caller must close the connection.
http_t* connect_socket(const std::filesystem::path& socket) {
  return httpConnect2(socket.c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
}

}  // namespace

LoopbackCatcher::LoopbackCatcher() {
  listen_fd_ = listen_loopback(&port_);
  if (listen_fd_ < 0) throw std::runtime_error("loopback catcher: cannot listen");
  // Started last, because serve() uses the listening descriptor at once.
  thread_ = std::thread([this] { serve(); });
}

LoopbackCatcher::~LoopbackCatcher() {
  stop_ = true;
  // Joined before the descriptor is closed, so that the thread never polls a closed one. Its polls
  // last at most 100 ms, which bounds how long it takes to see the flag.
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

// Takes one connection at a time while others wait in the backlog. Each connection becomes one
// entry when it ends, even if it sent nothing, and bytes of a connection cut off by the destructor
// are kept as well.
void LoopbackCatcher::serve() {
  while (!stop_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::string data;
    char buffer[65536];
    while (!stop_) {
      pollfd cfd{conn, POLLIN, 0};
      if (::poll(&cfd, 1, 100) <= 0) continue;
      ssize_t n = ::read(conn, buffer, sizeof buffer);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(conn);
    // Locked only to store the finished entry, so readers never wait for a slow sender.
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(data));
    changed_.notify_all();
  }
}

std::vector<std::string> LoopbackCatcher::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool LoopbackCatcher::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Returns at once if enough entries are there already, and false when the time runs out first. A
  // connection still open does not count yet.
  return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

PrivateCupsd::PrivateCupsd() {
  const auto& root = dir_.path();
  // cupsd's backends run as its unprivileged user and must reach the spool below this folder.
  std::filesystem::permissions(root, std::filesystem::perms(0755));
  for (const char* sub : {"conf", "spool", "cache", "state", "tmp", "log"})
    std::filesystem::create_directory(root / sub);
  const int port = free_port();
  // PreserveJobHistory keeps finished jobs listed, without which wait_job_final could miss them.
  // The open /admin location and policy let lpadmin add queues without a password.
  write_file(root / "conf" / "cupsd.conf",
             "Listen " + socket_path().string() + "\n" + "Listen 127.0.0.1:" + std::to_string(port) + "\n" +
                 "WebInterface No\nBrowsing No\nLogLevel info\nMaxJobs 0\nPreserveJobHistory Yes\n"
                 "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                 "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
                 "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
  // All of the daemon's folders and logs are moved below the private folder, away from those of a
  // system cupsd.
  write_file(root / "conf" / "cups-files.conf",
             "ServerRoot " + (root / "conf").string() + "\nRequestRoot " + (root / "spool").string() + "\nCacheDir " +
                 (root / "cache").string() + "\nStateDir " + (root / "state").string() + "\nTempDir " +
                 (root / "tmp").string() + "\nAccessLog " + (root / "log/access_log").string() + "\nErrorLog " +
                 (root / "log/error_log").string() + "\nPageLog " + (root / "log/page_log").string() + "\nPrintcap " +
                 (root / "printcap").string() + "\n");
  platform::Command command;
  command.program = "/usr/sbin/cupsd";
  // With -f cupsd stays in the foreground, so the spawned process is the daemon itself and can be
  // watched and signalled directly.
  command.args = {"-f", "-c", (root / "conf" / "cupsd.conf").string(), "-s",
                  (root / "conf" / "cups-files.conf").string()};
  command.std_out = platform::Output::discard();
  command.std_err = platform::Output::capture(64 * 1024);
  auto child = platform::spawn(command);
  if (!child) {
    error_ = child.error().text;
    return;
  }
  cupsd_ = std::move(*child);
  server_env_.emplace("CUPS_SERVER", socket_path().c_str());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!cupsd_.running()) {
      auto status = cupsd_.wait_for(1s);
      error_ = "cupsd ended at start-up: " + cupsd_.take_stderr() + error_log();
      return;
    }
    if (std::filesystem::exists(socket_path())) {
      // The socket file alone is not enough; start-up counts as done only when a connection
      // succeeds.
      if (http_t* http = connect_socket(socket_path())) {
        httpClose(http);
        return;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  error_ = "cupsd did not open its socket: " + error_log();
}

PrivateCupsd::~PrivateCupsd() {
  if (cupsd_.running()) {
    (void)cupsd_.signal(SIGTERM);
    auto ended = cupsd_.wait_for(10s);
    // Used when SIGTERM has not ended cupsd within 10 seconds, or when the wait itself failed.
    if (!ended || !*ended) (void)cupsd_.kill_tree(SIGKILL);
  }
  (void)cupsd_.wait_for(5s);
}

Status PrivateCupsd::add_raw_queue(const std::string& name) {
  platform::Command command;
  command.program = "/usr/sbin/lpadmin";
  // After -p, -E enables the queue and lets it accept jobs; placed before -p it would ask for
  // encryption. With no driver named, the queue passes data on unfiltered.
  command.args = {"-p", name, "-E", "-v", "socket://127.0.0.1:" + std::to_string(catcher_.port())};
  command.env.set("CUPS_SERVER", socket_path().string());
  auto ran = platform::run(command, 30s);
  if (!ran) return std::unexpected(ran.error());
  if (!ran->success()) return failf("lpadmin failed ({}): {}", ran->status.describe(), ran->std_err);
  return {};
}

Result<std::vector<CupsJob>> PrivateCupsd::jobs() const {
  http_t* http = connect_socket(socket_path());
  if (!http) return fail("cannot reach the private cupsd");
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  // Get-Jobs lists only unfinished jobs unless told otherwise.
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  static const char* const wanted[] = {"job-id", "job-state", "media", "sides", "copies", "job-name"};
  // The 6 must match the length of `wanted`. Attributes have to be asked for by name, as the
  // default reply holds little more than the job's id.
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 6, nullptr, wanted);
  // Frees the request on success and failure alike, so it is not deleted here.
  ipp_t* response = cupsDoRequest(http, request, "/");
  httpClose(http);
  if (!response) return failf("Get-Jobs failed: {}", cupsLastErrorString());
  std::vector<CupsJob> jobs;
  std::optional<CupsJob> job;
  for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
    const char* name = ippGetName(attr);
    // The reply is one flat list in which a nameless separator stands between jobs. With two jobs,
    // the separator after the first stores it, and the second, with none behind it, is stored
    // after the loop. Attributes of the leading operation group land here too, with no job open
    // yet.
    if (!name || ippGetGroupTag(attr) != IPP_TAG_JOB) {
      if (job) jobs.push_back(*job);
      job.reset();
      continue;
    }
    if (!job) job.emplace();
    std::string key = name;
    if (key == "job-id") job->id = ippGetInteger(attr, 0);
    if (key == "job-state") job->state = ippGetInteger(attr, 0);
    if (key == "copies") job->copies = ippGetInteger(attr, 0);
    if (key == "sides") job->sides = ippGetString(attr, 0, nullptr);
    if (key == "media") job->media = ippGetString(attr, 0, nullptr);
    if (key == "job-name") job->name = ippGetString(attr, 0, nullptr);
  }
  if (job) jobs.push_back(*job);
  // Must follow the last use of the attributes, whose names and strings belong to the response.
  ippDelete(response);
  std::sort(jobs.begin(), jobs.end(), [](const CupsJob& a, const CupsJob& b) { return a.id < b.id; });
  return jobs;
}

std::optional<CupsJob> PrivateCupsd::wait_job_final(int id, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto all = jobs()) {
      for (const auto& job : *all) {
        // Final covers canceled and aborted as well as completed, so the caller still has to look
        // at the state. A failed query is simply tried again until the deadline.
        if (job.id == id && job.state >= kJobCanceled) return job;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::string PrivateCupsd::error_log() const {
  std::error_code ec;
  // No log yet gives an empty text, so this can be added to an error message even when cupsd ended
  // before writing one.
  if (!std::filesystem::exists(dir_.path() / "log/error_log", ec)) return {};
  return read_file(dir_.path() / "log/error_log");
}

}  // namespace corvane::testing
