#include <filesystem>

#include "tests/support/test_support.hpp"

namespace corvane::testing {

std::filesystem::path fakes_dir() { return CORVANE_TEST_FAKES_DIR; }
std::filesystem::path test_binary_dir() { return CORVANE_TEST_BINARY_DIR; }

}  // namespace corvane::testing
