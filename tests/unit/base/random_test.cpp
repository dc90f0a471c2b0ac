/*
 * Checks random output by pattern, length and number of distinct values, since the values
 * themselves cannot be predicted.
 */
#include "core/base/random.hpp"

#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

using namespace corvane;

TEST(Random, UuidV4IsCanonicalLowerCase) {
  // The third group starts with the version digit 4; the fourth starts with 8, 9, a or b because
  // its top two bits are fixed.
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Random, TokensAreLowerCaseHex) {
  const std::regex shape("^[0-9a-f]{64}$");
  const auto a = random_token(32);
  const auto b = random_token(32);
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(random_token(0), "");
  // Each byte becomes two hex digits, so 3 bytes give 6 characters.
  EXPECT_EQ(random_token(3).size(), 6u);
}

TEST(Random, LargeRequestsAreFilledCompletely) {
  // Larger than one getrandom call is guaranteed to return; all of it must be filled.
  const auto bytes = random_bytes(1 << 20);
  ASSERT_EQ(bytes.size(), 1u << 20);
  std::size_t zero_tail = 0;
  for (auto it = bytes.rbegin(); it != bytes.rend() && *it == '\0'; ++it) ++zero_tail;
  // A buffer filled only in part would end in a long run of zeros, which random data practically
  // never does.
  EXPECT_LT(zero_tail, 16u);
  std::set<unsigned char> values(bytes.begin(), bytes.end());
  EXPECT_EQ(values.size(), 256u);
}

TEST(Random, U32Varies) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 100; ++i) seen.insert(random_u32());
  EXPECT_GT(seen.size(), 90u);
}
