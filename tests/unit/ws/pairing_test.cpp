#include "core/ws/pairing.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "core/env/brand.hpp"
#include "tests/fakes/test_clock.hpp"

using namespace corvane;
using namespace corvane::ws;
using namespace std::chrono_literals;

namespace {

// Origins of the maker's brand domains, and made-up ones outside them.
std::string brand_origin(std::string_view label) {
  return fmt::format("https://{}.{}", label, *env::brand_web_domain("tavrin"));
}
std::string outside_origin(std::string_view label) { return fmt::format("https://{}.example", label); }

class PairAttemptLimiterTest : public ::testing::Test {
 protected:
  bool has_key(std::string_view key) { return limiter_.snapshot().per_key.contains(std::string(key)); }

  // What a pairing action does with one typed code: the counted check, then success or not.
  enum class Outcome { kAccepted, kWrong, kLocked };
  Outcome attempt(std::string_view key, bool right) {
    const PairAttemptStart started = limiter_.begin_pair_attempt(key);
    if (!started.judged()) return Outcome::kLocked;
    if (!right) return Outcome::kWrong;
    limiter_.pair_attempt_succeeded(key, started);
    return Outcome::kAccepted;
  }
  // Wrong codes from `count` origins made from `make`, one each; how many were judged.
  int wrong_from_many(std::string (*make)(std::string_view), int count, std::string_view tag = "o") {
    int judged = 0;
    for (int i = 0; i < count; ++i) judged += attempt(make(fmt::format("{}{}", tag, i)), false) == Outcome::kWrong;
    return judged;
  }
  std::chrono::nanoseconds locked_for(std::string_view key) {
    return limiter_.begin_pair_attempt(key).locked_for.value_or(std::chrono::nanoseconds::zero());
  }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  PairAttemptLimiter limiter_{clock_};
};

// Origins outside the brand domains (and requests without one) share one budget: however many
// are made up, five codes a lock, so at most ten in any ten minutes, then fewer as locks grow.
TEST_F(PairAttemptLimiterTest, MadeUpOriginsShareOneBudgetOutsideTheBrandDomains) {
  EXPECT_EQ(wrong_from_many(outside_origin, 120, "a"), 5);
  EXPECT_EQ(attempt("local", true), Outcome::kLocked);
  EXPECT_TRUE(limiter_.snapshot().per_key.empty());  // made-up names leave nothing behind
  clock_->advance(300s - 1s);
  EXPECT_EQ(wrong_from_many(outside_origin, 120, "b"), 0);
  clock_->advance(1s);
  EXPECT_EQ(wrong_from_many(outside_origin, 120, "c"), 5);
  EXPECT_EQ(locked_for(outside_origin("d")), 600s);
  // A day of guessing, ten new origins a minute: never more than ten codes in ten minutes, and
  // about five an hour once the locks have grown.
  std::vector<int> per_minute;
  for (int i = 0; i < 24 * 60; ++i) {
    clock_->advance(60s);
    per_minute.push_back(wrong_from_many(outside_origin, 10, fmt::format("m{}-", i)));
  }
  for (std::size_t i = 0; i + 10 <= per_minute.size(); ++i) {
    ASSERT_LE(std::accumulate(per_minute.begin() + i, per_minute.begin() + i + 10, 0), 10) << i;
  }
  EXPECT_LE(std::accumulate(per_minute.begin(), per_minute.end(), 0), 24 * 5 + 15);
}

// Wrong codes from outside the brand domains never refuse a brand page; brand pages have their own
// budget, and each its own lock before that.
TEST_F(PairAttemptLimiterTest, BrandPagesKeepTheirOwnBudgetAndLocks) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(attempt(outside_origin("evil"), false), Outcome::kWrong);
  EXPECT_EQ(wrong_from_many(outside_origin, 30), 0);
  EXPECT_EQ(attempt("local", true), Outcome::kLocked);

  const std::string a = brand_origin("a"), b = brand_origin("b");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(attempt(a, false), Outcome::kWrong);
  EXPECT_EQ(attempt(a, true), Outcome::kLocked);
  EXPECT_EQ(attempt(b, false), Outcome::kWrong);
  EXPECT_EQ(attempt(b, true), Outcome::kAccepted);
  EXPECT_FALSE(has_key(b));
  // Made-up brand sub-domains: ten codes in all, then every brand page waits.
  EXPECT_EQ(wrong_from_many(brand_origin, 120), 10 - 6);
  EXPECT_EQ(attempt(brand_origin("real"), true), Outcome::kLocked);
}

