// The method table and the station window's entry, with recording handlers; the upload before a
// live measurement against a failing handler and against the real flush.
#include "core/dimensioning/methods.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/dimensioning/cloud_api/queue_flush.hpp"
#include "core/hub/hub_state.hpp"
#include "core/records/dim_queue.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::dimensioning {
namespace {

using nlohmann::json;

// Serves two tests: one counts the warnings that contain this text, the other requires that none
// does. If the logged wording changes, the second would pass without proving anything, and only
// the first would fail. The error text of the handler is expected directly after the final blank.
constexpr const char* kFlushWarning = "测量前后台 flush 失败（不阻断测量，下轮再补）: ";

// What the handlers saw, and what they answer.
struct Recorder {
  std::vector<ws::WsRequest> requests;
  // The id set here or in a test has no effect, because recorded() replaces it with the id of the
  // request.
  ws::WsReply reply = ws::ok_reply("", json{{"done", true}});
};

// The request is taken by value, so the coroutine frame owns it however late it is resumed. The
// recorder is only pointed to and must outlive the await. The reply is copied, so one setting can
// answer several calls.
boost::asio::awaitable<ws::WsReply> recorded(Recorder* recorder, ws::WsRequest request) {
  recorder->requests.push_back(request);
  ws::WsReply reply = recorder->reply;
  reply.id = request.id;
  co_return reply;
}

// The lambda is a plain function that starts recorded() and passes the pointer as an argument, so
// the coroutine does not depend on the lambda object staying alive. The recorder has to live as
// long as the handler may be called.
MethodHandler recording(Recorder& recorder) {
  return [rec = &recorder](std::shared_ptr<hub::HubState>, ws::WsRequest request) {
    return recorded(rec, std::move(request));
  };
}

class StationEntry : public ::testing::Test {
 protected:
  StationEntry() {
    // Just these two methods get a handler, so another valid method name still counts as unknown
    // in this fixture.
    EXPECT_TRUE(table_->register_method("dimensioning.measure", recording(measure_)));
    EXPECT_TRUE(table_->register_method("dimensioning.flush_queue", recording(flush_)));
    state_->dimensioning_methods.set(table_);
  }

  // Blocks until the coroutine has finished, which lets a test read the recorders right after the
  // call without further synchronisation.
  StationResult call(const std::string& method, json params) {
    return runtime_.block_on(handle_dimensioning_method(state_, method, std::move(params)));
  }

