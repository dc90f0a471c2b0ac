#include "core/ws/pairing.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/clock.hpp"

using namespace corvane;
using namespace corvane::ws;
using namespace std::chrono_literals;

namespace {

class PairAttemptLimiterTest : public ::testing::Test {
 protected:
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  PairAttemptLimiter limiter_{clock_};

  std::size_t window_size() { return limiter_.snapshot().global.size(); }
  bool has_key(std::string_view key) { return limiter_.snapshot().per_key.contains(std::string(key)); }

  // What a pairing action does with one typed code: the counted check, then success or not.
  enum class Outcome { kAccepted, kWrong, kLocked };
  Outcome attempt(std::string_view key, bool right) {
    if (!limiter_.begin_pair_attempt(key)) return Outcome::kLocked;
    if (!right) return Outcome::kWrong;
    limiter_.pair_attempt_succeeded(key);
    return Outcome::kAccepted;
  }
};

// Page A guessing until it is locked leaves page B (and the local window) free to pair.
TEST_F(PairAttemptLimiterTest, OriginALockedDoesNotLockOriginB) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("https://a.test", false), Outcome::kWrong);
  EXPECT_EQ(attempt("https://a.test", true), Outcome::kLocked);
  EXPECT_EQ(attempt("https://b.test", false), Outcome::kWrong);
  EXPECT_EQ(attempt("https://b.test", true), Outcome::kAccepted);
  EXPECT_FALSE(has_key("https://b.test"));
  EXPECT_EQ(attempt("local", true), Outcome::kAccepted);
  EXPECT_EQ(window_size(), 8u);  // refusals are not counted
}

// Each lock of the same origin lasts twice as long as the one before, up to an hour; a right
// code forgets the origin's history.
TEST_F(PairAttemptLimiterTest, LocksOfOneOriginGrowAndASuccessForgetsThem) {
  const std::vector<std::chrono::seconds> lengths = {300s, 600s, 1200s, 2400s, 3600s, 3600s};
  for (const auto length : lengths) {
    SCOPED_TRACE(length.count());
    for (int i = 0; i < 5; ++i) ASSERT_EQ(attempt("https://a.test", false), Outcome::kWrong);
    EXPECT_EQ(*limiter_.snapshot().per_key.at("https://a.test").locked_until, clock_->mono_now() + length);
    clock_->advance(length - 1s);
    EXPECT_EQ(attempt("https://a.test", true), Outcome::kLocked);
    clock_->advance(1s);
    clock_->advance(kPairGlobalWindow);  // keeps the global window out of this test
  }
  EXPECT_EQ(attempt("https://a.test", true), Outcome::kAccepted);
  EXPECT_FALSE(has_key("https://a.test"));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(attempt("https://a.test", false), Outcome::kWrong);
  EXPECT_EQ(*limiter_.snapshot().per_key.at("https://a.test").locked_until, clock_->mono_now() + 300s);
}

// Made-up origins each get their own five tries, but all together only 30 a minute.
TEST_F(PairAttemptLimiterTest, TheGlobalWindowBoundsGuessesFromManyOrigins) {
  for (std::size_t i = 0; i < kPairGlobalAttempts; ++i) {
    ASSERT_EQ(attempt("https://o" + std::to_string(i) + ".test", false), Outcome::kWrong) << i;
    clock_->advance(1s);
  }
  EXPECT_EQ(attempt("https://fresh.test", true), Outcome::kLocked);
  EXPECT_FALSE(has_key("https://fresh.test"));
  clock_->advance(kPairGlobalWindow - std::chrono::seconds(kPairGlobalAttempts));  // only the first entry left
  EXPECT_EQ(attempt("https://fresh.test", true), Outcome::kAccepted);
  EXPECT_EQ(attempt("https://fresh2.test", true), Outcome::kLocked);
}