// A page naming a new brand sub-domain with a header of about 8 KB for every code, as often as the
// brand budget lets it (ten an hour once its locks are longest), for a month: the table of origins
// stays small. A real brand page mistypes once whenever the budget opens again, is kept on its own
// among the made-up ones, and pairs with its next, right code.
TEST_F(PairAttemptLimiterTest, MadeUpBrandOriginsCannotGrowTheTableAndARealPageStillPairs) {
  const std::string page = brand_origin("shop");
  const std::string padding(8000, 'x');
  std::size_t most_origins = 0;
  std::size_t most_bytes = 0;
  int paired = 0;
  for (int hour = 0; hour < 24 * 30; ++hour) {
    clock_->advance(1h);  // every lock (an hour at most) has ended
    const bool real_page_now = hour % 24 == 0;
    if (real_page_now) ASSERT_EQ(attempt(page, false), Outcome::kWrong) << hour;
    for (int i = 0; i < 20; ++i) attempt(brand_origin(fmt::format("h{}-{}-{}", hour, i, padding)), false);
    if (real_page_now) {
      EXPECT_EQ(limiter_.snapshot().per_key.at(page).fail_count, 1u) << hour;
      clock_->advance(1h);
      hour += 1;
      paired += attempt(page, true) == Outcome::kAccepted;
    }
    const PairAttemptTables tables = limiter_.snapshot();
    std::size_t bytes = 0;
    for (const auto& [key, record] : tables.per_key) bytes += key.size();
    most_origins = std::max(most_origins, tables.per_key.size());
    most_bytes = std::max(most_bytes, bytes);
  }
  EXPECT_LE(most_origins, 64u);
  EXPECT_LE(most_bytes, std::size_t{1} << 20);
  EXPECT_EQ(paired, 30);
}

// An origin's own record lasts while its lock runs and for a day after its last code; a quiet day
// later the next new origin clears it.
TEST_F(PairAttemptLimiterTest, AnOriginIsForgottenADayAfterItsLastCode) {
  const std::string a = brand_origin("a"), b = brand_origin("b");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(attempt(a, false), Outcome::kWrong);
  clock_->advance(kPairLockRest - 1s);
  ASSERT_EQ(attempt(b, false), Outcome::kWrong);
  EXPECT_TRUE(has_key(a));
  clock_->advance(1s);
  ASSERT_EQ(attempt(brand_origin("c"), false), Outcome::kWrong);
  EXPECT_FALSE(has_key(a));
  EXPECT_TRUE(has_key(b));
}

// Each lock of the same origin lasts twice as long as the one before, up to an hour; a right
// code forgets the origin's history, and so does a day without a lock.
TEST_F(PairAttemptLimiterTest, LocksOfOneOriginGrowAndASuccessOrAQuietDayForgetsThem) {
  const std::string a = brand_origin("a");
  const std::vector<std::chrono::seconds> lengths = {300s, 600s, 1200s, 2400s, 3600s, 3600s};
  for (const auto length : lengths) {
    SCOPED_TRACE(length.count());
    for (int i = 0; i < 5; ++i) ASSERT_EQ(attempt(a, false), Outcome::kWrong);
    EXPECT_EQ(*limiter_.snapshot().per_key.at(a).locked_until, clock_->mono_now() + length);
    clock_->advance(length - 1s);
    EXPECT_EQ(attempt(a, true), Outcome::kLocked);
    clock_->advance(1s);
  }
  EXPECT_EQ(attempt(a, true), Outcome::kAccepted);
  EXPECT_FALSE(has_key(a));
  // The origin's own lock (the brand budget, locking on its own ladder meanwhile, is kept out).
  const auto own_lock = [&] { return *limiter_.snapshot().per_key.at(a).locked_until - clock_->mono_now(); };
  for (int i = 0; i < 5; ++i) ASSERT_EQ(attempt(a, false), Outcome::kWrong);
  EXPECT_EQ(own_lock(), 300s);
  clock_->advance(300s);
  limiter_.forget_attempts();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(attempt(a, false), Outcome::kWrong);
  clock_->advance(300s);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(attempt(a, false), Outcome::kWrong);
  clock_->advance(kPairLockRest);  // a day since the lock ended: the next one is short again
  ASSERT_EQ(attempt(a, false), Outcome::kWrong);
  EXPECT_EQ(own_lock(), 300s);
}

