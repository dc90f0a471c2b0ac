// The hub's recorder status row over a real runtime and a private data folder, written to the fake
// cloud's `pack_hub_recorder_status` (its stored row and request log): disk and pending figures, the
// overrides on the derived reason, the optional columns, and the fallback to the basic column set.
#include "core/lumetra/status_rows/recorder_status_row.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/unit/lumetra/cloud_tick_support.hpp"
#include "tests/unit/lumetra/log_lines.hpp"

namespace corvane::lumetra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::logged;
using ::testing::StartsWith;
using testing_support::at;

constexpr const char* kRecorderStatusTable = "pack_hub_recorder_status";
constexpr std::string_view kNote = "；远程查看暂不可用（Hub 与云端的连接未就绪）";

TEST(RecorderStatusRowRules, PendingCountAndPermissionColumn) {
  const std::vector<SegmentFile> kept = {
      {"a", "/a", 5000, at("11:00:00"), at("11:01:00")},
      {"b", "/b", 5000, at("11:01:00"), at("11:02:00")},
      {"c", "/c", 5000, at("11:02:00"), at("11:03:00")},
  };
  EXPECT_EQ(count_pending_segments(kept, std::nullopt), 3u);
  EXPECT_EQ(count_pending_segments(kept, at("11:01:00")), 1u);  // strictly later only
  EXPECT_EQ(count_pending_segments(kept, at("12:00:00")), 0u);
  EXPECT_EQ(count_pending_segments({}, std::nullopt), 0u);

  EXPECT_EQ(camera_permission_column(std::nullopt), std::nullopt);
  EXPECT_EQ(camera_permission_column(CameraAccess::kGranted), "authorized");
  EXPECT_EQ(camera_permission_column(CameraAccess::kDenied), "denied");
  EXPECT_EQ(camera_permission_column(CameraAccess::kNotDetermined), "not_determined");
  EXPECT_EQ(camera_permission_column(CameraAccess::kUnknown), "unknown");
}

class RecorderStatusRow : public ::testing::Test {
 protected:
  Status upsert(CloudGate gate = CloudGate::kOpen, bool ready = true) {
    return w_.run(upsert_recorder_status(w_.context, w_.section, *w_.rt, gate, ready));
  }
  json stored() const {
    const json rows = w_.cloud.rows(kRecorderStatusTable);
    if (rows.size() != 1) throw std::runtime_error("expected one row, have " + rows.dump());
    return rows[0];
  }
  json last_body() const {
    const json posts = w_.table_requests("POST", kRecorderStatusTable);
    if (posts.empty()) throw std::runtime_error("no row was sent");
    return w_.body_of(posts.back());
  }
  StatusSnapshot snapshot() { return w_.run(w_.rt->lumetra_status_snapshot()); }

  testing_support::CloudStepWorld w_;
};

TEST_F(RecorderStatusRow, WithoutSegmentsTheFiguresAreEmpty) {
  w_.run(w_.rt->set_recorder_status(RecorderState::kRecording, ""));
  ASSERT_TRUE(upsert());
  const json row = stored();
  EXPECT_TRUE(row["last_segment_at"].is_null());
  EXPECT_EQ(row["disk_used_bytes"], 0);
  EXPECT_EQ(row["disk_cap_bytes"], 100ull * 1073741824ull);
  EXPECT_EQ(row["pending_segments"], 0);
  EXPECT_EQ(row["hub_id"], "hub-1");
  EXPECT_EQ(row["organization_id"], "org-1");
  EXPECT_EQ(row["state"], "recording");
  EXPECT_EQ(row["recording"], true);
  EXPECT_EQ(row["reason_code"], "ok");
  EXPECT_EQ(row["over_cap_protected"], false);
  EXPECT_EQ(snapshot(), (StatusSnapshot{.reason_code = "ok", .pending_segments = 0}));
  EXPECT_EQ(w_.table_requests("POST", kRecorderStatusTable)[0]["query"], "on_conflict=hub_id");
}

TEST_F(RecorderStatusRow, DiskAndPendingCountOnlyKeptSegments) {
  const WallTime now = w_.clock->wall_now();
  w_.segment(at("11:50:00"), 5000, at("11:51:00"));
  w_.segment(at("11:51:00"), 100, now - 61s);  // a leftover fragment: neither summed nor pending
  w_.segment(at("11:59:30"), 100, now - 1s);   // small but still being written: both
  ASSERT_TRUE(upsert());
  json row = stored();
  EXPECT_EQ(row["disk_used_bytes"], 5100);
  EXPECT_EQ(row["pending_segments"], 2);  // no sync yet: every kept file
  EXPECT_EQ(row["last_segment_at"], "2024-05-01T11:59:30+00:00");
  EXPECT_EQ(last_body()["last_segment_at"], "2024-05-01T11:59:30+00:00");

  w_.run(w_.rt->set_last_sync_at(at("11:55:00")));
  ASSERT_TRUE(upsert());
  EXPECT_EQ(stored()["pending_segments"], 1);
  EXPECT_EQ(snapshot().pending_segments, 1u);
}

