/*
 * Starts a Python server as a child process, learns its ports and CA file from one JSON line on
 * its stdout, and talks to it through libcurl. request() reaches the service port over TLS and
 * hands the reply back unjudged. The control wrappers go through control() and control_text(),
 * which use plain HTTP on a second port and turn an unexpected status into an exception. Both
 * paths end in http_request(). The child's lifetime is tracked in pid_ and stdin_fd_, where -1
 * means reaped or closed.
 */
#include "tests/support/fake_cloud.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>

extern char** environ;

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

void ensure_curl() {
  // Tests may make their first requests from several threads at once; call_once makes the others
  // wait until the global set-up has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl hands over the body in pieces that are not null-terminated, so the length counts.
// Returning anything but the full size would make libcurl abort the transfer.
size_t on_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Called once for each header line, the status line and the closing blank line included; the blank
// one has no colon and is passed over. "ETag: abc\r\n" is stored as the pair "ETag", "abc".
// Repeated names stay as separate entries.
size_t on_header(char* data, size_t size, size_t count, void* out) {
  auto& headers = *static_cast<HeaderList*>(out);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers.clear();  // an interim response (100 Continue) came first
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

bool same_caseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values, which a plain char can hold for
    // bytes above 0x7F.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_caseless(key, name)) return value;
  }
  return std::nullopt;
}

nlohmann::json HttpResponse::json() const { return nlohmann::json::parse(body); }

HttpResponse http_request(const HttpRequest& request) {
  ensure_curl();
  HttpResponse response;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    response.error = "curl_easy_init failed";
    return response;
  }
  // libcurl writes here during the transfer, so the buffer must outlive curl_easy_perform. It
  // starts zeroed, so a non-zero first byte means there is a detailed message to append.
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    // libcurl sends "Name;" as a header with an empty value.
    headers = curl_slist_append(headers, (value.empty() ? name + ";" : name + ": " + value).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its time-outs, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // "*" matches every host, so proxy settings in the environment cannot divert these loopback
  // requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  if (request.body) {
    // libcurl keeps only the pointer; the body stays valid because the caller's request outlives
    // the transfer. The explicit size lets a body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  if (request.method == "HEAD") {
    // Without this libcurl would wait for the body that a HEAD reply's Content-Length announces
    // but that never follows.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != (request.body ? "POST" : "GET")) {
    // Replaces only the method word; whether a body is sent was settled above. PUT with a body
    // runs as a POST named PUT, and POST without a body, as reset() sends, runs as a GET named
    // POST.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  CURLcode rc = curl_easy_perform(curl);
  // Read even after a failure: a transfer that times out in mid-body has both a real status and an
  // error, so callers check failed() before the status.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  if (rc != CURLE_OK) {
    response.error = std::string(curl_easy_strerror(rc)) + (errbuf[0] ? std::string(": ") + errbuf : "");
  }
  // libcurl does not copy the header list, so it may be freed only once the transfer is over.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return response;
}

FakeCloud::FakeCloud() : FakeCloud(Options{}) {}

FakeCloud::FakeCloud(Options options) {
  const std::string program = (fakes_dir() / "cloud" / "fake_cloud.py").string();
  std::vector<std::string> args{kPython, program};
  if (!options.state_parent.empty()) args.insert(args.end(), {"--state-dir", options.state_parent.string()});
  for (const auto& dir : options.schema_dirs) args.insert(args.end(), {"--schema-dir", dir.string()});
  if (!options.anon_key.empty()) args.insert(args.end(), {"--anon-key", options.anon_key});
  if (options.own_ca) args.emplace_back("--own-ca");
  const PipedChild child = spawn_piped(std::move(args), "the fake cloud");
  // Stored before the ready line is read, so that stop() can end the child if anything below
  // throws.
  pid_ = child.pid;
  stdin_fd_ = child.stdin_fd;
  const std::string line = read_line_within(child.stdout_fd, std::chrono::seconds(60));
  ::close(child.stdout_fd);  // the fake writes nothing after its ready line
  try {
    if (line.empty()) throw std::runtime_error("the fake cloud did not print its ready line");
    // A malformed line, a missing key or a wrong type throws here and takes the same way out as a
    // missing line.
    const auto ready = nlohmann::json::parse(line);
    service_port_ = ready.at("service_port").get<int>();
    control_port_ = ready.at("control_port").get<int>();
    untrusted_port_ = ready.at("untrusted_port").get<int>();
    ca_file_ = ready.at("ca_file").get<std::string>();
    state_dir_ = ready.at("state_dir").get<std::string>();
    anon_key_ = ready.at("anon_key").get<std::string>();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the child must be
    // ended here.
    stop();
    throw;
  }
  // Comes last because it needs the CA path from the ready line; a failed start therefore leaves
  // the environment untouched.
  if (options.trust_via_env) trust_env_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", ca_file_.c_str());
}

FakeCloud::~FakeCloud() {
  stop();
  trust_env_.reset();
}

