// The flush job against the TLS fake of the cloud, on real queue files in a private configuration
// folder: what each answer does to a queued measurement, the report, the evidence hand-off, the
// sync-state stamp, and single-flight flushes that never hold up a configuration save.
#include "core/dimensioning/cloud_api/queue_flush.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/base/clock.hpp"
#include "core/hub/hub_state.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/unit/dimensioning/dim_cloud_fixture.hpp"

namespace corvane::dimensioning::test {
namespace {

using namespace std::chrono_literals;
namespace dim = records::dim;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The test clock stands at this instant, so a time stamp written during a flush can be compared
// with a fixed text.
constexpr std::int64_t kFlushNow = 1'772'352'000;  // 2026-03-01T08:00:00Z
// The stamps in the sync-state file are compared with this as plain text, so the offset must be
// spelled "+00:00" and not "Z".
constexpr const char* kNowText = "2026-03-01T08:00:00+00:00";
constexpr const char* kMeasurements = "/api/dim/measurements";
// An accepting answer that offers no evidence upload slots. Routes take a list of answers used in
// order, and the last one serves all later requests: with a 400 followed by this one, e1 is
// refused and both e2 and e3 are accepted.
const json kAccepted = {{"json", {{"ok", true}, {"data", {{"id", "row"}}}}}};

class FlushTest : public DimCloudTest {
 protected:
  // The hub state gets the same clock object that the fixture holds, which ties the flush to
  // kFlushNow.
  void SetUp() override { state_ = ws::create_hub_state(station_config(), hub::HubStateOptions{.clock = clock_}); }

