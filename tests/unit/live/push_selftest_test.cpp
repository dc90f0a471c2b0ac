// The live push self-test against real children: Debian's ffmpeg, fake streaming builds, and the
// fake cloud's TLS ports.
#include "core/live/push_selftest.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "core/capture/ffmpeg_exec.hpp"
#include "core/env/ffmpeg_locate.hpp"
#include "core/live/live_gateway.hpp"
#include "core/logging/logging.hpp"
#include "core/platform/process.hpp"
#include "tests/fakes/fake_ffmpeg.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::live;
using corvane::testing::FakeFfmpeg;
using corvane::testing::LogCapture;
using corvane::testing::run_coro;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr const char* kWhipListing =
    "Muxers:\n D. = Demuxing supported\n ---\n E  mp4             MP4 (MPEG-4 Part 14)\n"
    " E  whip            WHIP (WebRTC-HTTP ingestion protocol) muxer\n";
constexpr const char* kPlainListing = "Muxers:\n ---\n E  mp4             MP4 (MPEG-4 Part 14)\n";

const std::string kMuxerMissingLine =
    "ERROR live: 推流件自检失败：候选 ffmpeg 全无 WHIP muxer，转推必死——落 LIVE_RELAY_PUSH_FAILED/muxer_missing 上云";
const std::string kMuxerMissingMessage =
    "Vision 直播转推件自检失败：本机候选 ffmpeg 全无 WHIP muxer（解析回落录像件口径下转推必死），子因 muxer_missing（Hub 本地自检，REQ-20261130-05）";

std::string tls_line(const std::string& url) {
  return "ERROR live: 中继 TLS 探针失败：推流件对 " + url + " 证书校验失败——落 LIVE_WHIP_PUBLISH_FAILED/tls 上云";
}
std::string tls_message(const std::string& url) {
  return "Vision 直播中继 TLS 探针失败：推流件对中继基址 " + url +
         " 的证书校验失败（子因 tls／自检探针，无会话语境；随包 CA bundle 修复面见 WHIP TLS 修复批）";
}
std::string pass_line(const fs::path& executable) {
  return "INFO live: 推流件自检通过：" + executable.string() + "（-muxers 实测含 WHIP muxer）";
}

// One self-test run in a private program folder, with the environment it reads pinned down.
class SelfTest {
 public:
  SelfTest() : override_(capture::kStreamFfmpegOverrideVariable, nullptr) {
    fs::create_directories(app());
    options.program_folder = app();
    options.muxers_limit = std::chrono::seconds(30);
    options.probe_limit = std::chrono::seconds(30);
  }

  fs::path app() const { return dir_ / "app"; }
  fs::path dir() const { return dir_.path(); }

  // The streaming build beside the program.
  FakeFfmpeg& shipped() {
    if (!shipped_) shipped_.emplace(app() / capture::kStreamFfmpegFileName);
    return *shipped_;
  }
  // The build named by QUILLORY_FFMPEG_STREAM.
  FakeFfmpeg& overriding() {
    if (!overriding_) {
      overriding_.emplace(dir_ / "override" / capture::kStreamFfmpegFileName);
      override_set_.emplace(capture::kStreamFfmpegOverrideVariable, overriding_->path().c_str());
    }
    return *overriding_;
  }

  // Runs the self-test after winning the start, as the claim pass does; every diagnostic event is
  // recorded and marked in the log, so the log shows the order of lines and events.
  std::optional<PushSelftestResult> run(const std::string& relay) {
    EXPECT_TRUE(gateway->begin_push_selftest_once());
    EXPECT_TRUE(gateway->push_selftest_running_for_tests());
    SubmitDiagnostic submit = [this](records::DiagEvent report) -> boost::asio::awaitable<void> {
      logging::Logger("corvane_core::cloud::test").info("event {}", report.error_code.value_or(""));
      events.push_back(std::move(report));
      co_return;
    };
    run_coro(run_push_selftest(relay, gateway, submit, options));
    EXPECT_FALSE(gateway->push_selftest_running_for_tests());
    EXPECT_FALSE(gateway->begin_push_selftest_once());
    return gateway->push_selftest_result();
  }

  PushSelftestOptions options;
  std::shared_ptr<LiveGateway> gateway = std::make_shared<LiveGateway>();
  std::vector<records::DiagEvent> events;

