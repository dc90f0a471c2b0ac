// The re-reports of the bindings sync against the fake cloud's hub API: revoked rows, grant audits
// in chunks, and the slots' last use written back, with a real hub state over a private APPDATA.
#include "core/cloud/binding_reports.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/station/hub_api_client.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/pairing_state.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::cloud {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* kReportAnonKey = "anon-key-for-report-tests";

// Text that does not parse fails the test through EXPECT, since a fatal ASSERT cannot be used in a
// function that returns a value. The caller then goes on with a default WallTime, so later time
// comparisons may fail as well.
WallTime at(const char* text) {
  auto time = parse_rfc3339(text);
  EXPECT_TRUE(time) << text;
  return time ? *time : WallTime{};
}

class BindingReportsTest : public ::testing::Test {
 protected:
  // The body runs after the member initialisers, so APPDATA already points into dir_ when the hub
  // state is created. Creating the state earlier would tie it to whatever APPDATA the machine has.
  BindingReportsTest() {
    config::HubConfig config;
    config.hub.hub_id = "hub-local-1";
    config.cloud.supabase_anon_key = kReportAnonKey;
    hub_ = ws::create_hub_state(std::move(config));
  }

  // revokes(), audits() and slots() each block until their coroutine has ended, so a test can read
  // the file and the log straight after the call. The slot write-back is handed just the hub, as
  // it sends nothing to the cloud.
  void revokes() { runtime_.block_on(report_pending_revokes(hub_, api_)); }
  void audits() { runtime_.block_on(report_pending_grant_audits(hub_, api_)); }
  void slots() { runtime_.block_on(write_back_slot_last_used(hub_)); }

  // The last response of the list serves later requests too: one 200 answers the three chunks of
  // the audits test. Adding a path again puts its new responses in force, which the second case of
  // that test relies on.
  void route(const std::string& path, const json& responses) {
    cloud_.add_route({{"method", "POST"}, {"path", path}, {"responses", responses}});
  }
  json requests(const std::string& path) { return cloud_.log({{"kind", "http"}, {"path", path}}); }
  // Headers are logged as [name, value] pairs. The comparison is case-sensitive and the first
  // match wins. An absent header gives nullopt, so a caller that dereferences the result expects
  // the header on every request it looks at.
  static std::optional<std::string> header_of(const json& request, const std::string& name) {
    for (const json& header : request["headers"]) {
      if (header[0] == name) return header[1].get<std::string>();
    }
    return std::nullopt;
  }

  // Reads the file again instead of the hub's memory, so a change that was made but not saved
  // shows up as a failure. If loading fails the test is marked failed and an empty file comes
  // back.
  ws::BindingsFile on_disk() const {
    auto file = ws::load_bindings_file(dir_.path() / "QuilloryHub");
    EXPECT_TRUE(file) << file.error().text;
    return file ? *file : ws::BindingsFile{};
  }
  // Replaces the entries in memory and saves them under the same write lock, so memory and file
  // start out equal. The ASSERT leaves this helper when it fails, but does not end the calling
  // test.
  void seed(std::vector<ws::BindingEntry> entries) {
    auto file = hub_->roster().file().write_blocking();
    file->entries = std::move(entries);
    ASSERT_TRUE(ws::save_bindings_file(*file));
  }
  // One id feeds the key, the row, the origin and the proof, so a request tells which entry it was
  // built from. The base path does the same for api_base: "carried" with "/carrier" must arrive at
  // /carrier/api/corvanes/carried/unbind.
  ws::BindingEntry entry(const std::string& id, ws::BindingState state, const std::string& base_path = "") const {
    ws::BindingEntry e;
    e.local_key = id;
    e.hub_row_id = id;
    e.origin = "https://" + id + ".quillory.example";
    e.org_id = "org-" + id;
    e.api_base = cloud_.plain_base_url() + base_path;
    e.device_token_hash = "proof-" + id;
    e.state = state;
    return e;
  }

  // dir_ has to stay ahead of appdata_, whose initialiser reads its path. Members are destroyed in
  // reverse order, so APPDATA is restored before the folder goes.
  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  testing::LogCapture log_;
  testing::FakeCloud cloud_;
  std::shared_ptr<hub::HubState> hub_;
  std::shared_ptr<ws::HubApi> api_ = station::make_hub_api_client();
  runtime::TaskRuntime runtime_{2};  // last: it ends before what its tasks use
};

