/*
 * Runs the scale registry against pseudo-terminals and a fake HID device, checking what
 * subscribers receive and what stays behind afterwards. subscribe_scale and wait_for_reading take
 * a scale entry, and the registry starts or joins the reader for its device id. The reader's
 * weights and status changes come back as events, as a latest reading and as snapshots.
 * Subscribers of one scale share a reader, which ends with the last of them. Readers run on their
 * own threads, so the tests wait for a condition with wait_until or for events with
 * collect_events.
 */
#include "core/devices/scale/scale_engine.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/devices/scale_engine_support.hpp"

using namespace corvane;
using namespace corvane::devices;
using namespace scale_test;

namespace {

using ScaleEventKind = ScaleEvent::Kind;

constexpr std::string_view kNoDataText = "电子秤没有回应：请确认秤已开机、线已插好，再重试";

// An empty optional is no match, so this can be polled before the first reading exists. The
// tolerance is far below the 0.02 g steps used here, so 1000.04 and 1000.02 stay distinct.
bool reading_is(const std::optional<ScaleReading>& reading, double grams) {
  return reading && std::abs(reading->weight_g - grams) < 1e-6;
}

// The registry gets a bare pointer to the backend. Callers that pass one declare the fake before
// the registry and the subscriptions, so it is destroyed after them.
std::shared_ptr<ScaleRegistry> fast_registry(HidBackend* hid = nullptr) {
  ScaleEngineOptions options;
  options.hid_backend = hid;
  options.reading_poll = 10ms;
  return ScaleRegistry::create(options);
}

// Whether another process gets the port's lock within `limit`.
bool another_process_locks(const std::string& path, std::chrono::milliseconds limit) {
  // The child exits with 0 once it has the lock and with 3 after the deadline, so success() is the
  // answer. LOCK_NB with a 20 ms retry keeps the deadline in force; a blocking flock would wait
  // past it. A limit of 20 s is passed as "20.000000".
  platform::Command command;
  command.program = corvane::testing::kPython;
  command.args = {"-c",
                  "import fcntl, os, sys, time\n"
                  "deadline = time.monotonic() + float(sys.argv[2])\n"
                  "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n"
                  "while True:\n"
                  "    try:\n"
                  "        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                  "        sys.exit(0)\n"
                  "    except BlockingIOError:\n"
                  "        if time.monotonic() > deadline: sys.exit(3)\n"
                  "        time.sleep(0.02)\n",
                  path, std::to_string(static_cast<double>(limit.count()) / 1000.0)};
  auto run = platform::run(command, limit + 30s);
  return run && run->success();
}

class ScaleEngineTest : public ScaleThreadsTest {};

}  // namespace

// 0.25 g is 2.5 tenths and becomes 3; -0.25 g becomes -3. NaN and values beyond the int64 range
// need rules of their own, because casting such a double to an integer is undefined in C++.
TEST(ScaleEngineUnits, WeightTenthsRoundHalfAwayAndSaturate) {
  const struct {
    double grams;
    std::int64_t tenths;
  } cases[] = {
      {1000.04, 10000},
      {1000.06, 10001},
      {0.25, 3},
      {-0.25, -3},
      {std::nan(""), 0},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grams);
    EXPECT_EQ(scale_weight_tenths(c.grams), c.tenths);
  }
}

// Linux allows 15 bytes besides the closing NUL. "scale-" leaves 9, enough for three of the 3-byte
// characters. "scale-preview-" leaves one, so a 3-byte character is dropped whole rather than cut
// in the middle, while the "a" of "a1" fits.
TEST(ScaleEngineUnits, ThreadNamesFitLinuxLimit) {
  EXPECT_EQ(scale_thread_name("scale-", "scale:SN1"), "scale-scale:SN1");
  EXPECT_EQ(scale_thread_name("scale-", "scale-ser:/dev/ttyUSB0"), "scale-scale-ser");
  EXPECT_EQ(scale_thread_name("scale-", "秤秤秤秤"), "scale-秤秤秤");
  EXPECT_EQ(scale_thread_name("scale-preview-", "秤"), "scale-preview-");
  EXPECT_EQ(scale_thread_name("scale-preview-", "a1"), "scale-preview-a");
}

