// The edge inference client against the loopback test box (tests/fakes/http_test_server.py), and
// the choice between the box and the simulated engine.
#include "core/check_engines/inference_edge.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/check_engines/sim_engine.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/race.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/proc_tree.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::check_engines;
using namespace std::chrono_literals;
using corvane::testing::run_coro;
using nlohmann::json;

namespace corvane::check_engines {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// InferenceOutcome. A failed comparison then prints "none" for an absent `raw` and "null" for a
// `raw` that holds a JSON null.
void PrintTo(const InferenceOutcome& outcome, std::ostream* out) {
  *out << "{" << outcome.status << ", " << outcome.message << ", " << (outcome.raw ? outcome.raw->dump() : "none")
       << "}";
}
}  // namespace corvane::check_engines

namespace {

// The outcomes below are compared with these texts word for word, so a change of wording in the
// backend has to be made here too.
const std::string kNoAddress = "还没有填写边缘推理盒子的地址，本次识别已跳过（不影响录像）";
const std::string kUnreachable = "边缘推理盒子暂时联系不上，本次识别已跳过（不影响录像）";
const std::string kDone = "边缘推理已完成";
// Limit of the cases that are not about time: generous, so that a loaded machine still gets its
// reply within it.
constexpr auto kRoomyLimit = std::chrono::seconds(60);
// Standard alphabet with "+", "/" and padding: the box must see these bytes as they are.
const std::string kImage = "/9j/4AAQSkZJRgABAQEASABIAAD+2wBDAP//";

// GoogleTest builds a new fixture for each test, so each test runs against a box process of its
// own. The request counts below rely on that: they are absolute, not differences.
class EdgeBox : public ::testing::Test {
 protected:
  EdgeBox() : box_({corvane::testing::kPython, (corvane::testing::fakes_dir() / "http_test_server.py").string()}) {}

  std::string base() const { return "http://127.0.0.1:" + std::to_string(box_.port()); }
  std::string endpoint(const std::string& mode) const { return base() + "/box/" + mode; }

  // What the box recorded, oldest first.
  json seen() const {
    net::HttpRequest request;
    request.url = base() + "/box/seen";
    // Keeps the loopback request away from a proxy named in the environment.
    request.ignore_env_proxy = true;
    const auto reply = net::http_request(request);
    // An ASSERT needs a function returning void, so a failed fetch is recorded here and the caller
    // goes on with an empty array.
    EXPECT_TRUE(reply.has_value());
    return reply ? json::parse(reply->body) : json::array();
  }
  std::vector<json> seen_at(const std::string& path) const {
    std::vector<json> out;
    for (const auto& entry : seen()) {
      if (entry["path"] == path) out.push_back(entry);
    }
    return out;
  }
  // Lets the box answer the requests it is holding. As this returns void, ASSERT can be used, but
  // it ends only this helper and not the test that called it.
  void release() const {
    net::HttpRequest request;
    request.url = base() + "/release";
    request.ignore_env_proxy = true;
    ASSERT_TRUE(net::http_request(request).has_value());
  }

  static InferenceOutcome infer(InferenceBackend& backend, InferenceRequest request) {
    // run_coro returns only with the outcome, so the backend, passed by reference, outlives the
    // coroutine that uses it.
    return run_coro(backend.infer(std::move(request)));
  }
  static InferenceOutcome infer_at(const std::string& endpoint, std::optional<std::string> context = std::nullopt) {
    auto backend = new_edge_inference_backend(endpoint, kRoomyLimit);
    return infer(*backend, InferenceRequest{kImage, std::move(context)});
  }
  // Goes straight to the transport, with the same two keys the backend sends. The transport's own
  // error text is visible here, while the backend turns it into kUnreachable. The url is used as
  // given, so callers add "/infer" themselves.
  static Result<json> post(const std::string& url, std::chrono::milliseconds limit = kRoomyLimit) {
    const JsonPostTransport transport(limit);
    return run_coro(transport.post_json(url, json{{"context", nullptr}, {"image_base64", kImage}}));
  }

