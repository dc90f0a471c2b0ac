// Evidence images against the TLS fake of the cloud: the put of one JPEG to a signed URL, the
// direct upload with its confirmation, the hand-off of a flushed measurement's images to the
// evidence queue, and the evidence pass over real queue files.
#include "core/dimensioning/cloud_api/evidence_upload.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/base/clock.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/unit/dimensioning/dim_cloud_fixture.hpp"

namespace corvane::dimensioning::test {
namespace {

using namespace std::chrono_literals;
namespace dim = records::dim;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Every expiry time in these tests is an offset from this second, and the queue writes the same
// instant as the text 2026-03-01T08:00:00+00:00.
constexpr std::int64_t kUploadNow = 1'772'352'000;  // 2026-03-01T08:00:00Z

// JPEG-like bytes that are not UTF-8, so the fake logs them as base64.
std::string jpeg(char tag) { return std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + tag + "\x80\xFE\xFF\xD9"; }

// Each test scripts the answers of the fake, runs the coroutine under test to its end, and then
// compares what is left behind: the request log of the fake, the queue file, the dead letters
// beside it and the captured log messages.
class EvidenceTest : public DimCloudTest {
 protected:
  // Confirmations go to the same address as measurements. They succeed by default, so a test
  // scripts this route only when a confirmation has to fail.
  void SetUp() override { route("POST", "/api/dim/measurements", json::array({{{"json", {{"ok", true}}}}})); }
  // The query holds the word SIGNED as a marker. Tests search log and error texts for it to prove
  // that no signed URL leaks.
  std::string url(const std::string& kind) const {
    return cloud_.base_url() + "/upload/" + kind + "?sig=SIGNED-" + kind;
  }
  void puts_answer(const std::string& kind, json responses) const {
    route("PUT", "/upload/" + kind, std::move(responses));
  }
  json puts() const { return requests("PUT", "/upload/{kind}"); }
  std::vector<json> confirms() const { return bodies("POST", "/api/dim/measurements"); }
  // This is the complete body of a confirmation. Tests compare it by equality, so an extra member
  // would fail them too.
  static json confirm_of(const std::string& ref) { return {{"client_ref", ref}, {"evidence_confirm", true}}; }

  // The picture bytes contain the first letter of the kind, so the body of a put shows which
  // picture was sent. An empty URL stands for a picture that never got an upload slot.
  dim::EvidenceQueueItem item(const std::string& kind, bool with_url, bool uploaded = false) const {
    return dim::EvidenceQueueItem{kind, with_url ? url(kind) : "", "key-" + kind, base64_encode(jpeg(kind[0])),
                                  uploaded};
  }
  // An expiry of 0 means that the entry never expires.
  dim::EvidenceQueueEntry entry(const std::string& ref, std::int64_t expires,
                                std::vector<dim::EvidenceQueueItem> items) const {
    return dim::EvidenceQueueEntry{ref, "2026-03-01T07:55:00+00:00", expires, std::move(items)};
  }
  // A failed ASSERT ends this helper but not the test that called it, which goes on with whatever
  // the file holds.
  void write_queue(const std::vector<dim::EvidenceQueueEntry>& entries) const {
    ASSERT_TRUE(dim::rewrite_evidence_queue(evidence_file(), entries));
  }
  // An unreadable file fails the test and yields an empty list, so the missing result is never
  // dereferenced.
  std::vector<dim::EvidenceQueueEntry> queue() const {
    auto file = dim::read_evidence_queue(evidence_file());
    EXPECT_TRUE(file);
    return file ? file->entries : std::vector<dim::EvidenceQueueEntry>{};
  }
  // No file means no dead letters, which lets tests assert emptiness without creating one.
  // Otherwise each line is one JSON object, in file order.
  std::vector<json> dead_letters() const {
    std::vector<json> out;
    const auto path = dim::path_beside(evidence_file(), dim::kEvidenceDeadLetterFileName);
    if (!std::filesystem::exists(path)) return out;
    for (const auto line : dim::split_jsonl(corvane::testing::read_file(path))) out.push_back(json::parse(line));
    return out;
  }
  void pass() { run(flush_evidence_queue(station_config(), evidence_file(), clock_)); }

