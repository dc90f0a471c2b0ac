// The camera clock check: reading the device's UTC time, the offset arithmetic, the restart
// back-off and the sliced wait, and the clock task against the loopback ONVIF device.
#include "core/vision/ingest/vision_ingest_clock.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/vision/ingest/vision_ingest.hpp"
#include "core/vision/ingest/vision_ingest_time.hpp"
#include "core/vision/ingest/vision_ingest_timing.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/onvif_device.hpp"
#include "support/run_coro.hpp"
#include "tests/fakes/test_clock.hpp"

using namespace corvane::vision;
using namespace std::chrono_literals;
using corvane::TestClock;
using corvane::WallTime;
using corvane::capture::VisionSourceEntry;
using corvane::testing::eventually;
using corvane::testing::LogCapture;

namespace {

// Must equal the target that the clock check logs under, or the captures would stay empty and the
// tests that expect silence would prove nothing.
constexpr std::string_view kClockTarget = "corvane_core::vision::vision_ingest";

WallTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return WallTime{std::chrono::sys_days{std::chrono::year{y} / mo / d} + std::chrono::hours{h} +
                  std::chrono::minutes{mi} + std::chrono::seconds{s}};
}

// The clock element of an answer, fields in the order devices write them (time before date).
std::string utc_element(const std::string& year, const std::string& month, const std::string& day,
                        const std::string& hour, const std::string& minute, const std::string& second) {
  // The arguments follow the placeholders, hour first, and so differ from the parameters, which
  // start with the year. Fields are strings so that a row can write "March" or " +2026 ".
  return fmt::format(
      "<tt:UTCDateTime><tt:Time><tt:Hour>{}</tt:Hour><tt:Minute>{}</tt:Minute><tt:Second>{}</tt:Second></tt:Time>"
      "<tt:Date><tt:Year>{}</tt:Year><tt:Month>{}</tt:Month><tt:Day>{}</tt:Day></tt:Date></tt:UTCDateTime>",
      hour, minute, second, year, month, day);
}

}  // namespace

// From one failure on, the delay is 2^(n-1) seconds: 32 for n = 6, while the 64 for n = 7 is cut
// to 60. Zero failures wait one second as well.
TEST(RestartBackoff, DoublesFromTheSecondFailureUpToAMinute) {
  const std::vector<std::int64_t> expected{1, 1, 2, 4, 8, 16, 32, 60, 60};
  for (std::uint32_t n = 0; n < expected.size(); ++n) EXPECT_EQ(restart_backoff(n).count(), expected[n]) << n;
  // The largest count must reach the cap without shifting past the width of the integer or
  // wrapping round to a short delay.
  EXPECT_EQ(restart_backoff(std::numeric_limits<std::uint32_t>::max()).count(), 60);
}

TEST(SleepUnlessStopped, EndsWhenTheFlagIsSetOrTheTimeIsUp) {
  corvane::runtime::TaskRuntime runtime{1, "sleep-test"};
  std::atomic<bool> stop{false};

  // A short wait ends by itself, slice by slice.
  std::promise<void> short_done;
  runtime.spawn([&]() -> boost::asio::awaitable<void> {
    // The last argument is the slice length; it bounds how late a stop is noticed, and here splits
    // the wait into six parts.
    co_await sleep_unless_stopped(30ms, stop, 5ms);
    short_done.set_value();
  });
  // The 30 s are a ceiling for slow machines, not an expected duration; the wait returns as soon
  // as the promise is set.
  EXPECT_EQ(short_done.get_future().wait_for(30s), std::future_status::ready);

  // A minute's wait ends once the flag is set, long before the minute.
  std::promise<void> long_done;
  auto long_future = long_done.get_future();
  std::atomic<bool> started{false};
  runtime.spawn([&]() -> boost::asio::awaitable<void> {
    started = true;
    co_await sleep_unless_stopped(60s, stop);
    long_done.set_value();
  });
  // Without this the flag could be set before the coroutine begins, and the test would not see a
  // running wait being cut short.
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  EXPECT_EQ(long_future.wait_for(0s), std::future_status::timeout);
  stop = true;
  EXPECT_EQ(long_future.wait_for(30s), std::future_status::ready);
}

