#include "core/lumetra/segments/recorder_helpers.hpp"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/base/json_reader.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/lumetra/segment_support.hpp"

namespace corvane::lumetra {
namespace {

using namespace std::chrono_literals;
using capture::RtspCredentials;
using testing_support::at;

TEST(RecorderHelpers, ReplaceIfChanged) {
  std::optional<std::string> slot;
  EXPECT_TRUE(replace_if_changed(slot, ""));  // an empty slot always counts as changed
  EXPECT_EQ(slot, "");
  EXPECT_FALSE(replace_if_changed(slot, ""));
  EXPECT_TRUE(replace_if_changed(slot, "recording|cam-1"));
  EXPECT_EQ(slot, "recording|cam-1");
  EXPECT_FALSE(replace_if_changed(slot, "recording|cam-1"));
  EXPECT_EQ(slot, "recording|cam-1");
  EXPECT_TRUE(replace_if_changed(slot, "recording|cam-1 "));
  EXPECT_EQ(slot, "recording|cam-1 ");
}

TEST(RecorderHelpers, NewerSnapshot) {
  const CameraSnapshot early{"early", at("10:00:00.000000001")};
  const CameraSnapshot late{"late", at("10:00:00.000000002")};
  const CameraSnapshot tie{"tie", at("10:00:00.000000001")};
  struct Case {
    std::optional<CameraSnapshot> a;
    std::optional<CameraSnapshot> b;
    std::optional<CameraSnapshot> newer;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {early, std::nullopt, early},
      {std::nullopt, early, early},
      {early, late, late},
      {late, early, late},
      {early, tie, early},  // equal times: a
      {tie, early, tie},
  };
  for (const Case& c : cases) EXPECT_EQ(newer_snapshot(c.a, c.b), c.newer);
}

TEST(RecorderHelpers, FreshSegmentNeedsSizeAndARecentWrite) {
  corvane::testing::ScopedEnv tz("TZ", "UTC");
  corvane::testing::TempDir dir;
  const auto since = at("10:00:00");
  struct Case {
    std::uint64_t size;
    WallTime modified;
    bool fresh;
  };
  const std::vector<Case> cases = {
      {4096, since, true},
      {4095, since, false},
      {4096, since - 1ns, false},
      {100000, since + 1s, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto folder = dir.path() / std::to_string(i);
    testing_support::write_segment(folder, at("09:59:00"), cases[i].size, cases[i].modified);
    const auto list = list_segments_sorted(folder);
    EXPECT_EQ(has_fresh_segment(list, since), cases[i].fresh) << "case " << i;
  }
  // one fresh segment among stale ones is enough
  const auto mixed = dir.path() / "mixed";
  testing_support::write_segment(mixed, at("09:57:00"), 100, since + 5s);
  testing_support::write_segment(mixed, at("09:58:00"), 5000, since + 5s);
  testing_support::write_segment(mixed, at("09:59:00"), 5000, since - 5s);
  EXPECT_TRUE(has_fresh_segment(list_segments_sorted(mixed), since));
  EXPECT_FALSE(has_fresh_segment({}, since));
}

TEST(RecorderHelpers, CodedMessage) {
  EXPECT_EQ(coded_message("SNAP_TIMEOUT", "抽帧超时"), "[SNAP_TIMEOUT] 抽帧超时");
  EXPECT_EQ(coded_message("", ""), "[] ");
}

TEST(RecorderHelpers, CredentialFingerprint) {
  EXPECT_EQ(rtsp_credential_fingerprint(std::nullopt), "none");
  const std::string base = rtsp_credential_fingerprint(RtspCredentials{"admin", "s3cret!"});
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(rtsp_credential_fingerprint(RtspCredentials{"admin", "s3cret!"}), base);  // stable

  const std::vector<RtspCredentials> others = {
      {"admin", "s3cret?"},
      {"admin2", "s3cret!"},
      {"", "s3cret!"},
      {"admin", ""},
      {"", ""},
      // the zero byte keeps where the user name ends
      {"admins", "3cret!"},
  };
  std::set<std::string> seen{base, "none"};
  for (const auto& credentials : others) {
    const std::string fingerprint = rtsp_credential_fingerprint(credentials);
    EXPECT_TRUE(seen.insert(fingerprint).second) << credentials.username << "/" << credentials.password;
    if (!credentials.password.empty()) EXPECT_EQ(fingerprint.find(credentials.password), std::string::npos);
  }
  // A password made of hex digits is not repeated either.
  const std::string hex_password = "00deadbeef";
  EXPECT_EQ(rtsp_credential_fingerprint(RtspCredentials{"u", hex_password}).find(hex_password), std::string::npos);
}

TEST(RecorderHelpers, StallThreshold) {
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> cases = {
      {0, 300}, {1, 300}, {60, 300}, {75, 300}, {76, 304}, {300, 1200}, {0xFFFFFFFFu, 4ull * 0xFFFFFFFFull}};
  for (const auto& [segment_seconds, threshold] : cases) {
    EXPECT_EQ(stall_threshold_secs(segment_seconds), threshold) << segment_seconds;
  }
}

TEST(RecorderHelpers, ProtectedFileNames) {
  const auto rows = codec::parse_json(R"([
    {"file_name": "seg-a.mp4", "protected": true},
    {"file_name": "seg-b.mp4", "protected": "true"},
    {"file_name": "seg-c.mp4", "protected": false},
    {"file_name": "seg-d.mp4", "protected": 1},
    {"file_name": "seg-e.mp4"},
    {"file_name": 5, "protected": true},
    {"protected": true},
    ["seg-f.mp4", true],
    "seg-g.mp4",
    null,
    {"file_name": "seg-a.mp4", "protected": true, "extra": {}},
    {"file_name": "", "protected": true}
  ])")
                        .value();
  const std::vector<nlohmann::json> list(rows.begin(), rows.end());
  EXPECT_EQ(protected_file_names(list), (std::set<std::string>{"", "seg-a.mp4"}));
  EXPECT_TRUE(protected_file_names({}).empty());
}

TEST(RecorderHelpers, ReadReconcileOutbox) {
  const WallTime full_at = parse_rfc3339("2024-05-01T08:30:00.25Z").value();
  struct Case {
    std::string text;
    std::optional<ReconcileOutbox> outbox;  // none: refused
  };
  const std::vector<Case> cases = {
      {R"({"deleted":["seg-a.mp4","cam/seg-b.mp4"],"last_full_at":"2024-05-01T08:30:00.25Z"})",
       ReconcileOutbox{{"seg-a.mp4", "cam/seg-b.mp4"}, full_at}},
      {"{}", ReconcileOutbox{}},
      {R"( {"last_full_at":null} )", ReconcileOutbox{}},
      {"\n{\"deleted\":[]}\n\t", ReconcileOutbox{}},
      {R"({"future":{"x":[1,2]},"deleted":["s"],"also":1})", ReconcileOutbox{{"s"}, std::nullopt}},
      {R"({"last_full_at":"2024-05-01T16:30:00.25+08:00"})", ReconcileOutbox{{}, full_at}},
      // refused: the caller starts from an empty outbox
      {R"({"deleted":["a"],"deleted":["b"]})", std::nullopt},
      {R"({"deleted":["a"]} x)", std::nullopt},
      {R"({"deleted":["a"]}{})", std::nullopt},
      {R"({"deleted":"a"})", std::nullopt},
      {R"({"deleted":[1]})", std::nullopt},
      {R"({"last_full_at":"yesterday"})", std::nullopt},
      {"", std::nullopt},
      {"{", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto outbox = read_reconcile_outbox(c.text);
    if (c.outbox) {
      ASSERT_TRUE(outbox.has_value()) << c.text << ": " << outbox.error().text;
      EXPECT_EQ(*outbox, *c.outbox) << c.text;
    } else {
      EXPECT_FALSE(outbox.has_value()) << c.text;
    }
  }
}

}  // namespace
}  // namespace corvane::lumetra
