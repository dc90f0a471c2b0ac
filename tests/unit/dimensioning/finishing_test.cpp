// Finishing of accepted measurements against the TLS fake of the cloud, with the CSV channel in a
// folder of the test: the three outcomes, the evidence pictures and their queue, and the merge of
// the job's own reply members.
#include "core/dimensioning/jobs/finishing.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/dimensioning/jobs/measure_job.hpp"
#include "core/records/dim_evidence_queue.hpp"
#include "core/records/dim_station_state.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/unit/dimensioning/measure_fixture.hpp"

namespace corvane::dimensioning::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The reply note starts with this text and continues with the reason for the failed upload, which
// the tests append or match separately.
constexpr const char* kQueuedNote = "上行未成功，记录已入本地队列待补传：";

// Most tests hand a ready FinishingInput to finish_measurement() and check the reply, the
// measurement queue, the evidence queue and the CSV lines. One runs the whole job instead, because
// it needs a station picture.
class FinishingTest : public MeasureTest {
 protected:
  // The /upload/ part of the path serves as the marker when a test searches log and reply for
  // leaked URLs.
  std::string slot_url(const std::string& kind) const { return cloud_.base_url() + "/upload/" + kind; }
  json slot(const std::string& kind) const {
    return {{"kind", kind}, {"key", "k-" + kind}, {"upload_url", slot_url(kind)}};
  }
  void puts_answer(const std::string& kind, int status) const {
    route("PUT", "/upload/" + kind, json::array({{{"status", status}}}));
  }
  // The measurement post answers `first`, a confirmation after it `then`.
  void posts_answer(json first, json then = {{"json", {{"ok", true}}}}) const {
    // Measurement and confirmation share one route and are told apart by their order alone. The
    // second answer stays unused when no confirmation is sent.
    route("POST", kMeasurements, json::array({std::move(first), std::move(then)}));
  }
  // Null leaves the evidence_uploads member out of the reply altogether, which stands for a cloud
  // that offers no slots.
  static json accepted_with(json slots) {
    json data = {{"id", "row-1"}};
    if (!slots.is_null()) data["evidence_uploads"] = std::move(slots);
    return {{"json", {{"ok", true}, {"data", std::move(data)}}}};
  }

  records::dim::SidecarMeasurement measurement(bool with_pictures) const {
    records::dim::SidecarMeasurement m;
    m.ok = true;
    m.length_mm = 300;
    m.width_mm = 200;
    m.height_mm = 100;
    m.confidence = 0.9;
    m.tilt_deg = 1.5;
    if (with_pictures) {
      records::dim::SidecarEvidenceImage picture{2, 1, evidence_picture()["rgb_b64"].get<std::string>()};
      // Both kinds get the same picture, so one expected JPEG serves for rgb and depth.
      m.evidence = records::dim::SidecarEvidence{picture, picture};
    }
    return m;
  }
  FinishingInput input(bool with_pictures) const {
    FinishingInput in;
    in.client_ref = "c-1";
    // The payload is what gets posted or queued. The pictures are not part of it: finishing takes
    // them from the measurement below.
    in.payload = {{"client_ref", "c-1"}, {"length_mm", 300},        {"width_mm", 200},
                  {"height_mm", 100},    {"measured_at", kNowText}, {"subject_type", "item"}};
    in.config = measuring_config();
    in.measurement = measurement(with_pictures);
    in.subject.subject_type = "item";
    in.measured_at = WallTime{std::chrono::seconds{kNow}};
    in.calibration_state = Validity::kValid;
    return in;
  }
  Result<json> finish(FinishingInput in) { return run(finish_measurement(std::move(in), env())); }
  // A failed result is reported with its error text and replaced by a null value.
  json finished(FinishingInput in) {
    Result<json> out = finish(std::move(in));
    EXPECT_TRUE(out) << (out ? "" : out.error().text);
    return out ? *out : json();
  }

