#pragma once
// Runs the Python fake of the hosted backend (REST, storage, realtime) and the hub API for a
// test, and wraps its control API. See tests/fakes/cloud/README.md for what the fake does.
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.hpp"

namespace corvane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;  // an empty value is sent as an empty header
  std::optional<std::string> body;
  std::filesystem::path ca_file;  // empty: libcurl's default trust store
  std::chrono::milliseconds timeout{15000};
};

struct HttpResponse {
  long status = 0;     // 0 when the transfer failed before a status arrived
  HeaderList headers;  // of the final response, in the order received
  std::string body;
  std::string error;  // libcurl's description when the transfer failed
  bool failed() const { return !error.empty(); }
  std::optional<std::string> header(std::string_view name) const;  // first match, any case
  nlohmann::json json() const;                                     // throws on invalid JSON
};

// One request through its own libcurl handle; never throws for transport failures.
HttpResponse http_request(const HttpRequest& request);

class FakeCloud {
 public:
  struct Options {
    std::filesystem::path state_parent;              // where the fake makes its private folder; empty: temp folder
    std::vector<std::filesystem::path> schema_dirs;  // extra table schemas
    std::string anon_key;                            // empty: the fake picks one
    bool trust_via_env = true;                       // SSL_CERT_FILE names the fake's CA while this object lives
    bool own_ca = false;                             // a fresh CA instead of the one the user's fakes share
  };

  FakeCloud();
  explicit FakeCloud(Options options);  // throws std::runtime_error when the fake does not start
  ~FakeCloud();                         // ends the fake (stdin closed, then SIGKILL after 10 s)
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  int service_port() const { return service_port_; }
  int control_port() const { return control_port_; }
  int untrusted_port() const { return untrusted_port_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::filesystem::path& state_dir() const { return state_dir_; }
  const std::string& anon_key() const { return anon_key_; }
  pid_t pid() const { return pid_; }

  std::string base_url() const;        // https://127.0.0.1:<service port>
  std::string plain_base_url() const;  // http://127.0.0.1:<service port> (same port, no TLS)
  std::string untrusted_url() const;   // https://127.0.0.1:<untrusted port>, another CA's certificate
  std::string realtime_url() const;    // wss://127.0.0.1:<port>/realtime/v1/websocket?apikey=<key>&vsn=1.0.0
  HeaderList rest_headers() const;     // apikey and Authorization: Bearer with the anon key

  // A request to the service port over TLS, trusting the fake's CA; `path` may carry a query.
  HttpResponse request(const std::string& method, const std::string& path,
                       std::optional<std::string> body = std::nullopt, HeaderList headers = {}) const;

  // Control API. Throws std::runtime_error on a transport failure or a status not in `ok`.
  nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
                         std::initializer_list<long> ok = {200}) const;
  // The same with a JSON body already serialised (none when nullopt).
  nlohmann::json control_text(const std::string& method, const std::string& path, std::optional<std::string> body,
                              std::initializer_list<long> ok = {200}) const;
  void reset() const;
  void set_clock_offset(double seconds) const;
  void put_table(const nlohmann::json& schema) const;
  nlohmann::json insert_rows(const std::string& table, const nlohmann::json& rows) const;
  nlohmann::json rows(const std::string& table) const;
  nlohmann::json update_rows(const std::string& table, const nlohmann::json& where, const nlohmann::json& set) const;
  nlohmann::json delete_rows(const std::string& table, const nlohmann::json& where) const;
  void put_bucket(const std::string& name, std::optional<long long> file_size_limit) const;
  nlohmann::json object(const std::string& bucket, const std::string& name) const;
  std::string add_route(const nlohmann::json& route) const;
  std::string add_fault(const nlohmann::json& fault) const;
  void clear_routes() const;
  void clear_faults() const;
  void release_stalls() const;
  void script_realtime(const nlohmann::json& script) const;
  int push_realtime(const nlohmann::json& frame) const;  // to every connection; returns how many
  // A push's request body made ahead and its sending: for a test that measures its own process's
  // memory while a huge frame is read, and not while the frame is serialised.
  static std::string realtime_push_body(const nlohmann::json& frame);
  int push_realtime_body(std::string body) const;
  int close_realtime(int code, const std::string& reason = "") const;
  int drop_realtime() const;
  // The download relay at /relay?token=… (plain or TLS on the service port): a token's scripted
  // viewer (steps as in the README), the release of its "wait_release" steps, and each connection's
  // received bytes, SHA-256, byte file and ending.
  void set_relay_viewer(const std::string& token, const nlohmann::json& script) const;
  void release_relay(const std::string& token) const;
  nlohmann::json relay_connections() const;
  // The live signalling channel's store (GET/POST /api/wms/lumetra/sessions/live/signal): a viewer
  // signal for the session (its seq when none is given: the next one), returned; the session's
  // cloud status (none: absent from replies; also makes the session known); and what the store
  // holds for the session: `signals`, `session_status` and the hub's `posted` bodies.
  long push_live_signal(const std::string& session_id, const std::string& kind, const nlohmann::json& payload,
                        std::optional<long> seq = std::nullopt) const;
  void set_session_status(const std::string& session_id, std::optional<std::string> status) const;
  nlohmann::json live_session(const std::string& session_id) const;
  nlohmann::json log(const nlohmann::json& match = nlohmann::json::object(), long since = 0) const;
  void clear_log() const;
  // Entries matching `match` once `count` of them exist; fewer when `timeout` passes first.
  nlohmann::json wait_log(const nlohmann::json& match, int count = 1,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30), long since = 0) const;

  // Lifetime, for tests of the start and stop themselves.
  void close_stdin();
  bool terminate();  // SIGTERM; false when the process has already been reaped
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);  // exit code, or none on time-out
  bool running() const { return pid_ > 0; }

 private:
  void stop();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int service_port_ = 0;
  int control_port_ = 0;
  int untrusted_port_ = 0;
  std::filesystem::path ca_file_;
  std::filesystem::path state_dir_;
  std::string anon_key_;
  std::unique_ptr<ScopedEnv> trust_env_;
};

}  // namespace corvane::testing