TEST(CameraClockParts, OnlyRealCalendarTimesAreAccepted) {
  struct Case {
    int year;
    unsigned month, day, hour, minute, second;
    std::optional<WallTime> expected;
  };
  // A part out of range gives no value instead of being carried over, so 23:59:60 does not become
  // the next midnight. Nanoseconds in 64 bits reach from September 1677 to April 2262, which
  // leaves 1 January 1677 and 31 December 2262 outside. The epoch itself is a valid result and
  // must not be taken for a failure.
  const std::vector<Case> cases{
      {2026, 3, 1, 10, 0, 2, utc(2026, 3, 1, 10, 0, 2)},
      {2024, 2, 29, 23, 59, 59, utc(2024, 2, 29, 23, 59, 59)},
      {2000, 2, 29, 0, 0, 0, utc(2000, 2, 29, 0, 0, 0)},  // divisible by 400: a leap year
      {2023, 2, 29, 0, 0, 0, std::nullopt},
      {1900, 2, 29, 0, 0, 0, std::nullopt},  // divisible by 100 only: not one
      {2026, 13, 1, 0, 0, 0, std::nullopt},
      {2026, 0, 1, 0, 0, 0, std::nullopt},
      {2026, 4, 31, 0, 0, 0, std::nullopt},
      {2026, 4, 0, 0, 0, 0, std::nullopt},
      {2026, 1, 1, 24, 0, 0, std::nullopt},
      {2026, 1, 1, 0, 60, 0, std::nullopt},
      {2026, 1, 1, 23, 59, 60, std::nullopt},  // no leap second
      {1970, 1, 1, 0, 0, 0, WallTime{}},
      {1677, 1, 1, 0, 0, 0, std::nullopt},  // outside what the station's time type holds
      {2262, 12, 31, 0, 0, 0, std::nullopt},
      {-5, 1, 1, 0, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utc_from_parts(c.year, c.month, c.day, c.hour, c.minute, c.second), c.expected)
        << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute << ":" << c.second;
  }
}