  // The JPEG of the fixture's picture, as finishing makes it.
  static std::string picture_jpeg() {
    records::dim::SidecarEvidenceImage picture{2, 1, evidence_picture()["rgb_b64"].get<std::string>()};
    // The expected bytes come from the same encoder that finishing uses, so the tests do not
    // depend on its settings. value() throws if the picture cannot be encoded.
    return records::dim::encode_evidence_jpegs(records::dim::SidecarEvidence{picture, std::nullopt}).rgb.value();
  }
  // This queue holds pictures of measurements the cloud has accepted. Measurements that could not
  // be posted wait in another file, read by queue(), and carry their pictures with them.
  std::vector<records::dim::EvidenceQueueEntry> evidence_queue() const {
    auto file = records::dim::read_evidence_queue(evidence_file());
    EXPECT_TRUE(file) << (file ? "" : file.error().text);
    return file ? file->entries : std::vector<records::dim::EvidenceQueueEntry>{};
  }
  // The CSV channel wrote (columns the record lacks are skipped); the others are off.
  static void expect_csv_only(const json& dispatch) {
    EXPECT_THAT(dispatch.value("csv", ""), StartsWith("ok")) << dispatch;
    EXPECT_EQ(dispatch.value("serial", ""), "off");
    EXPECT_EQ(dispatch.value("wedge", ""), "off");
  }
  std::size_t puts() const {
    std::size_t n = 0;
    for (const std::string kind : {"rgb", "depth", "station"}) n += requests("PUT", "/upload/" + kind).size();
    return n;
  }
  // The bytes of a logged request (binary bodies are logged in base64).
  static std::string put_body(const json& entry) {
    // Bytes that do not decode become "?", which cannot equal an expected JPEG, so the comparison
    // fails instead of the helper.
    if (entry.contains("body_base64") && entry["body_base64"].is_string()) {
      return base64_decode(entry["body_base64"].get<std::string>()).value_or("?");
    }
    return entry.value("body", "");
  }
};