TEST_F(RecorderStatusRow, StateReasonAndDetail) {
  struct Case {
    const char* what;
    CloudGate gate;
    RecorderState kind;
    std::string message;
    std::vector<LumetraCameraStatus> cameras;
    bool release_failure;
    std::string state;
    std::string reason;
    std::string detail;  // empty: checked by the case's own lines below
  };
  const LumetraCameraStatus recording_camera{
      .local_key = "k", .camera_id = "cam-a", .state = "recording", .detail = "前台摄像头录像中"};
  const LumetraCameraStatus recording_blank{.local_key = "k", .camera_id = "cam-a", .state = "recording", .detail = ""};
  const std::vector<Case> cases = {
      {"cloud off, one camera still records",
       CloudGate::kCloudOff,
       RecorderState::kStopped,
       "",
       {recording_camera},
       false,
       "recording",
       "ok",
       "前台摄像头录像中"},
      {"a recording camera without detail",
       CloudGate::kCloudOff,
       RecorderState::kStopped,
       "",
       {recording_blank},
       false,
       "recording",
       "ok",
       "正在录像"},
      {"kind error with a release failure",
       CloudGate::kOpen,
       RecorderState::kError,
       "boom",
       {recording_camera},
       true,
       "error",
       "camera_release_failed",
       ""},
      {"kind recording ignores a release failure",
       CloudGate::kOpen,
       RecorderState::kRecording,
       "录像中",
       {},
       true,
       "recording",
       "ok",
       "录像中"},
      {"a blank message gives the kind's text",
       CloudGate::kOpen,
       RecorderState::kError,
       "  \t ",
       {},
       false,
       "error",
       "recorder_error",
       "录像模块异常"},
      {"cloud off",
       CloudGate::kCloudOff,
       RecorderState::kStopped,
       "",
       {},
       false,
       "stopped",
       "cloud_disabled",
       std::string(kCloudDisabledText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    w_.run(w_.rt->set_recorder_status(c.kind, c.message));
    w_.run(w_.rt->set_lumetra_camera_list(c.cameras));
    w_.run(w_.rt->clear_release_failure());
    if (c.release_failure) w_.run(w_.rt->record_release_failure("kill_unconfirmed", 4242));
    ASSERT_TRUE(upsert(c.gate));
    const json row = stored();
    EXPECT_EQ(row["state"], c.state);
    EXPECT_EQ(row["recording"], c.state == "recording");
    EXPECT_EQ(row["reason_code"], c.reason);
    EXPECT_EQ(snapshot().reason_code, c.reason);
    if (!c.detail.empty()) {
      EXPECT_EQ(row["detail"], c.detail);
    } else {
      EXPECT_THAT(row["detail"].get<std::string>(), HasSubstr("采集进程 pid 4242"));
    }
  }
}

TEST_F(RecorderStatusRow, WithoutMachineChannelTheRemoteViewNoteComesOnce) {
  w_.context.hub_api.reset();
  w_.run(w_.rt->set_recorder_status(RecorderState::kRecording, "录像中"));
  ASSERT_TRUE(upsert());
  EXPECT_EQ(stored()["detail"], "录像中" + std::string(kNote));

  // The next row from the same state gets no second note: nothing carries the last row's detail over.
  ASSERT_TRUE(upsert());
  EXPECT_EQ(stored()["detail"], "录像中" + std::string(kNote));

  // Without a ready binding the note is not added either.
  w_.run(w_.rt->set_recorder_status(RecorderState::kRecording, "录像中"));
  ASSERT_TRUE(upsert(CloudGate::kOpen, false));
  EXPECT_EQ(stored()["detail"], "录像中");
  EXPECT_EQ(stored()["reason_code"], "binding_not_ready");
}

TEST_F(RecorderStatusRow, CameraPermissionColumnOnlyWhenAccessIsKnown) {
  ASSERT_TRUE(upsert());
  EXPECT_EQ(last_body().size(), 12u);
  EXPECT_FALSE(last_body().contains("camera_permission"));

  w_.run(w_.rt->set_camera_access(CameraAccess::kGranted));
  ASSERT_TRUE(upsert());
  EXPECT_EQ(last_body().size(), 13u);
  EXPECT_EQ(stored()["camera_permission"], "authorized");
}

TEST_F(RecorderStatusRow, AnOlderTableGetsTheBasicColumns) {
  w_.cloud.put_table(json::parse(
      testing::read_file(testing::fakes_dir() / "cloud" / "schema-variants" / "pack_hub_recorder_status.json")));
  w_.run(w_.rt->set_camera_access(CameraAccess::kDenied));
  LogCapture log;
  ASSERT_TRUE(upsert());
  const auto warnings = logged(log, "WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], StartsWith("lumetra: 状态行全字段写入失败（Supabase 400"));
  EXPECT_THAT(warnings[0], HasSubstr("），降级旧字段集重试（reason/pending 暂不上报，migration 891 应用后自动恢复）"));
  const json row = stored();
  EXPECT_EQ(row.size(), 10u);
  EXPECT_EQ(row["state"], "stopped");
  EXPECT_EQ(w_.table_requests("POST", kRecorderStatusTable).size(), 2u);
}

TEST_F(RecorderStatusRow, BothWritesRefusedReturnTheBasicErrorAndStillUpdateTheSnapshot) {
  w_.cloud.add_fault({{"method", "POST"},
                      {"path", std::string("/rest/v1/") + kRecorderStatusTable},
                      {"times", 1},
                      {"status", 400},
                      {"json", {{"message", "full refused"}}}});
  w_.cloud.add_fault({{"method", "POST"},
                      {"path", std::string("/rest/v1/") + kRecorderStatusTable},
                      {"status", 503},
                      {"json", {{"message", "basic refused"}}}});
  w_.segment(at("11:50:00"), 5000, at("11:51:00"));
  const Status written = upsert();
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().text, StartsWith("Supabase 503"));
  EXPECT_THAT(written.error().text, HasSubstr("basic refused"));
  EXPECT_EQ(snapshot(), (StatusSnapshot{.reason_code = "recorder_not_running", .pending_segments = 1}));
}

}  // namespace
}  // namespace corvane::lumetra