TEST(CameraClockParts, TheUtcBlockOfTheAnswerIsRead) {
  // Uses the same field names as the UTC block but hour 18, so a reader that took the first hour
  // it met would return 18:00:02.
  const std::string local =
      "<tt:LocalDateTime><tt:Time><tt:Hour>18</tt:Hour><tt:Minute>0</tt:Minute>"
      "<tt:Second>2</tt:Second></tt:Time><tt:Date><tt:Year>2026</tt:Year><tt:Month>3</tt:Month>"
      "<tt:Day>1</tt:Day></tt:Date></tt:LocalDateTime>";
  struct Case {
    std::string label;
    std::string answer;
    std::optional<WallTime> expected;
  };
  // Padding, a plus sign and leading zeros are accepted. The two rows past 32 bits would wrap into
  // good values: 4294967299 is 2^32 + 3 and 4294969322 is 2^32 + 2026, so a narrowing conversion
  // would read them as March and as 2026.
  const std::vector<Case> cases{
      {"usual", utc_element("2026", "3", "1", "10", "0", "2") + local, utc(2026, 3, 1, 10, 0, 2)},
      {"local time first", local + utc_element("2026", "3", "1", "10", "0", "2"), utc(2026, 3, 1, 10, 0, 2)},
      {"only local time", local, std::nullopt},
      {"second 60", utc_element("2026", "3", "1", "10", "0", "60"), std::nullopt},
      {"month 13", utc_element("2026", "13", "1", "10", "0", "0"), std::nullopt},
      {"29 February 2023", utc_element("2023", "2", "29", "10", "0", "0"), std::nullopt},
      {"29 February 2024", utc_element("2024", "2", "29", "10", "0", "0"), utc(2024, 2, 29, 10, 0, 0)},
      {"padded and signed", utc_element(" +2026 ", "03", "01", "09", "05", "07"), utc(2026, 3, 1, 9, 5, 7)},
      {"not a number", utc_element("2026", "March", "1", "10", "0", "0"), std::nullopt},
      {"negative month", utc_element("2026", "-3", "1", "10", "0", "0"), std::nullopt},
      {"month past 32 bits", utc_element("2026", "4294967299", "1", "10", "0", "0"), std::nullopt},
      {"year past 32 bits", utc_element("4294969322", "3", "1", "10", "0", "0"), std::nullopt},
      {"second missing",
       "<tt:UTCDateTime><tt:Time><tt:Hour>1</tt:Hour><tt:Minute>0</tt:Minute></tt:Time><tt:Date>"
       "<tt:Year>2026</tt:Year><tt:Month>3</tt:Month><tt:Day>1</tt:Day></tt:Date></tt:UTCDateTime>",
       std::nullopt},
      // Nothing before the first "UTCDateTime" counts, even a complete date.
      {"fields before the marker",
       "<Year>2026</Year><Month>3</Month><Day>1</Day><Hour>1</Hour><Minute>2</Minute><Second>3</Second><UTCDateTime/>",
       std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_utc_date_time(c.answer), c.expected) << c.label;
}

TEST(CameraClockParts, MillisecondsAreTruncatedTowardZero) {
  const WallTime t = utc(2026, 3, 1, 10, 0, 0);
  EXPECT_EQ(millis_between(t + 2s, t), 2000);
  EXPECT_EQ(millis_between(t - 5s, t), -5000);
  EXPECT_EQ(millis_between(t + 1999999ns, t), 1);
  // Rounding down would give -2 here. Truncation keeps results symmetric about zero, which the
  // check with swapped arguments at the end relies on.
  EXPECT_EQ(millis_between(t - 1999999ns, t), -1);
  EXPECT_EQ(millis_between(t, t), 0);
  // The ends of the station's time range lie further apart than 64 bits of nanoseconds reach.
  const WallTime earliest = WallTime::min();
  const WallTime latest = WallTime::max();
  // Subtracts in 128 bits because the difference in nanoseconds overflows 64; the quotient in
  // milliseconds fits again.
  EXPECT_EQ(millis_between(latest, earliest),
            static_cast<std::int64_t>(
                (static_cast<__int128>(latest.time_since_epoch().count()) - earliest.time_since_epoch().count()) /
                1'000'000));
  EXPECT_EQ(millis_between(earliest, latest), -millis_between(latest, earliest));
}

namespace {

// One ONVIF camera behind the loopback device, its ring state with a recording clock reporter, and
// a station clock that stands still at 2026-03-01 10:00:00 UTC.
class CameraClockCheck : public ::testing::Test {
 protected:
  // Gives the device and the source the same account, points the source at the loopback address
  // and installs a reporter that records samples and probes the registry. The reporter captures
  // this, so no check may still report once the fixture is gone.
  CameraClockCheck() {
    device_.control({{"accounts", {{{"user", "admin"}, {"password", "s3cret"}}}}});
    source_.id = "cam-clock";
    source_.adapter_code = "generic_onvif_rtsp";
    source_.nvr_host = device_.base();
    source_.credentials = corvane::capture::RtspCredentials{"admin", "s3cret"};
    *state_->clock_reporter.write_blocking() =
        std::make_shared<const ClockReporter>([this](const CameraClockSample& s) {
          // The registry must be free while the reporter runs: another thread takes it. Detached, so
          // that a registry held by our caller fails the test instead of hanging it.
          auto taken = std::make_shared<std::promise<void>>();
          auto answer = taken->get_future();
          // The thread shares ownership of the state and the promise, so it can outlive the
          // fixture if it stays blocked on the registry.
          std::thread([state = state_, taken] {
            state->with_registry([](const IngestRegistry&) {});
            taken->set_value();
          }).detach();
          // If the check held the registry while reporting, the thread could not finish and this
          // wait would end after 30 s with false.
          const bool registry_free = answer.wait_for(30s) == std::future_status::ready;
          std::lock_guard lock(mutex_);
          reported_.push_back(s);
          // Once false it stays false, so a single bad report among several is enough to fail the
          // test.
          registry_free_ = registry_free_ && registry_free;
        });
  }

  // Leaves the station clock alone, so the offset is this time minus clock_: 10:00:02 against
  // 10:00:00 gives 2000 ms.
  void set_camera_time(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    device_.control(
        {{"clock",
          {{"fields", {{"year", y}, {"month", mo}, {"day", d}, {"hour", h}, {"minute", mi}, {"second", s}}}}}});
  }

  // Copies the sample while the registry is held, so the result stays valid after its release.
  // Empty when the source has no entry.
  std::optional<CameraClockSample> table_entry() {
    return state_->with_registry([this](const IngestRegistry& r) -> std::optional<CameraClockSample> {
      const auto it = r.clock_samples.find(source_.id);
      if (it == r.clock_samples.end()) return std::nullopt;
      return it->second;
    });
  }

  std::vector<CameraClockSample> reported() {
    std::lock_guard lock(mutex_);
    return reported_;
  }

  // Runs one check to its end, so the table, the reports and the device log can be read straight
  // afterwards.
  void check_once() { corvane::testing::run_coro(check_camera_clock(source_, *state_, *clock_)); }

  corvane::testing::FakeOnvifDevice device_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(utc(2026, 3, 1, 10, 0, 0));
  std::shared_ptr<VisionRingState> state_ = new_vision_ring_index({}, true, false);
  VisionSourceEntry source_;
  std::mutex mutex_;
  std::vector<CameraClockSample> reported_;
  bool registry_free_ = true;
};

}  // namespace

TEST_F(CameraClockCheck, TheOffsetIsRecordedAndReportedWithoutASecurityHeader) {
  // Opened before the checks run, so that the last expectation can show that successful ones log
  // nothing.
  const LogCapture log = LogCapture::of_target(kClockTarget);
  set_camera_time(2026, 3, 1, 10, 0, 2);
  check_once();
  const CameraClockSample ahead{"cam-clock", 2000, utc(2026, 3, 1, 10, 0, 2), utc(2026, 3, 1, 10, 0, 0)};
  EXPECT_EQ(table_entry(), ahead);
  EXPECT_EQ(reported(), std::vector<CameraClockSample>{ahead});

  // The next check replaces the entry.
  set_camera_time(2026, 3, 1, 9, 59, 55);
  clock_->advance(250ms);
  check_once();
  // The station now stands at 10:00:00.250, so the offset is -5000 - 250 = -5250 ms.
  const CameraClockSample behind{"cam-clock", -5250, utc(2026, 3, 1, 9, 59, 55), utc(2026, 3, 1, 10, 0, 0) + 250ms};
  EXPECT_EQ(table_entry(), behind);
  EXPECT_EQ(reported(), (std::vector<CameraClockSample>{ahead, behind}));
  EXPECT_TRUE(registry_free_);

  // Although the camera has an account, the request carries no security header.
  const auto requests = device_.log();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request["operation"], "GetSystemDateAndTime");
    EXPECT_FALSE(request["header"].get<bool>()) << request.dump();
    EXPECT_TRUE(request["ok"].get<bool>()) << request.dump();
  }
  EXPECT_EQ(log.messages(), "");
}

