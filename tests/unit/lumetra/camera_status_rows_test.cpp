// The per-camera status rows against the fake cloud's `pack_hub_camera_status` (its rows and request
// log): which entries are sent, the stale-camera warning and the row-failure warning, each written
// once per distinct text, and the row's columns.
#include "core/lumetra/status_rows/camera_status_rows.hpp"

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

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::logged;

constexpr const char* kCameraStatusTable = "pack_hub_camera_status";
// The warning ends with the stale ids, joined by commas, appended to this text.
constexpr const char* kStaleWarning =
    "lumetra: 每相机状态含已不在云端名册的 camera_id（条目身份陈旧，已剔除防整批外键失败）：";

// Members not named here stay absent, which the null-column check below depends on.
LumetraCameraStatus status_entry(std::optional<std::string> camera_id, std::string key = "k") {
  return LumetraCameraStatus{.local_key = std::move(key), .camera_id = std::move(camera_id), .state = "recording"};
}

// The list set by statuses() is kept in the runtime and read by upsert(). The memo lives as long
// as the fixture, so repeated calls within a test share what was already logged; a fresh memo per
// call would warn every time.
class CameraStatusRows : public ::testing::Test {
 protected:
  void statuses(std::vector<LumetraCameraStatus> list) { w_.run(w_.rt->set_lumetra_camera_list(std::move(list))); }
  void upsert() { w_.run(upsert_camera_status(w_.context, *w_.rt, memo_)); }
  json posts() const { return w_.table_requests("POST", kCameraStatusTable); }

  testing_support::CloudStepWorld w_;
  CameraStatusLogMemo memo_;
};

TEST_F(CameraStatusRows, NoEntriesSendNothingAndLogNothing) {
  LogCapture log;
  upsert();
  EXPECT_THAT(posts(), IsEmpty());
  EXPECT_THAT(logged(log), IsEmpty());
}

TEST_F(CameraStatusRows, OnlyRosterCamerasAreSentAndStaleOnesWarnOncePerSet) {
  // With a roster set, one of the four entries below is sent. "cam-c" isn't on the roster and is
  // reported as stale; the entries with no id or an empty one are dropped without a warning.
  w_.set_roster({"cam-a", "cam-b"});
  LumetraCameraStatus a = status_entry("cam-a", "front");
  a.detail = "正在录像";
  a.station_id = "st-1";
  a.last_snapshot_at = "2024-05-01T11:59:00+00:00";
  statuses({a, status_entry("cam-c"), status_entry(std::nullopt), status_entry("")});
  LogCapture log;

  upsert();
  const json sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  // The conflict columns make the POST an upsert in PostgREST, keyed by hub and camera, so a later
  // pass can update the same row.
  EXPECT_EQ(sent[0]["query"], "on_conflict=hub_id,camera_id");
  const json body = w_.body_of(sent[0]);
  ASSERT_TRUE(body.is_array());
  ASSERT_EQ(body.size(), 1u);
  const json& row = body[0];
  EXPECT_EQ(row["organization_id"], "org-1");
  EXPECT_EQ(row["hub_id"], "hub-1");
  EXPECT_EQ(row["camera_id"], "cam-a");
  EXPECT_EQ(row["local_key"], "front");
  EXPECT_EQ(row["state"], "recording");
  EXPECT_EQ(row["detail"], "正在录像");
  EXPECT_EQ(row["station_id"], "st-1");
  // The time comes from the world's clock, in the form with a numeric offset.
  EXPECT_EQ(row["updated_at"], format_rfc3339(w_.clock->wall_now(), TimeForm::kOffset));
  // Absent values are sent as null members, not left out.
  for (const char* column : {"reason", "snapshot_degraded_reason", "snapshot_reason"}) {
    ASSERT_TRUE(row.contains(column)) << column;
    EXPECT_TRUE(row[column].is_null()) << column;
  }
  EXPECT_EQ(w_.cloud.rows(kCameraStatusTable).size(), 1u);
  EXPECT_THAT(logged(log, "WARN"), ElementsAre(std::string(kStaleWarning) + "cam-c"));

  // The same stale set says nothing; a changed one warns again.
  upsert();
  // The capture still holds the first warning, so a count of one means that the second pass added
  // none.
  EXPECT_EQ(logged(log, "WARN").size(), 1u);
  statuses({a, status_entry("cam-c"), status_entry("cam-d")});
  upsert();
  EXPECT_THAT(logged(log, "WARN"),
              ElementsAre(std::string(kStaleWarning) + "cam-c", std::string(kStaleWarning) + "cam-c,cam-d"));
  // Three passes with one sendable camera each: silence in the log doesn't mean that the row was
  // skipped.
  EXPECT_EQ(posts().size(), 3u);
}

TEST_F(CameraStatusRows, AnEmptyRosterSendsEveryCameraWithAnEmptyHubAsIs) {
  // No roster is set here, and an empty one must not be read as "every camera is stale", which
  // would drop all the rows. The entry without an id is still left out.
  w_.context.hub_row_id = "";
  statuses({status_entry("cam-a"), status_entry("cam-b"), status_entry(std::nullopt)});
  LogCapture log;
  upsert();
  std::vector<std::string> sent;
  // Each camera travels in its own request, as an array holding one row.
  for (const json& request : posts()) {
    const json row = w_.body_of(request)[0];
    EXPECT_EQ(row["hub_id"], "");
    sent.push_back(row["camera_id"].get<std::string>());
  }
  EXPECT_THAT(sent, ElementsAre("cam-a", "cam-b"));
  EXPECT_THAT(logged(log, "WARN"), IsEmpty());
}

TEST_F(CameraStatusRows, RowFailuresWarnOncePerCameraAndText) {
  // No "times" is given, so the fault stays in force for all the posts of this test.
  w_.cloud.add_fault(
      {{"method", "POST"}, {"path", std::string("/rest/v1/") + kCameraStatusTable}, {"status", 503}, {"text", "down"}});
  const std::string prefix = "lumetra: 每相机状态单行上行失败（camera_id=";
  statuses({status_entry("cam-a")});
  LogCapture log;
  upsert();
  upsert();
  const auto first = logged(log, "WARN");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_THAT(first[0], ::testing::StartsWith(prefix + "cam-a，下轮重试）：Supabase 503"));

  // Two failing cameras alternate, so every failure is news.
  statuses({status_entry("cam-a"), status_entry("cam-b")});
  upsert();
  upsert();
  std::vector<std::string> cameras;
  // Cuts out the five characters of the camera id that follow the prefix.
  for (const std::string& line : logged(log, "WARN")) cameras.push_back(line.substr(prefix.size(), 5));
  // The memo remembers only the last text. The first "cam-a" is the warning from before the list
  // changed; the third pass repeats that text for cam-a, stays silent and logs only cam-b. In the
  // fourth pass both differ from the text before them, so both are logged.
  EXPECT_THAT(cameras, ElementsAre("cam-a", "cam-b", "cam-a", "cam-b"));
  // One bad row never stops the next: every row was tried.
  EXPECT_EQ(posts().size(), 6u);
}

}  // namespace
}  // namespace corvane::lumetra