TEST_F(BindingReportsTest, RevokedRowsAreReportedByTheirCarrier) {
  ws::BindingEntry revoking = entry("rv", ws::BindingState::kRevoking, "/own");
  // One row per outcome: its own row, a row with no entry, a row of another active entry, one
  // whose entry lacks a proof, one the server refuses and one whose base is rejected. Each request
  // must use the base and proof of the entry that owns the row, not those of "rv".
  revoking.pending_revoke_row_ids = {"rv", "ghost", "carried", "no-proof", "refused", "foreign"};
  ws::BindingEntry carrier = entry("carried", ws::BindingState::kActive, "/carrier");
  ws::BindingEntry without_proof = entry("no-proof", ws::BindingState::kActive);
  without_proof.device_token_hash.reset();
  ws::BindingEntry refusing = entry("refused", ws::BindingState::kActive, "/down");
  ws::BindingEntry foreign = entry("foreign", ws::BindingState::kActive);
  foreign.api_base = "https://api.foreign.invalid";
  // The single pending row is acknowledged, which empties the list and removes the entry. "rv" has
  // its own row acknowledged as well but stays, because four other rows are still waiting in its
  // list.
  ws::BindingEntry done = entry("done", ws::BindingState::kRevoking);
  done.pending_revoke_row_ids = {"done"};
  seed({revoking, carrier, without_proof, refusing, foreign, done});
  route("/own/api/corvanes/{row}/unbind", json::array({{{"status", 200}}}));
  route("/carrier/api/corvanes/{row}/unbind", json::array({{{"status", 204}}}));
  route("/down/api/corvanes/{row}/unbind", json::array({{{"status", 500}, {"text", "later"}}}));
  // Serves "done", and would also catch a request for "no-proof", which has the same plain base.
  // Such a request would then turn up in the list of sent requests and break the exact match.
  route("/api/corvanes/{row}/unbind", json::array({{{"status", 200}}}));

  revokes();

  // The prefix "/" matches every HTTP path, so the check below covers requests that should not
  // have been sent, not just the expected ones.
  const json sent = cloud_.log({{"kind", "http"}, {"path_prefix", "/"}});
  std::vector<std::string> seen;
  for (const json& request : sent) {
    seen.push_back(fmt::format("{} {} {} {}", request["path"].get<std::string>(), *header_of(request, "x-hub-row-id"),
                               *header_of(request, "x-hub-device-proof"), *header_of(request, "Authorization")));
    EXPECT_EQ(request["body"], "{}");
  }
  const std::string bearer = std::string("Bearer ") + kReportAnonKey;
  EXPECT_THAT(seen, ElementsAre("/own/api/corvanes/rv/unbind rv proof-rv " + bearer,
                                "/carrier/api/corvanes/carried/unbind carried proof-carried " + bearer,
                                "/down/api/corvanes/refused/unbind refused proof-refused " + bearer,
                                "/api/corvanes/done/unbind done proof-done " + bearer));
  EXPECT_THAT(
      log_.messages("WARN"),
      ElementsAre("revoking 补报：行 ghost 无本地条目/凭证可自证，保留待网站侧解绑＋墓碑对账收敛（§7.5）",
                  "revoking 补报：行 no-proof 缺设备凭证，保留待网站侧解绑＋墓碑对账收敛（§7.5）",
                  "revoking 补报吊销失败（行 refused，保留下轮重试）: unbind 被拒 500 Internal Server Error: later",
                  "revoking 补报吊销失败（行 foreign，保留下轮重试）: api_base 未通过校验，未发送设备自证"));
  EXPECT_THAT(log_.messages("INFO"), Contains(std::string("revoking 补报：行 rv 已吊销")));
  EXPECT_THAT(log_.messages("INFO"), Contains(std::string("revoking 补报：行 carried 已吊销")));
  EXPECT_THAT(log_.messages("INFO"),
              Contains(std::string("revoking 补报完成：条目 done 待吊销行已全清，条目已删（§7.4）")));

  ws::BindingsFile file = on_disk();
  // Six entries were seeded and "done" was removed. The rows left in "rv" keep their original
  // order, without the two acknowledged ones.
  ASSERT_EQ(file.entries.size(), 5u);
  const ws::BindingEntry* left = ws::find_binding_index(file, "rv");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->pending_revoke_row_ids, (std::vector<std::string>{"ghost", "no-proof", "refused", "foreign"}));
  EXPECT_FALSE(ws::find_binding_index(file, "done"));

  // The next pass warns again about what stays.
  revokes();
  // The log is not cleared between the passes: four warnings from the first and the same four
  // again make eight.
  EXPECT_EQ(log_.messages("WARN").size(), 8u);
  file = on_disk();
  EXPECT_EQ(ws::find_binding_index(file, "rv")->pending_revoke_row_ids,
            (std::vector<std::string>{"ghost", "no-proof", "refused", "foreign"}));
}