TEST_F(CameraClockCheck, UnusableAnswersAreWarnedAndLeaveTheTableAlone) {
  // Arrives with status 200 and well formed but without a UTC element, so the failure has to come
  // from reading the time, not from the transport.
  const std::string local_only =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>"
      "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:LocalDateTime><tt:Time><tt:Hour>18</tt:Hour>"
      "<tt:Minute>0</tt:Minute><tt:Second>0</tt:Second></tt:Time><tt:Date><tt:Year>2026</tt:Year><tt:Month>3</tt:Month>"
      "<tt:Day>1</tt:Day></tt:Date></tt:LocalDateTime></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>"
      "</s:Body></s:Envelope>";
  // Compared as a whole: it names the source, says that the next round tries again and that the
  // time format cannot be understood.
  const std::string unreadable =
      "vision ingest: 源 cam-clock 对时读取失败（下轮再试）：ONVIF 设备返回的时间格式看不懂，无法对时";
  struct Case {
    std::string label;
    nlohmann::json change;
    std::string warning;
  };
  const auto fields = [](int y, int mo, int d, int s) {
    return nlohmann::json{
        {"clock", {{"fields", {{"year", y}, {"month", mo}, {"day", d}, {"hour", 10}, {"minute", 0}, {"second", s}}}}}};
  };
  const std::vector<Case> cases{
      {"second 60", fields(2026, 3, 1, 60), unreadable},
      {"month 13", fields(2026, 13, 1, 0), unreadable},
      {"29 February 2023", fields(2023, 2, 29, 0), unreadable},
      {"local time only",
       {{"modes", {{"GetSystemDateAndTime", {{"mode", "status"}, {"status", 200}, {"body", local_only}}}}}},
       unreadable},
      {"401",
       {{"modes", {{"GetSystemDateAndTime", {{"mode", "status"}, {"status", 401}, {"body", ""}}}}}},
       "vision ingest: 源 cam-clock 对时读取失败（下轮再试）：ONVIF 设备拒绝了凭证（认证失败）——请核对账号密码"},
  };
  for (const auto& c : cases) {
    // Drops an answer mode left by the row before, which could otherwise take the place of the
    // clock fields set next.
    device_.control({{"modes", nlohmann::json::object()}});
    device_.control(c.change);
    const LogCapture log = LogCapture::of_target(kClockTarget);
    check_once();
    EXPECT_EQ(log.messages("WARN"), std::vector<std::string>{c.warning}) << c.label;
    EXPECT_EQ(table_entry(), std::nullopt) << c.label;
  }
  EXPECT_TRUE(reported().empty());

  // A leap day of a leap year is a date like any other.
  device_.control({{"modes", nlohmann::json::object()}});
  set_camera_time(2024, 2, 29, 10, 0, 0);
  check_once();
  ASSERT_TRUE(table_entry().has_value());
  EXPECT_EQ(table_entry()->camera_time, utc(2024, 2, 29, 10, 0, 0));
}