  corvane::testing::TempDir home_;
  // Member order matters here: home_ must exist before its path is used, and APPDATA must point to
  // it before the hub state is created. The recorders come before runtime_, so on teardown the
  // runtime goes first and its tasks cannot outlive them.
  corvane::testing::ScopedEnv appdata_{"APPDATA", home_.path().c_str()};
  std::shared_ptr<hub::HubState> state_ = ws::create_hub_state(config::HubConfig{});
  std::shared_ptr<MethodTable> table_ = std::make_shared<MethodTable>();
  Recorder measure_;
  Recorder flush_;
  runtime::TaskRuntime runtime_{2};
};

TEST_F(StationEntry, MarksObjectParamsAndPassesEveryOtherValueUnchanged) {
  struct Case {
    json params;
    // An empty optional means that the handler gets no params at all, which is what a JSON null
    // turns into.
    std::optional<json> seen;
  };
  // Only objects are marked. A `_station_ui` of false sent by the caller becomes true, so the
  // caller cannot switch the mark off; arrays, text and booleans arrive as they were sent.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt},
      {json{{"_station_ui", false}, {"subject_type", "item"}}, json{{"_station_ui", true}, {"subject_type", "item"}}},
      {json::object(), json{{"_station_ui", true}}},
      {json::array({1, "a"}), json::array({1, "a"})},
      {"text", "text"},
      {false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    // The recorder keeps requests across cases, so without this the size check would fail from the
    // second case on.
    measure_.requests.clear();
    ASSERT_TRUE(call("dimensioning.measure", c.params));
    ASSERT_EQ(measure_.requests.size(), 1u);
    const ws::WsRequest& request = measure_.requests[0];
    EXPECT_EQ(request.id, "station-ui");
    EXPECT_EQ(request.action, "dimensioning.measure");
    EXPECT_FALSE(request.token);
    EXPECT_EQ(request.params, c.seen);
  }
}

TEST_F(StationEntry, NamesOutsideTheTableRunNothing) {
  // "dimensioning.calibrate" is a method name, but has no handler in this table.
  for (const std::string name : {"dimensioning.status", "Dimensioning.measure", "dimensioning.measure ",
                                 "dimensioning.measur", "dimensioning.calibrate", ""}) {
    SCOPED_TRACE(name);
    const StationResult result = call(name, json::object());
    ASSERT_FALSE(result);
    // The name is echoed untrimmed, so the case with a trailing blank must show that blank, and
    // for the empty name the text ends after the colon and blank.
    EXPECT_EQ(result.error(), "未知 Station 量方动作: " + name);
  }
  EXPECT_TRUE(measure_.requests.empty());
  EXPECT_TRUE(flush_.requests.empty());

  // A hub state without the dimensioning part knows no method at all.
  state_->dimensioning_methods.set(nullptr);
  // This name ran a handler a moment ago through table_. With no table set it gets the same
  // refusal as a misspelt name.
  const StationResult result = call("dimensioning.measure", json::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "未知 Station 量方动作: dimensioning.measure");
  EXPECT_TRUE(measure_.requests.empty());
}

TEST_F(StationEntry, TurnsTheReplyIntoAValueOrAnErrorText) {
  ws::WsReply no_data = ws::ok_reply("x", nullptr);
  // A success without data must come out as a JSON null value, not as an error.
  no_data.data.reset();
  ws::WsReply no_error = ws::error_reply("x", ws::ErrorCode::kBadRequest, "m");
  // A failed reply without an error object falls back to a fixed text. With one, only its message
  // is passed on: the two error codes below leave no trace in the result.
  no_error.error.reset();
  struct Case {
    ws::WsReply reply;
    StationResult expected;
  };
  const std::vector<Case> cases = {
      {ws::ok_reply("x", json{{"measured", true}}), json{{"measured", true}}},
      {no_data, json(nullptr)},
      {ws::error_reply("x", ws::ErrorCode::kBadRequest, "weight_g 须为正整数（克）"),
       std::unexpected(std::string("weight_g 须为正整数（克）"))},
      {ws::error_reply("x", ws::ErrorCode::kInternal, "other code"), std::unexpected(std::string("other code"))},
      {no_error, std::unexpected(std::string("量方动作失败"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ws::write_reply(c.reply));
    measure_.reply = c.reply;
    EXPECT_EQ(call("dimensioning.measure", json::object()), c.expected);
  }
}

TEST_F(StationEntry, FlushRunsTheFlushMethodWithAMarkedObject) {
  flush_.reply = ws::ok_reply("", json{{"sent", 2}});
  const StationResult result = runtime_.block_on(flush_dimensioning_queue(state_, json::object()));
  EXPECT_EQ(result, StationResult(json{{"sent", 2}}));
  ASSERT_EQ(flush_.requests.size(), 1u);
  EXPECT_EQ(flush_.requests[0].action, "dimensioning.flush_queue");
  EXPECT_EQ(flush_.requests[0].params, json({{"_station_ui", true}}));
}

TEST(MethodTable, TakesOnlyTheNineNamesOnce) {
  // The loop has to come first: measure is refused afterwards because its name is taken, while the
  // other two are refused because they are not in kMethodNames. The trailing blank is not trimmed
  // away.
  MethodTable table;
  Recorder recorder;
  for (const std::string_view name : kMethodNames)
    EXPECT_TRUE(table.register_method(name, recording(recorder))) << name;
  EXPECT_FALSE(table.register_method("dimensioning.measure", recording(recorder)));
  EXPECT_FALSE(table.register_method("dimensioning.status", recording(recorder)));
  EXPECT_FALSE(table.register_method("dimensioning.measure ", recording(recorder)));
  EXPECT_TRUE(table.find("dimensioning.pad_calibrate_live"));
  EXPECT_FALSE(table.find("dimensioning.status"));
}

TEST_F(StationEntry, UploadBeforeLiveMeasurementWarnsOnceForAnErrorText) {
  corvane::testing::LogCapture log;
  flush_.reply = ws::error_reply("", ws::ErrorCode::kBadRequest, "队列坏了");
  runtime_.block_on(dispatch_dimensioning_method(state_));
  // Capturing ends before the messages are read, so the count below covers just this one dispatch.
  log.stop();
  ASSERT_EQ(flush_.requests.size(), 1u);
  EXPECT_EQ(flush_.requests[0].params, json({{"_station_ui", true}}));
  std::vector<std::string> warnings;
  for (const std::string& message : log.messages("WARN")) {
    if (message.find(kFlushWarning) != std::string::npos) warnings.push_back(message);
  }
  ASSERT_EQ(warnings.size(), 1u) << log.messages();
  EXPECT_NE(warnings[0].find(std::string(kFlushWarning) + "队列坏了"), std::string::npos);
}

TEST_F(StationEntry, UploadBeforeLiveMeasurementIsQuietWhenEveryRecordFails) {
  // The real flush: the station has no upload address, so the queued record cannot go up, and the
  // flush still answers with a success that names the failure.
  auto table = std::make_shared<MethodTable>();
  // This table replaces the one from the fixture, so flush_ records nothing here. The upload job
  // needs only the state and the request id.
  ASSERT_TRUE(table->register_method("dimensioning.flush_queue",
                                     [](std::shared_ptr<hub::HubState> state, ws::WsRequest request) {
                                       return dimensioning_upload_job(std::move(state), std::move(request.id));
                                     }));
  state_->dimensioning_methods.set(table);
  records::dim::QueueEntry entry;
  entry.client_ref = "c-1";
  entry.payload = json{{"client_ref", "c-1"}};
  entry.queued_at = "2026-03-01T08:00:00+00:00";
  entry.attempts = 1;
  // The record is queued below home_, where APPDATA points, so that the flush finds it. The
  // remaining count of 1 further down confirms that it did.
  ASSERT_TRUE(
      records::dim::enqueue_measurement(records::dim::dimensioning_queue_path(home_.path() / "QuilloryHub"), entry));

  corvane::testing::LogCapture log;
  runtime_.block_on(dispatch_dimensioning_method(state_));
  // A second, direct flush shows that the record really failed and stayed queued. Without it, the
  // missing warning could just as well come from an empty queue.
  const StationResult flushed = runtime_.block_on(flush_dimensioning_queue(state_, json::object()));
  log.stop();
  ASSERT_TRUE(flushed);
  EXPECT_EQ((*flushed)["remaining"], 1);
  EXPECT_TRUE((*flushed)["first_error"].is_string());
  EXPECT_FALSE(log.contains(kFlushWarning)) << log.messages();
}

}  // namespace
}  // namespace corvane::dimensioning
