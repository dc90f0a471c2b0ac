// The event outbox upload against the fake standalone backend: what reaches the inbox, which
// entries leave the outbox, and how failures are counted.
#include "core/standalone/backend/outbox_upload.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/log_capture.hpp"
#include "tests/unit/standalone/standalone_cloud_support.hpp"

namespace corvane::standalone {
namespace {

using nlohmann::json;

// Ties an outbox on disk to a fake backend, so a test can compare three views of one upload: the
// entries left, the rows stored and the requests seen.
class OutboxUploadTest : public ::testing::Test {
 protected:
  // A failed ASSERT here returns from this helper alone; the test itself runs on.
  void queue(const std::string& key, json body) {
    ASSERT_TRUE(enqueue_hub_event(outbox_, key, "hub.heartbeat", std::move(body)));
  }
  // Blocks until the upload has finished, so the checks that follow see its final state.
  void upload() { runtime_.block_on(upload_standalone_outbox(backend_.context(), outbox_)); }
  std::vector<std::string> keys(const std::vector<OutboxEntry>& entries) const {
    std::vector<std::string> out;
    for (const OutboxEntry& e : entries) out.push_back(e.idempotency_key);
    return out;
  }
  // Idempotency keys of the inbox POSTs the fake saw, in order.
  std::vector<std::string> posted_keys() const {
    // The log keeps a request body as text, so it is parsed again. Refused POSTs are included as
    // well.
    std::vector<std::string> out;
    for (const json& entry : backend_.requests({{"method", "POST"}, {"path", "/rest/v1/pack_event_inbox"}})) {
      out.push_back(json::parse(entry["body"].get<std::string>())["idempotency_key"].get<std::string>());
    }
    return out;
  }

  testing::TempDir dir_;
  // Uses dir_, which has to be declared first because members are initialised in declaration
  // order.
  StandaloneOutbox outbox_{dir_.path() / "standalone", {}};
  test::StandaloneBackend backend_;
  runtime::TaskRuntime runtime_{2};
};

// A refused entry does not stop the cycle: k3 is still sent after k2 fails, and k2 alone stays
// queued.
TEST_F(OutboxUploadTest, RejectedEntryStaysWithOneAttemptAndLeadsTheNextCycle) {
  queue("k1", {{"n", 1}});
  queue("k2", nullptr);  // the inbox refuses a row without payload
  queue("k3", {{"n", 3}});
  testing::LogCapture log = testing::LogCapture::of_target("corvane_core::standalone");
  upload();
  log.stop();

  EXPECT_EQ(keys(outbox_.entries), std::vector<std::string>{"k2"});
  EXPECT_EQ(outbox_.entries[0].attempts, 1u);
  // The count of attempts has to be on disk too, or a restart would lose it.
  const StandaloneOutbox on_disk = load_event_outbox(outbox_.folder);
  EXPECT_EQ(on_disk.entries, outbox_.entries);
  EXPECT_EQ(posted_keys(), (std::vector<std::string>{"k1", "k2", "k3"}));
  const auto warnings = log.messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(warnings[0].rfind("standalone 事件上报失败（留队重试）：Supabase 400 Bad Request: ", 0), 0u) << warnings[0];
  json inbox = backend_.cloud().rows("pack_event_inbox");
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_EQ(inbox[0]["source_type"], "hub_event");

  // k4 lines up behind k2, which keeps its place. Clearing the log limits the posted keys to this
  // second cycle.
  queue("k4", {{"n", 4}});
  backend_.cloud().clear_log();
  upload();
  EXPECT_EQ(posted_keys(), (std::vector<std::string>{"k2", "k4"}));
  EXPECT_EQ(keys(outbox_.entries), std::vector<std::string>{"k2"});
  EXPECT_EQ(outbox_.entries[0].attempts, 2u);
}

TEST_F(OutboxUploadTest, KeyTheInboxHoldsCountsAsAcceptedAndHashIsOverCompactSortedText) {
  // "b" is given first, yet the hashed text starts with "a", has no spaces and holds "é" as plain
  // UTF-8, not as an escape.
  queue("dup", {{"b", 1}, {"a", "é"}});
  upload();
  ASSERT_TRUE(outbox_.entries.empty());
  json inbox = backend_.cloud().rows("pack_event_inbox");
  ASSERT_EQ(inbox.size(), 1u);
  // hashlib.sha256('{"a":"é","b":1}'.encode()).hexdigest()
  EXPECT_EQ(inbox[0]["payload_hash"], "aa58fba8483623bed37c1b02edfccbdd9a53123837c20bfa4cb4049993a2872e");
  EXPECT_EQ(inbox[0]["payload"], (json{{"a", "é"}, {"b", 1}}));

  // The same key again (after a restart, say): the inbox answers [] and keeps its row.
  queue("dup", {{"b", 2}});
  backend_.cloud().clear_log();
  upload();
  EXPECT_TRUE(outbox_.entries.empty());
  EXPECT_TRUE(load_event_outbox(outbox_.folder).entries.empty());
  json seen = backend_.requests({{"method", "POST"}});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["status"], 201);
  EXPECT_EQ(seen[0]["query"], "on_conflict=source_type,idempotency_key");
  inbox = backend_.cloud().rows("pack_event_inbox");
  ASSERT_EQ(inbox.size(), 1u);
  // The row keeps the first payload, b = 1; the newer b = 2 is dropped although its entry counts
  // as delivered.
  EXPECT_EQ(inbox[0]["payload"]["b"], 1);
}

// One upload call sends the whole queue, one entry per POST. The order is that of queuing, so
// key-10 follows key-9 and not key-1.
TEST_F(OutboxUploadTest, FiftyEntriesGoAsFiftyPostsInQueueOrder) {
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) {
    want.push_back("key-" + std::to_string(i));
    queue(want.back(), {{"i", i}});
  }
  upload();
  EXPECT_EQ(posted_keys(), want);
  EXPECT_TRUE(outbox_.entries.empty());
  EXPECT_EQ(backend_.cloud().rows("pack_event_inbox").size(), 50u);
}

}  // namespace
}  // namespace corvane::standalone
