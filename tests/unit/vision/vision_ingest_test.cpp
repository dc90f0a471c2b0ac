// The vision ring state as start-up builds it, the live split table and the stderr tail reader
// (against real children of /bin/sh).
#include "core/vision/ingest/vision_ingest.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/config/hub_config.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/task_runtime.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace corvane::vision;
using namespace std::chrono_literals;
using corvane::UniqueFd;
using corvane::capture::kRtspProtocolWhitelist;
using corvane::capture::VisionSourceEntry;
using corvane::testing::LogCapture;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

namespace {

// A private configuration folder for one test.
class RingStateTest : public ::testing::Test {
 protected:
  fs::path config_folder() const { return dir_.path() / "QuilloryHub"; }

  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
};

RingSettings settings_of(VisionRingState& state) { return *state.settings.read_blocking(); }

VisionSourceEntry onvif_camera(std::string id) {
  VisionSourceEntry out;
  out.id = std::move(id);
  out.adapter_code = "generic_onvif_rtsp";
  out.source_ref = "10.0.0.5/configured";
  return out;
}

std::vector<std::string> rtsp_args(const std::string& url) {
  return {"-rtsp_transport", "tcp", "-protocol_whitelist", std::string(kRtspProtocolWhitelist), "-i", url};
}

}  // namespace

TEST_F(RingStateTest, DefaultConfigurationGivesTheDefaultRing) {
  const auto state = load_vision_ring_state(corvane::config::HubConfig{});
  ASSERT_TRUE(state);
  EXPECT_EQ(settings_of(*state), (RingSettings{config_folder() / "vision-ring", 600, 60}));
  EXPECT_FALSE(vision_ingest_enabled(*state));
  EXPECT_FALSE(state->dev_sources_enabled.load());
  EXPECT_FALSE(*state->clock_reporter.read_blocking());
  EXPECT_TRUE(state->with_registry([](const IngestRegistry& r) {
    return r.rows.empty() && r.supervisors.empty() && r.credentials.empty() && r.clock_samples.empty() &&
           r.live_splits.empty();
  }));
  // Nothing is created, the configuration folder included.
  EXPECT_FALSE(fs::exists(config_folder()));
}

TEST_F(RingStateTest, TheVisionSectionReachesTheStateAndRingSecondsIsBounded) {
  struct Case {
    std::int64_t configured;
    std::uint64_t effective;
    bool warned;
  };
  const std::vector<Case> cases = {
      {-5, 600, true},
      {0, 600, true},
      {1, 1, false},
      {86'400, 86'400, false},
      {315'360'000, 315'360'000, false},
      {315'360'001, 315'360'000, false},
      {std::int64_t{1} << 62, 315'360'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    corvane::config::HubConfig config;
    config.vision = {.enabled = true, .ring_seconds = c.configured, .segment_seconds = 7, .dev_sources_enabled = true};
    auto log = LogCapture::of_target("corvane_core::vision::vision_ingest");
    const auto state = load_vision_ring_state(config);
    log.stop();
    EXPECT_EQ(settings_of(*state), (RingSettings{config_folder() / "vision-ring", c.effective, 7}));
    EXPECT_TRUE(vision_ingest_enabled(*state));
    EXPECT_TRUE(state->dev_sources_enabled.load());
    const auto warnings = log.messages("WARN");
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned)
      EXPECT_NE(warnings[0].find("vision.ring_seconds = " + std::to_string(c.configured)), std::string::npos);
  }
}

TEST_F(RingStateTest, TheSwitchIsReadAsLastStored) {
  corvane::config::HubConfig config;
  config.vision.enabled = true;
  const auto state = load_vision_ring_state(config);
  EXPECT_TRUE(vision_ingest_enabled(*state));
  state->vision_enabled.store(false);
  EXPECT_FALSE(vision_ingest_enabled(*state));
}