TEST_F(BindingReportsTest, AuditsGoOutInChunksOfFifty) {
  ws::BindingEntry e = entry("r1", ws::BindingState::kActive);
  for (int i = 0; i < 120; ++i) {
    ws::PendingGrantAudit audit;
    audit.event_id = fmt::format("e{:03}", i);
    audit.action = "browser_grant_revoked";
    audit.via = "local_revoke";
    audit.origin = "https://desk.quillory.example";
    audit.issued_at = at("2024-05-01T08:30:00.25Z");
    // Just the first audit has the optional fields. The comparison with e001 further down shows
    // how missing ones are sent: operator as null, while slot_id, slot_label and reason are left
    // out of the object.
    if (i == 0) {
      audit.operator_name = "alice";
      audit.slot_id = "s1";
      audit.slot_label = "Desk";
      audit.reason = "local_revoke";
    }
    e.pending_grant_audits.push_back(std::move(audit));
  }
  ws::BindingEntry no_row = entry("shell", ws::BindingState::kPending);
  no_row.hub_row_id.reset();
  no_row.pending_grant_audits = {e.pending_grant_audits[1]};
  ws::BindingEntry no_proof = entry("r2", ws::BindingState::kActive);
  // An empty hash must count as a missing proof, just like the unset one in the revoke test.
  no_proof.device_token_hash = "";
  no_proof.pending_grant_audits = {e.pending_grant_audits[2]};

  struct Case {
    std::string name;
    json responses;
    std::vector<std::size_t> chunk_sizes;  // of the requests sent
    std::size_t left;                      // audits of r1 still queued
  };
  // 120 audits make chunks of 50, 50 and 20. When the second chunk is refused the third is not
  // sent: the first 50 are gone from the queue, 120 - 50 = 70 stay, and e050 is at the front.
  const Case cases[] = {
      {"all accepted", json::array({{{"status", 200}}}), {50, 50, 20}, 0},
      {"the second chunk refused", json::array({{{"status", 200}}, {{"status", 503}, {"text", "busy"}}}), {50, 50}, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeding again gives each case the full queue of 120. The order matters too: r1 sits between
    // the two entries that cannot report, so its failure is expected between their warnings, and
    // r2 is still handled after it.
    seed({no_row, e, no_proof});
    cloud_.clear_log();
    route("/api/corvanes/{row}/audit-events", c.responses);
    // Captured log lines pile up over the cases, so the count taken here is used later to cut off
    // the warnings of earlier ones.
    const std::size_t warnings_before = log_.messages("WARN").size();

    audits();

    const json sent = requests("/api/corvanes/{row}/audit-events");
    ASSERT_EQ(sent.size(), c.chunk_sizes.size());
    // Counts on across the chunks, so the ids must run from e000 without a gap, a repeat or a
    // change of order at a chunk border.
    std::size_t next = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i]["route_params"]["row"], "r1");
      EXPECT_EQ(header_of(sent[i], "x-hub-device-proof"), "proof-r1");
      const json body = json::parse(sent[i]["body"].get<std::string>());
      ASSERT_EQ(body["events"].size(), c.chunk_sizes[i]);
      for (const json& event : body["events"]) EXPECT_EQ(event["event_id"], fmt::format("e{:03}", next++));
    }
    const json first = json::parse(sent[0]["body"].get<std::string>())["events"];
    EXPECT_EQ(first[0], json::parse(R"({"event_id":"e000","action":"browser_grant_revoked","via":"local_revoke",
        "origin":"https://desk.quillory.example","operator":"alice","issued_at":"2024-05-01T08:30:00.250+00:00",
        "slot_id":"s1","slot_label":"Desk","reason":"local_revoke"})"));
    EXPECT_EQ(first[1], json::parse(R"({"event_id":"e001","action":"browser_grant_revoked","via":"local_revoke",
        "origin":"https://desk.quillory.example","operator":null,"issued_at":"2024-05-01T08:30:00.250+00:00"})"));

    const ws::BindingsFile file = on_disk();
    const ws::BindingEntry* r1 = ws::find_binding_index(file, "r1");
    ASSERT_TRUE(r1);
    ASSERT_EQ(r1->pending_grant_audits.size(), c.left);
    if (c.left > 0) EXPECT_EQ(r1->pending_grant_audits.front().event_id, "e050");
    EXPECT_EQ(ws::find_binding_index(file, "shell")->pending_grant_audits.size(), 1u);
    EXPECT_EQ(ws::find_binding_index(file, "r2")->pending_grant_audits.size(), 1u);

    std::vector<std::string> warnings = log_.messages("WARN");
    warnings.erase(warnings.begin(), warnings.begin() + static_cast<std::ptrdiff_t>(warnings_before));
    std::vector<std::string> expected = {
        "补授审计补报：条目 shell 缺行 id/设备凭证，审计留队待核（origin=https://shell.quillory.example）",
        "补授审计补报：条目 r2 缺行 id/设备凭证，审计留队待核（origin=https://r2.quillory.example）"};
    if (c.left > 0) {
      expected.insert(
          expected.begin() + 1,
          "补授审计补报失败（条目 r1，本片 50 条留队、下轮重试）: audit-events 被拒 503 Service Unavailable: busy");
    }
    EXPECT_THAT(warnings, ElementsAreArray(expected));
    EXPECT_THAT(
        log_.messages("INFO"),
        Contains(std::string("补授审计补报一片完成：条目 r1 本片 50 条（origin=https://r1.quillory.example）")));
  }
}