void FakeCloud::stop() {
  close_stdin();
  if (running() && !wait_exit(std::chrono::seconds(10))) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // A signal can interrupt the blocking wait, which is then repeated until the child is reaped.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

void FakeCloud::close_stdin() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    // Makes a second call do nothing, instead of closing a descriptor that has since been given
    // the same number.
    stdin_fd_ = -1;
  }
}

// Only sends the signal; the child still has to be reaped by wait_exit() or stop(). The running()
// check comes first because kill() takes -1 to mean every process the caller may signal.
bool FakeCloud::terminate() { return running() && ::kill(pid_, SIGTERM) == 0; }

// Polls every 10 ms and checks the child before the clock, so a zero timeout still looks once.
// None is returned on time-out, but also when the child was reaped earlier or waitpid fails; only
// after a time-out is running() still true.
std::optional<int> FakeCloud::wait_exit(std::chrono::milliseconds timeout) {
  if (!running()) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Once reaped, the number may be given to another process, so it is forgotten at once.
      pid_ = -1;
      // A death by signal is reported as a shell does it: SIGKILL, number 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (done < 0 && errno != EINTR) {
      pid_ = -1;
      return std::nullopt;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string FakeCloud::base_url() const { return "https://127.0.0.1:" + std::to_string(service_port_); }

std::string FakeCloud::plain_base_url() const { return "http://127.0.0.1:" + std::to_string(service_port_); }

std::string FakeCloud::untrusted_url() const { return "https://127.0.0.1:" + std::to_string(untrusted_port_); }

std::string FakeCloud::realtime_url() const {
  return "wss://127.0.0.1:" + std::to_string(service_port_) + "/realtime/v1/websocket?apikey=" + anon_key_ +
         "&vsn=1.0.0";
}

HeaderList FakeCloud::rest_headers() const { return {{"apikey", anon_key_}, {"Authorization", "Bearer " + anon_key_}}; }

HttpResponse FakeCloud::request(const std::string& method, const std::string& path, std::optional<std::string> body,
                                HeaderList headers) const {
  HttpRequest req;
  req.method = method;
  req.url = base_url() + path;
  req.headers = rest_headers();
  // The caller's headers are added after the key headers and do not replace them.
  req.headers.insert(req.headers.end(), headers.begin(), headers.end());
  req.body = std::move(body);
  req.ca_file = ca_file_;
  return http_request(req);
}

nlohmann::json FakeCloud::control(const std::string& method, const std::string& path, const nlohmann::json& body,
                                  std::initializer_list<long> ok) const {
  // A null body means no body at all, whereas an empty object is sent as "{}" with a JSON content
  // type.
  return control_text(method, path, body.is_null() ? std::nullopt : std::optional<std::string>(body.dump()), ok);
}

nlohmann::json FakeCloud::control_text(const std::string& method, const std::string& path,
                                       std::optional<std::string> body, std::initializer_list<long> ok) const {
  HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(control_port_) + path;
  // Must stay above the 60 s that wait_log() lets the server hold one request, or long waits would
  // end as transport failures.
  req.timeout = std::chrono::seconds(90);
  if (body) {
    req.body = std::move(body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  const auto reply = http_request(req);
  if (reply.failed()) throw std::runtime_error("control " + method + " " + path + ": " + reply.error);
  bool accepted = false;
  for (long status : ok) accepted = accepted || status == reply.status;
  if (!accepted) {
    throw std::runtime_error("control " + method + " " + path + ": " + std::to_string(reply.status) + " " + reply.body);
  }
  // An empty reply becomes JSON null, on which a wrapper's at() throws.
  return reply.body.empty() ? nlohmann::json() : reply.json();
}

void FakeCloud::reset() const { control("POST", "/control/reset"); }

void FakeCloud::set_clock_offset(double seconds) const {
  control("PUT", "/control/clock", {{"offset_seconds", seconds}});
}

void FakeCloud::put_table(const nlohmann::json& schema) const {
  // The table name is taken from the schema itself; a schema without "table" throws before
  // anything is sent.
  control("PUT", "/control/tables/" + schema.at("table").get<std::string>(), schema);
}

nlohmann::json FakeCloud::insert_rows(const std::string& table, const nlohmann::json& rows) const {
  return control("POST", "/control/tables/" + table + "/rows", rows).at("rows");
}

nlohmann::json FakeCloud::rows(const std::string& table) const {
  return control("GET", "/control/tables/" + table + "/rows").at("rows");
}

nlohmann::json FakeCloud::update_rows(const std::string& table, const nlohmann::json& where,
                                      const nlohmann::json& set) const {
  return control("PATCH", "/control/tables/" + table + "/rows", {{"where", where}, {"set", set}}).at("rows");
}

nlohmann::json FakeCloud::delete_rows(const std::string& table, const nlohmann::json& where) const {
  return control("DELETE", "/control/tables/" + table + "/rows", {{"where", where}}).at("rows");
}

void FakeCloud::put_bucket(const std::string& name, std::optional<long long> file_size_limit) const {
  // The key is sent in either case: null stands for no limit given.
  nlohmann::json body = {{"file_size_limit", nullptr}};
  if (file_size_limit) body["file_size_limit"] = *file_size_limit;
  control("PUT", "/control/buckets/" + name, body);
}

nlohmann::json FakeCloud::object(const std::string& bucket, const std::string& name) const {
  ensure_curl();
  // Slashes are escaped too, so "a/b.png" becomes the single segment "a%2Fb.png". The result
  // belongs to libcurl and is freed once copied into the path.
  char* escaped = curl_easy_escape(nullptr, name.c_str(), static_cast<int>(name.size()));
  std::string path = "/control/storage/" + bucket + "/" + (escaped ? escaped : "");
  curl_free(escaped);
  return control("GET", path);
}

std::string FakeCloud::add_route(const nlohmann::json& route) const {
  return control("POST", "/control/routes", route).at("id").get<std::string>();
}

std::string FakeCloud::add_fault(const nlohmann::json& fault) const {
  return control("POST", "/control/faults", fault).at("id").get<std::string>();
}

void FakeCloud::clear_routes() const { control("DELETE", "/control/routes"); }

void FakeCloud::clear_faults() const { control("DELETE", "/control/faults"); }

void FakeCloud::release_stalls() const { control("POST", "/control/stalls/release"); }

void FakeCloud::script_realtime(const nlohmann::json& script) const {
  control("PUT", "/control/realtime/script", script);
}

int FakeCloud::push_realtime(const nlohmann::json& frame) const {
  return push_realtime_body(realtime_push_body(frame));
}

std::string FakeCloud::realtime_push_body(const nlohmann::json& frame) {
  return nlohmann::json{{"frame", frame}}.dump();
}

int FakeCloud::push_realtime_body(std::string body) const {
  // The string is moved all the way into the request, and libcurl reads it in place, so a huge
  // frame is not copied here.
  return control_text("POST", "/control/realtime/push", std::move(body)).at("sent").get<int>();
}

int FakeCloud::close_realtime(int code, const std::string& reason) const {
  return control("POST", "/control/realtime/close", {{"code", code}, {"reason", reason}}).at("closed").get<int>();
}

int FakeCloud::drop_realtime() const {
  return control("POST", "/control/realtime/drop", nlohmann::json::object()).at("dropped").get<int>();
}

void FakeCloud::set_relay_viewer(const std::string& token, const nlohmann::json& script) const {
  control("PUT", "/control/relay/tokens/" + token, {{"script", script}});
}

void FakeCloud::release_relay(const std::string& token) const {
  control("POST", "/control/relay/tokens/" + token + "/release", nlohmann::json::object());
}

nlohmann::json FakeCloud::relay_connections() const {
  return control("GET", "/control/relay/connections").at("connections");
}

namespace {

// A control path segment: every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // As unsigned, a byte above 0x7F gives an index from 8 to 15 below instead of a negative one.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      // The high four bits come first: "/" is 0x2F and becomes "%2F".
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace

long FakeCloud::push_live_signal(const std::string& session_id, const std::string& kind, const nlohmann::json& payload,
                                 std::optional<long> seq) const {
  nlohmann::json signal = {{"kind", kind}, {"payload", payload}};
  // Left out when not given, so that the server picks the number; the reply's seq is returned in
  // both cases.
  if (seq) signal["seq"] = *seq;
  return control("POST", "/control/live/sessions/" + path_segment(session_id) + "/signals", signal)
      .at("seq")
      .get<long>();
}

void FakeCloud::set_session_status(const std::string& session_id, std::optional<std::string> status) const {
  control("PUT", "/control/live/sessions/" + path_segment(session_id),
          {{"session_status", status ? nlohmann::json(*status) : nlohmann::json(nullptr)}});
}

nlohmann::json FakeCloud::live_session(const std::string& session_id) const {
  return control("GET", "/control/live/sessions/" + path_segment(session_id));
}

nlohmann::json FakeCloud::log(const nlohmann::json& match, long since) const {
  return control("POST", "/control/log/query", {{"match", match}, {"since", since}}).at("entries");
}

void FakeCloud::clear_log() const { control("DELETE", "/control/log"); }

nlohmann::json FakeCloud::wait_log(const nlohmann::json& match, int count, std::chrono::milliseconds timeout,
                                   long since) const {
  // The fake holds one wait for a minute at most: a longer deadline is waited out in turns.
  constexpr std::chrono::milliseconds kLongestWait = std::chrono::seconds(60);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Held at zero once the deadline has passed, so the server never gets a negative time.
    const auto left = std::max(std::chrono::milliseconds(0),
                               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    // A timeout of 150 s is waited out in turns of 60, 60 and about 30 s.
    const auto turn = std::min(left, kLongestWait);
    nlohmann::json entries =
        control("POST", "/control/log/wait",
                {{"match", match}, {"count", count}, {"timeout_ms", turn.count()}, {"since", since}}, {200, 408})
            .at("entries");
    // A turn equal to the time left was the last one, so whatever it found is returned, even if
    // fewer than count. cmp_greater_equal compares the unsigned size with the signed count by
    // value.
    if (std::cmp_greater_equal(entries.size(), count) || turn == left) return entries;
  }
}

}  // namespace corvane::testing
