/*
 * Runs a Python ONVIF device as a child process and steers it over HTTP. The constructor starts
 * the child, if asked inside a network namespace, and waits for a JSON line with its port; only
 * then are the port and the control address set. control() posts changes, log() and connections()
 * fetch JSON through get_json(), and the destructor stops the child.
 */
#include "tests/support/onvif_device.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/net/http_client.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::testing {

FakeOnvifDevice::FakeOnvifDevice(const std::vector<std::string>& listens, const std::optional<std::string>& netns) {
  // The first listen address becomes the control address below, so the list may not be empty in
  // this case.
  if (netns && listens.empty()) throw std::runtime_error("a fake ONVIF device in another namespace needs an address");
  std::vector<std::string> argv{kPython, (fakes_dir() / "onvif" / "onvif_device.py").string()};
  if (netns) argv.insert(argv.begin(), {"ip", "netns", "exec", *netns});
  for (const auto& listen : listens) {
    argv.push_back("--listen");
    argv.push_back(listen);
  }
  const PipedChild child = spawn_piped(std::move(argv), "the fake ONVIF device");
  pid_ = child.pid;
  stdin_fd_ = child.stdin_fd;
  stdout_fd_ = child.stdout_fd;
  const std::string line = read_line_within(stdout_fd_, std::chrono::seconds(30));
  // Parsing without exceptions turns an empty or broken line into a value that is no object, so
  // every bad start takes the one path below.
  const auto ready = nlohmann::json::parse(line, nullptr, false);
  if (!ready.is_object() || !ready.contains("port")) {
    // The destructor does not run when a constructor throws, so the child and its pipes must be
    // cleaned up here.
    stop();
    throw std::runtime_error("the fake ONVIF device did not print its ready line");
  }
  port_ = ready.at("port").get<int>();
  control_base_ = netns ? "http://" + listens.front() : "http://127.0.0.1:" + std::to_string(port_);
}

FakeOnvifDevice::~FakeOnvifDevice() { stop(); }

std::string FakeOnvifDevice::base() const { return control_base_; }

void FakeOnvifDevice::control(const nlohmann::json& change) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = base() + "/control";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = change.dump();
  // The device is local to the test; a proxy set in the environment could not be relied on to
  // reach it.
  request.ignore_env_proxy = true;
  const auto response = net::http_request(request);
  if (!response || response->status != 200) throw std::runtime_error("the fake ONVIF device refused a control change");
}

nlohmann::json FakeOnvifDevice::log() { return get_json("/control/log"); }

nlohmann::json FakeOnvifDevice::connections() { return get_json("/control/connections"); }

nlohmann::json FakeOnvifDevice::get_json(const std::string& path) {
  net::HttpRequest request;
  request.url = base() + path;
  request.ignore_env_proxy = true;
  const auto response = net::http_request(request);
  if (!response || response->status != 200) throw std::runtime_error("the fake ONVIF device gave no log");
  // Throws a parse error if a 200 reply does not carry valid JSON.
  return nlohmann::json::parse(response->body);
}

void FakeOnvifDevice::stop() { stop_piped_child(pid_, stdin_fd_, stdout_fd_, std::chrono::seconds(10)); }

}  // namespace corvane::testing