  // Expiry is judged by this clock and not by the time of the machine, which makes a boundary of
  // exactly one second testable.
  TestClock clock_{WallTime{std::chrono::seconds{kUploadNow}}};
  corvane::testing::LogCapture log_;
};

TEST_F(EvidenceTest, PutSendsTheJpegAsItIsToTheSignedUrl) {
  puts_answer("rgb", json::array({{{"status", 200}, {"json", {{"Key", "k"}}}}}));
  ASSERT_TRUE(run(put_evidence_jpeg(url("rgb"), jpeg('r'))));
  const json seen = puts();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/upload/rgb");
  EXPECT_EQ(seen[0]["query"], "sig=SIGNED-rgb");
  EXPECT_EQ(seen[0]["body_base64"], base64_encode(jpeg('r')));
  // The set must hold content-type alone. An authorization header sent to the storage URL would
  // fail here.
  EXPECT_EQ(own_header_names(seen[0]), (std::multiset<std::string>{"content-type"}));
  EXPECT_EQ(header_value(seen[0], "content-type"), "image/jpeg");
}

TEST_F(EvidenceTest, PutFailures) {
  struct PutCase {
    const char* name;
    std::string target;
    std::optional<json> response;  // none: nothing may reach the fake
    std::string text;              // exact, or the prefix when `prefix_only`
    bool prefix_only = false;
  };
  // An HTTP status gives a fully predictable text, compared exactly. For network failures just the
  // prefix is fixed, because the rest comes from the layer below.
  const std::vector<PutCase> cases = {
      {"refused", url("rgb"), json{{"status", 403}, {"json", {{"error", "expired"}}}},
       "证据图直传被拒（HTTP 403 Forbidden）"},
      {"redirect not followed", url("rgb"),
       json{{"status", 302}, {"headers", {{"Location", cloud_.base_url() + "/elsewhere"}}}},
       "证据图直传被拒（HTTP 302 Found）"},
      {"dropped", url("rgb"), json{{"drop", "before"}}, "证据图直传失败（网络）：", true},
      {"another scheme", "ftp://127.0.0.1/upload/rgb?sig=SIGNED-rgb", std::nullopt, "证据图直传失败（网络）：", true},
  };
  for (const PutCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop shares one fake. Without clearing both, the answer of the previous case would still
    // be served and its request would spoil the count below.
    cloud_.clear_routes();
    cloud_.clear_log();
    if (c.response) puts_answer("rgb", json::array({*c.response}));
    const Status put = run(put_evidence_jpeg(c.target, jpeg('r')));
    ASSERT_FALSE(put);
    if (c.prefix_only) {
      EXPECT_THAT(put.error().text, StartsWith(c.text));
    } else {
      EXPECT_EQ(put.error().text, c.text);
    }
    EXPECT_THAT(put.error().text, Not(HasSubstr("SIGNED")));
    // The count covers requests to any path. One request for the redirect proves that /elsewhere
    // was not fetched, and none for the ftp address proves that it was turned down before reaching
    // the fake.
    EXPECT_EQ(cloud_.log({{"kind", "http"}}).size(), c.response ? 1u : 0u);
  }
}

TEST_F(EvidenceTest, DirectUploadPutsSlottedKindsThenConfirms) {
  puts_answer("rgb", json::array({{{"status", 200}}}));
  // The order is rgb, depth, station. The absent station picture must appear neither as uploaded
  // nor as pending.
  const dim::EvidenceImageSet images{jpeg('r'), jpeg('d'), std::nullopt};
  // Depth has a picture but no slot, so it becomes pending without a request.
  const std::vector<dim::EvidenceUploadSlot> rgb_only = {{"rgb", "k-rgb", url("rgb")}};

  const EvidenceUploadOutcome one_slot = run(upload_evidence_queue(station_config(), "c1", images, rgb_only));
  EXPECT_EQ(one_slot.uploaded, std::vector<std::string>{"rgb"});
  EXPECT_EQ(one_slot.pending, std::vector<std::string>{"depth"});
  ASSERT_EQ(puts().size(), 1u);
  EXPECT_EQ(puts()[0]["body_base64"], base64_encode(jpeg('r')));
  // One delivered kind is enough for a confirmation, even while depth is still pending.
  EXPECT_THAT(confirms(), ElementsAre(confirm_of("c1")));
  EXPECT_THAT(log_.messages("WARN"), Contains("证据图 depth 未拿到云端上传槽，入队后补（client_ref=c1）"));

  // A failed put leaves its kind pending; nothing went up, so nothing is confirmed.
  cloud_.clear_log();
  puts_answer("rgb", json::array({{{"status", 403}}}));
  const EvidenceUploadOutcome refused = run(upload_evidence_queue(station_config(), "c2", images, rgb_only));
  EXPECT_TRUE(refused.uploaded.empty());
  // A refused put and a missing slot end up in the same list, in the order of the kinds.
  EXPECT_EQ(refused.pending, (std::vector<std::string>{"rgb", "depth"}));
  EXPECT_TRUE(confirms().empty());
  EXPECT_THAT(log_.messages("WARN"),
              Contains("证据图 rgb 直传失败，入队后补（client_ref=c2）：证据图直传被拒（HTTP 403 Forbidden）"));
  EXPECT_THAT(log_.text(), Not(HasSubstr("SIGNED")));
}

TEST_F(EvidenceTest, DirectUploadWithRefusedConfirmationLeavesEverythingPending) {
  puts_answer("rgb", json::array({{{"status", 200}}}));
  puts_answer("station", json::array({{{"status", 200}}}));
  // This replaces the default answer from SetUp: the puts succeed, but the confirmation is
  // refused.
  route("POST", "/api/dim/measurements", json::array({{{"status", 503}}}));
  const dim::EvidenceImageSet images{jpeg('r'), jpeg('d'), jpeg('s')};
  // The slots are out of order on purpose, and rgb occurs twice with different queries. The puts
  // below follow the order of the pictures (rgb, then station), not that of the slots.
  const std::vector<dim::EvidenceUploadSlot> slots = {
      {"station", "", url("station")}, {"rgb", "k1", url("rgb")}, {"rgb", "k2", url("rgb") + "-second"}};
  const EvidenceUploadOutcome outcome = run(upload_evidence_queue(station_config(), "c3", images, slots));
  // Both puts were answered with 200, yet a picture counts as uploaded only once the confirmation
  // is accepted.
  EXPECT_TRUE(outcome.uploaded.empty());
  // Depth never had a slot and is noted first. The kinds that were put, rgb and station, join it
  // after the confirmation fails.
  EXPECT_EQ(outcome.pending, (std::vector<std::string>{"depth", "rgb", "station"}));
  const json seen = puts();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["query"], "sig=SIGNED-rgb") << "the first slot of a kind is used";
  EXPECT_EQ(seen[1]["path"], "/upload/station");
  EXPECT_THAT(confirms(), ElementsAre(confirm_of("c3")));
  EXPECT_THAT(
      log_.messages("WARN"),
      Contains(
          "证据确认回执失败，已传图按 pending 留队重传（client_ref=c3）：云端拒收（HTTP 503 Service Unavailable，unknown）"));
}

TEST_F(EvidenceTest, HandOffQueuesWhatIsStillPending) {
  puts_answer("rgb", json::array({{{"status", 403}}}));
  puts_answer("depth", json::array({{{"status", 200}}}));
  // The padded second string still decodes and is later stored as plain base64 without the
  // padding. The third does not decode, so it is expected in no queue entry.
  const dim::EvidenceJpegsB64 three{base64_encode(jpeg('r')), " " + base64_encode(jpeg('d')) + "\n", "not base64!"};

  // No slots in the reply: every image that decodes waits without a URL and never expires.
  run(hand_off_evidence(station_config(), evidence_file(), "no-slots", three, json{{"id", "m1"}}, clock_));
  EXPECT_TRUE(cloud_.log({{"kind", "http"}}).empty());

  // One kind put, one refused: the refused one waits with its slot and expires in 600 s.
  const json data = {{"evidence_uploads", json::array({{{"kind", "rgb"}, {"key", "k-rgb"}, {"upload_url", url("rgb")}},
                                                       {{"kind", "depth"}, {"upload_url", url("depth")}},
                                                       {{"kind", "other"}, {"upload_url", url("other")}}})}};
  // The slot of kind "other" has no picture and is ignored, which leaves two puts. Depth is
  // confirmed although rgb was refused.
  run(hand_off_evidence(station_config(), evidence_file(), "one-refused", three, data, clock_));
  EXPECT_EQ(puts().size(), 2u);
  EXPECT_THAT(confirms(), ElementsAre(confirm_of("one-refused")));

  // Everything delivered: nothing is queued.
  puts_answer("rgb", json::array({{{"status", 200}}}));
  // The reply data still offers a depth slot, but this measurement has no depth picture, so rgb
  // alone decides whether anything is left to queue.
  run(hand_off_evidence(station_config(), evidence_file(), "all-sent", {base64_encode(jpeg('r')), {}, {}}, data,
                        clock_));

  const auto entries = queue();
  // Three hand-offs leave two entries, in the order of the calls, because the delivered one adds
  // none.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].client_ref, "no-slots");
  EXPECT_EQ(entries[0].queued_at, "2026-03-01T08:00:00+00:00");
  EXPECT_EQ(entries[0].expires_at_unix, 0);
  EXPECT_EQ(entries[0].items,
            (std::vector<dim::EvidenceQueueItem>{{"rgb", "", "", base64_encode(jpeg('r')), false},
                                                 {"depth", "", "", base64_encode(jpeg('d')), false}}));
  EXPECT_EQ(entries[1].client_ref, "one-refused");
  // The expiry is the hand-off time plus 600 s: 1772352000 + 600 = 1772352600.
  EXPECT_EQ(entries[1].expires_at_unix, kUploadNow + 600);
  // Depth is missing here because it was put and confirmed. The rgb item keeps its URL and key for
  // a later pass.
  EXPECT_EQ(entries[1].items,
            (std::vector<dim::EvidenceQueueItem>{{"rgb", url("rgb"), "k-rgb", base64_encode(jpeg('r')), false}}));
}

TEST_F(EvidenceTest, HandOffThatCannotQueueKeepsTheImagesAsADeadLetter) {
  std::filesystem::create_directories(evidence_file());  // the queue cannot be read or replaced
  const dim::EvidenceJpegsB64 images{base64_encode(jpeg('r')), {}, base64_encode(jpeg('s'))};
  run(hand_off_evidence(station_config(), evidence_file(), "stuck", images, json(nullptr), clock_));

  const auto errors = log_.messages("ERROR");
  // The message is found by its fixed prefix. The rest is the error text of the file operation,
  // which the test does not predict.
  const auto failed = std::find_if(errors.begin(), errors.end(), [](const std::string& m) {
    return m.starts_with("证据入队失败（图暂随死信留痕）：");
  });
  ASSERT_NE(failed, errors.end()) << log_.messages();
  // What follows the prefix must reappear word for word as the reason in the dead letter.
  const std::string reason = failed->substr(std::string("证据入队失败（图暂随死信留痕）：").size());
  const auto letters = dead_letters();
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_EQ(letters[0]["client_ref"], "stuck");
  EXPECT_EQ(letters[0]["reason"], reason);
  // The kinds and the pictures are parallel arrays. The absent depth picture is left out of both,
  // not written as null.
  EXPECT_EQ(letters[0]["kinds"], json::array({"rgb", "station"}));
  EXPECT_EQ(letters[0]["jpeg_b64"], json::array({base64_encode(jpeg('r')), base64_encode(jpeg('s'))}));
}

TEST_F(EvidenceTest, PassExpiresEntriesAtTheirTimeEvenAfterPartialPuts) {
  puts_answer("rgb", json::array({{{"status", 200}}}));
  puts_answer("depth", json::array({{{"status", 200}}}));
  // This pins the boundary. An entry whose expiry equals the current second is already expired,
  // while one that expires a second later is still sent.
  write_queue({entry("due-now", kUploadNow, {item("rgb", true, true), item("depth", true)}),
               entry("one-second-left", kUploadNow + 1, {item("depth", true)})});
  pass();

  const auto letters = dead_letters();
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_EQ(letters[0]["client_ref"], "due-now");
  EXPECT_EQ(letters[0]["reason"], "evidence_upload_url_expired");
  // The letter also names rgb, which was already put, because that upload was never confirmed.
  EXPECT_EQ(letters[0]["kinds"], json::array({"rgb", "depth"}));
  const json seen = puts();
  ASSERT_EQ(seen.size(), 1u) << "nothing of an expired entry is put";
  EXPECT_EQ(seen[0]["body_base64"], base64_encode(jpeg('d')));
  EXPECT_THAT(confirms(), ElementsAre(confirm_of("one-second-left")));
  EXPECT_TRUE(queue().empty());
  EXPECT_THAT(log_.messages("INFO"), Contains("证据补传：销账 1 条、过期转死信 1 条、剩余 0 条"));
}

TEST_F(EvidenceTest, PassKeepsARefusedPutPending) {
  puts_answer("rgb", json::array({{{"status", 403}}}));
  puts_answer("depth", json::array({{{"status", 200}}}));
  const auto queued = entry("half", kUploadNow + 300, {item("rgb", true), item("depth", true)});
  write_queue({queued});
  pass();

  auto expected = queued;
  // Only the flag of the depth item may change. Comparing whole entries also proves that URLs,
  // keys and expiry come through the write-back untouched.
  expected.items[1].uploaded = true;
  EXPECT_EQ(queue(), std::vector<dim::EvidenceQueueEntry>{expected});
  // The confirmation waits until no item with a URL is left to put.
  EXPECT_TRUE(confirms().empty());
  EXPECT_THAT(log_.messages("WARN"),
              Contains("证据补传失败（rgb，client_ref=half，下轮再传）：证据图直传被拒（HTTP 403 Forbidden）"));
  EXPECT_THAT(log_.messages("INFO"), Contains("证据补传部分完成（client_ref=half），未完类留下轮"));
  // The summary line is logged only when an entry was settled or expired, and a partial upload is
  // neither.
  EXPECT_THAT(log_.text(), Not(HasSubstr("证据补传：销账")));

  // The next pass puts only what is still pending.
  cloud_.clear_log();
  pass();
  const json seen = puts();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/upload/rgb");
  EXPECT_EQ(queue(), std::vector<dim::EvidenceQueueEntry>{expected});
}

TEST_F(EvidenceTest, PassRepeatsOnlyARefusedConfirmation) {
  puts_answer("rgb", json::array({{{"status", 200}}}));
  puts_answer("depth", json::array({{{"status", 200}}}));
  // The answers are used in order: the first confirmation gets 503, the one of the second pass
  // succeeds.
  route("POST", "/api/dim/measurements", json::array({{{"status", 503}}, {{"json", {{"ok", true}}}}}));
  write_queue({entry("confirm-me", kUploadNow + 300, {item("rgb", true), item("depth", true)})});

  pass();
  EXPECT_EQ(puts().size(), 2u);
  ASSERT_EQ(queue().size(), 1u);
  // The flags are saved although the confirmation failed. They are what lets the next pass skip
  // the puts and repeat the confirmation alone.
  EXPECT_TRUE(queue()[0].items[0].uploaded && queue()[0].items[1].uploaded);
  EXPECT_THAT(
      log_.messages("WARN"),
      Contains(
          "证据补传确认失败（client_ref=confirm-me，下轮再传）：云端拒收（HTTP 503 Service Unavailable，unknown）"));

  pass();
  // The request log was not cleared between the passes, so a total of still 2 means that the
  // second pass put nothing.
  EXPECT_EQ(puts().size(), 2u) << "uploaded images are not put again";
  EXPECT_THAT(confirms(), ElementsAre(confirm_of("confirm-me"), confirm_of("confirm-me")));
  EXPECT_TRUE(queue().empty());
  EXPECT_THAT(log_.messages("INFO"), Contains("证据补传：销账 1 条、过期转死信 0 条、剩余 0 条"));
}

TEST_F(EvidenceTest, PassLeavesItemsWithoutUrl) {
  puts_answer("rgb", json::array({{{"status", 200}}}));
  const auto url_less = entry("no-url", 0, {item("rgb", false), item("station", false)});
  // This entry mixes both sorts of item: rgb can be put now, depth has no URL.
  write_queue({url_less, entry("mixed", kUploadNow + 300, {item("rgb", true), item("depth", false)})});
  pass();

  const json seen = puts();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/upload/rgb");
  // An item without a URL does not hold back the confirmation of the others.
  EXPECT_THAT(confirms(), ElementsAre(confirm_of("mixed")));
  // After the confirmation rgb leaves the entry. The expiry falls from kUploadNow + 300 to 0,
  // since no remaining item has a URL that could run out.
  EXPECT_EQ(queue(), (std::vector<dim::EvidenceQueueEntry>{url_less, entry("mixed", 0, {item("depth", false)})}));
  EXPECT_THAT(log_.text(), Not(HasSubstr("证据补传：销账"))) << "nothing settled or expired";

  // Time does not matter to them.
  clock_.advance(std::chrono::hours(24 * 365));
  cloud_.clear_log();
  pass();
  // Neither a put nor a confirmation goes out when no item has a URL.
  EXPECT_TRUE(cloud_.log({{"kind", "http"}}).empty());
  EXPECT_EQ(queue().size(), 2u);
  EXPECT_TRUE(dead_letters().empty());
}

TEST_F(EvidenceTest, PassWritesBackAMissingQueueAndSetsAsideBadLines) {
  ASSERT_FALSE(std::filesystem::exists(evidence_file()));
  pass();
  ASSERT_TRUE(std::filesystem::exists(evidence_file()));
  // A pass writes the queue file back even when there was none, which leaves an empty file.
  EXPECT_EQ(corvane::testing::read_file(evidence_file()), "");
  EXPECT_THAT(log_.text(), Not(HasSubstr("证据补传：")));

  const auto kept = entry("kept", 0, {item("rgb", false)});
  // The second line is not valid JSON. The pass must keep the good entry and move this line
  // unchanged to the file for bad lines.
  corvane::testing::write_file(evidence_file(), dim::write_evidence_queue_line(kept) + "\n{torn line\n");
  pass();
  EXPECT_EQ(queue(), std::vector<dim::EvidenceQueueEntry>{kept});
  EXPECT_EQ(corvane::testing::read_file(dim::path_beside(evidence_file(), dim::kEvidenceQueueBadFileName)),
            "{torn line\n");
}

TEST_F(EvidenceTest, EntryQueuedWhileAPutStallsSurvivesTheWriteBack) {
  // The fake holds this put open until release_stalls(), which keeps the pass in the middle of its
  // work.
  puts_answer("rgb", json::array({{{"stall", true}}}));
  const auto stalled = entry("stalled", kUploadNow + 300, {item("rgb", true)});
  write_queue({stalled});
  std::promise<void> done;
  // The pass is spawned because run() would block the test until the put ends. The lambda captures
  // locals by reference, so the test must wait for the promise before it returns.
  runtime_.spawn([&]() -> boost::asio::awaitable<void> {
    co_await flush_evidence_queue(station_config(), evidence_file(), clock_);
    done.set_value();
  });
  // Once the put has reached the fake, the pass has already read the queue, so the entry added
  // next is certainly unknown to it.
  ASSERT_EQ(cloud_.wait_log({{"kind", "http"}, {"method", "PUT"}}).size(), 1u);

  const auto late = entry("late", 0, {item("depth", false)});
  ASSERT_TRUE(dim::enqueue_evidence(evidence_file(), late));
  cloud_.release_stalls();
  // The limit turns a pass that hangs into a failed test.
  ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
  // The write-back must merge with what the file holds by then. Writing just the entries read at
  // the start would lose the late one. The stalled put counts as failed, so its entry stays as it
  // was.
  EXPECT_EQ(queue(), (std::vector<dim::EvidenceQueueEntry>{stalled, late}));
}

}  // namespace
}  // namespace corvane::dimensioning::test
