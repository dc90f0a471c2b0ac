// The detection status action over the real server on loopback.
#include "core/vision/workers/detect_actions.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/json_writer.hpp"
#include "core/config/config_store.hpp"
#include "core/hub/edge_state.hpp"
#include "core/records/detect_outbox.hpp"
#include "core/records/saturation_degrade.hpp"
#include "core/vision/workers/vision_detect_runtime.hpp"
#include "tests/unit/ws/hub_actions_fixture.hpp"

namespace corvane::testing {
namespace {

using nlohmann::json;

constexpr const char* kDetectToken = "page-token-1";

class DetectActionsTest : public HubActionsTest {
 protected:
  void TearDown() override {
    server_.reset();
    if (detection_) detection_->shutdown();
  }

  // The hub with (or without) a detection runtime over the configuration folder, served.
  void start_detection(bool with_runtime = true) {
    start();
    if (with_runtime) {
      detection_ =
          vision::new_detection_runtime(config::config_dir().value(), nullptr, std::make_shared<edge::EdgeState>());
      state_->detection.set(detection_);
    }
    ASSERT_TRUE(vision::register_detect_actions(*state_));
    seed_entry("row-1", kPageOrigin, kDetectToken);
    serve();
    page_ = client();
  }

  json status(std::optional<std::string> token = std::string(kDetectToken)) {
    return call(*page_, "vision_detect.status", json::object(), std::move(token));
  }
  // The reply's data as written.
  std::string status_text() {
    const json reply = status();
    EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
    return codec::json_text(reply.value("data", json()));
  }
  std::filesystem::path pause_file() const {
    return config::config_dir().value() / "vision-detect" / "detect-paused.json";
  }

  std::shared_ptr<vision::DetectionRuntime> detection_;
  std::unique_ptr<TestClient> page_;
};

TEST_F(DetectActionsTest, FreshStateAndNoRuntimeAnswerTheEmptyState) {
  for (const bool with_runtime : {true, false}) {
    SCOPED_TRACE(with_runtime ? "fresh runtime" : "no runtime");
    start_detection(with_runtime);
    EXPECT_EQ(status_text(), R"({"outbox_pending":0,"paused":[],"saturation":{}})");
    const json reply = status();
    EXPECT_EQ(reply.at("id"), "r1");
    page_.reset();
    server_.reset();
    if (detection_) detection_->shutdown();
    detection_.reset();
  }
}

TEST_F(DetectActionsTest, PauseFileIsReadAfreshAndOnlyAnArrayOfTextsCounts) {
  start_detection();
  for (const char* text : {R"({"cam-1|intrusion":1})", "[1,2]", R"(["cam-1|intrusion"]x)"}) {
    write_file(pause_file(), text);
    EXPECT_EQ(status().at("data").at("paused"), json::array()) << text;
  }
  write_file(pause_file(), R"(["cam-1|intrusion"])");
  EXPECT_EQ(status().at("data").at("paused"), json({"cam-1|intrusion"}));
  write_file(pause_file(), R"(["cam-1|intrusion","cam-2|dock_door_open"])");
  EXPECT_EQ(status().at("data").at("paused"), json({"cam-1|intrusion", "cam-2|dock_door_open"}));
}

TEST_F(DetectActionsTest, SaturationRecordsAndQueuedEvents) {
  start_detection();
  {
    auto degrade = detection_->degrade().write_blocking();
    (*degrade)["cam-0"] = records::saturation_for_level(0, false);
    (*degrade)["cam-1"] = records::saturation_for_level(1, false);
    (*degrade)["cam-2"] = records::saturation_for_level(2, false);
    (*degrade)["cam-3"] = records::saturation_for_level(3, true);
  }
  for (const char* id : {"e1", "e2"}) {
    const Status appended = detection_->tasks().block_on(records::append_event_outbox(
        detection_->outbox(), json{{"event_id", id}, {"severity", "P2"}}, std::nullopt, {}));
    ASSERT_TRUE(appended);
  }
  EXPECT_EQ(status_text(), R"({"outbox_pending":2,"paused":[],"saturation":{)"
                           R"("cam-0":{"level":0,"ops_fps_cap":null,"pack_check_degrade_advised":false},)"
                           R"("cam-1":{"level":1,"ops_fps_cap":5.0,"pack_check_degrade_advised":false},)"
                           R"("cam-2":{"level":2,"ops_fps_cap":3.0,"pack_check_degrade_advised":false},)"
                           R"("cam-3":{"level":3,"ops_fps_cap":2.0,"pack_check_degrade_advised":true}}})");
}

TEST_F(DetectActionsTest, WithoutATokenTheDispatcherRefuses) {
  start_detection();
  const json reply = status(std::nullopt);
  EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
  EXPECT_EQ(reply.at("error").at("code"), "INVALID_TOKEN");
}

}  // namespace
}  // namespace corvane::testing
