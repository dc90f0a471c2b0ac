#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/base/clock.hpp"
#include "core/ws/pairing.hpp"

using namespace corvane;
using namespace corvane::ws;
using namespace std::chrono_literals;

namespace {

class PairAttemptLimiterTest : public ::testing::Test {
 protected:
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  PairAttemptLimiter limiter_{clock_};

  std::uint32_t global_count() {
    const auto tables = limiter_.snapshot();
    const auto it = tables.global.find(kGlobalAttemptKey);
    return it == tables.global.end() ? 0 : it->second.fail_count;
  }
  bool has_key(std::string_view key) { return limiter_.snapshot().per_key.contains(std::string(key)); }

  // What a pairing action does with one typed code: check, then count a failure or clear the key.
  enum class Outcome { kAccepted, kWrong, kLocked };
  Outcome attempt(std::string_view key, bool right) {
    if (limiter_.check_pair_lockout(key)) return Outcome::kLocked;
    if (!right) {
      limiter_.note_pair_failure(key);
      return Outcome::kWrong;
    }
    limiter_.note_pair_success(key);
    return Outcome::kAccepted;
  }
};

TEST_F(PairAttemptLimiterTest, SuccessClearsTheKeyButTheGlobalCountLocksEveryKey) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(attempt("https://a.test", false), Outcome::kWrong);
  EXPECT_EQ(attempt("https://a.test", true), Outcome::kAccepted);
  EXPECT_FALSE(has_key("https://a.test"));
  EXPECT_EQ(global_count(), 4u);

  // One more wrong code from anywhere locks everybody.
  EXPECT_EQ(attempt("https://b.test", false), Outcome::kWrong);
  EXPECT_EQ(global_count(), 5u);
  EXPECT_EQ(attempt("https://a.test", true), Outcome::kLocked);
  EXPECT_EQ(attempt("local", true), Outcome::kLocked);

  clock_->advance(299s);
  EXPECT_EQ(attempt("local", true), Outcome::kLocked);
  EXPECT_EQ(global_count(), 5u);  // refusals while locked are not counted

  clock_->advance(1s);
  EXPECT_EQ(attempt("https://c.test", false), Outcome::kWrong);
  EXPECT_EQ(global_count(), 1u);  // the run-out lock was reset, then one failure counted
  EXPECT_EQ(attempt("https://a.test", true), Outcome::kAccepted);
}

TEST_F(PairAttemptLimiterTest, FifthFailureOfOneKeyLocksItAndTheSixthIsNotCounted) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("local", false), Outcome::kWrong);
  EXPECT_EQ(attempt("local", true), Outcome::kLocked);
  const auto tables = limiter_.snapshot();
  const AttemptRecord& record = tables.per_key.at("local");
  EXPECT_EQ(record.fail_count, 5u);
  ASSERT_TRUE(record.locked_until);
  EXPECT_EQ(*record.locked_until, clock_->mono_now() + 300s);

  clock_->advance(300s);
  EXPECT_EQ(attempt("local", false), Outcome::kWrong);
  EXPECT_EQ(limiter_.snapshot().per_key.at("local").fail_count, 1u);
}

TEST(PairAttemptTable, RecordSaturatesAndLockIsNotExtended) {
  AttemptTable table;
  const MonoTime t0{};
  table["k"] = AttemptRecord{0xffffffffu, std::nullopt};
  EXPECT_TRUE(record_pair_attempt(table, "k", t0));
  EXPECT_EQ(table["k"].fail_count, 0xffffffffu);
  EXPECT_EQ(*table["k"].locked_until, t0 + 300s);
  EXPECT_TRUE(record_pair_attempt(table, "k", t0 + 100s));
  EXPECT_EQ(*table["k"].locked_until, t0 + 300s);
  EXPECT_FALSE(is_pair_locked(table, "missing", t0));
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