 private:
  TempDir dir_;
  ScopedEnv override_;
  std::optional<ScopedEnv> override_set_;
  ScopedEnv ordinary_{env::kFfmpegOverrideVariable, nullptr};
  ScopedEnv path_{"PATH", "/usr/bin:/bin"};
  std::optional<FakeFfmpeg> shipped_;
  std::optional<FakeFfmpeg> overriding_;
};

std::vector<std::string> probes(const FakeFfmpeg& fake) {
  std::vector<std::string> out;
  for (const auto& start : fake.starts()) {
    if (start != "-hide_banner -muxers") out.push_back(start);
  }
  return out;
}

std::string probe_line(const std::string& url, const std::optional<fs::path>& ca_file = std::nullopt) {
  std::string line = "-hide_banner -loglevel error -protocol_whitelist https,tls,tcp -tls_verify 1";
  if (ca_file) line += " -ca_file " + ca_file->string();
  return line + " -i " + url;
}

const std::uint8_t kServerReached = static_cast<std::uint8_t>(capture::PushErrorClass::server_reached);
const std::uint8_t kTlsFailure = static_cast<std::uint8_t>(capture::PushErrorClass::tls_failure);
const std::uint8_t kUnclassified = static_cast<std::uint8_t>(capture::PushErrorClass::unclassified);

}  // namespace

TEST(PushSelftest, DebianFfmpegAloneHasNoWhipMuxer) {
  ASSERT_TRUE(env::is_existing_file("/usr/bin/ffmpeg")) << "package ffmpeg is missing";
  SelfTest test;
  auto log = LogCapture::of_target("corvane_core::cloud");
  EXPECT_EQ(test.run("https://relay.example.test"), (PushSelftestResult{std::nullopt, kPushNotProbed}));
  EXPECT_EQ(log.tagged(), (std::vector<std::string>{kMuxerMissingLine, "INFO event LIVE_RELAY_PUSH_FAILED"}));
  ASSERT_EQ(test.events.size(), 1u);
  EXPECT_EQ(test.events[0].level, "error");
  EXPECT_EQ(test.events[0].step, "vision_live");
  EXPECT_EQ(test.events[0].error_code.value_or(""), "LIVE_RELAY_PUSH_FAILED");
  EXPECT_EQ(test.events[0].message, kMuxerMissingMessage);
}

TEST(PushSelftest, ProbesTheFakeCloudWithDebianFfmpeg) {
  ASSERT_TRUE(env::is_existing_file("/usr/bin/ffmpeg")) << "package ffmpeg is missing";
  corvane::testing::FakeCloud cloud;  // its CA through SSL_CERT_FILE
  {
    SelfTest test;
    test.shipped().set_output(kWhipListing);
    test.shipped().set_exec_on("-i", "/usr/bin/ffmpeg");
    auto log = LogCapture::of_target("corvane_core::cloud");
    EXPECT_EQ(test.run(cloud.base_url()), (PushSelftestResult{test.shipped().path().string(), kServerReached}));
    EXPECT_EQ(log.tagged(), std::vector<std::string>{pass_line(test.shipped().path())});
    EXPECT_TRUE(test.events.empty());
    // It did reach the service.
    EXPECT_FALSE(
        cloud.wait_log({{"kind", "http"}, {"path", "/"}, {"status", 404}}, 1, std::chrono::seconds(30)).empty());
  }
  {
    SelfTest test;
    test.shipped().set_output(kWhipListing);
    test.shipped().set_exec_on("-i", "/usr/bin/ffmpeg");
    auto log = LogCapture::of_target("corvane_core::cloud");
    const std::string url = cloud.untrusted_url();
    EXPECT_EQ(test.run(url), (PushSelftestResult{test.shipped().path().string(), kTlsFailure}));
    EXPECT_EQ(log.tagged(), (std::vector<std::string>{tls_line(url), "INFO event LIVE_WHIP_PUBLISH_FAILED",
                                                      pass_line(test.shipped().path())}));
    ASSERT_EQ(test.events.size(), 1u);
    EXPECT_EQ(test.events[0].level, "error");
    EXPECT_EQ(test.events[0].step, "vision_live");
    EXPECT_EQ(test.events[0].message, tls_message(url));
  }
}