  corvane::testing::ServerProcess box_;
};

InferenceOutcome unavailable(const std::string& message) { return {"unavailable", message, std::nullopt}; }

TEST_F(EdgeBox, WithoutAnAddressNothingIsSent) {
  // Trimming takes blanks and slashes alike: "  //  " loses both and counts as no address, just
  // like "".
  for (const std::string endpoint : {"", "  //  ", " \t/\n"}) {
    EXPECT_EQ(infer_at(endpoint), unavailable(kNoAddress)) << "[" << endpoint << "]";
  }
  EXPECT_EQ(seen(), json::array());
}

TEST_F(EdgeBox, TheAddressIsTrimmedAndTheReplyDocumentIsTheResult) {
  // The backend adds "/infer" to the trimmed address. Were one slash left over, the box would
  // record "/box/json//infer" and the path check below would fail.
  const auto backend = new_edge_inference_backend("  " + endpoint("json") + "//  ", kRoomyLimit);
  EXPECT_EQ(backend->endpoint(), endpoint("json"));
  EXPECT_EQ(infer(*backend, {kImage, std::nullopt}), (InferenceOutcome{"ok", kDone, json::object()}));
  const auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/box/json/infer");
  EXPECT_EQ(requests[0]["content_type"], "application/json");

  const auto null_reply = infer_at(endpoint("null"));
  EXPECT_EQ(null_reply.status, "ok");
  // A reply of JSON null is still a document: `raw` has a value and that value is null, which
  // differs from the nullopt of a skipped check.
  ASSERT_TRUE(null_reply.raw.has_value());
  EXPECT_TRUE(null_reply.raw->is_null());

  const auto verdict = infer_at(endpoint("pass"), R"({"check":"count"})");
  EXPECT_EQ(verdict,
            (InferenceOutcome{
                "ok", kDone,
                json{{"verdict", "pass"}, {"confidence", 0.9}, {"detail", "two items seen"}, {"simulation", false}}}));
}

TEST_F(EdgeBox, TheBodyCarriesTheContextOrNullAndThePictureUnchanged) {
  // In this mode the reply is the posted body, so `raw` shows what was sent. Without a context the
  // key is still there, holding null.
  EXPECT_EQ(infer_at(endpoint("echo")),
            (InferenceOutcome{"ok", kDone, json{{"context", nullptr}, {"image_base64", kImage}}}));
  // The context is passed through as text, not parsed or rewritten.
  const std::string context = R"({"window_id":"w-1","check":"seal", "expected":{"n":2}})";
  // Parsing and dumping the context would sort its keys and drop the blank before "expected", so
  // an equal text shows that neither happened.
  EXPECT_EQ(infer_at(endpoint("echo"), context),
            (InferenceOutcome{"ok", kDone, json{{"context", context}, {"image_base64", kImage}}}));
  for (const auto& entry : seen()) {
    // The box records the body as text, hence the second parse. Exactly two keys means that
    // nothing else is sent along.
    const json body = json::parse(entry["body"].get<std::string>());
    EXPECT_EQ(body.size(), 2u);
    EXPECT_EQ(body["image_base64"], kImage);
  }
}

TEST_F(EdgeBox, BadRepliesAreUnavailableAfterOneRequest) {
  // Error statuses, bodies that are not JSON, an oversized body and undecodable bytes all end in
  // the same outcome. PostJsonNamesEachFailure tells several of them apart one level lower.
  for (const std::string mode : {"text", "empty", "s500", "s404", "huge", "badgbk"}) {
    EXPECT_EQ(infer_at(endpoint(mode)), unavailable(kUnreachable)) << mode;
    // The box keeps the records of the earlier modes too, so the count is taken per path.
    EXPECT_EQ(seen_at("/box/" + mode + "/infer").size(), 1u) << mode;  // no retry
  }
}

TEST_F(EdgeBox, AReplyInTheCharsetOfItsContentTypeIsRead) {
  // The body is converted to UTF-8 before it is parsed, as the JSON parser accepts nothing else.
  // The Chinese text would not come through otherwise.
  EXPECT_EQ(infer_at(endpoint("gbk")),
            (InferenceOutcome{"ok", kDone, json{{"verdict", "pass"}, {"detail", "两件货物，封口完好"}}}));
}

TEST_F(EdgeBox, AHeldReplyGivesUnavailableAtTheLimitWhileTheBoxStillHoldsIt) {
  // Both limits shortened, as the client makes them.
  auto shortened = new_edge_inference_backend(endpoint("held"), 300ms);
  EXPECT_EQ(infer(*shortened, {kImage, std::nullopt}), unavailable(kUnreachable));
  // The backend's own deadline alone: the request would wait ten minutes for the box, and the box
  // answers only after the outcome is in, so only the deadline can end the wait.
  EdgeInferenceBackend deadline_only(endpoint("held"), 300ms, std::make_shared<const JsonPostTransport>(600s));
  // The coroutine reads its captures through the lambda object, so the lambda is a named local
  // that lives until run_coro returns. Calling a temporary lambda here could leave them dangling.
  auto race = [&]() -> boost::asio::awaitable<InferenceOutcome> {
    // If the deadline failed to fire, this timer would end the wait after a minute instead of the
    // ten minutes the transport allows.
    boost::asio::steady_timer guard(co_await boost::asio::this_coro::executor, 60s);
    auto first = co_await runtime::race(deadline_only.infer({kImage, std::nullopt}),
                                        guard.async_wait(boost::asio::use_awaitable));
    EXPECT_EQ(first.index(), 0u) << "no outcome within a minute";
    const auto held = seen_at("/box/held/infer");
    // One request came from `shortened` and one from `deadline_only`. Neither is answered yet, so
    // both outcomes came from a limit and not from a reply.
    EXPECT_EQ(held.size(), 2u);
    for (const auto& entry : held) EXPECT_EQ(entry["answered"], false);
    // The abandoned request still waits for the box; the test's loop ends once it is done.
    release();
    // If the guard won, index 0 holds nothing, so an empty outcome is returned and the comparison
    // below fails.
    co_return first.index() == 0 ? std::get<0>(first) : InferenceOutcome{};
  };
  EXPECT_EQ(run_coro(race()), unavailable(kUnreachable));
  // The box may note its answers a moment after the loop has ended, so the records are polled
  // rather than read once.
  EXPECT_TRUE(corvane::testing::eventually([&] {
    const auto held = seen_at("/box/held/infer");
    return held.size() == 2u && held[0]["answered"] == true && held[1]["answered"] == true;
  }));
}

TEST_F(EdgeBox, OnlyHttpAddressesAreSent) {
  // A file that would be a valid reply, were file addresses followed.
  corvane::testing::TempDir dir;
  // The name matters: the backend adds "/infer" to the directory's address and so arrives at
  // exactly this file. If it were read, "{}" would give an "ok" outcome.
  corvane::testing::write_file(dir / "infer", "{}");
  EXPECT_EQ(infer_at("file://" + dir.path().string()), unavailable(kUnreachable));
  EXPECT_EQ(infer_at("file:///etc/hostname"), unavailable(kUnreachable));
  const auto posted = post("file://" + (dir / "infer").string());
  ASSERT_FALSE(posted.has_value());
  EXPECT_TRUE(posted.error().text.starts_with("边缘推理盒子不可达：")) << posted.error().text;
}

TEST_F(EdgeBox, PostJsonNamesEachFailure) {
  // Nothing is expected to listen on a port just reported free, so the connection is refused. This
  // and the timeout below share one prefix, and only the prefix is compared because the rest
  // varies with the cause.
  const auto refused = post("http://127.0.0.1:" + std::to_string(corvane::testing::free_port()) + "/infer");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text.starts_with("边缘推理盒子不可达：")) << refused.error().text;