TEST(ScaleEngineUnits, ErrorDisplayTexts) {
  EXPECT_EQ(ScaleEngineError::no_data().display_text(), kNoDataText);
  EXPECT_EQ(ScaleEngineError::failed("x").display_text(), "x");
  EXPECT_EQ(ScaleEngineError::port_busy("y").display_text(), "y");
}

// The events agree with rounding to tenths of a gram: 1000.04 and 1000.02 both give 10000, so the
// second is no change, and 1000.06 gives 10001. Three lines make two events.
TEST_F(ScaleEngineTest, GenericAsciiSendsOnlyChangedWeights) {
  PtyPair pty;
  auto registry = fast_registry();
  const auto entry = serial_entry("scale-ser:a", pty.near);
  auto sub = subscribe_scale(registry, entry);
  ASSERT_TRUE(sub) << sub.error().display_text();
  EXPECT_TRUE(scale_reader_running(*registry, "scale-ser:a"));

  pty.write("1000.04 g\n");
  ASSERT_TRUE(wait_until([&] { return reading_is(sub->latest_reading_for_tests(), 1000.04); }));
  pty.write("1000.02 g\n");
  // The latest reading is replaced even when no event goes out for it.
  ASSERT_TRUE(wait_until([&] { return reading_is(sub->latest_reading_for_tests(), 1000.02); }));
  pty.write("1000.06 g\n");
  const auto events = collect_events(*sub, [](const auto& got) { return has_reading(got, 1000.06); });

  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, ScaleEventKind::Reading);
  EXPECT_DOUBLE_EQ(events[0].reading.weight_g, 1000.04);
  EXPECT_EQ(events[0].reading.unit, "g");
  EXPECT_EQ(events[1].kind, ScaleEventKind::Reading);
  EXPECT_DOUBLE_EQ(events[1].reading.weight_g, 1000.06);

  // A reading from before the call counts: no new data is needed.
  auto reading = wait_for_reading(registry, entry, 30s);
  ASSERT_TRUE(reading) << reading.error().display_text();
  EXPECT_DOUBLE_EQ(reading->weight_g, 1000.06);
  // The wait joined the running reader and has let go of it again, while sub still holds it: hence
  // one, not two or zero.
  EXPECT_EQ(registry->reader_count_for_tests(), 1u);
}

TEST_F(ScaleEngineTest, SilentScaleGivesNoDataAndLeavesNoReader) {
  PtyPair pty;
  auto registry = fast_registry();
  const auto started = std::chrono::steady_clock::now();
  auto reading = wait_for_reading(registry, serial_entry("scale-ser:silent", pty.near), 300ms);
  ASSERT_FALSE(reading);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(reading.error().kind(), ScaleEngineError::Kind::NoData);
  EXPECT_EQ(reading.error().display_text(), kNoDataText);
  EXPECT_EQ(registry->reader_count_for_tests(), 0u);
}

// Data that arrives but cannot be decoded is told apart from silence: "hello" has no digit, so the
// kind is Failed and the text quotes the line.
TEST_F(ScaleEngineTest, UndecodableLinesGiveTheLastParseError) {
  PtyPair pty;
  auto registry = fast_registry();
  // Stopped and joined on every way out of the test, failed assertions included.
  std::jthread writer([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pty.write("hello\n");
      std::this_thread::sleep_for(20ms);
    }
  });
  // A reader already up and rejecting lines, so the wait's short window sees a rejection however slowly
  // the reader thread started.
  const auto entry = serial_entry("scale-ser:garbled", pty.near);
  auto running = subscribe_scale(registry, entry);
  ASSERT_TRUE(running) << running.error().display_text();
  ASSERT_TRUE(wait_until([&] { return running->reader()->parse_errors.load() > 0; }));
  auto reading = wait_for_reading(registry, entry, 400ms);
  running->reset();
  writer.request_stop();
  writer.join();
  ASSERT_FALSE(reading);
  EXPECT_EQ(reading.error().kind(), ScaleEngineError::Kind::Failed);
  EXPECT_EQ(
      reading.error().display_text(),
      "电子秤连上了、也有数据发来，但格式读不懂（行内没有数字：hello）——这台秤的型号可能尚未适配，请把 Hub 日志发给技术支持（日志里有原始报文，可据此新增适配）");
}