// 120 threads trying wrong codes for one origin at once: exactly five are let through.
TEST_F(PairAttemptLimiterTest, ConcurrentAttemptsNeverPassTheLimit) {
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 120; ++i) {
    threads.emplace_back([&] {
      if (limiter_.begin_pair_attempt("https://a.test")) allowed.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 5);
}

TEST(PairAttemptTable, RecordSaturatesAndLockIsNotExtended) {
  AttemptTable table;
  const MonoTime t0{};
  table["k"] = AttemptRecord{0xffffffffu, std::nullopt, 0};
  EXPECT_TRUE(record_pair_attempt(table, "k", t0));
  EXPECT_EQ(table["k"].fail_count, 0xffffffffu);
  EXPECT_EQ(*table["k"].locked_until, t0 + 300s);
  EXPECT_TRUE(record_pair_attempt(table, "k", t0 + 100s));
  EXPECT_EQ(*table["k"].locked_until, t0 + 300s);
  EXPECT_FALSE(is_pair_locked(table, "missing", t0));
  EXPECT_EQ(pair_lock_duration(0xffffffffu), kPairLockLongest);
}

class PresenceCredentialsTest : public ::testing::Test {
 protected:
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  PresenceCredentials credentials_{clock_};
};

TEST_F(PresenceCredentialsTest, RedeemedOnceWithinItsLifetime) {
  const std::string proof = credentials_.issue_presence_credential("https://a.test");
  EXPECT_EQ(proof.size(), 64u);
  clock_->advance(119s);
  EXPECT_FALSE(credentials_.consume_presence_credential("https://b.test", proof));  // bound to the origin
  EXPECT_TRUE(credentials_.consume_presence_credential("https://a.test", proof));
  EXPECT_FALSE(credentials_.consume_presence_credential("https://a.test", proof));
}

TEST_F(PresenceCredentialsTest, ExpiresAt120SecondsAndIsGone) {
  const std::string proof = credentials_.issue_presence_credential("https://a.test");
  clock_->advance(120s);
  EXPECT_FALSE(credentials_.consume_presence_credential("https://a.test", proof));
  EXPECT_FALSE(credentials_.consume_presence_credential("https://a.test", proof));
}

TEST_F(PresenceCredentialsTest, WrongProofLeavesItUsableAndReissueVoidsTheFirst) {
  const std::string first = credentials_.issue_presence_credential("https://a.test");
  EXPECT_FALSE(credentials_.consume_presence_credential("https://a.test", "nope"));
  EXPECT_FALSE(credentials_.consume_presence_credential("https://a.test", ""));
  EXPECT_TRUE(credentials_.consume_presence_credential("https://a.test", first));

  const std::string second = credentials_.issue_presence_credential("https://a.test");
  const std::string third = credentials_.issue_presence_credential("https://a.test");
  EXPECT_NE(second, third);
  EXPECT_FALSE(credentials_.consume_presence_credential("https://a.test", second));
  EXPECT_TRUE(credentials_.consume_presence_credential("https://a.test", third));
}

}  // namespace

TEST(ResolveRequestOrigin, HeaderWinsAndAParameterMustMatchItExactly) {
  using O = std::optional<std::string>;
  struct Case {
    O header, param;
    bool mismatch;
    O expected;
  };
  const Case cases[] = {
      {"https://a.example", std::nullopt, false, "https://a.example"},
      {"https://a.example", "https://a.example", false, "https://a.example"},
      {"https://a.example", "https://A.example", true, std::nullopt},
      {"https://a.example", "https://a.example/", true, std::nullopt},
      {std::nullopt, "https://b.example", false, "https://b.example"},
      {std::nullopt, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = corvane::ws::resolve_request_origin(c.header, c.param);
    EXPECT_EQ(!got.has_value(), c.mismatch) << c.header.value_or("-") << " / " << c.param.value_or("-");
    if (got) EXPECT_EQ(*got, c.expected);
  }
}
