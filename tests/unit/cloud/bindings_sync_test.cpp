// The bindings sync task and pass against the fake cloud (hub API routes, the hub tables): a real
// hub state over a private APPDATA with config.toml and bindings.toml on disk, the real hub API
// client and roster reconcile, a test clock, and the hub log.
#include "core//cloud/bindings_sync.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/cloud/cloud_root.hpp"
#include "core/config/config_store.hpp"
#include "core/env/system_facts.hpp"
#include "core/hub/lumetra_state.hpp"
#include "core/hub/report_memory.hpp"
#include "core/platform/sealer.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/station/hub_api_client.hpp"
#include "core/station/reconcile.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/pairing_state.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

#ifndef CORVANE_VERSION
// The expected enrolment body uses this as hub_version, so it has to equal the version the tested
// code sends.
#define CORVANE_VERSION "0.0.0"
#endif

namespace corvane::cloud {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

constexpr const char* kCode = "234567";
// The first eight characters, 0b6f1c2e, come back in the hub row name "PACK-01-0b6f1c2e" that some
// tests insert, so the two must be changed together.
constexpr const char* kHubId = "0b6f1c2e-5a1d-4c1e-9f00-1234567890ab";
// These log texts are compared with whole lines and must match to the letter. kRotationFailed is
// the exception: it is a prefix, followed in the log by the error.
constexpr const char* kWoken = "名册同步轮被 pair_complete 唤醒（提前一轮）";
constexpr const char* kNoBase = "enroll 跳过：无可用 api_base（从未绑定、无品牌上下文）";
constexpr const char* kEnrollNotReady = "enroll 跳过：hub_local_id 或配对码未就绪";
constexpr const char* kRotated = "配对码定期轮换完成：旧码进入 24h 双码宽限，随本轮 enroll 上报云端（REQ-20261112-28）";
constexpr const char* kRotationFailed = "配对码定期轮换落盘失败，内存码值已 revert 与磁盘一致，本轮不轮换: ";
constexpr const char* kEnrollPath = "/api/corvanes/enroll";

using testing::eventually;

// Chain lines of one step, as "LEVEL message".
std::vector<std::string> chain(const std::vector<std::string>& tagged, const std::string& step) {
  std::vector<std::string> out;
  for (const auto& line : tagged) {
    // The space after the step name ends the match, so a step whose name merely begins with the
    // same text is not taken in.
    if (line.find("[chain] step=" + step + " ") != std::string::npos) out.push_back(line);
  }
  return out;
}

// A chain line without its trace id (a fresh UUID per pass).
std::string untraced(std::string line) {
  const auto at = line.find(" trace=");
  if (at == std::string::npos) return line;
  // " trace=" is 7 characters long, so the search starts at the value and not at the blank in
  // front of it. If the trace id ends the line, end is npos and replace() cuts through to the end
  // of the string.
  const auto end = line.find(' ', at + 7);
  return line.replace(at, end - at, " trace=*");
}

class BindingsSyncTest : public ::testing::Test {
 protected:
  // Enrolment and claim get a friendly answer by default, so a test sets a route for them just
  // when the reply matters. log_start_ is taken last, which keeps the lines of the setup out of
  // tagged().
  BindingsSyncTest() {
    hub_ = make_hub(base_config(), sealer_);
    route("POST", kEnrollPath, json::array({{{"json", {{"ok", true}}}}}));
    route("POST", "/api/corvanes/claim", json::array({{{"json", {{"deliveries", json::array()}}}}}));
    log_start_ = log_.tagged().size();
  }

  config::HubConfig base_config() const {
    config::HubConfig c;
    c.hub.hub_id = kHubId;
    c.hub.pairing_code = kCode;
    // Rotated "now" on the test clock, so no rotation is due unless a test resets this field.
    // Otherwise the code would change in the first pass and comparisons with kCode would fail.
    c.hub.pairing_code_rotated_at = clock_->wall_now();
    c.hub.token_salt = "0123456789abcdef0123456789abcdef";
    c.cloud.supabase_url = cloud_.base_url();
    c.cloud.supabase_anon_key = cloud_.anon_key();
    c.cloud.api_base = cloud_.plain_base_url();
    return c;
  }

  // The hub state over the configuration, which is saved first (with the test's sealer).
  std::shared_ptr<hub::HubState> make_hub(config::HubConfig config, std::shared_ptr<const codec::Sealer> sealer) {
    // The save uses the fixture's sealer even when the state is given another one or none. A hub
    // without a sealer thus starts with a complete file on disk, and it is the later save inside
    // the pass that fails.
    const Status saved = config::save_config(config, sealer_.get());
    EXPECT_TRUE(saved) << saved.error().text;
    auto hub =
        ws::create_hub_state(std::move(config), hub::HubStateOptions{.clock = clock_, .sealer = std::move(sealer)});
    hub->cloud.set(std::make_shared<CloudPart>(CloudPart::SubmitDiagnostic{}, std::string{}));
    hub->report_memory.set(memory_);
    hub->reconcile_state.set(std::make_shared<station::ReconcileState>());
    hub->lumetra.set(std::make_shared<lumetra::LumetraState>());
    hub->roster_channels.set(std::make_shared<RosterChannels>());
    return hub;
  }

  BindingsSyncOptions options() {
    BindingsSyncOptions o;
    o.api = api_;
    // Replaces the real roster channel with a task that does no cloud traffic, so that tests can
    // see which keys were started and control when the tasks end. roster_reconcile keeps its
    // default here; tests that need it set it themselves.
    o.start_channel = [this](const asio::any_io_executor& executor, std::shared_ptr<hub::HubState>, std::string key) {
      return start_test_channel(executor, std::move(key));
    };
    return o;
  }
  // The runtime's threads stop first; then the hub state, which holds handles of the channel tasks,
  // lets go of them while the runtime's context (and its strand service) still exists.
  ~BindingsSyncTest() override {
    runtime_.stop();
    runtime_.join();
    hub_.reset();
  }