TEST_F(FinishingTest, AnUploadedMeasurementIsStampedAndDispatched) {
  posts_answer(accepted_with(nullptr));
  const json reply = finished(input(false));
  expect_csv_only(reply["dispatch"]);
  // The dispatch member is checked on its own, since its CSV text is known only by its beginning.
  // The remainder is compared as a whole, so an unexpected member fails the test.
  json rest = reply;
  rest.erase("dispatch");
  EXPECT_EQ(rest, json({{"measured", true},
                        {"uploaded", true},
                        {"client_ref", "c-1"},
                        {"record", {{"id", "row-1"}}},
                        {"evidence", {{"kinds", json::array()}, {"delivered", true}, {"pending", false}}},
                        {"calibration_state", "valid"},
                        {"tilt_deg", 1.5},
                        {"overhang_mm", nullptr}}));
  const json posts = requests("POST", kMeasurements);
  ASSERT_EQ(posts.size(), 1u) << "no confirmation without pictures";
  EXPECT_EQ(header_value(posts[0], "authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(puts(), 0u);
  EXPECT_EQ(records::dim::read_dim_sync_state_file(sync_file()).last_upload_success_at, kNowText);
  EXPECT_EQ(csv_lines(), 2u);
  EXPECT_EQ(stats_month().value("measured", 0), 1);
  // The file must not exist at all: a successful upload does not even create an empty queue.
  EXPECT_FALSE(std::filesystem::exists(queue_file()));
}

TEST_F(FinishingTest, FailuresARetryCanMendAreQueuedWithTheirPictures) {
  struct Case {
    json answer;
    std::string note_part;
  };
  // Status 200 with ok set to false belongs here too, because an HTTP success alone does not mean
  // that the record was accepted. The numeric error in the 503 case checks that only a string is
  // quoted in the note.
  const std::vector<Case> cases = {
      {{{"status", 408}}, "HTTP 408"},
      {{{"status", 429}, {"json", {{"error", "slow down"}}}}, "HTTP 429"},
      {{{"status", 503}, {"json", {{"error", 7}}}}, "HTTP 503"},
      {{{"status", 200}, {"json", {{"ok", false}}}}, "HTTP 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    // Each case expects exactly one queue entry and two CSV lines, so the results of the previous
    // case have to go first.
    std::filesystem::remove(queue_file());
    std::filesystem::remove_all(csv_folder());
    posts_answer(c.answer);
    const json reply = finished(input(true));
    EXPECT_EQ(reply["uploaded"], false);
    EXPECT_EQ(reply["queued"], true);
    expect_csv_only(reply["dispatch"]);
    EXPECT_EQ(reply["evidence"], json({{"kinds", {"rgb", "depth"}}, {"delivered", false}, {"pending", true}}));
    EXPECT_FALSE(reply.contains("record"));
    const std::string note = reply["note"].get<std::string>();
    EXPECT_THAT(note, StartsWith(std::string(kQueuedNote) + "云端拒收（" + c.note_part));
    // The note ends with the error of the answer if that is a string and with "unknown" otherwise.
    // Here 429 yields "slow down", while the missing body of 408, the number 7 of 503 and the
    // absent error of 200 all yield "unknown".
    const json error = c.answer.contains("json") ? c.answer["json"].value("error", json()) : json();
    EXPECT_THAT(note, HasSubstr(error.is_string() ? error.get<std::string>() + "）" : "unknown）"));

    const auto entries = queue();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].client_ref, "c-1");
    // The post that just failed counts as the first attempt.
    EXPECT_EQ(entries[0].attempts, 1u);
    EXPECT_EQ(entries[0].queued_at, kNowText);
    EXPECT_EQ(entries[0].payload, input(true).payload);
    ASSERT_TRUE(entries[0].evidence);
    // The pictures travel inside the queue entry as base64 JPEGs, because upload slots come only
    // with an accepted measurement.
    EXPECT_EQ(entries[0].evidence->rgb, base64_encode(picture_jpeg()));
    EXPECT_EQ(entries[0].evidence->depth, base64_encode(picture_jpeg()));
    EXPECT_FALSE(entries[0].evidence->station);
    EXPECT_EQ(csv_lines(), 2u);
    EXPECT_EQ(puts(), 0u);
  }
}

TEST_F(FinishingTest, APermanentRefusalIsNeitherQueuedNorDispatched) {
  // These client errors are final, unlike 408 and 429 in the test above, which are queued.
  for (const int status : {400, 403, 404}) {
    SCOPED_TRACE(status);
    posts_answer({{"status", status}, {"json", {{"error", "module_disabled"}}}});
    const json reply = finished(input(true));
    EXPECT_EQ(reply["uploaded"], false);
    EXPECT_EQ(reply["queued"], false);
    EXPECT_EQ(reply["cloud_rejected"], true);
    // Here dispatch is a plain string and not an object with one member per channel, as no channel
    // was run.
    EXPECT_EQ(reply["dispatch"], "skipped_cloud_rejected");
    // Pending is false although nothing was delivered: the cloud has no record the pictures could
    // belong to, so they are dropped, and "skipped" gives the reason.
    EXPECT_EQ(
        reply["evidence"],
        json({{"kinds", {"rgb", "depth"}}, {"delivered", false}, {"pending", false}, {"skipped", "cloud_rejected"}}));
    EXPECT_THAT(reply["error"].get<std::string>(), StartsWith("云端拒收（HTTP " + std::to_string(status)));
    EXPECT_THAT(reply["note"].get<std::string>(), StartsWith("云端永久拒收，未入本地队列"));
  }
  EXPECT_FALSE(std::filesystem::exists(queue_file()));
  EXPECT_FALSE(std::filesystem::exists(evidence_file()));
  EXPECT_EQ(csv_lines(), 0u);
  EXPECT_EQ(puts(), 0u);
  // A refused measurement still counts as measured, and the three rounds of the loop add up to 3.
  EXPECT_EQ(stats_month().value("measured", 0), 3);
}

TEST_F(FinishingTest, AStationWithoutDeviceTokenQueuesEveryMeasurement) {
  FinishingInput in = input(false);
  // Without a token the upload fails before any request is made, and the measurement takes the
  // same road into the queue as after a failure that can be retried.
  in.config.dimensioning.device_token.reset();
  const json reply = finished(std::move(in));
  EXPECT_EQ(reply["queued"], true);
  EXPECT_EQ(reply["note"], std::string(kQueuedNote) + "Hub 设备令牌未配置（dimensioning.device_token）");
  // With no pictures, delivered follows the measurement itself. It is false here because the
  // record is still waiting, and true in the test where the upload succeeds.
  EXPECT_EQ(reply["evidence"], json({{"kinds", json::array()}, {"delivered", false}, {"pending", false}}));
  EXPECT_EQ(queue().size(), 1u);
  EXPECT_FALSE(queue()[0].evidence) << "no pictures, no evidence member";
  EXPECT_TRUE(requests("POST", kMeasurements).empty());
}

TEST_F(FinishingTest, PicturesWithoutUploadSlotsWaitInTheEvidenceQueue) {
  // The measurement is accepted, but its reply offers no upload slots.
  posts_answer(accepted_with(nullptr));
  corvane::testing::LogCapture log;
  const json reply = finished(input(true));
  log.stop();
  EXPECT_EQ(reply["evidence"], json({{"kinds", {"rgb", "depth"}}, {"delivered", false}, {"pending", true}}));
  std::size_t warnings = 0;
  // Each matching message adds one to the count: one warning for rgb and one for depth.
  for (const std::string& message : log.messages("WARN"))
    warnings += message.find("未拿到云端上传槽") != std::string::npos;
  EXPECT_EQ(warnings, 2u) << log.messages();
  EXPECT_EQ(requests("POST", kMeasurements).size(), 1u) << "nothing delivered, nothing confirmed";

  const auto entries = evidence_queue();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].client_ref, "c-1");
  // Without a URL nothing can run out, so the entry never expires.
  EXPECT_EQ(entries[0].expires_at_unix, 0);
  ASSERT_EQ(entries[0].items.size(), 2u);
  for (const auto& item : entries[0].items) {
    EXPECT_EQ(item.upload_url, "");
    EXPECT_EQ(item.key, "");
    EXPECT_EQ(item.jpeg_b64, base64_encode(picture_jpeg()));
    EXPECT_FALSE(item.uploaded);
  }
}