TEST_F(RingStateTest, TheSharedOnvifAdapterHoldsTheCacheOfTheConfigurationFolder) {
  const fs::path file = config_folder() / "vision-resolved-cache.json";
  const auto missing = load_vision_ring_state(corvane::config::HubConfig{});
  EXPECT_TRUE(missing->onvif_adapter()->cache().snapshot().empty());
  EXPECT_EQ(missing->onvif_adapter()->cache().file(), file);

  fs::create_directories(config_folder());
  corvane::testing::write_file(file, R"({"cam-1|main": {"uri": "rtsp://10.0.0.5/cached")");  // cut short
  const auto corrupt = load_vision_ring_state(corvane::config::HubConfig{});
  EXPECT_TRUE(corrupt->onvif_adapter()->cache().snapshot().empty());
  EXPECT_EQ(corrupt->onvif_adapter()->resolve(onvif_camera("cam-1"), true), rtsp_args("rtsp://10.0.0.5/configured"));

  corvane::testing::write_file(file, R"({"cam-1|main": {"uri": "rtsp://10.0.0.5/cached", "codec": "H264",
                                          "width": 1920, "height": 1080, "resolved_at_unix": 1}})");
  const auto valid = load_vision_ring_state(corvane::config::HubConfig{});
  EXPECT_EQ(valid->onvif_adapter()->resolve(onvif_camera("cam-1"), true), rtsp_args("rtsp://10.0.0.5/cached"));
  EXPECT_EQ(valid->onvif_adapter()->resolve(onvif_camera("cam-1"), false), rtsp_args("rtsp://10.0.0.5/configured"));

  // What the shared adapter's cache learns reaches the file.
  store_resolved_stream(valid->onvif_adapter()->cache(), "cam-2", StreamRole::kSub, "rtsp://u:p@h/sub", "H265", 640,
                        360);
  EXPECT_NE(corvane::testing::read_file(file).find("\"cam-2|sub\""), std::string::npos);
}

TEST(RingIndex, AnEmptyIndexKeepsItsCacheInMemory) {
  const auto state = new_vision_ring_index(RingSettings{"/var/ring", 90, 10}, true, false);
  EXPECT_EQ(settings_of(*state), (RingSettings{"/var/ring", 90, 10}));
  EXPECT_TRUE(vision_ingest_enabled(*state));
  EXPECT_FALSE(state->dev_sources_enabled.load());
  ASSERT_TRUE(state->onvif_adapter());
  EXPECT_FALSE(state->onvif_adapter()->cache().file());
}

TEST(LiveSplitTable, ReadsAndRemovesOneCamerasRequest) {
  const auto state = new_vision_ring_index(RingSettings{"/var/ring", 600, 60}, true, false);
  EXPECT_EQ(live_split_source(*state, "cam-1"), std::nullopt);  // empty table

  const LiveSplit request{" session-7 ", "rtsp://relay.example:8554/live/cam-1?token=x"};
  state->with_registry([&](IngestRegistry& r) {
    r.live_splits.emplace("cam-1", request);
    r.live_splits.emplace("cam-2", LiveSplit{"s2", "rtsp://relay/2"});
  });
  EXPECT_EQ(live_split_source(*state, "cam-1"), request);
  EXPECT_EQ(live_split_source(*state, "cam-3"), std::nullopt);
  EXPECT_EQ(live_split_source(*state, "CAM-1"), std::nullopt);  // exact ids

  ingest_split_helper_for_tests(*state, "cam-3");  // none there: nothing changes
  EXPECT_EQ(state->with_registry([](const IngestRegistry& r) { return r.live_splits.size(); }), 2u);

  ingest_split_helper_for_tests(*state, "cam-1");
  EXPECT_EQ(live_split_source(*state, "cam-1"), std::nullopt);
  EXPECT_EQ(live_split_source(*state, "cam-2"), (LiveSplit{"s2", "rtsp://relay/2"}));
}

namespace {

// A /bin/sh child running `script` with its standard error piped to a tail reader on a runtime.
class TailReaderRun {
 public:
  explicit TailReaderRun(const std::string& script, StderrReadErrorHook on_error = {}) {
    corvane::platform::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    command.std_out = corvane::platform::Output::discard();
    command.std_err = corvane::platform::Output::pipe();
    auto child = corvane::platform::spawn(command);
    if (!child) throw std::runtime_error(child.error().text);
    child_ = std::move(*child);
    start(child_.take_stderr_pipe(), std::move(on_error));
  }
  // A reader on a descriptor of the test's own.
  TailReaderRun(UniqueFd fd, StderrReadErrorHook on_error) { start(std::move(fd), std::move(on_error)); }

  ~TailReaderRun() { (void)child_.kill_tree(); }

  // Whether the reader has ended, waiting up to `limit`.
  bool ended(std::chrono::milliseconds limit = 60s) { return done_.wait_for(limit) == std::future_status::ready; }
  corvane::platform::Child& child() { return child_; }
  StderrTail& tail() { return *tail_; }

