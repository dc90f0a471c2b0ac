/*
 * Forwards TOML text unchanged to the shared tomllib_read and returns its ordered JSON.
 */
#include "config_test_util.hpp"

#include <cstdio>

#include <gtest/gtest.h>

#include "tests/support/tomllib.hpp"

namespace config_test {

nlohmann::ordered_json tomllib_read(const std::string& text) { return corvane::testing::tomllib_read(text); }

}  // namespace config_test