// A right code takes back only its own count: a page that knows a valid code (the previous one
// stays valid for a day) cannot buy guesses with it, and the code that would have locked does not.
TEST_F(PairAttemptLimiterTest, ARightCodeGivesBackOnlyItsOwnCount) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(attempt(outside_origin("x"), false), Outcome::kWrong);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(attempt(outside_origin("knows"), true), Outcome::kAccepted);
  EXPECT_EQ(limiter_.snapshot().outside.fail_count, 4u);
  EXPECT_FALSE(limiter_.snapshot().outside.locked_until);
  EXPECT_EQ(attempt(outside_origin("y"), false), Outcome::kWrong);
  EXPECT_EQ(attempt(outside_origin("knows"), true), Outcome::kLocked);
}

TEST_F(PairAttemptLimiterTest, ARefusalNamesTheLaterOfTheLocksThatApply) {
  const std::string a = brand_origin("a");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(attempt(a, false), Outcome::kWrong);
  clock_->advance(100s);
  EXPECT_EQ(locked_for(a), 200s);
  EXPECT_EQ(wrong_from_many(brand_origin, 5), 5);  // the brand budget locks for 300 s from now
  EXPECT_EQ(locked_for(a), 300s);
  EXPECT_EQ(locked_for(brand_origin("b")), 300s);
}

// The operator's new code ends every lock and count at once.
TEST_F(PairAttemptLimiterTest, ANewCodeForgetsEveryAttempt) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(attempt(brand_origin("a"), false), Outcome::kWrong);
  EXPECT_EQ(wrong_from_many(brand_origin, 5), 5);
  EXPECT_EQ(wrong_from_many(outside_origin, 5), 5);
  limiter_.forget_attempts();
  EXPECT_EQ(attempt(brand_origin("a"), true), Outcome::kAccepted);
  EXPECT_EQ(attempt("local", true), Outcome::kAccepted);
  const PairAttemptTables tables = limiter_.snapshot();
  // Only the two right codes' moment is left.
  EXPECT_EQ(tables.outside, AttemptRecord{.last_attempt = clock_->mono_now()});
  EXPECT_EQ(tables.brand, AttemptRecord{.last_attempt = clock_->mono_now()});
}

// 120 threads trying wrong codes at once, for one origin or each for its own: never more judged
// than the limits allow.
TEST_F(PairAttemptLimiterTest, ConcurrentAttemptsNeverPassTheLimit) {
  struct Case {
    std::string name;
    std::string (*make)(std::string_view);
    bool own_origin;
    int allowed;
  };
  const Case cases[] = {
      {"one brand origin", brand_origin, false, 5},
      {"brand sub-domains", brand_origin, true, 10},
      {"outside origins", outside_origin, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    limiter_.forget_attempts();
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 120; ++i) {
      threads.emplace_back([&, i] {
        if (limiter_.begin_pair_attempt(c.make(c.own_origin ? std::to_string(i) : "one")).judged()) {
          allowed.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(allowed.load(), c.allowed);
  }
}

TEST(PairAttemptRecord, RecordSaturatesAndLockIsNotExtended) {
  const MonoTime t0{};
  AttemptRecord record{.fail_count = 0xffffffffu};
  EXPECT_TRUE(record_pair_attempt(record, kPairLockThreshold, t0));
  EXPECT_EQ(record.fail_count, 0xffffffffu);
  EXPECT_EQ(*record.locked_until, t0 + 300s);
  EXPECT_TRUE(record_pair_attempt(record, kPairLockThreshold, t0 + 100s));
  EXPECT_EQ(*record.locked_until, t0 + 300s);
  AttemptRecord fresh;
  EXPECT_FALSE(is_pair_locked(fresh, t0));
  EXPECT_EQ(pair_lock_duration(0xffffffffu), kPairLockLongest);
}

TEST(PairAttemptRecord, BrandKeysAreTheBrandDomainsAndTheirSubDomains) {
  const std::string domain(*env::brand_web_domain("quillory"));
  EXPECT_TRUE(is_brand_pair_key("https://" + domain));
  EXPECT_TRUE(is_brand_pair_key("https://wms.eu." + domain + ":8443"));
  EXPECT_FALSE(is_brand_pair_key("https://evil" + domain));
  EXPECT_FALSE(is_brand_pair_key("https://" + domain + ".evil.example"));
  EXPECT_FALSE(is_brand_pair_key("local"));
  EXPECT_FALSE(is_brand_pair_key(""));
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