 private:
  void start(UniqueFd fd, StderrReadErrorHook on_error) {
    done_ = finished_.get_future().share();
    runtime_.spawn(
        [this, fd = std::move(fd), on_error = std::move(on_error)]() mutable -> boost::asio::awaitable<void> {
          co_await run_stderr_tail_reader(std::move(fd), tail_, std::move(on_error));
          finished_.set_value();
        });
  }

  corvane::platform::Child child_;
  std::shared_ptr<StderrTail> tail_ = std::make_shared<StderrTail>();
  std::promise<void> finished_;
  std::shared_future<void> done_;
  corvane::runtime::TaskRuntime runtime_{1, "tail-test"};
};

// The tail once the child has written `script`'s output and exited.
std::vector<std::string> tail_of(const std::string& script) {
  TailReaderRun run(script);
  EXPECT_TRUE(run.ended()) << "the reader did not end after the child exited";
  return run.tail().lines();
}

std::vector<std::string> numbered(int from, int to, const std::string& prefix = "line ") {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

}  // namespace

TEST(StderrTailReader, KeepsTheNewestFortyLines) {
  EXPECT_EQ(tail_of(R"(i=1; while [ $i -le 100 ]; do echo "line $i" >&2; i=$((i+1)); done)"), numbered(61, 100));
  // Few lines: all of them.
  EXPECT_EQ(tail_of(R"(echo "line 1" >&2; echo "line 2" >&2)"), numbered(1, 2));
}

TEST(StderrTailReader, LinesAreDecodedAndLoseTrailingWhiteSpaceOnly) {
  EXPECT_EQ(tail_of(R"(printf 'crlf\r\n  indented \t\r\n\n \n' >&2; printf 'no feed' >&2)"),
            (std::vector<std::string>{"crlf", "  indented", "", "", "no feed"}));
  // Invalid bytes (a lone continuation byte, an invalid lead byte, a cut sequence) become U+FFFD.
  EXPECT_EQ(tail_of(R"(printf 'a\200b\377c\344\270\n\344\270\255\n' >&2)"),
            (std::vector<std::string>{"a\uFFFDb\uFFFDc\uFFFD", "\u4E2D"}));
}

TEST(StderrTailReader, BlankLinesCountTowardTheForty) {
  std::vector<std::string> lines =
      tail_of(R"(echo first >&2; i=0; while [ $i -lt 40 ]; do echo >&2; i=$((i+1)); done)");
  EXPECT_EQ(lines, std::vector<std::string>(40, ""));
  lines = tail_of(R"(echo first >&2; echo >&2; i=1; while [ $i -le 39 ]; do echo "line $i" >&2; i=$((i+1)); done)");
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines.front(), "");
  EXPECT_EQ(lines.back(), "line 39");
}

TEST(StderrTailReader, AnOverlongLineKeepsItsFirst64KiB) {
  // 64 KiB of "a", then 960 KiB of "b" on the same line, then a normal line.
  const auto lines = tail_of(
      "head -c 65536 /dev/zero | tr '\\000' a >&2; head -c 983040 /dev/zero | tr '\\000' b >&2; "
      "printf '\\nafter\\n' >&2");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), kStderrLineCap);
  EXPECT_EQ(lines[0].find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(lines[1], "after");
}

TEST(StderrTailReader, EndsWhenTheChildExits) {
  TailReaderRun run("echo ready >&2; exec sleep 600");
  // Polls the tail: the reader has no other signal for a line.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (run.tail().lines().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(run.tail().lines(), std::vector<std::string>{"ready"});
  // The child still runs with its standard error open, so the reader cannot have ended.
  EXPECT_TRUE(run.child().running());
  EXPECT_FALSE(run.ended(0ms));

  ASSERT_TRUE(run.child().kill_tree());
  EXPECT_TRUE(run.ended());
  EXPECT_EQ(run.tail().lines(), std::vector<std::string>{"ready"});
}

TEST(StderrTailReader, AReadErrorEndsItThroughTheHook) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  std::promise<std::string> error;
  // The write end cannot be read.
  TailReaderRun run(UniqueFd(fds[1]), [&error](std::string_view text) { error.set_value(std::string(text)); });
  EXPECT_TRUE(run.ended());
  auto text = error.get_future();
  ASSERT_EQ(text.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(text.get().empty());
  EXPECT_TRUE(run.tail().lines().empty());
}
