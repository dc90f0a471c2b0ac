/*
 * Runs the discovery responder script as a child inside a network namespace and reads back what it
 * logged. Construction blocks until the child prints a JSON ready line; after that its output pipe
 * is closed and the log file is the one channel from it to the test.
 */
#include "tests/support/ws_discovery_responder.hpp"

#include <stdexcept>

#include "tests/support/eventually.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::testing {

using namespace std::chrono_literals;

std::filesystem::path ws_discovery_reply_file(const std::string& name) {
  return fakes_dir() / "wsdiscovery" / "replies" / name;
}

WsDiscoveryResponder::WsDiscoveryResponder(const std::string& netns, const std::string& address,
                                           std::vector<std::string> replies, std::filesystem::path log)
    : log_(std::move(log)) {
  platform::Command command;
  command.program = "ip";
  command.args = {"netns",     "exec",  netns,   kPython,      (fakes_dir() / "wsdiscovery" / "responder.py").string(),
                  "--address", address, "--log", log_.string()};
  for (const auto& reply : replies) {
    command.args.push_back("--reply");
    command.args.push_back(ws_discovery_reply_file(reply).string());
  }
  // The input pipe stays open until a wait of the child runs: the destructor's wait closes it.
  command.std_in = platform::Input::bytes("");
  command.std_out = platform::Output::pipe();
  command.std_err = platform::Output::inherit();
  auto child = platform::spawn(command);
  if (!child) throw std::runtime_error("cannot start the WS-Discovery responder: " + child.error().text);
  child_ = std::move(*child);
  const UniqueFd out = child_.take_stdout_pipe();
  // The pipe serves this one line and closes when the constructor returns.
  const std::string line = read_line_within(out.get(), 30s);
  // Parsing without exceptions turns an empty or broken line into a value that is no object, so it
  // fails the check below with the line in the message.
  const auto ready = nlohmann::json::parse(line, nullptr, false);
  // The child is ended here because the destructor does not run for a constructor that throws.
  if (!ready.is_object() || ready.value("ready", false) != true) {
    (void)child_.kill_tree();
    (void)child_.wait_for(10s);
    throw std::runtime_error("the WS-Discovery responder did not report ready: " + line);
  }
}

WsDiscoveryResponder::~WsDiscoveryResponder() {
  auto ended = child_.wait_for(10s);
  // Covers both a failed wait and a child still running after 10 s.
  if (!ended || !*ended) {
    (void)child_.kill_tree();
    (void)child_.wait_for(10s);
  }
}

// A missing file counts as an empty log, since the responder may not have written yet. Text after
// the last line feed is left out as a line still being written; a complete line that is not JSON
// throws.
std::vector<nlohmann::json> read_responder_log(const std::filesystem::path& log) {
  std::vector<nlohmann::json> lines;
  if (!std::filesystem::exists(log)) return lines;
  const std::string text = read_file(log);
  std::size_t start = 0;
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// Each try reads the whole log anew and replaces `lines`, so the result is the latest reading,
// possibly with more than `count` entries.
std::vector<nlohmann::json> wait_for_responder_log(const std::filesystem::path& log, std::size_t count,
                                                   std::chrono::milliseconds limit) {
  std::vector<nlohmann::json> lines;
  eventually(
      [&] {
        lines = read_responder_log(log);
        return lines.size() >= count;
      },
      limit);
  return lines;
}

}  // namespace corvane::testing
