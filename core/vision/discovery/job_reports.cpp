/*
 * Turns job results and found devices into JSON bodies, posts them through vision_edge_post and
 * sorts the HTTP replies into outcomes. The post functions are plain functions: each builds its
 * body, then returns the task of a send coroutine that owns the body and a handle on the hub
 * state. Progress and final results share one path and are told apart by their "kind" field, while
 * the device list has a path constant of its own. Nothing is remembered between calls, so a caller
 * that counts refusals or repeats a report keeps that state itself.
 */
#include "core/vision/discovery/job_reports.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/cloud/rest_client.hpp"
#include "core/hub/hub_state.hpp"
#include "core/vision/discovery/recorder_claim.hpp"
#include "core/vision/discovery/vision_edge.hpp"

namespace corvane::vision::discovery {
namespace {

using nlohmann::json;

// A refusal is reported here as a suspicion only; the caller's heartbeat or checkpoint logic
// decides whether the attempt is really fenced.
boost::asio::awaitable<NvrProgressOutcome> send_progress(std::shared_ptr<hub::HubState> state, json body) {
  const auto reply = co_await vision_edge_post(std::move(state), std::move(body), std::string(kJobResultLabel),
                                               std::string(kJobResultPath));
  if (!reply) co_return NvrProgressOutcome::transient("transport");
  const auto status = reply->status;
  if (status == 200) co_return NvrProgressOutcome::accepted();
  // A 404 is ambiguous, so the code in the body is read first: VN-AUTH makes it Transient, and a
  // 404 with another code counts as a fence suspect.
  if (status == 404) {
    if (reply_code(reply->body) == "VN-AUTH") co_return NvrProgressOutcome::transient("vn_auth");
    co_return NvrProgressOutcome::fence_suspect();
  }
  if (status == 409) co_return NvrProgressOutcome::fence_suspect();
  if (status >= 500) co_return NvrProgressOutcome::transient("http_5xx");
  // Success is exactly 200, so a 201, a 302 or a 400 ends here as "http_other".
  co_return NvrProgressOutcome::transient("http_other");
}

boost::asio::awaitable<NvrFinalOutcome> send_final(std::shared_ptr<hub::HubState> state, json body) {
  auto reply = co_await vision_edge_post(std::move(state), std::move(body), std::string(kJobResultLabel),
                                         std::string(kJobResultPath));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->status == 200) co_return true;
  if (reply->status == 404 || reply->status == 409) co_return false;
  // The text carries the status and the body's code, for example "nvr result http 503" followed by
  // that code.
  co_return std::unexpected(fmt::format("nvr result http {} {}", reply->status, reply_code(reply->body)));
}

boost::asio::awaitable<NvrReportOutcome> send_report(std::shared_ptr<hub::HubState> state, json body) {
  auto reply = co_await vision_edge_post(std::move(state), std::move(body), std::string(kDiscoveryReportLabel),
                                         std::string(kDiscoveryReportPath));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->status == 200) co_return NvrReportOutcome{};
  co_return std::unexpected(fmt::format("nvr report http {} {}", reply->status, reply_code(reply->body)));
}

}  // namespace

std::string NvrProgressOutcome::display() const {
  switch (kind) {
    case Kind::Accepted: return "Accepted";
    case Kind::FenceSuspect: return "FenceSuspect";
    // Transient leaves the switch because its text also needs the code.
    case Kind::Transient: break;
  }
  return fmt::format("Transient(\"{}\")", code);
}

// The bodies are built here, before the returned task first runs.
boost::asio::awaitable<NvrProgressOutcome> post_nvr_job_progress(std::shared_ptr<hub::HubState> state,
                                                                 std::string job_id, std::string attempt_token,
                                                                 std::string stage, json progress) {
  json body{{"job_id", std::move(job_id)},
            {"attempt_token", std::move(attempt_token)},
            {"kind", "progress"},
            {"stage", std::move(stage)},
            {"progress", std::move(progress)}};
  return send_progress(std::move(state), std::move(body));
}

// `result` is read only during this call, so it need not outlive the returned task.
boost::asio::awaitable<NvrFinalOutcome> post_nvr_job_final(std::shared_ptr<hub::HubState> state, std::string job_id,
                                                           std::string attempt_token, const json& result) {
  json body{{"job_id", std::move(job_id)}, {"attempt_token", std::move(attempt_token)}, {"kind", "final"}};
  // A result that is not an object adds nothing: the body then goes out with its three fixed
  // fields.
  if (result.is_object()) {
    for (const auto key : kFinalResultKeys) {
      // Keys outside kFinalResultKeys are dropped, and an absent key stays absent instead of being
      // sent as null.
      if (const auto it = result.find(key); it != result.end()) body[std::string(key)] = *it;
    }
  }
  return send_final(std::move(state), std::move(body));
}

boost::asio::awaitable<NvrReportOutcome> post_nvr_discovery_report(std::shared_ptr<hub::HubState> state,
                                                                   const std::vector<WsDiscoveryDevice>& devices) {
  json hosts = json::array();
  for (const auto& device : devices) hosts.push_back(discovered_device_json(device, state->clock()));
  // An empty device list is still sent, as an empty "hosts" array.
  json body{{"hosts", std::move(hosts)}};
  // The handle is moved only now because the loop above reads the clock through it.
  return send_report(std::move(state), std::move(body));
}

json discovered_device_json(const WsDiscoveryDevice& device, const Clock& clock) {
  json out{{"host", device.host}, {"source", "onvif_ws_discovery"}, {"found_at", cloud::now_rfc3339_millis(clock)}};
  // Optional values are left out of the element when unknown, so a reader has to expect missing
  // keys.
  if (device.port) out["port"] = *device.port;
  if (device.name) out["device_name"] = *device.name;
  if (device.hardware) out["model"] = *device.hardware;
  return out;
}

}  // namespace corvane::vision::discovery
