// The relay push: failure classes of output lines and of the media server's log, the reported
// class, the push's command line, and the idle policy on a test clock.
#include "core/live/relay_push.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/live/live_debug.hpp"
#include "core/live/live_gateway.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::live;
using corvane::testing::LogCapture;
using corvane::testing::TempDir;
using std::chrono::seconds;

namespace {

// Binary mode keeps carriage returns and invalid bytes as given, and truncation lets a second call
// make the file shorter. The stream closes on return, so a reader that follows sees all bytes.
void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace

// Several rows match more than one rule and so fix the order: a DTLS line about a failed
// certificate is dtls_handshake_failed, an SSL line that starts with "error" is tls_verify_failed
// and not push_error, and "No such muxer: whip" is a missing muxer, not a whip failure. Letter
// case does not matter. The word "whip" needs an error beside it, otherwise normal progress would
// be taken for a failure.
TEST(ClassifyPushErrorText, NamesTheFirstMatchingClassInOrder) {
  const struct {
    const char* line;
    std::optional<RelayClass> expected;
  } cases[] = {
      {"whip: sending offer to the relay", std::nullopt},
      {"whip: sending offer to the relay: error 502", "whip_push_failed"},
      {"fork/exec /opt/ffmpeg: no such file or directory", "hook_exec_failed"},
      {"FORK/EXEC denied", "hook_exec_failed"},
      {"Unknown muxer", "muxer_missing"},
      {"unknown muxer 'whip'", "muxer_missing"},
      {"Requested output format 'whip' is not a suitable output format", "muxer_missing"},
      {"No such muxer: whip", "muxer_missing"},
      {"DTLS handshake: certificate verify failed (error)", "dtls_handshake_failed"},
      {"dtls timeout", "dtls_handshake_failed"},
      {"SSL routines::certificate verify failed: unable to get local issuer certificate", "tls_verify_failed"},
      {"error: SSL routines::wrong version number", "tls_verify_failed"},
      {"runOnReady command exited with code 1", "run_on_ready_failed"},
      {"run_on_ready failed", "run_on_ready_failed"},
      {"[out#0] Could not write header for output file", "push_connect_failed"},
      {"Connection to tcp://127.0.0.1:9 failed: Connection refused", "push_connect_failed"},
      {"Connection timed out", "push_connect_failed"},
      {"Input/output error", "push_error"},
      {"ERROR something odd", "push_error"},
      {"frame=  100 fps= 25 q=-1.0 size=N/A", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(classify_push_error_text(c.line), c.expected);
  }
}

TEST(ReadLogTail, ReadsFromTheOffsetAtMostTheLastHalfMebibyte) {
  TempDir dir;
  const auto log = dir / "mediamtx.log";
  std::string big;
  // Numbered lines make the content differ from place to place, so a tail taken from a wrong
  // offset fails the comparison. The resize then cuts the text to exactly 3 MiB.
  for (std::size_t i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + "\n";
  big.resize(3 * 1024 * 1024);
  write_bytes(log, big);
  const std::uint64_t length = big.size();

  // Offset 0 asks for more than the limit, so the start is skipped and the last kPushLogReadLimit
  // bytes are returned. The length is still that of the whole file, because it serves as the next
  // offset.
  const LogTail whole = read_log_tail(log, 0);
  EXPECT_EQ(whole.length, length);
  ASSERT_EQ(whole.text.size(), kPushLogReadLimit);
  EXPECT_EQ(whole.text, big.substr(big.size() - kPushLogReadLimit));

  // Fewer bytes than the limit remain, so the offset decides: exactly the last 10.
  const LogTail near_end = read_log_tail(log, length - 10);
  EXPECT_EQ(near_end.text, big.substr(big.size() - 10));
  // An offset past the end gives no text but the real length, so a reader that continues from the
  // returned length is back inside the file.
  EXPECT_EQ(read_log_tail(log, length + 100), (LogTail{"", length}));
  EXPECT_EQ(read_log_tail(log, length), (LogTail{"", length}));

  // The media server truncated its log: the shorter file gives nothing and its new length.
  write_bytes(log, "fresh\n");
  EXPECT_EQ(read_log_tail(log, length), (LogTail{"", 6}));
  EXPECT_EQ(read_log_tail(log, 0), (LogTail{"fresh\n", 6}));

  // An absent file and a directory both read as empty with length 0 instead of raising an error.
  EXPECT_EQ(read_log_tail(dir / "absent.log", 0), (LogTail{"", 0}));
  EXPECT_EQ(read_log_tail(dir.path(), 0), (LogTail{"", 0}));

  write_bytes(log, "bad \xff byte\n");
  // The invalid byte becomes U+FFFD, three bytes in UTF-8, so the text is valid while the rest of
  // the line is kept.
  EXPECT_EQ(read_log_tail(log, 0).text, "bad \xEF\xBF\xBD byte\n");
}

TEST(ClassifyMediamtxLog, TakesHookEvidenceOfItsPathAndFlagsFromAnyLine) {
  TempDir dir;
  const auto log = dir / "mediamtx.log";
  // Read before: the offset skips it (else its class would be the first).
  const std::string prefix = "[path live/s1] runOnReady: fork/exec /opt/push: no such file\n";
  write_bytes(log,
              prefix +
                  "2026/12/19 10:00:00 INF [path live/s1] runOnReady command started\r\n"
                  "2026/12/19 10:00:00 INF [path live/other] runOnReady command started\n"
                  "2026/12/19 10:00:01 INF [path live/other] runOnReady command exited with code 1\n"
                  "[tls @ 0x5] SSL routines: certificate verify failed\n"
                  "2026/12/19 10:00:02 INF [path live/s1] runOnReady command exited with code 1\n"
                  "2026/12/19 10:00:03 INF [path live/s1] runOnAvailable command exited with code 8\n"
                  "[path live/s1] dtls timeout waiting for answer\n"
                  "[path live/s1] Connection refused error");  // the last line has no line feed
  // Taken from the file system, since the returned offset has to be the end of the file even when
  // the last line is unfinished.
  const std::uint64_t length = std::filesystem::file_size(log);

  // The offset is the length of the prefix in bytes, so reading starts exactly at the first line
  // after it.
  const PushEvidence s1 = classify_mediamtx_log(log, "s1", prefix.size());
  EXPECT_EQ(s1.log_offset, length);
  // The exits of runOnReady and runOnAvailable both count, whatever their code; the exit on
  // live/other does not.
  EXPECT_EQ(s1.exits, 2u);
  EXPECT_TRUE(s1.flags.push_started);
  EXPECT_TRUE(s1.flags.tls_failure);  // from a line naming no path
  EXPECT_TRUE(s1.flags.dtls_timeout);
  EXPECT_FALSE(s1.flags.muxer_missing);
  // The first class among the session's own lines stays.
  EXPECT_EQ(s1.relay_class, "run_on_ready_failed");

  const PushEvidence other = classify_mediamtx_log(log, "other", prefix.size());
  EXPECT_EQ(other.exits, 1u);
  EXPECT_TRUE(other.flags.push_started);
  EXPECT_TRUE(other.flags.tls_failure);  // another session's failure flags count here too
  EXPECT_EQ(other.relay_class, "run_on_ready_failed");

  // No line names live/s9, so there is neither an exit nor a start nor a class, although the
  // certificate line is in the same text.
  const PushEvidence none = classify_mediamtx_log(log, "s9", prefix.size());
  EXPECT_EQ(none.exits, 0u);
  EXPECT_FALSE(none.flags.push_started);
  EXPECT_EQ(none.relay_class, std::nullopt);

  // An absent log is no evidence at all: zero exits, no flags, and offset 0, from which a log
  // created later is read in full.
  const PushEvidence missing = classify_mediamtx_log(dir / "absent.log", "s1", 0);
  EXPECT_EQ(missing.log_offset, 0u);
  EXPECT_EQ(missing.exits, 0u);
  EXPECT_EQ(missing.flags, PushFlags{});
  EXPECT_EQ(missing.relay_class, std::nullopt);
}

TEST(ClassifyMediamtxLog, AMissingMuxerLineSetsItsFlag) {
  TempDir dir;
  const auto log = dir / "mediamtx.log";
  write_bytes(log, "[NULL @ 0x1] Unable to find a suitable output format for 'https://relay'\n");
  const PushEvidence evidence = classify_mediamtx_log(log, "s1", 0);
  // Flags come from any line, a class only from lines of the session's own path.
  EXPECT_TRUE(evidence.flags.muxer_missing);
  EXPECT_EQ(evidence.relay_class, std::nullopt);  // the line names no path
}

TEST(RelayFailureClassName, FollowsTheRulesInOrderWithinTheWindow) {
  // Well above zero, so that subtracting an age of 601 s still gives a time after the clock's
  // origin.
  const MonoTime now{std::chrono::hours(10)};
  // Builds health whose evidence is "age" old; a negative age puts it in the future.
  const auto health = [&](std::optional<RelayClass> first, std::uint32_t exits, PushFlags flags = {},
                          std::chrono::seconds age = seconds(0)) { return PushHealth{now - age, first, exits, flags}; };
  const PushFlags tls{.tls_failure = true};
  const PushFlags muxer{.muxer_missing = true};
  const PushFlags dtls{.dtls_timeout = true};
  // The rows fix this order: no evidence time, or evidence older than 600 s, gives nothing; then
  // the first classes hook_exec_failed, spawn_failed and muxer_missing; then the flags, which need
  // at least one exit; then the other specific first classes, even with 0 exits. Two exits without
  // a specific class give run_on_ready_failed: push_error with 1 exit reports nothing, with 2 it
  // does.
  const struct {
    const char* name;
    PushHealth health;
    std::optional<RelayClass> expected;
  } cases[] = {
      {"no evidence time", PushHealth{std::nullopt, "muxer_missing", 3, {}}, std::nullopt},
      {"600 s old still counts", health("whip_push_failed", 0, {}, seconds(600)), "whip_push_failed"},
      {"601 s old is gone", health("whip_push_failed", 0, {}, seconds(601)), std::nullopt},
      {"evidence from the future counts as new", health("whip_push_failed", 0, {}, seconds(-30)), "whip_push_failed"},
      {"push_error with one exit", health("push_error", 1), std::nullopt},
      {"push_error with two exits", health("push_error", 2), "run_on_ready_failed"},
      {"no class, two exits", health(std::nullopt, 2), "run_on_ready_failed"},
      {"run_on_ready_failed alone", health("run_on_ready_failed", 1), std::nullopt},
      {"tls flag without exits", health(std::nullopt, 0, tls), std::nullopt},
      {"tls flag with an exit", health(std::nullopt, 1, tls), "tls_verify_failed"},
      {"tls first class without exits", health("tls_verify_failed", 0), "tls_verify_failed"},
      {"muxer flag with an exit", health("push_error", 1, muxer), "muxer_missing"},
      {"dtls flag with an exit", health(std::nullopt, 1, dtls), "dtls_handshake_failed"},
      {"dtls flag without exits", health(std::nullopt, 0, dtls), std::nullopt},
      {"hook_exec_failed before the flags", health("hook_exec_failed", 5, tls), "hook_exec_failed"},
      {"spawn_failed before the flags", health("spawn_failed", 1, muxer), "spawn_failed"},
      {"muxer_missing first before tls", health("muxer_missing", 1, tls), "muxer_missing"},
      {"flags before a first whip class", health("whip_push_failed", 1, tls), "tls_verify_failed"},
      {"push_connect_failed", health("push_connect_failed", 0), "push_connect_failed"},
      {"dtls first class", health("dtls_handshake_failed", 0), "dtls_handshake_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relay_failure_class_name(c.health, now), c.expected);
  }
}

TEST(BuildPushArgs, ElevenArgumentsWithTheSessionAndTokenEncoded) {
  // The space in the session, both trailing slashes of the base, and "&" and "+" in the token each
  // need treatment before they go into the address.
  const auto args = build_push_args("rtsp://127.0.0.1:8554/cam/c1", "s 1", "https://relay.example//", "a&b+c");
  const std::vector<std::string> expected{"-loglevel",
                                          "warning",
                                          "-rtsp_transport",
                                          "tcp",
                                          "-i",
                                          "rtsp://127.0.0.1:8554/cam/c1",
                                          "-c",
                                          "copy",
                                          "-f",
                                          "whip",
                                          "https://relay.example/live/s%201/whip?token=a%26b%2Bc"};
  EXPECT_EQ(args, expected);
  // Hexadecimal digits and hyphens need no encoding, so an ordinary session id appears unchanged
  // in the path.
  const std::string uuid = "2f6b8a3e-1c4d-4e5f-9a0b-123456789abc";
  EXPECT_EQ(build_push_args("in", uuid, "https://r", "tok").back(), "https://r/live/" + uuid + "/whip?token=tok");
  // All trailing slashes are cut, so a base made of nothing else becomes empty and the path stands
  // alone.
  EXPECT_EQ(build_push_args("in", "s", "///", "t").back(), "/live/s/whip?token=t");
}

TEST(LocalCameraRtspUrl, UsesTheGatewaysRtspPort) {
  LiveGatewayOptions options;
  options.endpoints.rtsp_port = 18554;
  LiveGateway gateway({}, options);
  EXPECT_EQ(local_camera_rtsp_url(gateway, "c1"), "rtsp://127.0.0.1:18554/cam/c1");
}

TEST(LiveIdlePolicy, OneNoticePerIdlePeriodAndTheFlagAtEveryIdleCall) {
  const auto clock = std::make_shared<TestClock>();
  LiveGatewayOptions options;
  options.clock = clock;
  LiveGateway gateway({}, options);
  // Taken from the current parameters, so the steps below follow the configured window. It must be
  // greater than 4 s for the subtraction further down.
  const std::uint64_t window = current_live_debug_params().relay_idle_autostop_secs;
  LogCapture log = LogCapture::of_target("corvane_core::live_gateway");
  // Counts exact matches; each comparison adds 0 or 1.
  const auto notices = [&] {
    std::size_t n = 0;
    for (const auto& m : log.messages("INFO")) n += m == "live: 无观看超过闲置窗，分发面保持常驻，仅清残留会话 path";
    return n;
  };

  // Nothing was ever watched: never idle.
  clock->advance(seconds(window * 5));
  // However long the clock runs, without a first session there is no start from which a window
  // could count.
  apply_live_idle_policy(gateway);
  EXPECT_FALSE(gateway.take_idle_flag());

  gateway.track("s1");
  clock->advance(seconds(window * 5));
  apply_live_idle_policy(gateway);  // a session is tracked
  EXPECT_FALSE(gateway.take_idle_flag());
  gateway.untrack("s1");  // the last one: the window counts from its start

  clock->advance(seconds(window * 5));
  // The window counts from this call and not from the untrack: 3 + (window - 4) = window - 1 at
  // the next policy call, and one more second reaches the window. The five windows before it do
  // not count, since a new session restarts the count.
  gateway.track("s2");
  clock->advance(seconds(3));
  gateway.untrack("s2");
  clock->advance(seconds(window - 4));  // window - 1 since the last change
  apply_live_idle_policy(gateway);
  EXPECT_FALSE(gateway.take_idle_flag());
  EXPECT_EQ(notices(), 0u);

  clock->advance(seconds(1));
  apply_live_idle_policy(gateway);
  // Exactly one window is enough. Taking the flag clears it, so the second call returns false.
  EXPECT_TRUE(gateway.take_idle_flag());
  EXPECT_FALSE(gateway.take_idle_flag());  // taken
  EXPECT_EQ(notices(), 1u);
  // Each further policy call while idle raises the flag again, so the cleanup is repeated, but the
  // notice stays at one for the period.
  for (int i = 0; i < 3; ++i) {
    clock->advance(seconds(7));
    apply_live_idle_policy(gateway);
    EXPECT_TRUE(gateway.take_idle_flag());
  }
  EXPECT_EQ(notices(), 1u);

  // Watched again: a new idle period gives a new notice.
  gateway.track("s3");
  // This call sees a tracked session and ends the idle period; it raises no flag.
  apply_live_idle_policy(gateway);
  EXPECT_FALSE(gateway.take_idle_flag());
  gateway.untrack("s3");
  // The s3 session started and ended at the same clock time, so one full window from here is also
  // one from its start.
  clock->advance(seconds(window));
  apply_live_idle_policy(gateway);
  EXPECT_TRUE(gateway.take_idle_flag());
  EXPECT_EQ(notices(), 2u);
}

TEST(PushStderrReader, KeepsTheNewestNamedLineUntilTheStreamEndsOrALineIsNotUtf8) {
  const struct {
    const char* name;
    std::string bytes;
    // Lines without a class do not clear an earlier one, and a line that is not UTF-8 ends the
    // reading, so the connection error after it goes unseen. In the last row the words start after
    // 9000 bytes, beyond the 8192 that are kept.
    std::optional<RelayClass> expected;
  } cases[] = {
      {"newest named line", "whip error\nframe=1\nConnection refused error\nframe=2\n", "push_connect_failed"},
      {"last line without a feed", "whip error\r\nConnection refused error", "push_connect_failed"},
      {"a bad line ends the reading", "whip error\n\xFF\xFE error\nConnection refused error\n", "whip_push_failed"},
      {"only the first 8 KiB of a line", std::string(9000, 'x') + " whip error\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Nobody reads yet, so the whole text must fit into the pipe's buffer or the write would
    // block; the longest case has 9012 bytes. The write end is closed before the reader runs,
    // because otherwise it would wait for more input instead of seeing the end of the stream.
    ASSERT_EQ(::write(fds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    ::close(fds[1]);
    auto status = std::make_shared<DirectPushStatus>();
    // The reader takes ownership of the read end, so the test does not close it. The status is
    // read after the coroutine has finished, hence without a wait.
    corvane::testing::run_coro(push_stderr_reader(UniqueFd(fds[0]), status));
    EXPECT_EQ(status->get().last_class, c.expected);
  }
}