TEST_F(FinishingTest, ARefusedPutLeavesThatPictureAndTheStationPictureGoesToItsSlot) {
  // The cloud job's road: the job itself with a station picture.
  sidecar_.always({{"stdout",
                    {{{"ok", true},
                      {"length_mm", 300},
                      {"width_mm", 200},
                      {"height_mm", 100},
                      {"confidence", 0.9},
                      {"evidence", {{"rgb", evidence_picture()}, {"depth", evidence_picture()}}}}}}});
  posts_answer(accepted_with(json::array({slot("rgb"), slot("depth"), slot("station")})));
  puts_answer("rgb", 403);
  puts_answer("depth", 200);
  puts_answer("station", 200);
  // The suffix makes the station bytes differ from the rgb and depth pictures, which are
  // identical, so a put of the wrong picture to this slot would be noticed.
  const std::string station_jpeg = picture_jpeg() + "station";

  MeasureJobInput job;
  job.station_image = station_jpeg;
  job.config = measuring_config();
  job.subject.subject_type = "item";
  job.cloud_path = cloud_file();
  // This runs the whole job: the sidecar's measurement, the post and then finishing, with the
  // station picture passed in from outside.
  const Result<json> result = run(measure_with_support_checks(std::move(job), env()));
  ASSERT_TRUE(result) << result.error().text;
  // Two of the three pictures arrived, yet delivered stays false until none is left.
  EXPECT_EQ((*result)["evidence"],
            json({{"kinds", {"rgb", "depth", "station"}}, {"delivered", false}, {"pending", true}}));
  // The measurement post announces the kinds for which pictures exist, including the station
  // picture.
  EXPECT_EQ(measurement_posts().at(0)["evidence_upload_kinds"], json({"rgb", "depth", "station"}));

  const json station_puts = requests("PUT", "/upload/station");
  ASSERT_EQ(station_puts.size(), 1u);
  EXPECT_EQ(put_body(station_puts[0]), station_jpeg);
  const auto entries = evidence_queue();
  ASSERT_EQ(entries.size(), 1u);
  // Depth and station were put and confirmed, so the refused rgb picture is the only one left to
  // wait.
  ASSERT_EQ(entries[0].items.size(), 1u);
  EXPECT_EQ(entries[0].items[0].kind, "rgb");
  EXPECT_EQ(entries[0].items[0].upload_url, slot_url("rgb"));
  EXPECT_EQ(entries[0].expires_at_unix, kNow + 600);
}