TEST(PushSelftest, ChoosesTheFirstCandidateListingWhip) {
  ScopedEnv trust("SSL_CERT_FILE", nullptr);
  {
    SelfTest test;
    test.overriding().set_output(kPlainListing);
    test.shipped().set_output(kWhipListing, "[https] Server returned 404 Not Found");
    auto log = LogCapture::of_target("corvane_core::cloud");
    EXPECT_EQ(test.run("https://relay.example.test/live"),
              (PushSelftestResult{test.shipped().path().string(), kServerReached}));
    EXPECT_EQ(test.overriding().starts(), std::vector<std::string>{"-hide_banner -muxers"});
    EXPECT_EQ(probes(test.shipped()), std::vector<std::string>{probe_line("https://relay.example.test/live/")});
    EXPECT_TRUE(test.events.empty());
  }
  // Only the exact word counts; Debian's ffmpeg, the last candidate, has none either.
  SelfTest test;
  test.overriding().set_output(" E  WHIP            WebRTC muxer\n");
  test.shipped().set_output(" E  whipx           WebRTC muxer\n");
  auto log = LogCapture::of_target("corvane_core::cloud");
  EXPECT_EQ(test.run("https://relay.example.test"), (PushSelftestResult{std::nullopt, kPushNotProbed}));
  EXPECT_TRUE(probes(test.shipped()).empty());
  EXPECT_EQ(test.events.size(), 1u);
  EXPECT_TRUE(log.contains("muxer_missing"));
}

TEST(PushSelftest, ProbeClassesAndReports) {
  {
    // A refused certificate: the ERROR line, the event, then the pass line.
    SelfTest test;
    test.shipped().set_output(kWhipListing, "[tls] error:0A000086:SSL routines::certificate verify failed\n");
    auto log = LogCapture::of_target("corvane_core::cloud");
    const std::string url = "https://relay.example.test";
    EXPECT_EQ(test.run(url), (PushSelftestResult{test.shipped().path().string(), kTlsFailure}));
    EXPECT_EQ(log.tagged(), (std::vector<std::string>{tls_line(url), "INFO event LIVE_WHIP_PUBLISH_FAILED",
                                                      pass_line(test.shipped().path())}));
    ASSERT_EQ(test.events.size(), 1u);
    EXPECT_EQ(test.events[0].error_code.value_or(""), "LIVE_WHIP_PUBLISH_FAILED");
    EXPECT_EQ(test.events[0].message, tls_message(url));
  }
  {
    // Trailing slashes become one; the trust store goes along as the CA file.
    SelfTest test;
    test.shipped().set_output(kWhipListing, "Connection refused");
    const fs::path ca = test.dir() / "ca.pem";
    ScopedEnv trust("SSL_CERT_FILE", ca.c_str());
    EXPECT_EQ(test.run("https://relay.example.test//"),
              (PushSelftestResult{test.shipped().path().string(), kUnclassified}));
    EXPECT_EQ(probes(test.shipped()), std::vector<std::string>{probe_line("https://relay.example.test/", ca)});
  }
  {
    // No relay: no probe, the pass line alone.
    SelfTest test;
    test.shipped().set_output(kWhipListing, "certificate verify failed");
    ScopedEnv trust("SSL_CERT_FILE", nullptr);
    auto log = LogCapture::of_target("corvane_core::cloud");
    EXPECT_EQ(test.run(""), (PushSelftestResult{test.shipped().path().string(), kPushNotProbed}));
    EXPECT_TRUE(probes(test.shipped()).empty());
    EXPECT_EQ(log.tagged(), std::vector<std::string>{pass_line(test.shipped().path())});
    EXPECT_TRUE(test.events.empty());
  }
}

TEST(PushSelftest, RelayBasesOtherThanPlainHttpsAreNotProbed) {
  for (const std::string relay :
       {"file:///etc/passwd", "http://relay.example.test/", "https://user:secret@relay.example.test/",
        "rtsp://relay.example.test/", "relay.example.test", "https://"}) {
    SCOPED_TRACE(relay);
    SelfTest test;
    test.shipped().set_output(kWhipListing, "certificate verify failed");
    auto log = LogCapture::of_target("corvane_core::cloud");
    EXPECT_EQ(test.run(relay), (PushSelftestResult{test.shipped().path().string(), kUnclassified}));
    EXPECT_TRUE(probes(test.shipped()).empty());
    EXPECT_TRUE(test.events.empty());
    const auto lines = log.tagged();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("WARN live: ")) << lines[0];
    EXPECT_EQ(lines[1], pass_line(test.shipped().path()));
    EXPECT_EQ(log.text().find(relay), std::string::npos);
  }
}

