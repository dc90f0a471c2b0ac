/*
 * Drives the media server double for one test through files and two loopback ports. A control.json
 * goes into the folder of state_, and the lines of starts.log and requests.log there are read back
 * as pids, version runs and API requests. The constructor sets FAKE_MEDIAMTX_DIR to that folder.
 * An instance from start_own_instance takes the same ports but is given own_ as its folder, while
 * the log readers look only in state_. Credentials meet in the users file under config_:
 * start_own_instance writes it for kKnownToHub, and api_headers reads it.
 */
#include "tests/support/fake_mediamtx.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/unique_fd.hpp"
#include "tests/support/eventually.hpp"

namespace corvane::testing {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives no lines, so a log nobody has written yet counts as empty
// rather than as an error.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

// Starts from the defaults so that every knob not set here keeps its usual value.
live::LiveDebugParams roomy_mediamtx_knobs() {
  live::LiveDebugParams params = live::default_live_debug_params();
  params.mediamtx_probe_timeout_ms = 2000;
  params.mediamtx_start_wait_secs = 20;
  params.mediamtx_program_probe_secs = 10;
  params.mediamtx_api_timeout_secs = 10;
  return params;
}

// A completed connect is the whole test: nothing is sent, and the connection is closed at once. A
// failure to create the socket also reads as closed.
bool loopback_port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return open;
}

// state_ is declared before dir_env_, so the folder exists when its path goes into the
// environment.
FakeMediamtx::FakeMediamtx() : dir_env_("FAKE_MEDIAMTX_DIR", state_.path().c_str()) {
  endpoints_.api_port = free_port();
  // The two draws are separate and might give the same number: with 40001 for the API and 40001
  // drawn again here, the loop draws once more.
  do {
    endpoints_.rtsp_port = free_port();
  } while (endpoints_.rtsp_port == endpoints_.api_port);
}

fs::path FakeMediamtx::executable() { return fakes_dir() / "mediamtx" / "mediamtx"; }

namespace {

// Replaced whole: the double reads the file at any moment, and a half-written file would read as
// no control at all.
void write_control(const std::filesystem::path& folder, const std::string& json) {
  write_file(folder / "control.json.tmp", json);
  // Both names lie in one folder, so the rename stays within one file system and swaps the file in
  // a single step.
  std::filesystem::rename(folder / "control.json.tmp", folder / "control.json");
}

}  // namespace

void FakeMediamtx::set_control(const std::string& json) const { write_control(state_.path(), json); }

live::MediamtxSearch FakeMediamtx::search() const {
  live::MediamtxSearch search;
  search.variable = executable().string();
  search.config_folder = config_.path();
  return search;
}

live::LiveGatewayOptions FakeMediamtx::gateway_options() const {
  live::LiveGatewayOptions options;
  options.endpoints = endpoints_;
  return options;
}

std::vector<int> FakeMediamtx::serve_pids() const {
  std::vector<int> pids;
  for (const auto& line : lines_of(state_.path() / "starts.log")) {
    // "serve 4711" loses its first six characters and gives 4711.
    if (line.starts_with("serve ")) pids.push_back(std::stoi(line.substr(6)));
  }
  return pids;
}

int FakeMediamtx::version_runs() const {
  int runs = 0;
  for (const auto& line : lines_of(state_.path() / "starts.log")) runs += line.starts_with("version ") ? 1 : 0;
  return runs;
}

std::vector<std::pair<std::string, std::string>> FakeMediamtx::api_headers() const {
  // Read anew on each call, so users written after construction are found.
  const auto users = live::read_mediamtx_users(live::mediamtx_live_folder(config_.path()));
  if (!users) return {};
  return {{"Authorization", live::mediamtx_basic_auth(users->api)}};
}

std::vector<std::string> FakeMediamtx::requests() const { return lines_of(state_.path() / "requests.log"); }

int FakeMediamtx::rtsp_status(const std::string& method, const std::string& path,
                              const live::MediamtxUser& user) const {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoints_.rtsp_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
  const std::string request =
      fmt::format("{} rtsp://127.0.0.1:{}/{} RTSP/1.0\r\nCSeq: 1\r\nAuthorization: {}\r\nContent-Length: 0\r\n\r\n",
                  method, endpoints_.rtsp_port, path, live::mediamtx_basic_auth(user));
  // MSG_NOSIGNAL turns a connection closed by the server into a failed send; without it SIGPIPE
  // could end the test process. A partly sent request counts as no answer.
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
  std::string reply;
  char buffer[512];
  // The reply may arrive in pieces, so reading goes on until the first line is complete. A close
  // or an error before that gives -1.
  while (reply.find("\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return -1;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  // "RTSP/1.0 401 Unauthorized"
  const auto space = reply.find(' ');
  // In the example the space is at index 8, so atoi starts at "401" and stops at the next space.
  return space == std::string::npos ? -1 : std::atoi(reply.c_str() + space + 1);
}

platform::Child FakeMediamtx::start_own_instance(const std::string& control_json, bool wait_ready,
                                                 OwnUsers users) const {
  // Control text and configuration are both on disk before the spawn, so the new process finds
  // them from its first read.
  write_control(own_.path(), control_json);
  const live::MediamtxUsers made = live::make_mediamtx_users();
  std::string config = live::render_mediamtx_config(endpoints_, made);
  if (users == OwnUsers::kNone) {
    // The configuration of an older hub: no users, so the server's open defaults hold.
    const auto from = config.find("authMethod:");
    const auto to = config.find("api: yes");
    // Cuts from "authMethod:" up to "api: yes", which itself stays. With the two at 120 and 480,
    // 360 characters go.
    config.erase(from, to - from);
  }
  // The same users as in the rendered configuration, so the credentials api_headers returns fit
  // this instance. For kUnknown they appear in the configuration alone.
  if (users == OwnUsers::kKnownToHub) {
    const fs::path live = live::mediamtx_live_folder(config_.path());
    fs::create_directories(live);
    if (!live::write_mediamtx_users(live, made)) throw std::runtime_error("users file not written");
  }
  write_file(own_.path() / "mediamtx.yml", config);
  platform::Command command;
  command.program = executable().string();
  command.args = {(own_.path() / "mediamtx.yml").string()};
  // Points this child at own_, where the control text was written, instead of the folder the
  // constructor put into the environment.
  command.env.set("FAKE_MEDIAMTX_DIR", own_.path().string());
  command.std_out = platform::Output::discard();
  command.std_err = platform::Output::discard();
  auto child = platform::spawn(command);
  if (!child) throw std::runtime_error(child.error().text);
  if (wait_ready && !eventually([&] { return loopback_port_open(endpoints_.api_port); })) {
    throw std::runtime_error("the media server double did not open its API port");
  }
  // The child sits inside the spawn result, so a plain return would ask for a copy; the move hands
  // its ownership to the caller.
  return std::move(*child);
}

}  // namespace corvane::testing