  void pass(const BindingsSyncOptions& o) { runtime_.block_on(bindings_sync_pass(hub_, o)); }
  void pass() { pass(options()); }

  // Channel tasks of the tests: each runs until aborted, or ends at once while `end_at_once_`.
  runtime::TaskHandle start_test_channel(const asio::any_io_executor& executor, std::string key) {
    // Read once, before spawning, so a later change of the flag affects new tasks and not those
    // already started.
    const bool end = end_at_once_.load();
    {
      // The pass may call this from a runtime thread while the test thread reads the list through
      // started(), so both take the mutex.
      std::lock_guard lock(mutex_);
      started_.push_back(key);
    }
    // The flag is passed as a parameter because a coroutine copies its parameters into its frame.
    // A capture would live in the lambda object, a temporary that is gone by the time the task
    // resumes.
    return runtime::TaskHandle::spawn(executor, [](bool end_now) -> asio::awaitable<void> {
      if (end_now) co_return;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Much longer than a test should take, so in practice the task ends when it is aborted and
      // its wait is cancelled.
      timer.expires_after(1h);
      co_await timer.async_wait(asio::use_awaitable);
    }(end));
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // Returns a copy of the map with its task handles. A test can keep it across a pass and still
  // ask an old task whether it has finished after the hub has dropped or replaced the channel.
  std::map<std::string, RosterChannel> channels() const {
    std::map<std::string, RosterChannel> out;
    hub_->roster_channels.get()->with([&](const auto& map) { out.insert(map.begin(), map.end()); });
    return out;
  }

  void route(const std::string& method, const std::string& path, const json& responses) const {
    cloud_.add_route({{"method", method}, {"path", path}, {"responses", responses}});
  }
  json enrollments() const { return cloud_.log({{"kind", "http"}, {"path", kEnrollPath}}); }
  static json body_of(const json& request) { return json::parse(request["body"].get<std::string>()); }

  // The binding is a day old, far beyond the ten minutes after which the cleanup drops a pending
  // entry by default. Tests that want a pending entry to reach the activation step set bound_at to
  // the present.
  ws::BindingEntry entry(const std::string& row, ws::BindingState state = ws::BindingState::kActive,
                         const std::string& org = "org-1") const {
    ws::BindingEntry e;
    e.local_key = row;
    e.hub_row_id = row;
    e.origin = "https://wms.quillory.example";
    e.org_id = org;
    e.api_base = cloud_.plain_base_url();
    e.device_token_hash = "proof-" + row;
    e.state = state;
    e.bound_at = clock_->wall_now() - 24h;
    return e;
  }
  void seed(std::vector<ws::BindingEntry> entries) const {
    auto file = hub_->roster().file().write_blocking();
    file->entries = std::move(entries);
    ASSERT_TRUE(ws::save_bindings_file(*file));
  }
  ws::BindingsFile on_disk() const {
    auto file = ws::load_bindings_file(folder());
    EXPECT_TRUE(file) << file.error().text;
    return file ? *file : ws::BindingsFile{};
  }
  // This is the hub's memory, whereas on_disk() loads the saved file. Which one a test asks
  // decides whether it also proves the save.
  std::vector<ws::BindingEntry> entries() const { return hub_->roster().file().read_blocking()->entries; }
  std::filesystem::path folder() const { return dir_.path() / "QuilloryHub"; }
  std::filesystem::path config_file() const { return folder() / "config.toml"; }
  config::HubConfig config_on_disk() const {
    auto read = config::read_hub_config_toml(testing::read_file(config_file()), sealer_.get());
    EXPECT_TRUE(read) << read.error().text;
    return read ? *read : config::HubConfig{};
  }
  config::HubConfig live() const { return *hub_->config.read_blocking(); }

  std::vector<std::string> tagged() const {
    const auto all = log_.tagged();
    // Taking the smaller value keeps the start iterator within the list: a mark beyond the end
    // gives an empty result instead of an invalid range.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(log_start_, all.size())), all.end()};
  }
  int count(const std::string& line) const {
    int n = 0;
    for (const auto& l : tagged()) n += l == line ? 1 : 0;
    return n;
  }

  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  // The source of the name "PACK-01" expected in the enrolment body.
  testing::ScopedEnv computer_{"COMPUTERNAME", "PACK-01"};
  // Both spellings are set because HTTP clients differ in which they read. "*" keeps requests to
  // the local fake off a proxy configured on the machine.
  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  // Debug level is needed, as the reasons for a skipped enrolment are logged at DEBUG and counted
  // by the tests.
  testing::LogCapture log_{"debug"};
  testing::FakeCloud cloud_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<const codec::Sealer> sealer_ = std::make_shared<platform::SecretSealer>(dir_ / "keys" / "secret.key");
  // A fixed environment snapshot stands in for probing the machine, so the reported facts do not
  // vary with the host.
  std::shared_ptr<ReportMemory> memory_ = std::make_shared<ReportMemory>(
      clock_, [](const env::EnvInputs&) { return env::make_env_snapshot("Test OS 12", "x86_64", json{{"v", 1}}); });
  std::shared_ptr<ws::HubApi> api_ = station::make_hub_api_client();
  std::shared_ptr<hub::HubState> hub_;
  std::size_t log_start_ = 0;
  std::atomic<bool> end_at_once_{false};
  std::mutex mutex_;
  std::vector<std::string> started_;
  runtime::TaskRuntime runtime_{2};  // last: it ends before what its tasks use
};

// ---- The task ----

class BindingsSyncTaskTest : public BindingsSyncTest {
 protected:
  // Runs ahead of the base destructor, so the abort reaches the task while the runtime is still
  // working.
  ~BindingsSyncTaskTest() override {
    task_.abort();
    // A task parked in its wait ends with the runtime.
  }
  void start(std::chrono::steady_clock::duration period) {
    BindingsSyncOptions o = options();
    o.period = period;
    task_ = runtime::TaskHandle::spawn(runtime_.executor(), bindings_sync_task(hub_, std::move(o)));
  }
  // waiting() == 1 tells that the task is parked between passes; 0 tells that it is busy in one.
  // The tests wait for the former before they wake the task.
  runtime::Notify& wake() const { return hub_->pairing().bindings_wake; }
  // Counts the closing line of a pass, so a pass still held at a request is not included.
  int passes() const { return static_cast<int>(chain(tagged(), "bindings_sync").size()); }

