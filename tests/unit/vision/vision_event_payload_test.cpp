#include "core/vision/workers/vision_event_payload.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/base/json_writer.hpp"

namespace corvane::vision {
namespace {

using nlohmann::json;

WallTime payload_utc(const char* text) { return parse_rfc3339(text).value(); }

EventContext full_context() {
  return EventContext{"org-1", "Dock 3", "wh-1", "hub-1", "cam-1", "Door 3", "packing_station", "st-9"};
}

EventContext bare_context() {
  EventContext context;
  context.organization_id = "org-1";
  context.camera_id = "cam-2";
  return context;
}

EventEpisode dock_episode() {
  EventEpisode e;
  e.event_id = "0b7e8f0a-3c1d-4e5f-8a9b-0c1d2e3f4a5b";
  e.code = "dock_door_open";
  e.category = "ops";
  e.priority = "P2";
  e.status = "ongoing";
  e.detector_code = "dock_door_open";
  e.detector_version = "1.2.0";
  e.pack_version = "2.0.1";
  e.confidence = 0.9f;
  e.context = json{{"entity_key", ""}, {"open_ratio", 0.75}};
  e.started_at = payload_utc("2026-12-15T01:30:00Z");
  e.last_seen = payload_utc("2026-12-15T01:30:00.0015Z");
  e.occurrences = 2;
  return e;
}

TEST(EventPayload, OpenEventWithWholeAndFractionalSeconds) {
  const json row = build_event_payload(dock_episode(), full_context(), {"cam-1", "dock_door_open", ""});
  EXPECT_EQ(
      codec::json_text(row),
      R"({"business_ref":{"camera_name":"Dock 3","kind":"packing_station","pack_key":"vision-core","ref":"st-9"},)"
      R"("camera_id":"cam-1","category":"ops","confidence":0.9,"delayed":false,)"
      R"("detail":{"entity_key":"","open_ratio":0.75},"detector_code":"dock_door_open","detector_version":"1.2.0",)"
      R"("event_id":"0b7e8f0a-3c1d-4e5f-8a9b-0c1d2e3f4a5b","event_type":"dock_door_open","evidence_tier":"keyframe_only",)"
      R"("hub_id":"hub-1","last_seen_at":"2026-12-15T01:30:00.001500+00:00","lifecycle":"ongoing",)"
      R"("organization_id":"org-1","pack_version":"2.0.1","point_label":"Door 3","recovered_at":null,"severity":"P2",)"
      R"("shadow":false,"started_at":"2026-12-15T01:30:00+00:00","trigger_count":2,"warehouse_id":"wh-1"})");
}

TEST(EventPayload, RecoveredEventWithABareContext) {
  EventEpisode e;
  e.event_id = "6a1f2e3d-4c5b-4a69-8877-665544332211";
  e.code = "camera_occlusion";
  e.category = "device";
  e.priority = "P1";
  e.status = "recovered";
  e.detector_code = "camera_occlusion";
  e.detector_version = "1.0.0";
  e.pack_version = "1.0.0";
  e.context = json{{"entity_key", ""}};
  e.started_at = payload_utc("2026-12-15T01:30:00Z");
  e.last_seen = payload_utc("2026-12-15T01:31:00.25Z");
  e.ended_at = payload_utc("2026-12-15T01:31:10Z");
  e.shadow = true;
  const json row = build_event_payload(e, bare_context(), {"cam-2", "camera_occlusion", ""});
  EXPECT_EQ(
      codec::json_text(row),
      R"({"business_ref":{"camera_name":"","kind":null,"pack_key":"vision-core","ref":""},)"
      R"("camera_id":"cam-2","category":"device","confidence":null,"delayed":false,"detail":{"entity_key":""},)"
      R"("detector_code":"camera_occlusion","detector_version":"1.0.0","event_id":"6a1f2e3d-4c5b-4a69-8877-665544332211",)"
      R"("event_type":"camera_occlusion","evidence_tier":"keyframe_only","hub_id":null,)"
      R"("last_seen_at":"2026-12-15T01:31:00.250+00:00","lifecycle":"recovered","organization_id":"org-1",)"
      R"("pack_version":"1.0.0","point_label":null,"recovered_at":"2026-12-15T01:31:10+00:00","severity":"P1",)"
      R"("shadow":true,"started_at":"2026-12-15T01:30:00+00:00","trigger_count":1,"warehouse_id":null})");
}

TEST(EventPayload, NvrEvent) {
  const EventContext nvr = build_nvr_event_context(full_context(), "nvr:192.0.2.10");
  EventEpisode e;
  e.event_id = "11111111-2222-4333-8444-555555555555";
  e.code = "nvr_offline";
  e.category = "device";
  e.priority = "P1";
  e.status = "triggered";
  e.detector_code = "camera_offline";
  e.detector_version = "1.0.0";
  e.pack_version = "1.0.0";
  e.context = episode_context("nvr:192.0.2.10", json{{"members_offline", {"cam-1", "cam-3"}}});
  e.started_at = e.last_seen = payload_utc("2026-12-15T01:30:00Z");
  const json row = build_event_payload(e, nvr, {"", "nvr_offline", "nvr:192.0.2.10"});
  EXPECT_EQ(
      codec::json_text(row),
      R"({"business_ref":{"camera_name":"nvr:192.0.2.10","kind":"nvr","pack_key":"vision-core","ref":"nvr:192.0.2.10"},)"
      R"("camera_id":null,"category":"device","confidence":null,"delayed":false,)"
      R"("detail":{"entity_key":"nvr:192.0.2.10","members_offline":["cam-1","cam-3"]},)"
      R"("detector_code":"camera_offline","detector_version":"1.0.0","event_id":"11111111-2222-4333-8444-555555555555",)"
      R"("event_type":"nvr_offline","evidence_tier":"keyframe_only","hub_id":"hub-1",)"
      R"("last_seen_at":"2026-12-15T01:30:00+00:00","lifecycle":"triggered","organization_id":"org-1",)"
      R"("pack_version":"1.0.0","point_label":null,"recovered_at":null,"severity":"P1","shadow":false,)"
      R"("started_at":"2026-12-15T01:30:00+00:00","trigger_count":1,"warehouse_id":"wh-1"})");
}

TEST(EventPayload, ReferenceIsTheSubjectElseTheContextsElseEmpty) {
  struct Case {
    const char* subject;
    std::optional<std::string> context_ref;
    const char* ref;
  };
  const Case cases[] = {
      {"", "st-9", "st-9"},
      {"", std::nullopt, ""},
      {"zone-a", "st-9", "zone-a"},
      {"zone-a", std::nullopt, "zone-a"},
  };
  for (const Case& c : cases) {
    EventContext context = full_context();
    context.ref = c.context_ref;
    const json row = build_event_payload(dock_episode(), context, {"cam-1", "zone_activity", c.subject});
    EXPECT_EQ(row.at("business_ref").at("ref"), c.ref) << "subject '" << c.subject << "'";
  }
}

TEST(EventPayload, ConfidenceIsTheShortestFloatTextOrNull) {
  struct Case {
    std::optional<float> confidence;
    const char* text;
  };
  const Case cases[] = {
      {0.9f, "0.9"},
      {0.123f, "0.123"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {std::nullopt, "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EventEpisode e = dock_episode();
    e.confidence = c.confidence;
    const json row = build_event_payload(e, full_context(), {"cam-1", "dock_door_open", ""});
    EXPECT_EQ(codec::json_text(row.at("confidence")), c.text) << c.text;
  }
}

TEST(PauseEventPayload, MetaEventOfAPausedDetector) {
  const json row = build_pause_event_payload(full_context(), "cam-1", "dock_door_open", kFlapPauseReason,
                                             payload_utc("2026-12-15T01:30:00.25Z"));
  EXPECT_EQ(
      codec::json_text(row),
      R"({"business_ref":{"camera_name":"Dock 3","kind":"packing_station","pack_key":"vision-core","ref":"st-9"},)"
      R"("camera_id":"cam-1","category":"device","delayed":false,"detail":{"reason":"条件反复抖动（疑似机位/光影故障）"},)"
      R"("detector_code":"dock_door_open","detector_version":"1.0.0",)"
      R"("event_id":"evt_pause_cam-1_1797298200250_dock_door_open","event_type":"detector_auto_paused",)"
      R"("evidence_tier":"keyframe_only","hub_id":"hub-1","last_seen_at":"2026-12-15T01:30:00.250+00:00",)"
      R"("lifecycle":"recovered","organization_id":"org-1","pack_version":"1.0.0","point_label":"Door 3",)"
      R"("recovered_at":"2026-12-15T01:30:00.250+00:00","severity":"P2","shadow":false,)"
      R"("started_at":"2026-12-15T01:30:00.250+00:00","trigger_count":1,"warehouse_id":"wh-1"})");
}

TEST(PauseEventPayload, BareContextAndEmptyCameraGiveNulls) {
  EventContext context;
  context.organization_id = "org-1";
  const json row = build_pause_event_payload(context, "", "camera_offline", kFrequencyPauseReason,
                                             payload_utc("2026-12-15T01:30:00Z"));
  EXPECT_EQ(codec::json_text(row),
            R"({"business_ref":{"camera_name":"","kind":null,"pack_key":"vision-core","ref":null},)"
            R"("camera_id":null,"category":"device","delayed":false,"detail":{"reason":"事件频次异常（疑似故障）"},)"
            R"("detector_code":"camera_offline","detector_version":"1.0.0",)"
            R"("event_id":"evt_pause__1797298200000_camera_offline","event_type":"detector_auto_paused",)"
            R"("evidence_tier":"keyframe_only","hub_id":null,"last_seen_at":"2026-12-15T01:30:00+00:00",)"
            R"("lifecycle":"recovered","organization_id":"org-1","pack_version":"1.0.0","point_label":null,)"
            R"("recovered_at":"2026-12-15T01:30:00+00:00","severity":"P2","shadow":false,)"
            R"("started_at":"2026-12-15T01:30:00+00:00","trigger_count":1,"warehouse_id":null})");
}

TEST(PauseEventPayload, TwoPausesOfOneCameraInOneMillisecondAreTwoRows) {
  const WallTime now = payload_utc("2026-12-15T01:30:00.250Z");
  const json flapping = build_pause_event_payload(full_context(), "cam-1", "dock_door_open", kFlapPauseReason, now);
  const json frequent = build_pause_event_payload(full_context(), "cam-1", "intrusion", kFrequencyPauseReason,
                                                  now + std::chrono::microseconds{900});
  EXPECT_NE(flapping.at("event_id"), frequent.at("event_id"));
  EXPECT_EQ(frequent.at("event_id"), "evt_pause_cam-1_1797298200250_intrusion");
}

TEST(EventContextOfAPlan, CopiesTheCamerasIdentity) {
  CameraDetectConfig plan;
  plan.camera_id = "cam-1";
  plan.organization_id = "org-1";
  plan.name = "Dock 3";
  plan.label = "Door 3";
  plan.hub_id = "hub-1";
  plan.warehouse_id = "wh-1";
  plan.target_kind = "zone";
  plan.target_ref = "zone-7";
  plan.nvr_key = "nvr:192.0.2.10";
  EXPECT_EQ(build_event_context(plan),
            (EventContext{"org-1", "Dock 3", "wh-1", "hub-1", "cam-1", "Door 3", "zone", "zone-7"}));
  CameraDetectConfig bare;
  bare.camera_id = "cam-2";
  bare.organization_id = "org-2";
  EXPECT_EQ(build_event_context(bare),
            (EventContext{"org-2", "", std::nullopt, std::nullopt, "cam-2", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(
      build_nvr_event_context(build_event_context(plan), "nvr:192.0.2.10"),
      (EventContext{"org-1", "nvr:192.0.2.10", "wh-1", "hub-1", std::nullopt, std::nullopt, "nvr", "nvr:192.0.2.10"}));
}

}  // namespace
}  // namespace corvane::vision