  // Writes straight to the queue file, so it has to run before the flush under test. ASSERT_TRUE
  // leaves only this helper when it fails; the calling test carries on with a shorter queue.
  void enqueue(const std::vector<dim::QueueEntry>& entries) const {
    for (const auto& entry : entries) ASSERT_TRUE(dim::enqueue_measurement(queue_file(), entry));
  }
  // Runs the job to its end and returns its reply, which carries the given id. The single-flight
  // test cannot use this, because it needs two jobs under way at once, and spawns them itself.
  ws::WsReply flush(const std::string& id = "req-7") { return run(dimensioning_upload_job(state_, id)); }
  // Uses EXPECT because gtest's ASSERT macros need a function that returns void. A reply without
  // data is decoded as JSON null, and a failed decode yields a default report, so the caller's
  // comparison still runs after the failure is recorded.
  static FlushReport report_of(const ws::WsReply& reply) {
    EXPECT_TRUE(reply.ok);
    auto report = codec::from_json_value<FlushReport>(reply.data.value_or(nullptr));
    EXPECT_TRUE(report) << (report ? "" : report.error().text);
    return report ? *report : FlushReport{};
  }
  // Measurement bodies posted, confirmations left out.
  std::vector<json> measurement_posts() const {
    std::vector<json> out;
    // Confirmations go to the same path as measurements, so the evidence_confirm key is what tells
    // them apart. A body that is not an object, such as a queued array, counts as a measurement.
    for (json& body : bodies("POST", kMeasurements)) {
      if (!body.is_object() || !body.contains("evidence_confirm")) out.push_back(std::move(body));
    }
    return out;
  }
  // Works for object bodies only, since value() throws on an array. An object without a ref shows
  // up as "?".
  static std::vector<std::string> refs_of(const std::vector<json>& posts) {
    std::vector<std::string> refs;
    for (const json& body : posts) refs.push_back(body.value("ref", "?"));
    return refs;
  }
  // Reads the file again on each call, so it shows what the flush left on disk. An unreadable
  // queue records a failure and looks empty.
  std::vector<dim::QueueEntry> queue() const {
    auto file = dim::parse_queue_file(queue_file());
    EXPECT_TRUE(file);
    return file ? file->entries : std::vector<dim::QueueEntry>{};
  }
  std::vector<json> dead_letters() const {
    std::vector<json> out;
    const auto path = dim::path_beside(queue_file(), dim::kDeadLetterFileName);
    // A missing file means that nothing was dead-lettered, which is a normal outcome and no
    // failure.
    if (!std::filesystem::exists(path)) return out;
    for (const auto line : dim::split_jsonl(corvane::testing::read_file(path))) out.push_back(json::parse(line));
    return out;
  }
  // The ref is repeated inside the payload so that refs_of can tell from a posted body which entry
  // it came from.
  static dim::QueueEntry numbered(const std::string& ref) { return queue_entry(ref, {{"ref", ref}, {"dim_mm", 120}}); }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(WallTime{std::chrono::seconds{kFlushNow}});
  std::shared_ptr<hub::HubState> state_;
};

TEST_F(FlushTest, EmptyQueueStillRunsTheEvidencePassAndTheReport) {
  // A device id and a calibration time give the flush a calibration to report, even though no
  // measurement is queued.
  state_->config.write_blocking()->dimensioning.device_id = "dev-a";
  state_->config.write_blocking()->dimensioning.calibration.calibrated_at = "2026-02-01T00:00:00Z";
  route("POST", kMeasurements, json::array({kAccepted}));
  route("POST", "/api/dim/calibrations",
        json::array({{{"json", {{"ok", true}, {"data", {{"results", json::array({json::object()})}}}}}}}));
  // The image is already marked as sent and the entry expires 300 seconds after the clock's time,
  // so all that is left for the evidence pass is the confirmation.
  const dim::EvidenceQueueEntry sent_images{
      "ev-1", kNowText, kFlushNow + 300, {{"rgb", "https://x.invalid/u", "", "AAAA", true}}};
  ASSERT_TRUE(dim::enqueue_evidence(evidence_file(), sent_images));

  const ws::WsReply reply = flush();
  // Pins the whole reply text, including the key order and the explicit null for first_error.
  EXPECT_EQ(ws::write_reply(reply),
            R"({"id":"req-7","ok":true,"data":{"dead_lettered":0,"first_error":null,"remaining":0,"sent":0}})");
  EXPECT_TRUE(measurement_posts().empty());
  EXPECT_THAT(bodies("POST", kMeasurements), ElementsAre(json{{"client_ref", "ev-1"}, {"evidence_confirm", true}}));
  EXPECT_EQ(corvane::testing::read_file(evidence_file()), "");
  EXPECT_EQ(bodies("POST", "/api/dim/calibrations").size(), 1u);
  const auto sync = dim::read_dim_sync_state_file(sync_file());
  EXPECT_TRUE(sync.calibration_reported_a);
  EXPECT_FALSE(sync.last_upload_success_at) << "nothing was accepted";
  EXPECT_FALSE(sync.last_flush_at);
}

TEST_F(FlushTest, TransientFailureEndsThePassAndCountsAnAttempt) {
  enqueue({numbered("e1"), numbered("e2"), numbered("e3")});
  // The second answer would accept e2 if the pass went on, so a single post proves that the 503
  // ended it.
  route("POST", kMeasurements, json::array({{{"status", 503}}, kAccepted}));
  const FlushReport report = report_of(flush());
  // The report fields are sent, dead-lettered, remaining and first error. The 503 answer has no
  // error text of its own, and "unknown" takes its place in the message.
  EXPECT_EQ(report, (FlushReport{0, 0, 3, "云端拒收（HTTP 503 Service Unavailable，unknown）"}));
  EXPECT_EQ(refs_of(measurement_posts()), std::vector<std::string>{"e1"});
  const auto left = queue();
  ASSERT_EQ(left.size(), 3u);
  // Entries start with one attempt. Only e1 was posted, so it alone goes from 1 to 2.
  EXPECT_EQ(left[0].attempts, 2u);
  EXPECT_EQ(left[1].attempts, 1u);
  EXPECT_EQ(left[2].attempts, 1u);
  EXPECT_FALSE(dim::read_dim_sync_state_file(sync_file()).last_upload_success_at);
  EXPECT_TRUE(std::filesystem::exists(evidence_file())) << "the evidence pass ran";
}

TEST_F(FlushTest, PermanentRefusalIsDeadLetteredAndThePassGoesOn) {
  enqueue({numbered("e1"), numbered("e2"), numbered("e3")});
  route("POST", kMeasurements, json::array({{{"status", 400}, {"json", {{"error", "device not bound"}}}}, kAccepted}));
  const FlushReport report = report_of(flush());
  // A permanent refusal is counted as dead-lettered but is not reported as first_error, which
  // stays empty.
  EXPECT_EQ(report, (FlushReport{2, 1, 0, std::nullopt}));
  EXPECT_EQ(refs_of(measurement_posts()), (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_TRUE(queue().empty());
  const auto letters = dead_letters();
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_EQ(letters[0]["client_ref"], "e1");
  EXPECT_EQ(letters[0]["reason"], "云端拒收（HTTP 400 Bad Request，device not bound）");
  // The dead letter keeps the payload as it was queued, without the "delayed" mark that posted
  // objects carry.
  EXPECT_EQ(letters[0]["payload"], numbered("e1").payload);
  const auto sync = dim::read_dim_sync_state_file(sync_file());
  EXPECT_EQ(sync.last_upload_success_at, kNowText);
  EXPECT_EQ(sync.last_flush_at, kNowText);
}

TEST_F(FlushTest, EntryWhoseDeadLetterCannotBeWrittenStays) {
  // A folder in place of the dead-letter file makes the write fail whatever rights the test runs
  // with.
  std::filesystem::create_directories(dim::path_beside(queue_file(), dim::kDeadLetterFileName));
  enqueue({numbered("e1"), numbered("e2")});
  route("POST", kMeasurements, json::array({{{"status", 404}}, kAccepted}));
  const FlushReport report = report_of(flush());
  // The refused e1 counts as remaining, not as dead-lettered, and the pass still goes on to send
  // e2.
  EXPECT_EQ(report, (FlushReport{1, 0, 1, std::nullopt}));
  EXPECT_EQ(refs_of(measurement_posts()), (std::vector<std::string>{"e1", "e2"}));
  const auto left = queue();
  ASSERT_EQ(left.size(), 1u);
  // The entry must come back equal to the queued one; losing it here would lose the measurement,
  // as no dead letter holds it.
  EXPECT_EQ(left[0], numbered("e1"));
}

TEST_F(FlushTest, PayloadsAndRepeatedClientRefs) {
  // Five lines are queued. An object payload is posted with "delayed" set to true, even over an
  // existing false, while an array is posted unchanged.
  enqueue({queue_entry("obj", {{"ref", "obj"}, {"delayed", false}}), queue_entry("arr", json::array({1, "x"})),
           queue_entry("dup", {{"ref", "dup-1"}}), queue_entry("dup", {{"ref", "dup-2"}}), numbered("last")});
  // The second copy of "dup" is refused for now: by then both of its lines have left the queue.
  route("POST", kMeasurements, json::array({kAccepted, kAccepted, kAccepted, {{"status", 503}}}));
  const FlushReport report = report_of(flush());
  // Three are sent: obj, arr and dup-1. Accepting dup-1 removes both "dup" lines, yet dup-2 is
  // still posted; its 503 ends the pass with just "last" in the queue.
  EXPECT_EQ(report, (FlushReport{3, 0, 1, "云端拒收（HTTP 503 Service Unavailable，unknown）"}));
  EXPECT_THAT(measurement_posts(),
              ElementsAre(json{{"ref", "obj"}, {"delayed", true}}, json::array({1, "x"}),
                          json{{"ref", "dup-1"}, {"delayed", true}}, json{{"ref", "dup-2"}, {"delayed", true}}));
  const auto left = queue();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], numbered("last"));
}

TEST_F(FlushTest, AcceptedMeasurementHandsItsImagesOff) {
  const std::string rgb("\xFF\xD8rgb\x80\xFF\xD9", 8);
  // The literal is split because a hex escape takes in every hex digit that follows: "\xD8depth"
  // would read the d and e as part of the number.
  const std::string depth(
      "\xFF\xD8"
      "depth\x81\xFF\xD9",
      10);
  enqueue({queue_entry("with-images", {{"ref", "with-images"}},
                       dim::EvidenceJpegsB64{base64_encode(rgb), base64_encode(depth), std::nullopt})});
  // The upload address has to lead back to the fake, whose base URL is known only at run time.
  const std::string url = cloud_.base_url() + "/upload/rgb?sig=SIGNED";
  // One answer serves both the measurement and the later confirmation. It offers a slot for rgb
  // and none for depth.
  route("POST", kMeasurements,
        json::array(
            {{{"json",
               {{"ok", true},
                {"data",
                 {{"evidence_uploads", json::array({{{"kind", "rgb"}, {"key", "k"}, {"upload_url", url}}})}}}}}}}));
  route("PUT", "/upload/{kind}", json::array({{{"status", 200}}}));

  const FlushReport report = report_of(flush());
  EXPECT_EQ(report, (FlushReport{1, 0, 0, std::nullopt}));
  const json puts = requests("PUT", "/upload/{kind}");
  ASSERT_EQ(puts.size(), 1u);
  // The fake logs bodies as base64, so this equality shows that the decoded image bytes were sent
  // and not their base64 text.
  EXPECT_EQ(puts[0]["body_base64"], base64_encode(rgb));
  EXPECT_THAT(bodies("POST", kMeasurements),
              ElementsAre(json{{"ref", "with-images"}, {"delayed", true}},
                          json{{"client_ref", "with-images"}, {"evidence_confirm", true}}));
  // The depth image had no slot: it waits without a URL (and so never expires).
  auto evidence = dim::read_evidence_queue(evidence_file());
  ASSERT_TRUE(evidence);
  ASSERT_EQ(evidence->entries.size(), 1u);
  EXPECT_EQ(evidence->entries[0].client_ref, "with-images");
  EXPECT_EQ(evidence->entries[0].expires_at_unix, 0);
  EXPECT_EQ(evidence->entries[0].items,
            (std::vector<dim::EvidenceQueueItem>{{"depth", "", "", base64_encode(depth), false}}));
  EXPECT_TRUE(queue().empty());
}

TEST_F(FlushTest, FlushesRunOneAtATimeAndNeverHoldUpASave) {
  enqueue({numbered("e1"), numbered("e2"), numbered("e3")});
  // The first post gets no answer until release_stalls, which keeps the first flush in the middle
  // of its upload.
  route("POST", kMeasurements, json::array({{{"stall", true}}, kAccepted}));
  std::promise<ws::WsReply> first;
  std::promise<ws::WsReply> second;
  runtime_.spawn(
      [&]() -> boost::asio::awaitable<void> { first.set_value(co_await dimensioning_upload_job(state_, "one")); });
  // Waits until the first post has arrived, so the second job is certain to start while the first
  // is in progress.
  ASSERT_EQ(cloud_.wait_log({{"kind", "http"}, {"path", kMeasurements}}).size(), 1u);

  runtime_.spawn(
      [&]() -> boost::asio::awaitable<void> { second.set_value(co_await dimensioning_upload_job(state_, "two")); });
  ASSERT_TRUE(eventually([] { return flushes_waiting_for_tests() == 1; })) << "the second flush waits for the first";

  std::promise<void> saved;
  // Takes the configuration's write lock while the upload is stalled. A flush that held the
  // configuration across its request would keep this from finishing.
  runtime_.spawn([&]() -> boost::asio::awaitable<void> {
    auto write = co_await state_->config.write();
    write->dimensioning.station_code = "desk-2";
    saved.set_value();
  });
  ASSERT_EQ(saved.get_future().wait_for(60s), std::future_status::ready) << "a save waits for no upload";
  // Still one request: the second flush has posted nothing while it waits.
  EXPECT_EQ(cloud_.log({{"kind", "http"}}).size(), 1u);

  cloud_.release_stalls();
  auto one = first.get_future();
  auto two = second.get_future();
  ASSERT_EQ(one.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(two.wait_for(60s), std::future_status::ready);
  const FlushReport a = report_of(one.get());
  // Releasing the stall reaches the first flush as a network failure, so it ends at e1 with all
  // three entries left.
  EXPECT_EQ(a.sent, 0u);
  EXPECT_EQ(a.remaining, 3u);
  ASSERT_TRUE(a.first_error);
  EXPECT_THAT(*a.first_error, StartsWith("上行失败（网络）："));
  EXPECT_EQ(report_of(two.get()), (FlushReport{3, 0, 0, std::nullopt}));
  // The first e1 is the stalled post of flush one; the second flush then sends the whole queue, e1
  // included.
  EXPECT_EQ(refs_of(measurement_posts()), (std::vector<std::string>{"e1", "e1", "e2", "e3"}));
  EXPECT_TRUE(queue().empty());
}

}  // namespace
}  // namespace corvane::dimensioning::test
