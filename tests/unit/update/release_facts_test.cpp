/*
 * Checks the rules that decide whether a signed release comment fits the expected version, channel
 * and time, and how two versions compare. The comment checks run on times chosen by the test,
 * never on the machine's clock, so the second at which a release expires can be tested exactly.
 * Two comparisons are kept apart: versions_match is a lenient test for the same text, while
 * version_precedence ranks strict semantic versions and gives no order for anything else.
 */
#include "core/update/release_facts.hpp"

#include <gtest/gtest.h>

#include "tests/fakes/test_clock.hpp"

namespace corvane::update {
namespace {

// Each row changes one thing against an accepted comment. Facts may come in any order and unknown
// words are passed over, but a fact that is missing, given twice or not readable makes the whole
// comment unusable, even when both copies agree. Two blanks in a row or one at the end are refused
// as well. The channel is compared with upper and lower case kept apart.
TEST(ReleaseFacts, SignedCommentDecidesVersionChannelAndExpiry) {
  // The expiry second itself no longer counts as valid: with this time, expires=1800000001 is
  // accepted and expires=1800000000 is refused.
  const WallTime now{std::chrono::seconds{1'800'000'000}};
  const std::string channel = "downloads/corvane";
  // In the row with "version=" the expected version is empty too, so a plain comparison would call
  // them equal; the empty value has to be refused before that. The expiry of twenty nines is above
  // 2^64, about 1.8 * 10^19, and must be refused instead of wrapping round to some other time.
  const struct {
    const char* comment;
    const char* version;
    const char* reason;  // empty: accepted
  } cases[] = {
      {"corvane-release version=1.4.2 channel=downloads/corvane expires=1800000001", "1.4.2", ""},
      {"corvane-release expires=1800000001 build=77 channel=downloads/corvane version=1.4.2 note", "1.4.2", ""},
      {"corvane-release version=v1.4.2 channel=downloads/corvane expires=1800000001", "1.4.2", ""},
      {"corvane-release version=1.4.2 channel=downloads/corvane expires=1800000001", " V1.4.2 ", ""},
      {"corvane-release version=1.4.2 channel=downloads/corvane expires=1800000000", "1.4.2", "release_expired"},
      {"corvane-release version=1.4.2 channel=downloads/corvane expires=1799999999", "1.4.2", "release_expired"},
      {"corvane-release version=1.4.3 channel=downloads/corvane expires=1800000001", "1.4.2",
       "release_version_mismatch"},
      {"corvane-release version=1.4.2.0 channel=downloads/corvane expires=1800000001", "1.4.2",
       "release_version_mismatch"},
      {"corvane-release version=1.4.2 channel=downloads/tavrin expires=1800000001", "1.4.2",
       "release_channel_mismatch"},
      {"corvane-release version=1.4.2 channel=Downloads/corvane expires=1800000001", "1.4.2",
       "release_channel_mismatch"},
      {"corvane-release channel=downloads/corvane expires=1800000001", "1.4.2", "release_facts_missing"},
      {"corvane-release version=1.4.2 expires=1800000001", "1.4.2", "release_facts_missing"},
      {"corvane-release version=1.4.2 channel=downloads/corvane", "1.4.2", "release_facts_missing"},
      {"corvane-release version=1.4.2 version=1.4.2 channel=downloads/corvane expires=1800000001", "1.4.2",
       "release_facts_missing"},
      {"corvane-release version=1.4.2 channel=downloads/corvane expires=1800000001 expires=1900000000", "1.4.2",
       "release_facts_missing"},
      {"corvane-release version=1.4.2  channel=downloads/corvane expires=1800000001", "1.4.2", "release_facts_missing"},
      {"corvane-release version=1.4.2 channel=downloads/corvane expires=1800000001 ", "1.4.2", "release_facts_missing"},
      {"corvane-release version= channel=downloads/corvane expires=1800000001", "", "release_facts_missing"},
      {"corvane-release version=1.4.2 channel=downloads/corvane expires=-1", "1.4.2", "release_facts_missing"},
      {"corvane-release version=1.4.2 channel=downloads/corvane expires=18e8", "1.4.2", "release_facts_missing"},
      {"corvane-release version=1.4.2 channel=downloads/corvane expires=99999999999999999999", "1.4.2",
       "release_facts_missing"},
      {"timestamp:1797596873\tfile:pkg.msi", "1.4.2", "release_facts_missing"},
      {"", "1.4.2", "release_facts_missing"},
      {"version=1.4.2 channel=downloads/corvane expires=1800000001", "1.4.2", "release_facts_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    auto result = check_release_facts(c.comment, c.version, channel, now);
    if (*c.reason == '\0') {
      EXPECT_TRUE(result.has_value()) << result.error().text;
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text, c.reason);
    }
  }
}

TEST(ReleaseFacts, ExpiryIsJudgedAgainstTheInjectedClock) {
  TestClock clock(WallTime{std::chrono::seconds{1'800'000'000}} - std::chrono::seconds{1});
  // The clock is read anew at each call, so the same comment is judged at a later time after each
  // advance.
  const auto check = [&] {
    return check_release_facts("corvane-release version=2.0.0 channel=c expires=1800000000", "2.0.0", "c",
                               clock.wall_now());
  };
  EXPECT_TRUE(check().has_value());
  // The time is now 1799999999.999, still before the expiry. A check that rounded to the nearest
  // second would already refuse here.
  clock.advance(std::chrono::milliseconds{999});
  EXPECT_TRUE(check().has_value());
  // This millisecond reaches 1800000000.000 exactly, which is the first refused moment.
  clock.advance(std::chrono::milliseconds{1});
  EXPECT_EQ(check().error().text, "release_expired");
  clock.advance(std::chrono::seconds{1});
  EXPECT_EQ(check().error().text, "release_expired");
}

TEST(VersionsMatch, TrimsAndDropsLeadingVsOnly) {
  EXPECT_TRUE(versions_match("v1.2.3", "1.2.3"));
  EXPECT_TRUE(versions_match(" V1.2.3\t", "1.2.3"));
  // More than one leading letter is dropped, in either case.
  EXPECT_TRUE(versions_match("vV1.2.3", "1.2.3"));
  EXPECT_FALSE(versions_match("1.2.3", "1.2.3.0"));
  // After trimming, the versions are compared as text, not as numbers, so a leading zero or an
  // added ".0" makes a difference.
  EXPECT_FALSE(versions_match("1.2.3", "01.2.3"));
  EXPECT_FALSE(versions_match("1.2.3", "1.2.3-rc.1"));
}

TEST(VersionPrecedence, FollowsSemanticVersioning) {
  // Each one ranks below the next.
  const char* ordered[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.9.0",        "1.10.0",        "1.11.0",           "2.0.0",
                           "2.1.0",        "2.1.1",         "10.0.0",           "18446744073709551616.0.0"};
  // All 16 * 16 pairs are compared, each in both directions and each version with itself, and the
  // positions in the list give the expected order. The last entry's major number is 2^64, one more
  // than a 64-bit integer holds, so numbers must be compared without being squeezed into one.
  for (std::size_t i = 0; i < std::size(ordered); ++i) {
    for (std::size_t j = 0; j < std::size(ordered); ++j) {
      const auto order = version_precedence(ordered[i], ordered[j]);
      ASSERT_TRUE(order.has_value()) << ordered[i] << " " << ordered[j];
      EXPECT_EQ(*order, i <=> j) << ordered[i] << " against " << ordered[j];
    }
  }
  // Build metadata after "+" has no say in the order, and a leading zero is allowed there, unlike
  // in a numeric pre-release part.
  EXPECT_EQ(version_precedence("1.0.0+build.5", "1.0.0"), std::strong_ordering::equal);
  EXPECT_EQ(version_precedence("1.0.0-alpha+001", "1.0.0-alpha"), std::strong_ordering::equal);
  // 'Z' is 0x5A and 'a' is 0x61.
  EXPECT_EQ(version_precedence("1.0.0-Z", "1.0.0-a"), std::strong_ordering::less);  // ASCII order
  // The hyphen belongs to the identifier and does not split it: "a-1" is one part that begins with
  // "a" and is longer, so it ranks higher.
  EXPECT_EQ(version_precedence("1.0.0-a-1", "1.0.0-a"), std::strong_ordering::greater);

  // A version that is not strictly well formed gives no order at all, on whichever side it stands.
  // This includes the leading "v" and the blank that versions_match forgives, so such text has to
  // be cleaned before it is ranked.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "v1.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                          "1.2.3+", "1.2.3+a..b", "1.2.3-ä", " 1.2.3", "1.2.-3", "a.b.c"}) {
    EXPECT_EQ(version_precedence(bad, "1.0.0"), std::nullopt) << bad;
    EXPECT_EQ(version_precedence("1.0.0", bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace corvane::update
