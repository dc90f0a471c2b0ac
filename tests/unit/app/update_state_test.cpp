// Whether the running version waits for its health confirmation, read from update-state.json.
#include "app/updater/update_state.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace {

using corvane::app::awaits_health_confirmation;
using corvane::testing::TempDir;
using corvane::testing::write_file;

struct StateCase {
  const char* name;
  std::optional<std::string> file;  // none: no file
  bool waits;
};
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class AwaitsHealthConfirmation : public ::testing::TestWithParam<StateCase> {};

TEST_P(AwaitsHealthConfirmation, OnlyWhileTheFileNamesTheRunningVersionAsPending) {
  TempDir dir;
  if (GetParam().file) write_file(dir / "update-state.json", *GetParam().file);
  EXPECT_EQ(awaits_health_confirmation(dir.path(), "1.4.0"), GetParam().waits);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AwaitsHealthConfirmation,
    ::testing::Values(
        StateCase{"NoFile", std::nullopt, false},
        StateCase{"RunningVersionPending", R"({"pending_version": "1.4.0", "boot_attempts": 1})", true},
        StateCase{
            "WrittenFormWithEveryKey",
            "{\n  \"pending_version\": \"1.4.0\",\n  \"boot_attempts\": 2,\n  \"last_good_version\": \"1.3.9\"\n}",
            true},
        StateCase{"AnotherVersionPending", R"({"pending_version": "1.5.0"})", false},
        StateCase{"NothingPending", R"({"pending_version": null, "last_good_version": "1.4.0"})", false},
        StateCase{"NoPendingKey", R"({"boot_attempts": 2})", false},
        StateCase{"PendingNotText", R"({"pending_version": 140})", false},
        StateCase{"NotJson", "pending_version=1.4.0", false}, StateCase{"NotAnObject", R"(["1.4.0"])", false},
        StateCase{"Empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