  const auto silent = post(base() + "/stall", 300ms);
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(silent.error().text.starts_with("边缘推理盒子不可达：")) << silent.error().text;

  const auto busy = post(endpoint("s503") + "/infer");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().text, "边缘推理盒子返回 503 Service Unavailable");

  const auto not_json = post(endpoint("text") + "/infer");
  ASSERT_FALSE(not_json.has_value());
  EXPECT_TRUE(not_json.error().text.starts_with("推理响应无法解析：")) << not_json.error().text;

  const auto too_big = post(endpoint("huge") + "/infer");
  ASSERT_FALSE(too_big.has_value());
  EXPECT_TRUE(too_big.error().text.starts_with("读取推理响应失败：")) << too_big.error().text;

  // Bytes that do not fit the declared charset fail while the reply is read, before parsing, so
  // the prefix is that of the oversized reply and not that of the text one.
  const auto not_gbk = post(endpoint("badgbk") + "/infer");
  ASSERT_FALSE(not_gbk.has_value());
  EXPECT_TRUE(not_gbk.error().text.starts_with("读取推理响应失败：")) << not_gbk.error().text;

  const auto document = post(endpoint("gbk") + "/infer");
  ASSERT_TRUE(document.has_value()) << document.error().text;
  EXPECT_EQ((*document)["detail"], "两件货物，封口完好");
}