  runtime::TaskHandle task_;
};

TEST_F(BindingsSyncTaskTest, ALongPeriodWaitsForTheWakeUp) {
  start(1h);
  // The task waits before its first pass, too: with an hour's period it parks here having sent
  // nothing and finished no pass, until the notification comes.
  ASSERT_TRUE(eventually([&] { return wake().waiting() == 1; }));
  EXPECT_THAT(enrollments(), IsEmpty());
  EXPECT_EQ(passes(), 0);
  wake().notify_one();
  ASSERT_EQ(cloud_.wait_log({{"kind", "http"}, {"path", kEnrollPath}}).size(), 1u);
  ASSERT_TRUE(eventually([&] { return passes() == 1 && wake().waiting() == 1; }));
  EXPECT_EQ(count(std::string("INFO ") + kWoken), 1);
  EXPECT_EQ(enrollments().size(), 1u);
}

TEST_F(BindingsSyncTaskTest, AShortPeriodRunsPassesUnwoken) {
  start(20ms);
  ASSERT_EQ(cloud_.wait_log({{"kind", "http"}, {"path", kEnrollPath}}, 2).size(), 2u);
  ASSERT_TRUE(eventually([&] { return passes() >= 2; }));
  EXPECT_EQ(count(std::string("INFO ") + kWoken), 0);
}

TEST_F(BindingsSyncTaskTest, WakeUpsDuringAPassGiveOneMorePassRightAfterIt) {
  // The first enrolment hangs until release_stalls(), which keeps the first pass open for as long
  // as the test needs. The second one is answered at once.
  route("POST", kEnrollPath, json::array({{{"hold", true}, {"json", {{"ok", true}}}}, {{"json", {{"ok", true}}}}}));
  start(1h);
  ASSERT_TRUE(eventually([&] { return wake().waiting() == 1; }));
  wake().notify_one();
  ASSERT_EQ(cloud_.wait_log({{"kind", "http"}, {"path", kEnrollPath}}).size(), 1u);
  // Three wake-ups while the first pass is held at its enrolment.
  for (int i = 0; i < 3; ++i) wake().notify_one();
  EXPECT_EQ(wake().waiting(), 0u);
  EXPECT_EQ(enrollments().size(), 1u) << "no second pass beside the held one";
  EXPECT_EQ(passes(), 0);
  cloud_.release_stalls();

  ASSERT_EQ(cloud_.wait_log({{"kind", "http"}, {"path", kEnrollPath}}, 2).size(), 2u);
  ASSERT_TRUE(eventually([&] { return passes() == 2 && wake().waiting() == 1; }));
  EXPECT_EQ(count(std::string("INFO ") + kWoken), 2);
  EXPECT_EQ(enrollments().size(), 2u);
}

// ---- Rotation and enrolment ----

TEST(BindingsSyncRules, RotationIsDueForACodeNeverRotatedOrRotatedNinetyDaysAgo) {
  const WallTime now{std::chrono::seconds{1'800'000'000}};
  struct Case {
    const char* name;
    std::string code;
    std::optional<WallTime> rotated_at;
    bool due;
  };
  // 90 days are 90 * 86,400 = 7,776,000 seconds, and the limit itself counts as due. An empty code
  // is not due at whatever age, and a rotation time in the future, as after the clock was set
  // back, is not due either.
  const Case cases[] = {
      {"no code, never rotated", "", std::nullopt, false},
      {"no code, rotated long ago", "", now - 400 * 24h, false},
      {"never rotated", kCode, std::nullopt, true},
      {"exactly 90 days", kCode, now - 7'776'000s, true},
      {"a second short of 90 days", kCode, now - 7'775'999s, false},
      {"rotated now", kCode, now, false},
      {"rotated in the future", kCode, now + 1h, false},
  };
  for (const Case& c : cases) {
    config::HubSection hub;
    hub.pairing_code = c.code;
    hub.pairing_code_rotated_at = c.rotated_at;
    EXPECT_EQ(rotation_due(hub, now), c.due) << c.name;
  }
}

TEST_F(BindingsSyncTest, WithoutAPairingCodeNothingRotatesAndNothingEnrols) {
  {
    // The braces end the write lock before the pass starts. Still holding it there would block the
    // pass as soon as it needs the configuration.
    auto config = hub_->config.write_blocking();
    config->hub.pairing_code.clear();
    config->hub.pairing_code_rotated_at.reset();
  }
  pass();
  EXPECT_EQ(live().hub.pairing_code, "");
  EXPECT_FALSE(live().hub.pairing_code_prev);
  EXPECT_FALSE(live().hub.pairing_code_rotated_at);
  EXPECT_THAT(enrollments(), IsEmpty());
  EXPECT_EQ(count(std::string("DEBUG ") + kEnrollNotReady), 1);
}

TEST_F(BindingsSyncTest, ACodeNeverRotatedRotatesInTheFirstPassAndTheOldCodeIsEnrolled) {
  // The lock is a temporary and is released at the end of this statement, so no extra scope is
  // needed before the pass.
  hub_->config.write_blocking()->hub.pairing_code_rotated_at.reset();
  pass();
  const config::HubSection memory = live().hub;
  const config::HubSection file = config_on_disk().hub;
  EXPECT_NE(memory.pairing_code, kCode);
  EXPECT_EQ(memory.pairing_code.size(), 6u);
  EXPECT_EQ(memory.pairing_code_prev, kCode);
  // Equality to the instant works because the test clock stands still during the pass. The old
  // code gets its 24 hours from the very time stored as the rotation time.
  EXPECT_EQ(memory.pairing_code_prev_expires_at, clock_->wall_now() + 24h);
  EXPECT_EQ(memory.pairing_code_rotated_at, clock_->wall_now());
  for (const auto& [name, same] :
       std::map<std::string, bool>{{"code", file.pairing_code == memory.pairing_code},
                                   {"prev", file.pairing_code_prev == memory.pairing_code_prev},
                                   {"expiry", file.pairing_code_prev_expires_at == memory.pairing_code_prev_expires_at},
                                   {"rotated at", file.pairing_code_rotated_at == memory.pairing_code_rotated_at}}) {
    EXPECT_TRUE(same) << name << " on disk differs from memory";
  }
  EXPECT_EQ(count(std::string("INFO ") + kRotated), 1);

  const json sent = enrollments();
  ASSERT_EQ(sent.size(), 1u);
  const json body = body_of(sent[0]);
  EXPECT_EQ(body["pairing_code"], memory.pairing_code);
  EXPECT_EQ(body["rotated"], true);
  EXPECT_EQ(body["prev_pairing_code"], kCode);

  // Not again in the next pass; the old code is still reported while it is valid.
  clock_->advance(1h);
  pass();
  EXPECT_EQ(live().hub.pairing_code, memory.pairing_code);
  EXPECT_EQ(count(std::string("INFO ") + kRotated), 1);
  ASSERT_EQ(enrollments().size(), 2u);
  EXPECT_EQ(body_of(enrollments()[1])["prev_pairing_code"], kCode);

  // No code reaches a log line.
  const std::string text = log_.text() + log_.output();
  EXPECT_THAT(text, Not(HasSubstr(kCode)));
  EXPECT_THAT(text, Not(HasSubstr(memory.pairing_code)));
}

TEST_F(BindingsSyncTest, AFailedSaveOfTheRotationLeavesMemoryAndFileAsTheyWere) {
  // A secret in the configuration and no sealer: the save refuses before writing anything.
  config::HubConfig config = base_config();
  config.hub.pairing_code_rotated_at.reset();
  config.hub.pairing_code_prev = "876543";
  config.hub.pairing_code_prev_expires_at = clock_->wall_now() + 1h;
  // This is the secret that makes a save need a sealer. make_hub() writes the file with the
  // fixture's sealer and then gives the hub none, so the rotation is the first save to fail.
  config.dimensioning.device_token = SecretText("upload-credential");
  hub_ = make_hub(config, nullptr);
  // The raw text is compared later, not the parsed values, so even a rewrite with the same content
  // in another form would be noticed.
  const std::string file_before = testing::read_file(config_file());
  const config::HubSection before = live().hub;

  pass();

  EXPECT_EQ(testing::read_file(config_file()), file_before);
  const config::HubSection after = live().hub;
  EXPECT_EQ(after.pairing_code, before.pairing_code);
  EXPECT_EQ(after.pairing_code_prev, before.pairing_code_prev);
  EXPECT_EQ(after.pairing_code_prev_expires_at, before.pairing_code_prev_expires_at);
  EXPECT_EQ(after.pairing_code_rotated_at, before.pairing_code_rotated_at);
  const auto errors = log_.messages("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], StartsWith(kRotationFailed));
  EXPECT_EQ(count(std::string("INFO ") + kRotated), 0);

  // The enrolment carries the codes as they are, not the failed rotation's.
  const json sent = enrollments();
  ASSERT_EQ(sent.size(), 1u);
  const json body = body_of(sent[0]);
  EXPECT_EQ(body["pairing_code"], kCode);
  EXPECT_EQ(body["prev_pairing_code"], "876543");
  // True because of the previous code that was there before and has an hour left. The failed
  // rotation has no part in it: pairing_code is still kCode.
  EXPECT_EQ(body["rotated"], true);
}

TEST_F(BindingsSyncTest, TheEnrolmentBodyAndThePreviousCodeByItsExpiry) {
  struct Case {
    const char* name;
    std::optional<std::string> prev;
    std::optional<std::chrono::seconds> expires_in;
    bool reported;
  };
  // The previous code is reported while its expiry lies strictly in the future: at 0 seconds it is
  // out, at 1 second it is in. A missing expiry or an empty code counts as nothing to report.
  const Case cases[] = {
      {"expiring exactly now", "876543", 0s, false},
      {"expiring a second later", "876543", 1s, true},
      {"expired", "876543", -1s, false},
      {"no expiry", "876543", std::nullopt, false},
      {"empty previous code", "", 1h, false},
      {"none", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto config = hub_->config.write_blocking();
      config->hub.pairing_code_prev = c.prev;
      config->hub.pairing_code_prev_expires_at =
          c.expires_in ? std::optional<WallTime>(clock_->wall_now() + *c.expires_in) : std::nullopt;
    }
    cloud_.clear_log();
    pass();
    const json sent = enrollments();
    ASSERT_EQ(sent.size(), 1u);
    std::set<std::string> headers;
    for (const json& h : sent[0]["headers"]) {
      const std::string name = h[0].get<std::string>();
      // Other headers are ignored, but the x-hub ones are collected so that a row id or device
      // proof would break the comparison: an enrolment must go out with the anon key alone.
      if (name == "Authorization" || name == "Content-Type" || name.starts_with("x-hub")) {
        headers.insert(name + ": " + h[1].get<std::string>());
      }
    }
    EXPECT_EQ(headers,
              (std::set<std::string>{"Authorization: Bearer " + cloud_.anon_key(), "Content-Type: application/json"}));
    json expected = {{"hub_local_id", kHubId}, {"pairing_code", kCode},          {"name", "PACK-01"},
                     {"platform", "linux"},    {"hub_version", CORVANE_VERSION}, {"os_version", env::os_version_text()},
                     {"rotated", c.reported}};
    // When the previous code is not reported, the field has to be absent. A null would make the
    // whole-body comparison fail.
    if (c.reported) expected["prev_pairing_code"] = *c.prev;
    EXPECT_EQ(body_of(sent[0]), expected);
  }
}

TEST_F(BindingsSyncTest, OnlyARefusedDefaultBaseSkipsTheEnrolmentWithoutARequest) {
  // With the configured base gone and no bindings seeded, the base given to CloudPart is the one
  // left to try, and it is refused. The empty HTTP log then shows that neither the enrolment nor
  // another step fell back to some other address.
  hub_->config.write_blocking()->cloud.api_base.reset();
  hub_->cloud.set(std::make_shared<CloudPart>(CloudPart::SubmitDiagnostic{}, "https://evil.example"));
  pass();
  EXPECT_EQ(count(std::string("DEBUG ") + kNoBase), 1);
  EXPECT_THAT(cloud_.log({{"kind", "http"}}), IsEmpty());
}

// ---- Pending cleanup ----

TEST_F(BindingsSyncTest, StalePendingEntriesGoByTheStoredLifetime) {
  const WallTime now = clock_->wall_now();
  auto pending = [&](const std::string& key, std::chrono::seconds age, bool credential_missing = false) {
    ws::BindingEntry e;
    e.local_key = key;  // no row id: nothing to activate
    e.org_id = "org-1";
    e.state = ws::BindingState::kPending;
    e.credential_missing = credential_missing;
    e.bound_at = now - age;
    return e;
  };
  struct Case {
    const char* name;
    std::optional<std::int64_t> stored;
    std::vector<std::string> removed;
    std::int64_t logged_ttl;
  };
  // No value, zero and a negative one fall back to 10 minutes. The limit is inclusive: at 10
  // minutes 600s goes and 599s stays; at 3 minutes 180s goes as well. The two huge values must not
  // overflow when turned into a duration, or fresh entries would look stale.
  const Case cases[] = {
      {"none stored", std::nullopt, {"p10"}, 10},
      {"zero", 0, {"p10"}, 10},
      {"negative", -4, {"p10"}, 10},
      {"three", 3, {"p10", "p10less", "p3"}, 3},
      {"too large for a duration", std::numeric_limits<std::int64_t>::max(), {}, 0},
      {"largest that fits", std::numeric_limits<std::int64_t>::max() / 60'000'000'000, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Moves the mark forward, so the lines checked below come from this case alone.
    log_start_ = log_.tagged().size();
    // "nocred" is 400 days old yet survives every case, since an entry with a missing credential
    // is exempt from the cleanup. "a1" is active and shows that the age of other states does not
    // count.
    seed({pending("p10", 600s), pending("p10less", 599s), pending("p3", 180s),
          pending("nocred", std::chrono::seconds{400 * 86'400}, true), entry("a1")});
    hub_->roster().file().write_blocking()->entries.back().api_base = "https://evil.example";  // no sync traffic
    hub_->pairing().roster_interval_minutes.set(c.stored);
    pass();
    std::vector<std::string> kept;
    for (const auto& e : on_disk().entries) kept.push_back(e.local_key);
    std::vector<std::string> expected_kept;
    // Walks the keys in the order of seeding, so the comparison also requires that removal leaves
    // the order of the rest unchanged.
    for (const std::string key : {"p10", "p10less", "p3", "nocred", "a1"}) {
      if (std::find(c.removed.begin(), c.removed.end(), key) == c.removed.end()) expected_kept.push_back(key);
    }
    EXPECT_EQ(kept, expected_kept);
    std::vector<std::string> lines;
    for (const auto& line : tagged()) {
      if (line.find("名册自清") != std::string::npos) lines.push_back(line);
    }
    std::vector<std::string> expected_lines;
    for (const auto& key : c.removed) {
      expected_lines.push_back(
          fmt::format("INFO 名册自清：pending 条目 {} 超 {} 分钟未转正，已删（§7.4）", key, c.logged_ttl));
    }
    EXPECT_EQ(lines, expected_lines);
  }
}

// ---- Activation retry ----

TEST_F(BindingsSyncTest, ActivationRetryFollowsTheReceipt) {
  const std::string done = "INFO 名册转正重试成功：hub_row_id=p1 已 active（§5）";
  const std::string done_chain =
      "INFO [chain] step=activate org=org-1 hub=p1 dev=- trace=* dur_ms=- result=ok reason=- 同步轮第②步 activate 重试转正成功";
  struct Case {
    const char* name;
    json response;
    std::string api_base;  // empty: the fake's
    ws::BindingState state;
    std::optional<std::string> cloud_state;
    bool seen;       // last_seen_at stamped
    bool confirmed;  // last_confirmed_at stamped
    std::vector<std::string> lines;
  };
  // A successful reply that names no state activates the entry but confirms nothing: cloud_state
  // and last_confirmed_at stay empty. A named state is recorded and confirmed, and "pending" is
  // recorded without activating. The state is read both from binding_state at the top and from
  // bindingState inside data.
  const Case cases[] = {
      {"blank reply", {{"text", ""}}, "", ws::BindingState::kActive, std::nullopt, true, false, {done, done_chain}},
      {"no state in the reply",
       {{"json", {{"ok", true}}}},
       "",
       ws::BindingState::kActive,
       std::nullopt,
       true,
       false,
       {done, done_chain}},
      {"pending in data",
       {{"json", {{"data", {{"bindingState", "pending"}}}}}},
       "",
       ws::BindingState::kPending,
       "pending",
       false,
       true,
       {"INFO [chain] step=pair_settle org=org-1 hub=p1 dev=- trace=* dur_ms=- result=ok reason=diverged activate 回执报云端状态 pending（非 active），只记事实不转正（配对合一稿 §4.3）"}},
      {"active",
       {{"json", {{"binding_state", "active"}}}},
       "",
       ws::BindingState::kActive,
       "active",
       true,
       true,
       {"INFO [chain] step=pair_settle org=org-1 hub=p1 dev=- trace=* dur_ms=- result=ok reason=confirmed activate 回执确认落定（bindingState=active，配对合一稿 §4.3）",
        done, done_chain}},
      {"refused",
       {{"status", 503}, {"text", "down"}},
       "",
       ws::BindingState::kPending,
       std::nullopt,
       false,
       false,
       {"WARN [chain] step=activate org=org-1 hub=p1 dev=- trace=* dur_ms=- result=fail reason=activate_failed 同步轮第②步 activate 重试未成（下轮再试）: activate 被拒 503 Service Unavailable: down"}},
      {"base the hub refuses",
       {{"text", ""}},
       "https://evil.example",
       ws::BindingState::kPending,
       std::nullopt,
       false,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_log();
    log_start_ = log_.tagged().size();
    route("POST", "/api/corvanes/{row}/activate", json::array({c.response}));
    ws::BindingEntry p1 = entry("p1", ws::BindingState::kPending);
    p1.bound_at = clock_->wall_now();  // not stale
    if (!c.api_base.empty()) p1.api_base = c.api_base;
    seed({p1});
    // Keep the pass to this step: nothing ready gets a device sync.
    hub_->config.write_blocking()->cloud.supabase_url.clear();
    pass();

    const json activations = cloud_.log({{"kind", "http"}, {"path", "/api/corvanes/{row}/activate"}});
    if (c.api_base.empty()) {
      ASSERT_EQ(activations.size(), 1u);
      EXPECT_EQ(activations[0]["path"], "/api/corvanes/p1/activate");
      EXPECT_EQ(activations[0]["body"], "{}");
      std::set<std::string> headers;
      for (const json& h : activations[0]["headers"]) {
        const std::string name = h[0].get<std::string>();
        if (name == "Authorization" || name.starts_with("x-hub")) headers.insert(name + ": " + h[1].get<std::string>());
      }
      EXPECT_EQ(headers, (std::set<std::string>{"Authorization: Bearer " + cloud_.anon_key(), "x-hub-row-id: p1",
                                                "x-hub-device-proof: proof-p1"}));
    } else {
      // A refused base means no request at all. The case also expects no activation line in the
      // log, unlike the 503 case, which leaves a warning.
      EXPECT_THAT(activations, IsEmpty());
    }
    const ws::BindingsFile file = on_disk();
    ASSERT_EQ(file.entries.size(), 1u);
    const ws::BindingEntry& e = file.entries[0];
    EXPECT_EQ(e.state, c.state);
    EXPECT_EQ(e.cloud_state, c.cloud_state);
    // The clock does not move during the pass, so a stamp must equal the present exactly. An unset
    // value shows that the step left the field alone.
    EXPECT_EQ(e.last_seen_at, c.seen ? std::optional<WallTime>(clock_->wall_now()) : std::nullopt);
    EXPECT_EQ(e.last_confirmed_at, c.confirmed ? std::optional<WallTime>(clock_->wall_now()) : std::nullopt);
    std::vector<std::string> lines;
    for (const auto& line : tagged()) {
      if (line.find("step=activate ") != std::string::npos || line.find("step=pair_settle ") != std::string::npos ||
          line.find("名册转正重试成功") != std::string::npos) {
        lines.push_back(untraced(line));
      }
    }
    EXPECT_EQ(lines, c.lines);
  }
}

// ---- Isolation and order ----

TEST_F(BindingsSyncTest, FailuresStayWithTheirStepAndBindingAndTheStepsRunInOrder) {
  // The server echoes the pairing code in its error text, and the failure is logged with a reason.
  // The check near the end makes sure that the code does not get into the log that way.
  route("POST", kEnrollPath, json::array({{{"status", 503}, {"text", std::string("echo ") + kCode}}}));
  route("POST", "/api/corvanes/claim", json::array({{{"status", 503}}}));
  route("POST", "/api/corvanes/{row}/activate", json::array({{{"status", 503}}}));
  route("POST", "/api/corvanes/{row}/unbind", json::array({{{"json", {{"ok", true}}}}}));
  route("POST", "/api/corvanes/{row}/audit-events", json::array({{{"json", {{"ok", true}}}}}));
  route("GET", "/api/corvanes/roster",
        json::array({{{"json",
                       {{"rows", json::array({{{"id", "r1"}, {"binding_state", "active"}},
                                              {{"id", "r2"}, {"binding_state", "active"}},
                                              {{"id", "p1"}, {"binding_state", "pending"}}})},
                        {"count", 3},
                        {"snapshot_at", format_rfc3339(clock_->wall_now())},
                        {"config", json::object()}}}}}));
  // Both bindings have a hub row, so the difference between them comes from the fault on r2 alone.
  for (const char* row : {"r1", "r2"}) {
    cloud_.insert_rows(
        "corvanes",
        json{{"id", row}, {"organization_id", "org-1"}, {"name", "PACK-01-0b6f1c2e"}, {"binding_state", "active"}});
  }
  // Binding r2's device sync fails at its hub row.
  cloud_.add_fault(
      {{"path", "/rest/v1/corvanes"}, {"query", {{"id", "eq.r2"}}}, {"status", 503}, {"json", {{"message", "down"}}}});

  ws::BindingEntry p1 = entry("p1", ws::BindingState::kPending);
  p1.bound_at = clock_->wall_now();
  ws::BindingEntry gone = entry("gone", ws::BindingState::kRevoking);
  gone.pending_revoke_row_ids = {"gone"};
  ws::BindingEntry r1 = entry("r1");
  ws::PendingGrantAudit audit;
  audit.event_id = "ev-1";
  audit.via = "window";
  audit.origin = "https://wms.quillory.example";
  audit.issued_at = clock_->wall_now();
  r1.pending_grant_audits = {audit};
  seed({p1, gone, r1, entry("r2")});

  BindingsSyncOptions o = options();
  // The real reconcile is plugged in here so that the roster request takes its place in the order.
  // Its snapshot lists r1, r2 and p1 in the states they already have, which leaves them as they
  // are.
  o.roster_reconcile = [this](std::shared_ptr<hub::HubState> hub) {
    return station::roster_reconcile(std::move(hub), api_);
  };
  pass(o);

  std::vector<std::string> order;
  for (const json& request : cloud_.log({{"kind", "http"}})) {
    const std::string path = request["path"].get<std::string>();
    // Table requests all become "rest"; other paths are cut to their last part, so
    // /api/corvanes/p1/activate gives "activate". Neighbouring repeats are merged, since the
    // number of requests within a step does not matter here, but a step that came back later would
    // show.
    std::string step = path.starts_with("/rest/v1/") ? "rest" : path.substr(path.rfind('/') + 1);
    if (order.empty() || order.back() != step) order.push_back(step);
  }
  EXPECT_THAT(order, ElementsAre("enroll", "claim", "activate", "unbind", "audit-events", "roster", "rest"));

  EXPECT_THAT(log_.messages("WARN"), Contains(StartsWith("enroll 领册上报失败（只记日志，下轮重试）: ")));
  EXPECT_THAT(log_.messages("WARN"), Contains(StartsWith("名册台账同步失败（条目 r2，失败隔离不影响其他条目）: ")));
  EXPECT_THAT(log_.messages("WARN"), Not(Contains(StartsWith("名册台账同步失败（条目 r1"))));
  std::map<std::string, std::optional<WallTime>> seen;
  for (const auto& e : on_disk().entries) seen[ws::binding_key(e)] = e.last_seen_at;
  EXPECT_EQ(seen["r1"], clock_->wall_now());
  // The failed device sync must not stamp last_seen_at, while r1, synced in the same pass, is
  // stamped.
  EXPECT_EQ(seen["r2"], std::nullopt);
  EXPECT_FALSE(seen.contains("gone")) << "the acknowledged revoke removed its entry";
  EXPECT_THAT(log_.text() + log_.output(), Not(HasSubstr(kCode)));
  // The closing line still appears after the failed enrolment, claim, activation and sync, so none
  // of them ended the pass early.
  EXPECT_EQ(chain(tagged(), "bindings_sync").size(), 1u);
}

// ---- Channels ----

TEST_F(BindingsSyncTest, TheCloudSectionsOwnBindingGetsNoChannelUnlessTheSectionIsOff) {
  {
    auto config = hub_->config.write_blocking();
    config->cloud.supabase_url.clear();  // no device syncs in these passes
    // The cloud section now names r1 as its own row. While it is enabled r1 gets no roster
    // channel, p1 gets none because it is pending, and r2 alone is started.
    config->cloud.enabled = true;
    config->cloud.organization_id = "org-1";
    config->cloud.hub_row_id = "r1";
  }
  seed({entry("r1"), entry("r2", ws::BindingState::kActive, "org-2"), entry("p1", ws::BindingState::kPending)});
  hub_->roster().file().write_blocking()->entries[2].api_base = "https://evil.example";
  pass();
  EXPECT_THAT(started(), ElementsAre("r2"));
  EXPECT_EQ(count("INFO 名册通道拉起：条目 r2（行 r2）"), 1);

  hub_->config.write_blocking()->cloud.enabled = false;
  pass();
  // Switching the section off makes r1 eligible. r2 appears once in the list, as its running
  // channel is left alone by the second pass.
  EXPECT_THAT(started(), ElementsAre("r2", "r1"));
  EXPECT_EQ(count("INFO 名册通道拉起：条目 r1（行 r1）"), 1);
  const auto map = channels();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("r1").row_id, "r1");
  EXPECT_FALSE(map.at("r2").task.finished());
}

TEST_F(BindingsSyncTest, AnEndedChannelIsStartedAgainAndAGoneOrMovedOneIsAborted) {
  hub_->config.write_blocking()->cloud.supabase_url.clear();
  seed({entry("r1"), entry("r2"), entry("r3")});
  end_at_once_ = true;
  pass();
  EXPECT_THAT(started(), UnorderedElementsAre("r1", "r2", "r3"));
  const auto first = channels();
  // The second pass restarts channels whose tasks have ended. Without this wait it could still
  // find one running and leave it, and the count of six starts would fail.
  ASSERT_TRUE(eventually([&] {
    return first.at("r1").task.finished() && first.at("r2").task.finished() && first.at("r3").task.finished();
  }));

  end_at_once_ = false;
  pass();
  EXPECT_EQ(started().size(), 6u);
  const auto second = channels();
  ASSERT_EQ(second.size(), 3u);
  for (const auto& [key, channel] : second) EXPECT_FALSE(channel.task.finished()) << key;

  // r1 is being revoked and r2's binding moved to another row; r3 stays.
  {
    auto file = hub_->roster().file().write_blocking();
    file->entries[0].state = ws::BindingState::kRevoking;
    // The local key stays "r2", but the channel goes by the row id once there is one. The move
    // therefore looks like one binding gone and a new one, "r2b", come.
    file->entries[1].hub_row_id = "r2b";
    ASSERT_TRUE(ws::save_bindings_file(*file));
  }
  pass();
  // The aborted tasks are watched through the copy taken before the pass, because the hub's own
  // map no longer holds them.
  ASSERT_TRUE(eventually([&] { return second.at("r1").task.finished() && second.at("r2").task.finished(); }));
  EXPECT_FALSE(second.at("r3").task.finished());
  const auto third = channels();
  std::vector<std::string> keys;
  for (const auto& [key, channel] : third) keys.push_back(key + "/" + channel.row_id);
  EXPECT_THAT(keys, ElementsAre("r2b/r2b", "r3/r3"));
  // Three starts in each of the first two passes and one for "r2b" make seven, so r3 was not
  // started again.
  EXPECT_EQ(started().size(), 7u);
  EXPECT_EQ(started().back(), "r2b");
}

TEST_F(BindingsSyncTest, TheRosterChannelTaskSyncsItsBindingsDevices) {
  cloud_.script_realtime({{"joins", json::array({{{"reply", "ok"}}})}, {"heartbeats", "reply"}});
  cloud_.insert_rows(
      "corvanes",
      json{{"id", "r2"}, {"organization_id", "org-2"}, {"name", "PACK-01-0b6f1c2e"}, {"binding_state", "active"}});
  seed({entry("r2", ws::BindingState::kActive, "org-2")});
  // Picks out the writes to the hub row of r2. The pass's ledger sync makes one of them, so their
  // number tells how many syncs have taken place at least.
  const json match = {
      {"kind", "http"}, {"method", "PATCH"}, {"path", "/rest/v1/corvanes"}, {"param", {{"id", "eq.r2"}}}};
  // The real roster channel task. It syncs as soon as it starts, beside the test thread, so the
  // pass's own syncs are counted when the pass starts it, not after the pass.
  std::optional<std::size_t> by_pass;
  BindingsSyncOptions o = options();
  o.start_channel = [&](const asio::any_io_executor& executor, std::shared_ptr<hub::HubState> hub, std::string key) {
    // Counted before the channel exists, so its own writes cannot be included. The value is set
    // inside the pass and read after pass() has returned, so the two do not overlap.
    by_pass = cloud_.log(match).size();
    return start_roster_channel(executor, std::move(hub), std::move(key));
  };
  pass(o);
  ASSERT_TRUE(by_pass.has_value()) << "the pass started no channel";
  EXPECT_EQ(*by_pass, 1u) << "the pass's own ledger sync";
  // The channel's own sync; the hub-row writes of its heartbeats may have followed it by now.
  EXPECT_GE(cloud_.wait_log(match, static_cast<int>(*by_pass) + 1, 60s).size(), *by_pass + 1);
  EXPECT_EQ(on_disk().entries[0].last_seen_at, clock_->wall_now());
  const auto map = channels();
  ASSERT_EQ(map.size(), 1u);
  // The real task would go on with its heartbeats, so it is ended here, while the hub and the fake
  // cloud it uses are still in place.
  map.at("r2").task.abort();
  ASSERT_TRUE(eventually([&] { return map.at("r2").task.finished(); }));
}

// ---- Completion ----

TEST_F(BindingsSyncTest, OnlyTheFirstPassWakesItsWaitersAndTheClosingLineCarriesTheDuration) {
  ws::PairingState& pairing = hub_->pairing();
  std::atomic<int> woken{0};
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await pairing.bindings_synced_wake.notified();
    ++woken;
  };
  runtime_.spawn(waiter);
  // The waiter must be parked before the pass runs: a notification to all reaches those waiting at
  // that moment, and a late waiter would hang.
  ASSERT_TRUE(eventually([&] { return pairing.bindings_synced_wake.waiting() == 1; }));
  EXPECT_FALSE(pairing.bindings_synced_flag.load());

  BindingsSyncOptions o = options();
  // The pass's own time runs on the test clock.
  o.roster_reconcile = [this](std::shared_ptr<hub::HubState>) -> asio::awaitable<void> {
    // Nothing else moves the test clock, so the closing line must report exactly dur_ms=1234,
    // however long the pass really takes.
    clock_->advance(1234ms);
    co_return;
  };
  pass(o);
  EXPECT_TRUE(pairing.bindings_synced_flag.load());
  ASSERT_TRUE(eventually([&] { return woken.load() == 1; }));
  const auto closing = chain(tagged(), "bindings_sync");
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(
      untraced(closing[0]),
      "INFO [chain] step=bindings_sync org=- hub=- dev=- trace=* dur_ms=1234 result=ok reason=- 名册同步轮完成（轮换/认领→pending 清理→activate 重试→吊销补报→对账→台账同步→通道对账）");

  // A second waiter parks after the first pass is complete. It must still be parked when the next
  // pass has returned, which shows that the notification belongs to the first completion and is
  // not repeated.
  runtime_.spawn(waiter);
  ASSERT_TRUE(eventually([&] { return pairing.bindings_synced_wake.waiting() == 1; }));
  pass(o);
  EXPECT_EQ(pairing.bindings_synced_wake.waiting(), 1u) << "the second pass wakes nobody";
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(chain(tagged(), "bindings_sync").size(), 2u);
  pairing.bindings_synced_wake.notify_all();  // lets the waiter end before the runtime
  ASSERT_TRUE(eventually([&] { return woken.load() == 2; }));
}

}  // namespace
}  // namespace corvane::cloud