TEST_F(BindingReportsTest, SlotUseIsWrittenBackPastTheThreshold) {
  const WallTime stored = at("2024-05-01T00:00:00Z");
  ws::BindingEntry e = entry("r1", ws::BindingState::kActive);
  // The two slots stand on either side of the threshold of 300 seconds since the stored use: 299
  // is not written, exactly 300 is. A slot with no stored use takes the seen time at once, even
  // one second on.
  e.browser_slots = {
      ws::BrowserSlot{.slot_id = "s299", .token_hash = "h1", .label = "a", .issued_at = stored, .last_used_at = stored},
      ws::BrowserSlot{.slot_id = "s300", .token_hash = "h2", .label = "b", .issued_at = stored, .last_used_at = stored},
      ws::BrowserSlot{
          .slot_id = "fresh", .token_hash = "h3", .label = "c", .issued_at = stored, .last_used_at = std::nullopt},
  };
  ws::BindingEntry pending = entry("tmp-key", ws::BindingState::kPending);
  // Without a row id the entry is found by its local key, so its slot use is filed under
  // "tmp-key".
  pending.hub_row_id.reset();
  pending.browser_slots = {ws::BrowserSlot{
      .slot_id = "s1", .token_hash = "h4", .label = "d", .issued_at = stored, .last_used_at = std::nullopt}};
  seed({e, pending});

  using Members = std::map<ws::SlotKey, WallTime>;
  const Members seen = {
      {{"r1", "s299"}, stored + 299s},         {{"r1", "s300"}, stored + 300s},
      {{"r1", "fresh"}, stored + 1s},          {{"tmp-key", "s1"}, stored + 5s},
      {{"r1", "removed-slot"}, stored + 900s}, {{"removed-entry", "s1"}, stored + 900s},
  };
  hub_->pairing().slot_last_used.set(seen);

  slots();

  const ws::BindingsFile file = on_disk();
  const ws::BindingEntry* r1 = ws::find_binding_index(file, "r1");
  ASSERT_TRUE(r1);
  std::map<std::string, std::optional<WallTime>> last_used;
  for (const ws::BrowserSlot& slot : r1->browser_slots) last_used[slot.slot_id] = slot.last_used_at;
  EXPECT_EQ(last_used["s299"], stored);
  EXPECT_EQ(last_used["s300"], stored + 300s);
  EXPECT_EQ(last_used["fresh"], stored + 1s);
  EXPECT_EQ(ws::find_binding_index(file, "tmp-key")->browser_slots[0].last_used_at, stored + 5s);

  // Members of slots that exist stay (written or not); the others are forgotten.
  const Members left = hub_->pairing().slot_last_used.get();
  EXPECT_EQ(left, (Members{{{"r1", "s299"}, stored + 299s},
                           {{"r1", "s300"}, stored + 300s},
                           {{"r1", "fresh"}, stored + 1s},
                           {{"tmp-key", "s1"}, stored + 5s}}));
  EXPECT_THAT(log_.messages("WARN"), IsEmpty());
}

TEST_F(BindingReportsTest, NothingSeenWritesNothing) {
  ws::BindingEntry e = entry("r1", ws::BindingState::kActive);
  e.browser_slots = {
      ws::BrowserSlot{.slot_id = "s1", .token_hash = "h1", .label = "a", .issued_at = {}, .last_used_at = {}}};
  seed({e});
  // Read after seed(), whose own save has already moved the epoch. An equal value after slots()
  // therefore means that no further save took place.
  const std::uint64_t epoch = hub_->roster().file().read_blocking()->roster_epoch;
  slots();
  // Every save advances the epoch.
  EXPECT_EQ(hub_->roster().file().read_blocking()->roster_epoch, epoch);
}

}  // namespace
}  // namespace corvane::cloud