TEST_F(CameraClockCheck, ACameraWithoutAnAddressIsNeverAsked) {
  const LogCapture log = LogCapture::of_target(kClockTarget);
  source_.nvr_host.reset();
  // The host is gone and the reference holds blanks alone, so there is no address to derive. That
  // is not treated as an error: no warning, no request and no sample.
  source_.source_ref = "  ";
  check_once();
  EXPECT_EQ(log.messages(), "");
  EXPECT_EQ(table_entry(), std::nullopt);
  EXPECT_TRUE(reported().empty());
  EXPECT_TRUE(device_.log().empty());
}

TEST_F(CameraClockCheck, TheTaskChecksAtStartAndEveryPeriodUntilStopped) {
  corvane::runtime::TaskRuntime runtime{2, "clock-test"};
  set_camera_time(2026, 3, 1, 10, 0, 2);

  // A shortened hour brings the second check.
  IngestTiming quick;
  // The slice bounds how quickly a stop is noticed; the period sets the gap between two checks.
  quick.clock_slice = 5ms;
  quick.clock_period = 20ms;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto task = corvane::runtime::TaskHandle::spawn(runtime.executor(),
                                                  run_camera_clock_check(source_, state_, stop, quick, clock_));
  ASSERT_TRUE(eventually([&] { return table_entry().has_value(); }));
  set_camera_time(2026, 3, 1, 9, 59, 55);
  // The station clock stands still, so 09:59:55 gives exactly -5000. That value can come only from
  // a check made after the camera time was changed, which proves a further round.
  ASSERT_TRUE(eventually([&] { return table_entry() && table_entry()->offset_ms == -5000; }));
  stop->store(true);
  // The first task has to be over before the device log is cleared below, or its requests could
  // enter the count of one.
  ASSERT_TRUE(eventually([&] { return task.finished(); }));

  // Stopped during an hour's wait, the task ends at once and asks nothing more.
  device_.control({{"clear_log", true}});
  IngestTiming hourly;
  // Shortens the slice alone; the period keeps its default, so no second request is due while the
  // test runs.
  hourly.clock_slice = 5ms;
  auto stop_hourly = std::make_shared<std::atomic<bool>>(false);
  auto hourly_task = corvane::runtime::TaskHandle::spawn(
      runtime.executor(), run_camera_clock_check(source_, state_, stop_hourly, hourly, clock_));
  // Waits for the check at the start, so that the stop falls after it and the final count of one
  // shows that no other followed.
  ASSERT_TRUE(eventually([&] { return device_.log().size() == 1; }));
  stop_hourly->store(true);
  ASSERT_TRUE(eventually([&] { return hourly_task.finished(); }));
  EXPECT_EQ(device_.log().size(), 1u);
}
