/*
 * Gets a local media server running for the gateway: one it already manages, one found on the
 * ports, or a freshly started one. ensure_mediamtx takes the start lock, consults the remembered
 * failure and runs supervise_mediamtx at most twice; supervise_mediamtx goes through its numbered
 * steps and returns at the first that settles the outcome. The users file in the live folder ties
 * runs together: it is written before a start and read back to prove that a running instance can
 * be adopted. Before a server is accepted its sockets are checked, and only then does the gateway
 * receive its users and the views' readable paths.
 */
#include "core/live/mediamtx_process.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/base64.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/config/config_store.hpp"
#include "core/env/ffmpeg_locate.hpp"
#include "core/env/identity.hpp"
#include "core/live/live_debug.hpp"
#include "core/live/mediamtx_api.hpp"
#include "core/logging/logging.hpp"
#include "core/net/http_client.hpp"
#include "core/net/tcp_reach.hpp"
#include "core/platform/port_owner.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/timers.hpp"

namespace corvane::live {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const logging::Logger kLog{"corvane_core::live_gateway"};

// With a pause of 150 ms between probes, a managed instance gets at most seven: at 0, 150 and so
// on up to 900 ms. The budget is tested after a probe, so a slow last one can run past it.
constexpr milliseconds kManagedAnswerBudget{900};
constexpr milliseconds kProbePause{150};
constexpr milliseconds kAfterStrayKill{300};
constexpr milliseconds kPortTestLimit{250};
constexpr int kStrayEndWaitMs = 2000;

std::unexpected<MediamtxStartError> start_failure(MediamtxStartKind kind, std::string message,
                                                  std::optional<std::string> os_error = std::nullopt,
                                                  std::optional<std::int32_t> exit_code = std::nullopt) {
  return std::unexpected(MediamtxStartError{std::move(message), std::move(os_error), exit_code, kind});
}

// Follows the shell's convention for a process ended by a signal: signal 9 gives 137. -1 stands
// for a status with neither code nor signal.
std::int32_t exit_code_of(const platform::ExitStatus& status) {
  if (status.code) return *status.code;
  if (status.signal) return 128 + *status.signal;
  return -1;
}

// Whether the API port is held by a process of our user named "mediamtx": only such an instance is
// probed and adopted.
asio::awaitable<bool> api_port_held_by_ours(std::uint16_t port) {
  auto look = [port] {
    const auto owner = platform::tcp_port_owner(port);
    return owner.pid && owner.uid == ::getuid() && owner.comm == kMediamtxComm;
  };
  co_return co_await runtime::run_blocking(std::move(look));
}

// An instance of ours that refuses a request without credentials and answers with the users of the
// file: it is adopted with them. Anything else is not ours to use.
asio::awaitable<std::optional<MediamtxUsers>> adoptable(const MediaPlaneEndpoints& endpoints,
                                                        const std::optional<fs::path>& live_folder) {
  if (!live_folder) co_return std::nullopt;
  // The owner of the port is checked before the file's login is sent, so the password does not go
  // to some other program listening there.
  if (!co_await api_port_held_by_ours(endpoints.api_port)) co_return std::nullopt;
  auto read = [folder = *live_folder] { return read_mediamtx_users(folder); };
  std::optional<MediamtxUsers> users = co_await runtime::run_blocking(std::move(read));
  // A missing or incomplete users file rules adoption out, even for an instance that is healthy;
  // the caller then treats it as stale.
  if (!users) co_return std::nullopt;
  // An instance started with other users refuses this login and is not adopted.
  if (!co_await probe_mediamtx_health(endpoints, users->api)) co_return std::nullopt;
  // An open server (an older configuration) takes any credentials: it must be replaced.
  if (co_await probe_mediamtx_health(endpoints)) co_return std::nullopt;
  co_return users;
}

void log_foreign_listener(std::string_view sockets) {
  kLog.error("live: mediamtx 监听了本机回环两端口以外的套接字（{}），不予使用", sockets);
}

std::unexpected<MediamtxStartError> foreign_listener_failure(std::string sockets) {
  return start_failure(MediamtxStartKind::foreign_listener, "mediamtx 监听了不该开放的端口，已停止使用",
                       std::move(sockets));
}

// The adoption of an instance found on the ports, when its sockets are only the two loopback ones;
// otherwise it is cleared and the start fails.
asio::awaitable<MediamtxStart> adopt(LiveGateway& gateway, MediamtxUsers users, std::string_view line) {
  const MediaPlaneEndpoints endpoints = gateway.endpoints();
  auto check = [endpoints] {
    const auto owner = platform::tcp_port_owner(endpoints.api_port);
    // An owner that cannot be found yields a non-empty text, so it is handled like an unexpected
    // socket: the check passes only on an empty string.
    if (!owner.pid) return std::string("owner of the API port not found");
    return unexpected_mediamtx_sockets(static_cast<pid_t>(*owner.pid), endpoints);
  };
  std::string unexpected = co_await runtime::run_blocking(std::move(check));
  if (!unexpected.empty()) {
    log_foreign_listener(unexpected);
    auto sweep = [endpoints] { kill_stray_mediamtx(endpoints); };
    co_await runtime::run_blocking(std::move(sweep));
    co_return foreign_listener_failure(std::move(unexpected));
  }
  // The users have to be stored before update_readable_paths runs, because that call sends nothing
  // while the gateway has none.
  gateway.set_mediamtx_users(std::move(users));
  gateway.mark_mediamtx_adopted();
  kLog.info("{}", line);
  // Whatever an earlier run let the read user read is replaced by this run's views.
  co_await update_readable_paths(gateway);
  co_return MediamtxStart{};
}

asio::awaitable<bool> either_port_open(const MediaPlaneEndpoints& endpoints) {
  // Each test may take up to 250 ms, so two silent ports cost about half a second; an open API
  // port skips the second test.
  if (co_await local_port_open(endpoints.api_port)) co_return true;
  co_return co_await local_port_open(endpoints.rtsp_port);
}

// The self-test run: "--version" with everything discarded, ended at the knob's limit.
asio::awaitable<MediamtxStart> self_test(const fs::path& executable, std::uint64_t limit_secs) {
  platform::Command command;
  command.program = executable.string();
  command.args = {"--version"};
  command.std_out = platform::Output::discard();
  command.std_err = platform::Output::discard();
  auto child = platform::spawn(command);
  if (!child) co_return start_failure(MediamtxStartKind::program_unusable, "mediamtx 自检拉起失败", child.error().text);
  auto waited = co_await platform::await_exit(*child, std::chrono::seconds(limit_secs));
  if (!waited)
    co_return start_failure(MediamtxStartKind::program_unusable, "mediamtx 自检等待失败", waited.error().text);
  // `waited` has three layers: an error when the wait itself failed, an empty value when the limit
  // passed, and otherwise the exit status.
  if (!*waited) co_return start_failure(MediamtxStartKind::program_unusable, "mediamtx 自检超时（二进制无响应）");
  if (!(*waited)->success()) {
    co_return start_failure(MediamtxStartKind::program_unusable, "mediamtx 自检运行失败（二进制可能损坏）",
                            std::nullopt, exit_code_of(**waited));
  }
  co_return MediamtxStart{};
}

// `error` and `usable` lead to different failure kinds in supervise_mediamtx: an unreadable file
// counts as a missing program, an empty one or a folder as an unusable program.
struct FileFacts {
  std::optional<std::string> error;  // stat failed
  bool usable = false;               // a regular file with bytes in it
};

FileFacts file_facts(const fs::path& path) {
  struct stat st{};
  // stat follows symbolic links, so a link to a regular file is judged by its target. Execute
  // permission is not looked at here.
  if (::stat(path.c_str(), &st) != 0) return {errno_text(errno), false};
  return {std::nullopt, S_ISREG(st.st_mode) && st.st_size > 0};
}

// The folder (0700: the configuration and the users file hold passwords), the users, then the
// configuration (each file 0600).
Status write_config(const fs::path& live_folder, const MediamtxUsers& users, const std::string& text,
                    bool& folder_failed) {
  std::error_code ec;
  fs::create_directories(live_folder, ec);
  // Set on an existing folder too, so that wider permissions from before are narrowed before any
  // password is written into it.
  if (!ec) fs::permissions(live_folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    // Lets the caller choose between its two messages. It is only ever set to true here, so the
    // caller must pass it in as false.
    folder_failed = true;
    return fail(ec.message());
  }
  // The users go first, and a failure stops before the configuration is touched. A server running
  // with logins that are not in this file could not be adopted by a later run.
  if (auto written = write_mediamtx_users(live_folder, users); !written) return written;
  return write_file_atomic(live_folder / "mediamtx.yml", text);
}

}  // namespace

