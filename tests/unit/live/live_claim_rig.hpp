/*
 * Sets up the surroundings of one live session: doubles answer for the cloud, the media server and
 * the streaming program, while the gateway, fork registry, runtime, ingest and report are the
 * program's own objects. They are handed to the code under test as shared pointers, through
 * context() or a hub built around them, so the fixture sees the state that code leaves behind.
 * Results are read from the cloud's log, the recorded events and those objects. SetUp makes no
 * gateway: a test has to call make_gateway before it uses anything that needs gateway_. Time for
 * the gateway moves only when a test advances clock_.
 */
#pragma once
// The rig of the session start and keeper tests: the mediamtx and push doubles, the fake cloud's
// status and list routes, a gateway on a test clock whose diagnostic events are recorded, the fork
// registry, the vision ingest and the Lumetra camera statuses.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/live/live_debug.hpp"
#include "core/live/live_gateway.hpp"
#include "core/live/live_session_start.hpp"
#include "core/live/mediamtx_process.hpp"
#include "core/lumetra/shared_state/live_fork_registry.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/records/diag_journal.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/vision/ingest/vision_ingest.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/fake_mediamtx.hpp"
#include "tests/support/fake_push.hpp"
#include "tests/support/hub_api_target.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::testing {

inline constexpr const char* kLiveStatusPath = "/api/wms/vision/live-sessions/hub/status";
inline constexpr const char* kLiveListPath = "/api/wms/vision/live-sessions/hub/list";
inline constexpr const char* kLiveRelay = "https://relay.test";
inline constexpr const char* kLiveToken = "tok-1";

class LiveClaimRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // The knobs live in a store shared by the whole process, so TearDown puts the defaults back;
    // otherwise later tests in the same process would run on these.
    live::live_debug_state_changed(roomy_mediamtx_knobs());
    answer_status({{"json", {{"ok", true}}}});
  }
  void TearDown() override {
    // gateway_ is null when a test made none. Direct pushes are stopped here, while the doubles
    // and the runtime still exist.
    if (gateway_) {
      for (const auto& session : gateway_->direct_push_sessions()) gateway_->stop_direct_push(session);
    }
    live::live_debug_state_changed(live::default_live_debug_params());
  }

  // The status route's responses, in turn.
  void answer_status(nlohmann::json responses) {
    // A single response may be given without its array; an array is passed on unchanged as the
    // sequence of answers.
    if (!responses.is_array()) responses = nlohmann::json::array({responses});
    cloud_.add_route({{"method", "POST"}, {"path", kLiveStatusPath}, {"responses", responses}});
  }

  // A gateway on the doubles' ports; `with_push`: the push double is the streaming program;
  // `server_up`: the media server is started first.
  void make_gateway(bool with_push = true, bool server_up = true) {
    live::LiveGatewayOptions options = mediamtx_.gateway_options();
    options.clock = clock_;
    std::vector<std::filesystem::path> programs =
        with_push ? std::vector<std::filesystem::path>{FakePush::executable()} : std::vector<std::filesystem::path>{};
    // Captures the list by value, because the gateway keeps this callback after make_gateway has
    // returned.
    options.stream_candidates = [programs] { return programs; };
    gateway_ = std::make_shared<live::LiveGateway>(
        [this](records::DiagEvent event) -> boost::asio::awaitable<void> {
          std::lock_guard lock(events_mutex_);
          events_.push_back(std::move(event));
          co_return;
        },
        options);
    // A failed ASSERT returns from this function only; the test that called it carries on.
    if (server_up) ASSERT_TRUE(rt_.block_on(live::ensure_mediamtx(*gateway_, mediamtx_.search())));
  }

  live::LiveClaimContext context() {
    live::LiveClaimContext context;
    context.wiring = {gateway_, forks_, vision_, fake_hub_api_target(cloud_, "proof-1")};
    context.lumetra = lumetra_;
    context.report = report_;
    // A test that sets search_ decides how the media server is looked for; without it the double's
    // own search is used.
    context.mediamtx_search = search_ ? *search_ : mediamtx_.search();
    return context;
  }

  std::vector<records::DiagEvent> events() {
    std::lock_guard lock(events_mutex_);
    // Hands out a copy made under the lock, so callers can walk it while further events arrive.
    return events_;
  }
  std::vector<std::string> event_codes() {
    std::vector<std::string> codes;
    // An event without a code gives an empty string, which keeps the positions in step with
    // events().
    for (const auto& event : events()) codes.push_back(event.error_code.value_or(""));
    return codes;
  }

  // The bodies of the status posts (of one session when given), in arrival order.
  nlohmann::json status_posts(const std::optional<std::string>& session = std::nullopt) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& entry : cloud_.log({{"kind", "http"}, {"path", kLiveStatusPath}})) {
      const nlohmann::json body = nlohmann::json::parse(entry["body"].get<std::string>());
      if (!session || body["session_id"] == *session) out.push_back(body);
    }
    return out;
  }

  // The configuration the media server holds for live/<session>; null when it has none.
  nlohmann::json path_config(const std::string& session) {
    // The slash in live/<session> is sent as %2F so that the name stays one segment of the request
    // path.
    const auto reply = http_request({.url = "http://127.0.0.1:" + std::to_string(mediamtx_.endpoints().api_port) +
                                            "/v3/config/paths/get/live%2F" + session,
                                     .headers = mediamtx_.api_headers()});
    return reply.status == 200 ? nlohmann::json::parse(reply.body) : nlohmann::json();
  }

  std::size_t requests_starting(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& request : mediamtx_.requests()) n += request.starts_with(prefix);
    return n;
  }

  std::optional<lumetra::LiveFork> fork_of(const std::string& camera) {
    return rt_.block_on(lumetra::lumetra_live_fork(*forks_, camera));
  }
  void set_fork(const std::string& camera, const std::string& owner) {
    rt_.block_on(lumetra::live_fork_set_session(*forks_, camera, owner, "rtsp://127.0.0.1:1/cam/" + camera));
  }
  std::uint64_t generation_of(const std::string& camera) {
    return lumetra::live_fork_generation(*forks_->read_blocking(), camera);
  }

  // Both spellings are set because clients differ in which they read. Declared first, they are in
  // place before the doubles are built, and requests to the loopback ports do not go through a
  // proxy.
  ScopedEnv no_proxy_{"no_proxy", "*"};
  ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  FakeMediamtx mediamtx_;
  FakePush push_;
  FakeCloud cloud_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<live::LiveGateway> gateway_;
  std::optional<live::MediamtxSearch> search_;  // none: the double's
  // Must stay above lumetra_, whose initialiser takes this registry and clock_; members are
  // initialised in order of declaration.
  std::shared_ptr<lumetra::LiveForks> forks_ = std::make_shared<lumetra::LiveForks>();
  std::shared_ptr<lumetra::LumetraRuntime> lumetra_ = lumetra::LumetraRuntime::for_camera(forks_, clock_);
  std::shared_ptr<vision::VisionRingState> vision_ = vision::new_vision_ring_index({}, true, false);
  std::shared_ptr<live::LiveReportState> report_ = std::make_shared<live::LiveReportState>();
  std::mutex events_mutex_;
  std::vector<records::DiagEvent> events_;
  // Declared last and so destroyed first, while the events, the mutex and the doubles its tasks
  // may use still exist.
  runtime::TaskRuntime rt_{2, "live-claim-test"};
};

}  // namespace corvane::testing