TEST_F(ScaleEngineTest, NciPollsEvery300msAndRecoversFromErrors) {
  PtyPair pty;
  auto registry = fast_registry();
  std::vector<std::chrono::steady_clock::time_point> requests;
  std::mutex requests_mutex;
  std::atomic<bool> done{false};
  // Answers each "W" CR: three unreadable answers, then a weight.
  std::thread simulator([&] {
    // Bytes are kept across reads, because a request may arrive split, with "W" in one read and CR
    // in the next.
    std::string pending;
    int answered = 0;
    while (!done.load()) {
      pending += pty.read(20ms);
      for (auto at = pending.find("W\r"); at != std::string::npos; at = pending.find("W\r")) {
        pending.erase(0, at + 2);
        {
          std::lock_guard lock(requests_mutex);
          requests.push_back(std::chrono::steady_clock::now());
        }
        // Answers 0 to 2 are unreadable; from 3 on the weight is 1.50 kg, which the events report
        // as 1500 g. ETX ends both kinds.
        pty.write(answered++ < 3 ? std::string("?\x03") : std::string("\n1.50kg\r\n  \r\x03"));
      }
    }
  });
  const auto started = std::chrono::steady_clock::now();
  auto sub = subscribe_scale(registry, serial_entry("scale-ser:nci", pty.near, "nci"));
  ASSERT_TRUE(sub) << sub.error().display_text();
  const auto events = collect_events(*sub, [](const auto& got) { return has_reading(got, 1500.0); });
  // One more request, so that at least three gaps are measured.
  wait_until([&] {
    std::lock_guard lock(requests_mutex);
    return requests.size() >= 5;
  });
  // The reader stops first, while the far end still answers. The simulator is joined before
  // requests is read below without the mutex.
  sub->reset();
  done = true;
  simulator.join();

  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], ScaleEvent::of_status("error"));
  EXPECT_EQ(events[1], ScaleEvent::of_status("ready"));
  EXPECT_EQ(events[2].kind, ScaleEventKind::Reading);
  EXPECT_TRUE(events[2].reading.stable);
  ASSERT_GE(requests.size(), 5u);
  // The far end stamps a request when its thread gets to it, which on a loaded machine can be
  // late by any amount, so gaps between stamps prove nothing. The k-th request cannot have been
  // sent before k pauses had passed since the start, and a stamp is never earlier than the send.
  for (std::size_t k = 0; k < requests.size(); ++k) {
    // Request 4, for example, must not be stamped before 1200 ms; request 0 has no pause to wait
    // for.
    EXPECT_GE(requests[k] - started, static_cast<int>(k) * 300ms) << "request " << k;
  }
}

TEST_F(ScaleEngineTest, FourScalesAtOnceAndAFifthIsRefused) {
  // unique_ptr keeps a PtyPair in place while the vector grows. Being declared first, the
  // terminals outlive the subscriptions that use them.
  std::vector<std::unique_ptr<PtyPair>> ptys;
  std::vector<ScaleSubscription> subs;
  auto registry = fast_registry();
  for (int k = 0; k < 4; ++k) {
    ptys.push_back(std::make_unique<PtyPair>());
    auto sub = subscribe_scale(registry, serial_entry("scale-ser:" + std::to_string(k), ptys.back()->near));
    ASSERT_TRUE(sub) << sub.error().display_text();
    subs.push_back(std::move(*sub));
  }
  // The refusal speaks of the limit and not of the device, so it is the count of running readers
  // that turns this entry away.
  auto fifth = subscribe_scale(registry, serial_entry("scale-ser:4", "/dev/null"));
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().display_text(), "同时使用的电子秤已达上限（4 台），请先关掉不用的秤");
  EXPECT_FALSE(scale_reader_running(*registry, "scale-ser:4"));

  // Another subscriber of a running scale is no new reader.
  auto again = subscribe_scale(registry, serial_entry("scale-ser:2", "/does/not/matter"));
  ASSERT_TRUE(again) << again.error().display_text();
  EXPECT_EQ(registry->reader_count_for_tests(), 4u);
  EXPECT_EQ(threads_named("scale-"), 4);
}