// A box's reply is a verdict, parsed whole: a reply of 12 MiB of `[{},{},…]` (some 400 MiB once
// parsed) is refused before it is parsed, costing at most 256 MiB at its peak and keeping at most
// 64 MiB, and the next verdict is read.
TEST_F(EdgeBox, AHugeReplyIsRefusedWithinItsBoundAndTheNextVerdictIsRead) {
  // The meter is set up before the request and read straight after it, so that later allocations
  // of the test do not count towards the cost.
  const corvane::testing::RssMeter meter("self");
  const auto huge = post(endpoint("objects") + "/infer");
  const corvane::testing::RssCost cost = meter.cost();
  EXPECT_LE(cost.peak_over_kib, 256u * 1024) << "peak over the level before";
  EXPECT_LE(cost.kept_kib, 64u * 1024) << "kept after the reply";
  ASSERT_FALSE(huge.has_value());
  // The body is well-formed JSON, so the size alone causes the refusal, and the error names the
  // limit.
  EXPECT_EQ(huge.error().text, fmt::format("读取推理响应失败：response body exceeds {} bytes", kEdgeReplyMaxBytes));
  const auto next = post(endpoint("fail") + "/infer");
  ASSERT_TRUE(next.has_value()) << next.error().text;
  EXPECT_EQ((*next)["verdict"], "fail");
}

TEST(InferenceChoice, EdgeInAnyCaseSelectsTheBoxAndEverythingElseTheOneSimulatedEngine) {
  // The mode is trimmed and compared without regard to case: "EDGE " and " Edge\t" both come down
  // to "edge".
  for (const std::string mode : {"edge", "EDGE ", "edge\n", " Edge\t"}) {
    const auto backend = make_inference_backend(mode, "http://box.lan");
    EXPECT_EQ(backend->name(), "edge") << mode;
    // Checked as a pointer first, because the reference cast on the next line would throw on any
    // other type.
    ASSERT_NE(dynamic_cast<EdgeInferenceBackend*>(backend.get()), nullptr);
    EXPECT_EQ(dynamic_cast<EdgeInferenceBackend&>(*backend).endpoint(), "http://box.lan");
  }
  // Each edge choice is a client of its own.
  EXPECT_NE(make_inference_backend("edge", "").get(), make_inference_backend("edge", "").get());

  const auto local = make_inference_backend("local", "http://box.lan");
  ASSERT_NE(dynamic_cast<SimEngine*>(local.get()), nullptr);
  // Only the whole word counts: "edgex" is too long, and the blank inside "ed ge" is not trimmed.
  // Even an unknown word such as "remote" gives the engine that calls itself "local".
  for (const std::string mode : {"", "Local", "edgex", "ed ge", "remote"}) {
    const auto backend = make_inference_backend(mode, "http://box.lan");
    EXPECT_EQ(backend->name(), "local") << mode;
    // `local` is still held here, so an equal pointer means the same engine and not a reused
    // address.
    EXPECT_EQ(backend.get(), local.get()) << mode;
  }
}

}  // namespace
