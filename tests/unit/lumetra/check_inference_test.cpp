// The adapter between check plans and the recognition engines: verdicts read out of outcomes, the
// simulation flag and the context text sent with a picture.
#include "core/lumetra/cloud_sync/check_inference.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::lumetra {
namespace {

using check_engines::InferenceOutcome;
using nlohmann::json;

// The status is exactly "ok", which leaves the decision to the raw value.
InferenceOutcome ok_with(json raw, std::string message = "msg") { return {"ok", std::move(message), std::move(raw)}; }

TEST(CheckVerdict, OnlyOkWithPassOrWarnGivesOne) {
  struct Case {
    const char* name;
    InferenceOutcome outcome;
    std::optional<std::string> verdict;
  };
  // Status and verdict are both compared exactly, without trimming or folding case. The
  // "unavailable" and "Ok" cases carry a perfectly good "pass" in their raw value and still give
  // none: the verdict counts only under the status "ok".
  const Case cases[] = {
      {"pass", ok_with({{"verdict", "pass"}}), "pass"},
      {"warn", ok_with({{"verdict", "warn"}}), "warn"},
      {"capitalised", ok_with({{"verdict", "Pass"}}), std::nullopt},
      {"fail", ok_with({{"verdict", "fail"}}), std::nullopt},
      {"padded", ok_with({{"verdict", " pass"}}), std::nullopt},
      {"not a string", ok_with({{"verdict", true}}), std::nullopt},
      {"no verdict member", ok_with({{"confidence", 0.5}}), std::nullopt},
      {"raw not an object", ok_with(json::array({"pass"})), std::nullopt},
      {"unavailable", {"unavailable", "box down", json{{"verdict", "pass"}}}, std::nullopt},
      {"status Ok", {"Ok", "", json{{"verdict", "pass"}}}, std::nullopt},
      {"no raw", {"ok", "done", std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto verdict = parse_check_verdict(c.outcome);
    // Reduces the result to its verdict text, so that one comparison covers both the absent and
    // the present case.
    EXPECT_EQ(verdict ? std::optional(verdict->verdict) : std::nullopt, c.verdict) << c.name;
  }
}

TEST(CheckVerdict, ConfidenceIsANumberClampedToTheUnitRange) {
  struct Case {
    json confidence;
    double expected;
  };
  // Numbers are clamped, 1.7 to 1.0 and -0.2 to 0.0, and integers count as numbers. The text "0.9"
  // is not parsed and gives 0.0, as null does.
  const Case cases[] = {{1.7, 1.0}, {-0.2, 0.0}, {0.42, 0.42}, {"0.9", 0.0}, {1, 1.0}, {0, 0.0}, {nullptr, 0.0}};
  for (const Case& c : cases) {
    const auto verdict = parse_check_verdict(ok_with({{"verdict", "warn"}, {"confidence", c.confidence}}));
    // An unusable confidence lowers the number but must not cost the verdict itself.
    ASSERT_TRUE(verdict) << c.confidence.dump();
    EXPECT_DOUBLE_EQ(verdict->confidence, c.expected) << c.confidence.dump();
  }
  EXPECT_DOUBLE_EQ(parse_check_verdict(ok_with({{"verdict", "pass"}}))->confidence, 0.0);
}

TEST(CheckVerdict, BlankDetailFallsBackToTheMessage) {
  struct Case {
    json raw;
    std::string detail;
  };
  // A detail with any visible text is kept with its outer blanks. A blank one, one of another type
  // or a missing one is replaced by the outcome's message.
  const Case cases[] = {
      {{{"verdict", "pass"}, {"detail", " two boxes "}}, " two boxes "},
      {{{"verdict", "pass"}, {"detail", " \t\u3000"}}, "the message"},
      {{{"verdict", "pass"}, {"detail", ""}}, "the message"},
      {{{"verdict", "pass"}, {"detail", 3}}, "the message"},
      {{{"verdict", "pass"}}, "the message"},
  };
  for (const Case& c : cases) {
    const auto verdict = parse_check_verdict(ok_with(c.raw, "the message"));
    ASSERT_TRUE(verdict) << c.raw.dump();
    EXPECT_EQ(verdict->detail, c.detail) << c.raw.dump();
  }
}

TEST(CheckVerdict, SimulationFlagByModeAndRaw) {
  struct Case {
    const char* mode;
    std::optional<json> raw;
    bool simulated;
  };
  // The mode is trimmed and its case ignored. A mode other than edge counts as simulated even if
  // the raw value says false. For edge the raw value decides, and only a JSON true does it: the
  // text "true", a missing member and no raw value at all mean a real result.
  const Case cases[] = {
      {"", json{{"simulation", false}}, true},        {" Local ", std::nullopt, true},
      {"other", json{{"simulation", false}}, true},   {" Edge ", json{{"simulation", true}}, true},
      {" Edge ", json{{"simulation", false}}, false}, {"edge", json{{"verdict", "pass"}}, false},
      {"edge", json{{"simulation", "true"}}, false},  {"edge", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_simulated_result(c.mode, InferenceOutcome{"ok", "", c.raw}), c.simulated)
        << "'" << c.mode << "' " << (c.raw ? c.raw->dump() : "none");
  }
}

TEST(CheckContext, CompactInFixedOrderWithExpectedAsRead) {
  CheckPlan plan;
  plan.id = "p1";
  plan.window_id = "w 1";
  plan.organization_id = "org-1";
  plan.check_kind = "count";
  plan.trigger_point = "after_pack";
  // Given with "total_qty" first and printed with "items" first: object members come out sorted by
  // name, at each depth, so equal content gives equal text. Non-ASCII text stays as it is, without
  // escapes.
  plan.expected = json::parse(R"({"total_qty": 2, "items": [{"sku": "A-1", "qty": 2}], "note": "封口"})");
  // The plan's own id and its organization are not part of what the engine receives.
  EXPECT_EQ(check_context_json(plan),
            R"({"check":"count","expected":{"items":[{"qty":2,"sku":"A-1"}],"note":"封口","total_qty":2},)"
            R"("trigger":"after_pack","window_id":"w 1"})");

  // An expectation that isn't an object is passed on unchanged.
  plan.expected = json::array({1, "x"});
  EXPECT_EQ(check_context_json(plan),
            R"({"check":"count","expected":[1,"x"],"trigger":"after_pack","window_id":"w 1"})");
}

}  // namespace
}  // namespace corvane::lumetra