// The device id alone picks the reader. The probe names a missing port, another protocol and
// another baud rate, yet gets the 12.5 g already read, because no port is opened for it.
TEST_F(ScaleEngineTest, ProbeWithOtherSettingsSharesTheRunningReader) {
  PtyPair pty;
  auto registry = fast_registry();
  auto sub = subscribe_scale(registry, serial_entry("scale-ser:shared", pty.near));
  ASSERT_TRUE(sub);
  pty.write("12.5 g\n");
  ASSERT_TRUE(wait_until([&] { return reading_is(sub->latest_reading_for_tests(), 12.5); }));

  auto probe = serial_entry("scale-ser:shared", "/nonexistent/tty", "nci");
  probe.baud = 1234;
  auto reading = wait_for_reading(registry, probe, 30s);
  ASSERT_TRUE(reading) << reading.error().display_text();
  EXPECT_DOUBLE_EQ(reading->weight_g, 12.5);
}

// A refused open must give back what it had set up. One registry serves the whole table, so a
// reader or thread left by one case would spoil the counts of the next.
TEST_F(ScaleEngineTest, FailedOpensLeaveNothingBehind) {
  PtyPair pty;
  PtyPair held;
  LockHolder holder(held.near);
  auto registry = fast_registry();
  auto bad_baud = serial_entry("scale-ser:baud", pty.near);
  bad_baud.baud = 12345;
  const struct {
    const char* name;
    config::ScaleEntry entry;
    ScaleEngineError::Kind kind;
    std::string text;
  } cases[] = {
      {"held by another process", serial_entry("scale-ser:held", held.near), ScaleEngineError::Kind::PortBusy,
       "电子秤串口被其他程序占用了（Device or resource busy），请先关掉占用它的程序再试"},
      {"missing port", serial_entry("scale-ser:gone", "/dev/no-such-tty"), ScaleEngineError::Kind::Failed,
       "电子秤无响应（可能已拔出或被其他程序占用：No such file or directory），请重新插拔后点重新搜索"},
      {"unknown protocol", serial_entry("scale-ser:proto", pty.near, "mystery"), ScaleEngineError::Kind::Failed,
       "这台秤的协议设置无法识别（mystery），请在 Hub 里重新选择协议"},
      {"baud rate termios cannot set", bad_baud, ScaleEngineError::Kind::Failed,
       "电子秤无响应（可能已拔出或被其他程序占用：串口不支持波特率 12345），请重新插拔后点重新搜索"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sub = subscribe_scale(registry, c.entry);
    ASSERT_FALSE(sub);
    EXPECT_EQ(sub.error().kind(), c.kind);
    EXPECT_EQ(sub.error().display_text(), c.text);
    EXPECT_EQ(registry->reader_count_for_tests(), 0u);
    EXPECT_EQ(threads_named("scale-"), 0);
  }
  // The refused port itself is fine once nobody holds it.
  auto custom = serial_entry("scale-ser:custom", pty.near, " custom_ascii ");
  // Two entries above were refused on this same port, for protocol and baud rate, so this open
  // also shows that both let go of it. The blanks around " custom_ascii " do not matter.
  auto sub = subscribe_scale(registry, custom);
  EXPECT_TRUE(sub) << sub.error().display_text();
}

TEST_F(ScaleEngineTest, LastUnsubscribeEndsTheReaderAndFreesThePort) {
  corvane::testing::LogCapture log;
  PtyPair pty;
  auto registry = fast_registry();
  const auto entry = serial_entry("scale-ser:last", pty.near);
  auto first = subscribe_scale(registry, entry);
  auto second = subscribe_scale(registry, entry);
  ASSERT_TRUE(first && second);
  auto forward = first->scale_subscription_receiver();
  pty.write("5 g\n");
  ASSERT_TRUE(wait_until([&] { return reading_is(first->latest_reading_for_tests(), 5); }));

  first->reset();
  EXPECT_TRUE(scale_reader_running(*registry, "scale-ser:last"));
  EXPECT_FALSE(log.contains(kScaleReaderExitText));
  second->reset();
  // The registry drops the reader at once, though its thread may still be finishing. That is why
  // the lock and the exit message below are waited for and these lines are not.
  EXPECT_FALSE(scale_reader_running(*registry, "scale-ser:last"));
  EXPECT_EQ(scale_reading_snapshot(*registry, "scale-ser:last"), std::nullopt);

  EXPECT_TRUE(another_process_locks(pty.near, 20s));
  EXPECT_TRUE(wait_until([&] { return log.contains(kScaleReaderExitText); }));
  // A forwarding receiver sees the channel end.
  EXPECT_TRUE(wait_until([&] {
    // Events still queued, such as the 5 g reading, come out before the end is reported, so they
    // are skipped. An empty but open channel gives false, and wait_until asks again.
    for (;;) {
      auto next = forward.try_recv();
      if (next) continue;
      return std::holds_alternative<runtime::Closed>(next.error());
    }
  }));
}

TEST_F(ScaleEngineTest, ReopeningRightAfterTheLastUnsubscribeWaitsForThePort) {
  PtyPair pty;
  auto registry = fast_registry();
  const auto entry = serial_entry("scale-ser:again", pty.near);
  // The stopping reader may still be inside its 200 ms read holding the port's lock.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // The previous round's reader has just been told to stop, so subscribing has to outwait it; a
    // single attempt at the lock could find the port still held.
    auto sub = subscribe_scale(registry, entry);
    ASSERT_TRUE(sub) << sub.error().display_text();
    sub->reset();
  }
  EXPECT_TRUE(another_process_locks(pty.near, 20s));
}

