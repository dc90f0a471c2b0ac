/*
 * Checks byte-string equality for equal texts, differences at either end, prefixes on both sides
 * and embedded NUL bytes.
 */
#include "core/base/secure_compare.hpp"

#include <string>

#include <gtest/gtest.h>

using namespace corvane;

TEST(ConstantTimeEquals, ComparesBytes) {
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_TRUE(constant_time_equals("secret-token", "secret-token"));
  EXPECT_FALSE(constant_time_equals("secret-token", "secret-tokeN"));
  EXPECT_FALSE(constant_time_equals("Secret-token", "secret-token"));
  EXPECT_FALSE(constant_time_equals("secret", "secret-token"));
  EXPECT_FALSE(constant_time_equals("secret-token", "secret"));
  EXPECT_FALSE(constant_time_equals("", "x"));
  // The explicit length keeps the bytes behind the NUL, so the next pair differs only after it.
  EXPECT_TRUE(constant_time_equals(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(constant_time_equals(std::string("a\0b", 3), std::string("a\0c", 3)));
}