TEST(PushSelftest, DebianFfmpegRefusesFileInputUnderTheWhitelist) {
  // What the probe's options do to a file URL, had one passed the relay check.
  ASSERT_TRUE(env::is_existing_file("/usr/bin/ffmpeg")) << "package ffmpeg is missing";
  platform::Command command;
  command.program = "/usr/bin/ffmpeg";
  command.args = {"-hide_banner", "-loglevel", "error", "-protocol_whitelist", "https,tls,tcp",
                  "-tls_verify",  "1",         "-i",    "file:///etc/passwd"};
  const auto run = platform::run(command, std::chrono::seconds(30));
  ASSERT_TRUE(run.has_value()) << run.error().text;
  EXPECT_FALSE(run->success());
  EXPECT_NE(run->std_err.find("not on whitelist"), std::string::npos) << run->std_err;
}

TEST(PushSelftest, HangingChildrenAreKilledAtTheirLimits) {
  {
    // A probe that hangs: unclassified, no event, nothing left running.
    SelfTest test;
    test.options.probe_limit = std::chrono::seconds(2);
    test.shipped().set_output(kWhipListing);
    test.shipped().set_hanging_on("-i");
    auto log = LogCapture::of_target("corvane_core::cloud");
    EXPECT_EQ(test.run("https://relay.example.test"),
              (PushSelftestResult{test.shipped().path().string(), kUnclassified}));
    EXPECT_TRUE(test.events.empty());
    EXPECT_EQ(log.tagged(), std::vector<std::string>{pass_line(test.shipped().path())});
    const auto pid = test.shipped().pid();
    const auto grandchild = test.shipped().grandchild_pid();
    ASSERT_TRUE(pid && grandchild) << "the probe never hung";
    EXPECT_TRUE(corvane::testing::process_ended(*pid));
    EXPECT_TRUE(corvane::testing::eventually([&] { return corvane::testing::process_ended(*grandchild); }));
  }
  {
    // A "-muxers" run that hangs gives way to the next candidate.
    SelfTest test;
    test.options.muxers_limit = std::chrono::seconds(3);
    test.overriding().set_hanging_on("-muxers");
    test.shipped().set_output(kWhipListing, "Server returned 404 Not Found");
    EXPECT_EQ(test.run("https://relay.example.test"),
              (PushSelftestResult{test.shipped().path().string(), kServerReached}));
    const auto pid = test.overriding().pid();
    const auto grandchild = test.overriding().grandchild_pid();
    ASSERT_TRUE(pid && grandchild) << "the listing never hung";
    EXPECT_TRUE(corvane::testing::process_ended(*pid));
    EXPECT_TRUE(corvane::testing::eventually([&] { return corvane::testing::process_ended(*grandchild); }));
    EXPECT_EQ(probes(test.overriding()), std::vector<std::string>{});
  }
}

TEST(PushSelftest, OneStartPerRun) {
  LiveGateway gateway;
  EXPECT_EQ(gateway.push_selftest_result(), std::nullopt);
  std::atomic<int> winners{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (gateway.begin_push_selftest_once()) ++winners;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(gateway.push_selftest_running_for_tests());
  EXPECT_FALSE(gateway.begin_push_selftest_once());
  gateway.record_push_selftest("/opt/ffmpeg-stream", 1);
  EXPECT_FALSE(gateway.push_selftest_running_for_tests());
  EXPECT_EQ(gateway.push_selftest_result(), (PushSelftestResult{"/opt/ffmpeg-stream", 1}));
  EXPECT_FALSE(gateway.begin_push_selftest_once());
  // A later record replaces the text.
  gateway.record_push_selftest(std::nullopt, kPushNotProbed);
  EXPECT_EQ(gateway.push_selftest_result(), (PushSelftestResult{std::nullopt, kPushNotProbed}));
}