// Unreadable reports and read errors count towards three, at which one "error" event goes out. A
// good reading clears the count and, after an "error", sends "ready" ahead of the weight.
TEST_F(ScaleEngineTest, HidReaderCountsFailuresButNotTimeouts) {
  FakeHidScale fake;
  auto registry = fast_registry(&fake.backend);
  config::ScaleEntry entry;
  entry.device_id = "scale:SN1";
  entry.family = "hid";

  EXPECT_EQ(scale_reading_snapshot(*registry, "scale:SN1"), std::nullopt);
  auto sub = subscribe_scale(registry, entry);
  ASSERT_TRUE(sub) << sub.error().display_text();
  EXPECT_EQ(threads_named("scale-scale:SN1"), 1);
  EXPECT_EQ(scale_reading_snapshot(*registry, "scale:SN1"), std::nullopt);

  fake.push(pos_report_g(100));
  auto events = collect_events(*sub, [](const auto& got) { return has_reading(got, 100); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(reading_is(scale_reading_snapshot(*registry, "scale:SN1"), 100));
  // A reader that never failed has no status yet.
  EXPECT_EQ(scale_status_snapshot(*registry, "scale:SN1"), std::nullopt);
  EXPECT_EQ(scale_status_snapshot(*registry, "scale:unknown"), std::nullopt);
  EXPECT_EQ(scale_reading_snapshot(*registry, "scale:unknown"), std::nullopt);

  // A short report, a read error, idle time-outs, another short report: the third failure. The read
  // error's words name a time-out; only the time-out kind marks an idle scale.
  fake.push(std::vector<std::uint8_t>{1, 2});
  fake.push(fail("设备读取超时：device went away"));
  // Time-outs between the second and third failure show that idling does not clear the count. The
  // later round, two failures and then time-outs, shows that idling does not raise it either.
  ASSERT_TRUE(fake.idle_for(3));
  fake.push(std::vector<std::uint8_t>{1, 2});
  events = collect_events(*sub, [](const auto& got) { return !got.empty(); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], ScaleEvent::of_status("error"));
  EXPECT_EQ(scale_status_snapshot(*registry, "scale:SN1"), "error");

  fake.push(pos_report_g(200));
  events = collect_events(*sub, [](const auto& got) { return has_reading(got, 200); });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], ScaleEvent::of_status("ready"));

  // Two failures and time-outs, then a reading: no "error" in between.
  fake.push(std::vector<std::uint8_t>{1, 2});
  // The 200 g reading cleared the count, so these are failures one and two again.
  fake.push(std::vector<std::uint8_t>{1, 2});
  ASSERT_TRUE(fake.idle_for(3));
  fake.push(pos_report_g(300));
  events = collect_events(*sub, [](const auto& got) { return has_reading(got, 300); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(scale_status_snapshot(*registry, "scale:SN1"), "ready");

  sub->reset();
  // The close may come after reset has returned, so it is polled for.
  EXPECT_TRUE(wait_until([&] { return fake.backend.closed() == 1; }));
}

TEST_F(ScaleEngineTest, HidScaleNotAttachedIsRefused) {
  FakeHidScale fake;
  auto registry = fast_registry(&fake.backend);
  config::ScaleEntry entry;
  entry.device_id = "scale:other";
  entry.family = "hid";
  auto sub = subscribe_scale(registry, entry);
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().display_text(), "找不到该电子秤（可能已被拔出），请重新插拔后点重新搜索");
  EXPECT_EQ(registry->reader_count_for_tests(), 0u);
}