// Collects the search places once, so that both start attempts in ensure_mediamtx look in the same
// ones. Without a configuration folder the program can still be found, but adoption is ruled out
// and a start ends at the configuration step.
MediamtxSearch process_mediamtx_search() {
  MediamtxSearch search;
  search.variable = env::env_utf8(kMediamtxPathVariable);
  search.program_folder = env::running_program_folder();
  if (auto folder = config::config_dir()) search.config_folder = *folder;
  search.path_list = env::env_utf8("PATH");
  return search;
}

std::vector<fs::path> mediamtx_candidate_paths(const std::optional<fs::path>& program_folder) {
  if (!program_folder) return {};
  return env::resource_file_candidates(*program_folder, kMediamtxFileName);
}

// The first existing file wins, in this order: the variable, the bundled candidates, the
// configuration folder, PATH. A variable that is blank or names no existing file is no error; the
// search simply goes on.
std::optional<fs::path> resolve_mediamtx_executable(const MediamtxSearch& search) {
  if (search.variable) {
    const std::string_view trimmed = text::trim_white(*search.variable);
    if (!trimmed.empty()) {
      std::error_code ec;
      // A relative value is resolved against the working folder now, so the result does not depend
      // on where a later child is started.
      fs::path named = fs::absolute(fs::path(std::string(trimmed)), ec);
      if (!ec && env::is_existing_file(named)) return named;
    }
  }
  for (const auto& candidate : mediamtx_candidate_paths(search.program_folder)) {
    if (env::is_existing_file(candidate)) return candidate;
  }
  if (search.config_folder) {
    fs::path in_config = *search.config_folder / kMediamtxFileName;
    if (env::is_existing_file(in_config)) return in_config;
  }
  if (search.path_list) {
    std::string_view rest = *search.path_list;
    while (true) {
      // For "/usr/bin::bin:/opt/x" the loop tries /usr/bin and /opt/x and passes over the empty
      // entry and "bin". On the last entry `colon` is npos, so substr takes the whole rest and the
      // loop ends below.
      const auto colon = rest.find(':');
      const std::string_view folder = rest.substr(0, colon);
      // Empty and relative entries would run a file planted in the working folder.
      if (!folder.empty() && folder.front() == '/') {
        fs::path joined = fs::path(std::string(folder)) / kMediamtxFileName;
        if (env::is_existing_file(joined)) return joined;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::nullopt;
}

// Text for the log line written when no program is found. With bundled candidates a and b and no
// hit it reads "bundled[a,b] resolved[none]". It runs the search again, so it touches the file
// system.
std::string describe_mediamtx_search(const MediamtxSearch& search) {
  std::string bundled;
  for (const auto& candidate : mediamtx_candidate_paths(search.program_folder)) {
    if (!bundled.empty()) bundled.push_back(',');
    bundled += candidate.string();
  }
  const auto resolved = resolve_mediamtx_executable(search);
  return fmt::format("bundled[{}] resolved[{}]", bundled, resolved ? resolved->string() : std::string("none"));
}

// Names and passwords are drawn anew at each call, that is for each start. An instance left from
// an earlier start therefore no longer matches the users file once a new set has been written.
MediamtxUsers make_mediamtx_users() {
  const auto user = [](std::string_view role) {
    return MediamtxUser{fmt::format("hub-{}-{}", role, random_token(6)), random_token(24)};
  };
  return MediamtxUsers{user("api"), user("read"), user("publish")};
}

namespace {

struct Permission {
  std::string_view action;
  std::optional<std::string> path;  // none: every path
};

// Holds a pointer into the caller's MediamtxUsers, so those must outlive the list.
struct InternalUser {
  const MediamtxUser* user;
  std::vector<Permission> permissions;
};

// Only the hub's own users, only from loopback, each for its one action. Publishing only on the
// paths the hub publishes; reading only on the paths given (the live views in progress), so a
// leaked read login opens no camera nobody is watching.
std::vector<InternalUser> internal_users(const MediamtxUsers& users, const std::vector<std::string>& read_paths) {
  // The order API, read, publish matters: the lines below fill entries 1 and 2 by index.
  std::vector<InternalUser> out{{&users.api, {{"api", std::nullopt}}}, {&users.read, {}}, {&users.publish, {}}};
  for (const std::string& path : read_paths) out[1].permissions.push_back({"read", path});
  for (const std::string_view path : {kMediamtxSessionPaths, kMediamtxCameraPaths}) {
    out[2].permissions.push_back({"publish", std::string(path)});
  }
  return out;
}

// A YAML text in single quotes.
std::string yaml_quoted(std::string_view text) {
  std::string out = "'";
  // In single-quoted YAML only the quote itself needs escaping, by doubling, and backslashes stay
  // literal: it's becomes 'it''s'.
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// The JSON form of the same rules that render_mediamtx_config writes as YAML. Both are built from
// internal_users, so an update at run time cannot grant something different from the configuration
// except for the read paths passed in.
nlohmann::json mediamtx_internal_users(const MediamtxUsers& users, const std::vector<std::string>& read_paths) {
  nlohmann::json out = nlohmann::json::array();
  for (const InternalUser& entry : internal_users(users, read_paths)) {
    nlohmann::json permissions = nlohmann::json::array();
    for (const Permission& permission : entry.permissions) {
      nlohmann::json item{{"action", permission.action}};
      if (permission.path) item["path"] = *permission.path;
      permissions.push_back(std::move(item));
    }
    out.push_back({{"user", entry.user->user},
                   {"pass", entry.user->pass},
                   {"ips", nlohmann::json::array({"127.0.0.1/32"})},
                   {"permissions", std::move(permissions)}});
  }
  return out;
}

std::string render_mediamtx_config(const MediaPlaneEndpoints& endpoints, const MediamtxUsers& users) {
  // The read user starts with no path: the live views add theirs through the control API. The RTSP
  // listener stays on loopback: camera pictures must not reach the LAN. Every other listener is
  // named and turned off, so none is left at a default that opens it.
  std::string user_lines;
  // The read user has no permissions here and must be written as "permissions: []"; a bare key
  // would read as null, not as an empty list.
  for (const InternalUser& entry : internal_users(users, {})) {
    user_lines += fmt::format(
        "  - user: {}\n"
        "    pass: {}\n"
        "    ips: ['127.0.0.1/32']\n"
        "    permissions:{}\n",
        entry.user->user, entry.user->pass, entry.permissions.empty() ? " []" : "");
    for (const Permission& permission : entry.permissions) {
      user_lines += fmt::format("      - action: {}\n", permission.action);
      if (permission.path) user_lines += fmt::format("        path: {}\n", yaml_quoted(*permission.path));
    }
  }
  // rtspEncryption is quoted because a plain no is a boolean in YAML and this setting takes a
  // text. Limiting RTSP to TCP also matters to unexpected_mediamtx_sockets, which reports every
  // UDP socket as unexpected. The arguments must keep the order of the placeholders: user lines,
  // API port, RTSP port, then the two path patterns.
  return fmt::format(
      "logLevel: info\n"
      "authMethod: internal\n"
      "authInternalUsers:\n"
      "{}"
      "api: yes\n"
      "apiAddress: 127.0.0.1:{}\n"
      "apiAllowOrigins: []\n"
      "metrics: no\n"
      "pprof: no\n"
      "playback: no\n"
      "rtsp: yes\n"
      "rtspAddress: 127.0.0.1:{}\n"
      "rtspEncryption: \"no\"\n"
      "rtspTransports: [tcp]\n"
      "rtmp: no\n"
      "hls: no\n"
      "webrtc: no\n"
      "srt: no\n"
      "paths:\n"
      "  '{}':\n"
      "    source: publisher\n"
      "  '{}':\n"
      "    source: publisher\n",
      user_lines, endpoints.api_port, endpoints.rtsp_port, kMediamtxSessionPublisherPaths, kMediamtxCameraPaths);
}

fs::path mediamtx_live_folder(const fs::path& config_folder) { return config_folder / "live"; }
fs::path mediamtx_log_path(const fs::path& config_folder) {
  return mediamtx_live_folder(config_folder) / "mediamtx.log";
}

// The three role keys are the ones read_mediamtx_users looks up, so a renamed key has to change in
// both. The folder must exist already; write_config creates it first.
Status write_mediamtx_users(const fs::path& live_folder, const MediamtxUsers& users) {
  const auto entry = [](const MediamtxUser& u) { return nlohmann::json{{"user", u.user}, {"pass", u.pass}}; };
  const nlohmann::json doc{{"api", entry(users.api)}, {"read", entry(users.read)}, {"publish", entry(users.publish)}};
  return write_file_atomic(live_folder / kMediamtxUsersFileName, doc.dump());
}

std::optional<MediamtxUsers> read_mediamtx_users(const fs::path& live_folder) {
  const auto text = read_whole_file(live_folder / kMediamtxUsersFileName);
  if (!text) return std::nullopt;
  const auto doc = codec::parse_json(*text).value_or(nullptr);
  if (!doc.is_object()) return std::nullopt;
  // Gives a login only when both fields are texts and neither is empty.
  const auto entry = [&doc](const char* role) -> std::optional<MediamtxUser> {
    const auto it = doc.find(role);
    if (it == doc.end() || !it->is_object()) return std::nullopt;
    const auto user = it->find("user");
    const auto pass = it->find("pass");
    if (user == it->end() || pass == it->end() || !user->is_string() || !pass->is_string()) return std::nullopt;
    MediamtxUser out{user->get<std::string>(), pass->get<std::string>()};
    if (out.user.empty() || out.pass.empty()) return std::nullopt;
    return out;
  };
  auto api = entry("api");
  auto read = entry("read");
  auto publish = entry("publish");
  // All or nothing: with one role missing the whole set is refused, since an adopted server needs
  // a login for control, reading and publishing alike.
  if (!api || !read || !publish) return std::nullopt;
  return MediamtxUsers{std::move(*api), std::move(*read), std::move(*publish)};
}

std::string unexpected_mediamtx_sockets(pid_t pid, const MediaPlaneEndpoints& endpoints) {
  const auto sockets = platform::process_sockets(pid);
  if (!sockets) return fmt::format("sockets of pid {} unreadable", pid);
  std::string out;
  for (const platform::ProcessSocket& socket : *sockets) {
    const bool expected = !socket.udp && socket.local_address == "127.0.0.1" &&
                          (socket.port == endpoints.api_port || socket.port == endpoints.rtsp_port);
    if (expected) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}:{}", socket.udp ? "udp" : "tcp", socket.local_address, socket.port);
  }
  return out;
}

Result<UniqueFd> open_mediamtx_log(const fs::path& live_folder) {
  const fs::path path = live_folder / "mediamtx.log";
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  struct stat st{};
  // The size is tested only when the log is opened, so the file can grow past the limit during a
  // run and is emptied at the next start. If stat fails, as for a file not there yet, the open
  // below creates it.
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMediamtxLogTruncateAbove) {
    flags |= O_TRUNC;
  }
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) return failf("{}: {}", path.string(), errno_text(errno));
  return fd;
}

asio::awaitable<bool> local_port_open(std::uint16_t port) {
  // Tells only that something accepts connections, not who; the owner is looked up separately.
  co_return co_await net::tcp_reachable(fmt::format("127.0.0.1:{}", port), kPortTestLimit);
}

// Ends only processes that carry our user id and the expected name, so a foreign program keeps its
// port and the caller has to test again. It may wait up to 2 s per port, which is why callers run
// it on the blocking pool.
void kill_stray_mediamtx(const MediaPlaneEndpoints& endpoints) {
  for (const std::uint16_t port : {endpoints.api_port, endpoints.rtsp_port}) {
    const auto owner = platform::tcp_port_owner(port);
    if (!owner.pid || owner.uid != ::getuid() || owner.comm != kMediamtxComm) continue;
    // The start time goes along with the pid so that the kill can tell this process from a later
    // one that was given the same number. Without it the port is passed over.
    const auto started = platform::process_start_time(static_cast<pid_t>(*owner.pid));
    if (!started) continue;
    (void)platform::kill_own_process(*owner.pid, kMediamtxComm, *started, kStrayEndWaitMs);
  }
}

std::string mediamtx_basic_auth(const MediamtxUser& user) {
  // User "a" with password "b" gives "Basic YTpi". The first colon separates the two, so a user
  // name must not contain one.
  return "Basic " + base64_encode(user.user + ":" + user.pass);
}

// Used in two ways: with a login it shows that the server accepts it, and without one it shows
// whether the server is open to anybody. adoptable needs yes to the first and no to the second.
asio::awaitable<bool> probe_mediamtx_health(const MediaPlaneEndpoints& endpoints,
                                            std::optional<MediamtxUser> api_user) {
  const auto limit = milliseconds(current_live_debug_params().mediamtx_probe_timeout_ms);
  net::HttpRequest request;
  request.method = "GET";
  request.url = fmt::format("http://127.0.0.1:{}/v3/config/global/get", endpoints.api_port);
  request.connect_timeout = limit;
  request.total_timeout = limit;
  request.ignore_env_proxy = true;
  request.max_body_bytes = std::size_t{1} << 20;
  if (api_user) request.headers = {{"Authorization", mediamtx_basic_auth(*api_user)}};
  // Only the head counts: the body is never read.
  request.on_head = [](const net::HttpResponse&) -> Status { return fail("head only"); };
  const auto reply = co_await net::http_send(std::move(request));
  if (reply) co_return net::is_2xx(reply->status);
  // The usual way a healthy answer arrives, as the hook above turns every head into an error. A
  // 401, or no head within the limit, gives false.
  co_return reply.error().head_arrived&& net::is_2xx(reply.error().status);
}

// One attempt at a usable server. It may kill processes and rewrite the users file, so two
// attempts at once would end each other's servers; ensure_mediamtx holds the start lock around it.
asio::awaitable<MediamtxStart> supervise_mediamtx(LiveGateway& gateway, MediamtxSearch search) {
  const MediaPlaneEndpoints endpoints = gateway.endpoints();
  const LiveDebugParams knobs = current_live_debug_params();
  std::optional<fs::path> live_folder;
  if (search.config_folder) live_folder = mediamtx_live_folder(*search.config_folder);

  // 1. The managed instance.
  if (gateway.managed_mediamtx_running()) {
    const std::optional<MediamtxUsers> users = gateway.mediamtx_users();
    const std::optional<MediamtxUser> api = users ? std::optional(users->api) : std::nullopt;
    const auto budget_end = SteadyClock::now() + kManagedAnswerBudget;
    while (true) {
      if (co_await probe_mediamtx_health(endpoints, api)) co_return MediamtxStart{};
      if (SteadyClock::now() >= budget_end) break;
      co_await runtime::pause_for(kProbePause);
    }
    kLog.warn("live: 受管 mediamtx 存活但健康探针不应答，杀掉重拉");
    // A process that is alive but silent would keep the ports from its successor. Control then
    // falls through to the steps below instead of returning.
    gateway.kill_managed_mediamtx();
  }

  // 2. Adoption of an instance of ours.
  if (auto users = co_await adoptable(endpoints, live_folder)) {
    co_return co_await adopt(gateway, std::move(*users), "live: 接管已在运行的 mediamtx 实例（健康探针通过）");
  }

  // 3. Stale instances on the ports (also one of ours whose users are not those of the file).
  if (co_await either_port_open(endpoints)) {
    kLog.warn("live: mediamtx 端口被占用且实例不健康，清理残留进程");
    auto sweep = [endpoints] { kill_stray_mediamtx(endpoints); };
    co_await runtime::run_blocking(std::move(sweep));
    // Gives the ports time to be released before they are tested again.
    co_await runtime::pause_for(kAfterStrayKill);
    // Another instance may have come up on the ports during the sweep and the pause, so adoption
    // is tried once more before they are declared taken.
    if (auto users = co_await adoptable(endpoints, live_folder)) {
      co_return co_await adopt(gateway, std::move(*users), "live: 清理残留后接管已在运行的 mediamtx 实例");
    }
    if (co_await either_port_open(endpoints)) {
      co_return start_failure(
          MediamtxStartKind::port_in_use,
          fmt::format("mediamtx 端口（{}/{}）被其他进程占用且清理后仍未释放", endpoints.api_port, endpoints.rtsp_port));
    }
  }

  // 4. The executable.
  auto resolve = [search] {
    // Both results come from one trip to the blocking pool, since both touch the file system. The
    // search is captured by copy and so does not depend on this frame.
    return std::make_pair(resolve_mediamtx_executable(search), describe_mediamtx_search(search));
  };
  const auto [executable, summary] = co_await runtime::run_blocking(std::move(resolve));
  if (!executable) {
    kLog.warn("live: mediamtx 解析全空（{}）", summary);
    co_return start_failure(MediamtxStartKind::program_missing, "本机未找到 mediamtx（直播分发组件），无法起流");
  }

  // 5. The file.
  const FileFacts facts = file_facts(*executable);
  if (facts.error) co_return start_failure(MediamtxStartKind::program_missing, "mediamtx 程序不可读", facts.error);
  if (!facts.usable) {
    co_return start_failure(MediamtxStartKind::program_unusable, "mediamtx 程序文件不可用（空文件或不可执行）");
  }

  // 6. The self-test.
  if (auto tested = co_await self_test(*executable, knobs.mediamtx_program_probe_secs); !tested) {
    co_return std::unexpected(std::move(tested.error()));
  }

  // 7. The configuration, with users of its own.
  if (!live_folder) {
    co_return start_failure(MediamtxStartKind::config_write_failed, "直播配置目录创建失败", "no configuration folder");
  }
  const MediamtxUsers users = make_mediamtx_users();
  bool folder_failed = false;
  // Has to be complete before the spawn, because the server gets its configuration from this file
  // when it starts.
  if (auto written = write_config(*live_folder, users, render_mediamtx_config(endpoints, users), folder_failed);
      !written) {
    co_return start_failure(MediamtxStartKind::config_write_failed,
                            folder_failed ? "直播配置目录创建失败" : "直播分发配置写入失败", written.error().text);
  }

  // 8. The start.
  platform::Command command;
  command.program = executable->string();
  command.args = {(*live_folder / "mediamtx.yml").string()};
  // The server keeps running after the hub ends, which is how a later run comes to find an
  // instance to adopt.
  command.outlive_hub = true;
  auto log = open_mediamtx_log(*live_folder);
  if (log) {
    command.std_out = platform::Output::file(log->get());
    command.std_err = platform::Output::file(log->get());
  } else {
    // A log that cannot be opened does not stop the start; the server's output is discarded
    // instead.
    kLog.warn("live: mediamtx.log 打开失败，子进程输出本轮回落丢弃");
    command.std_out = platform::Output::discard();
    command.std_err = platform::Output::discard();
  }
  auto started = platform::spawn(command);
  // The command holds only the raw descriptor, so the log must stay open until the spawn is done.
  // After that the child has its own copy and this one can be closed.
  if (log) log->reset();
  if (!started) co_return start_failure(MediamtxStartKind::spawn_failed, "直播分发组件启动失败", started.error().text);
  platform::Child child = std::move(*started);

  // 9. The start wait.
  const auto deadline = SteadyClock::now() + std::chrono::seconds(knobs.mediamtx_start_wait_secs);
  while (true) {
    // Tested before the probe: once the child is gone, an answer on the port comes from some other
    // process and must pass adoptable, not be taken for this child's.
    if (!child.running()) {
      auto status = child.wait_for(milliseconds(0));
      if (auto adopted = co_await adoptable(endpoints, live_folder)) {
        co_return co_await adopt(gateway, std::move(*adopted),
                                 "live: 自拉进程已退出但有健康 mediamtx 实例应答，改判接管");
      }
      std::optional<std::int32_t> code;
      // The code stays empty when the wait failed or brought no status, so the error then simply
      // lacks it.
      if (status && *status) code = exit_code_of(**status);
      co_return start_failure(MediamtxStartKind::exited_immediately, "mediamtx 拉起后立即退出", std::nullopt, code);
    }
    if (co_await probe_mediamtx_health(endpoints, users.api)) {
      // The sockets are checked only after a healthy answer, when the API listener is known to be
      // up. The gateway learns of the server only after this check, so a rejected one leaves no
      // users behind.
      auto check = [pid = child.pid(), endpoints] { return unexpected_mediamtx_sockets(pid, endpoints); };
      std::string unexpected = co_await runtime::run_blocking(std::move(check));
      if (!unexpected.empty()) {
        log_foreign_listener(unexpected);
        (void)child.signal(SIGKILL);  // the dropped handle reaps it
        co_return foreign_listener_failure(std::move(unexpected));
      }
      gateway.set_mediamtx_users(users);
      // Must come before update_readable_paths, which compares against this mark. With a view
      // reading "live/7", the empty list differs from ["live/7"] and a request follows; with no
      // views nothing is sent.
      gateway.mark_readable_paths_sent(users, {});  // the configuration's
      gateway.store_managed_mediamtx(std::move(child));
      kLog.info("live: 本地 mediamtx 分发面已拉起（健康探针通过）");
      // Views in progress across a restart.
      co_await update_readable_paths(gateway);
      co_return MediamtxStart{};
    }
    // Tested after the probe, so even a start wait of 0 seconds allows one probe.
    if (SteadyClock::now() >= deadline) {
      (void)child.signal(SIGTERM);
      co_return start_failure(MediamtxStartKind::health_timeout,
                              "mediamtx 拉起后健康探针超时（进程存活但 API 不应答）");
    }
    co_await runtime::pause_for(kProbePause);
  }
}

asio::awaitable<MediamtxStart> ensure_mediamtx(LiveGateway& gateway, MediamtxSearch search) {
  // Held across both attempts. Callers that waited here then find either a managed server that
  // answers at once or the recorded failure, and do not each start one of their own.
  auto guard = co_await gateway.mediamtx_start_lock().write();
  // While a failure counts as recent it is handed back as it is, without touching ports or
  // processes.
  if (auto cached = gateway.recent_start_failure()) co_return std::unexpected(std::move(*cached));
  auto first = co_await supervise_mediamtx(gateway, search);
  if (first) {
    // An older recorded failure must not be returned to later callers once a server is up.
    gateway.clear_start_failure();
    co_return first;
  }
  kLog.warn("live: mediamtx 拉起首试失败（{}：{}），自动重试一回", kind_name(first.error().kind),
            first.error().message);
  auto second = co_await supervise_mediamtx(gateway, std::move(search));
  if (second) {
    gateway.clear_start_failure();
    co_return second;
  }
  // Only the second error is kept and returned; the first one appears just in the log line above.
  gateway.record_start_failure(second.error());
  co_return second;
}

asio::awaitable<MediamtxStart> ensure_mediamtx(LiveGateway& gateway) {
  // The search places are collected here, before the wait for the start lock.
  co_return co_await ensure_mediamtx(gateway, process_mediamtx_search());
}

}  // namespace corvane::live