TEST_F(FinishingTest, ARefusedConfirmationLeavesBothPicturesPending) {
  // The measurement is accepted with slots for both pictures, then the confirmation is refused.
  posts_answer(accepted_with(json::array({slot("rgb"), slot("depth")})), {{"status", 403}});
  puts_answer("rgb", 200);
  puts_answer("depth", 200);
  corvane::testing::LogCapture log;
  const json reply = finished(input(true));
  log.stop();
  EXPECT_EQ(reply["evidence"], json({{"kinds", {"rgb", "depth"}}, {"delivered", false}, {"pending", true}}));
  EXPECT_EQ(puts(), 2u);
  const auto confirmations = bodies("POST", kMeasurements);
  // The first body is the measurement and the second the confirmation.
  ASSERT_EQ(confirmations.size(), 2u);
  EXPECT_EQ(confirmations[1], json({{"client_ref", "c-1"}, {"evidence_confirm", true}}));

  const auto entries = evidence_queue();
  ASSERT_EQ(entries.size(), 1u);
  // The queued slots expire 600 s after the time of the measurement, just as after a refused put.
  EXPECT_EQ(entries[0].expires_at_unix, kNow + 600);
  EXPECT_EQ(entries[0].queued_at, kNowText);
  // Both puts succeeded, but without a confirmation both pictures stay queued with their URLs and
  // keys so that they can be sent again.
  ASSERT_EQ(entries[0].items.size(), 2u);
  EXPECT_EQ(entries[0].items[0].kind, "rgb");
  EXPECT_EQ(entries[0].items[0].upload_url, slot_url("rgb"));
  EXPECT_EQ(entries[0].items[0].key, "k-rgb");
  EXPECT_EQ(entries[0].items[1].kind, "depth");
  EXPECT_EQ(entries[0].items[1].upload_url, slot_url("depth"));

  // Signed URLs and the device token stay out of the log and the reply.
  EXPECT_FALSE(log.contains("/upload/")) << log.messages();
  EXPECT_FALSE(log.contains(kToken));
  // The record is passed on from the cloud's answer, which did contain the URLs, so finishing has
  // to strip them before it replies.
  EXPECT_EQ(reply.dump().find("/upload/"), std::string::npos) << reply;
  EXPECT_EQ(reply["record"]["evidence_uploads"][0], json({{"kind", "rgb"}, {"key", "k-rgb"}}))
      << "slots without their URLs";
  EXPECT_EQ(reply.dump().find(kToken), std::string::npos);
}

TEST_F(FinishingTest, TheJobsOwnMembersWinTheMerge) {
  posts_answer(accepted_with(nullptr));
  FinishingInput in = input(false);
  // Finishing would report this state by itself. The job supplies another value for the same
  // member to show which one wins.
  in.calibration_state = Validity::kDue;
  in.base_reply = {{"calibration_state", "from-the-job"}, {"simulated", true}};
  const json reply = finished(std::move(in));
  EXPECT_EQ(reply["calibration_state"], "from-the-job");
  EXPECT_EQ(reply["simulated"], true);
  // Members the job did not set still come from finishing.
  EXPECT_EQ(reply["uploaded"], true);
}

TEST_F(FinishingTest, APalletReportsItsOverhang) {
  posts_answer(accepted_with(nullptr));
  FinishingInput in = input(false);
  in.subject.subject_type = "pallet";
  // The box measures 300 by 200 mm, so it exceeds the pallet by 300 - 250 = 50 in length and 200 -
  // 190 = 10 in width. The reply gives the larger value, 50, not the sum of 60.
  in.config.dimensioning.pallet_length_mm = 250;
  in.config.dimensioning.pallet_width_mm = 190;
  EXPECT_EQ(finished(std::move(in))["overhang_mm"], 50);
}

}  // namespace
}  // namespace corvane::dimensioning::test
