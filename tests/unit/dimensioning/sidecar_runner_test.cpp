// The measuring helper runner against the fake helper (tests/fakes/sidecar) on Debian's python3.
#include "core/dimensioning/point_clouds/sidecar_runner.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sidecar_test_support.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::Result;
using corvane::dimensioning::run_dimensioning_sidecar;
using corvane::dimensioning::SidecarOptions;
using corvane::testing::FakeSidecar;
using corvane::testing::TempDir;
using nlohmann::json;
namespace dt = corvane::dimensioning::testing;

namespace {

// The text names 120 seconds whatever limit a test sets; the test with a 4 second limit expects it
// too.
constexpr const char* kTimedOut = "量方计算超时（120s），请重试或检查点云大小";

// The members depend on their order: the helper folder, the section and the options are all built
// from dir_, which must come first.
class SidecarRunner : public ::testing::Test {
 protected:
  // Blocks until the run has ended. It reads section_ and options_ at each call, so a test changes
  // them beforehand.
  Result<json> run(std::vector<std::string> args = {"measure"}) {
    return dt::run_coro(run_dimensioning_sidecar(section_, std::move(args), options_));
  }
  // An unexpected success becomes a "(value)" text, so comparing it with an expected error fails
  // and shows the reply.
  std::string error_of(const Result<json>& r) { return r ? "(value) " + r->dump() : r.error().text; }

  TempDir dir_;
  FakeSidecar fake_{dir_.path() / "helper"};
  corvane::config::DimensioningSection section_ = dt::station(fake_.folder());
  // An empty program folder: the default script folders never come from the test binary's folder.
  SidecarOptions options_{.program_folder = dir_.path() / "program"};
};

TEST_F(SidecarRunner, ReplyIsTheLastLineOnSuccessAndTheErrorTextOtherwise) {
  std::string line300;
  // The character takes three bytes in UTF-8. The line has 300 of them and the expected message
  // keeps 160, which is 480 bytes, so the cut counts characters and never splits one.
  for (int i = 0; i < 300; ++i) line300 += "错";
  std::string line160;
  for (int i = 0; i < 160; ++i) line160 += "错";
  const json reply = {{"ok", true}, {"v", 1}};
  // A case with a value expects success. Otherwise error is the full text, or just its beginning
  // where a JSON parser message follows.
  struct Case {
    const char* name;
    json step;
    std::optional<json> value;  // or the error text below
    std::string error;
    bool error_is_prefix = false;
  };
  // With exit code 0 the last line must parse, and an empty line after the reply counts as that
  // last line. With exit code 1 a textual "error" in the reply wins over stderr; a number there,
  // or output that is not JSON, falls back to the first line of stderr.
  const std::vector<Case> cases = {
      {"progress then reply", {{"stdout", {"working...", reply}}}, reply, ""},
      {"crlf", {{"stdout", {"working...", reply}}, {"crlf", true}}, reply, ""},
      {"reply and an empty line", {{"stdout", {reply, ""}}}, std::nullopt, "量方 sidecar 输出解析失败：", true},
      {"no output", json::object(), std::nullopt, "量方 sidecar 输出解析失败：", true},
      {"error object",
       {{"stdout", {{{"error", "x"}}}}, {"stderr", "ignored\n"}, {"exit", 1}},
       std::nullopt,
       "量方计算失败：x"},
      {"error that is a number",
       {{"stdout", {{{"error", 5}}}}, {"stderr", "first\nsecond\n"}, {"exit", 1}},
       std::nullopt,
       "量方 sidecar 异常退出：first"},
      {"long stderr line",
       {{"stdout", {"not json"}}, {"stderr", line300 + "\nmore"}, {"exit", 1}},
       std::nullopt,
       "量方 sidecar 异常退出：" + line160},
      {"empty stderr", {{"exit", 1}}, std::nullopt, "量方 sidecar 异常退出："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.always(c.step);
    auto r = run();
    if (c.value) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, *c.value);
    } else if (c.error_is_prefix) {
      ASSERT_FALSE(r) << r->dump();
      EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
      // The text must be longer than the prefix, which proves that the parser's own message was
      // appended.
      EXPECT_GT(r.error().text.size(), c.error.size()) << "no parser message";
    } else {
      EXPECT_EQ(error_of(r), c.error);
    }
  }
}

TEST_F(SidecarRunner, MegabyteReplyLineIsReadWhole) {
  // The blob alone is 1,048,576 bytes, more than a Linux pipe holds by default, so the runner has
  // to keep reading while the helper writes. The default output cap must also leave room for it.
  const json reply = {{"ok", true}, {"blob", std::string(std::size_t{1} << 20, 'b')}};
  fake_.always({{"stdout", {"progress", reply}}});
  auto r = run();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, reply);
}

TEST_F(SidecarRunner, ArgumentsArriveOneByOneInTheScriptFolderWithStdinAtEnd) {
  fake_.always({{"stdout", {json{{"ok", true}}}}});
  // Spaces, quotes, shell syntax, option-like words, an empty string and non-ASCII text must all
  // arrive unchanged, which holds only if no shell or re-splitting comes between.
  const std::vector<std::string> args = {
      "measure", "a b", "\"quoted\" 'too'", "x;y", "$(touch pwned)", "`touch pwned`", "-h", "--", "", "场景 1"};
  auto r = run(args);
  ASSERT_TRUE(r) << r.error().text;
  const auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"], json(args));
  EXPECT_EQ(calls[0]["script"], (fs::absolute(fake_.folder()) / "sidecar_main.py").string());
  // The helper reports its working folder with symbolic links resolved, hence canonical here,
  // while the script path is only made absolute.
  EXPECT_EQ(fs::path(calls[0]["cwd"].get<std::string>()), fs::canonical(fake_.folder()));
  EXPECT_EQ(calls[0]["stdin"], "") << "standard input is not at its end";
  // A shell that ran one of the touch arguments would leave this file in the helper's folder or in
  // the test's own.
  EXPECT_FALSE(fs::exists(fake_.folder() / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(SidecarRunner, HelperPastItsLimitIsKilledWithItsGrandchildAndReaped) {
  dt::WitnessFifo fifo(dir_.path() / "witness");
  // Both sleep far past the limit, so nothing but the kill can end them in time.
  fake_.always({{"grandchild", fifo.path().string()}, {"sleep", 3600}});
  options_.time_limit = 4s;  // room for python to start and fork on a loaded machine
  auto r = run();
  EXPECT_EQ(error_of(r), kTimedOut);
  const auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(dt::reaped(calls[0]["pid"].get<int>()));
  // The "x" shows that the grandchild really started, and the end of file that it is gone. Killing
  // the helper alone would leave the FIFO open and give no value.
  EXPECT_EQ(fifo.until_eof(), std::optional<std::string>("x")) << "the grandchild kept the FIFO open";
}

TEST_F(SidecarRunner, StoppedRunKillsTheHelperAndItsGrandchild) {
  dt::WitnessFifo fifo(dir_.path() / "witness");
  fake_.always({{"grandchild", fifo.path().string()}, {"sleep", 3600}});

  // Needs its own io_context on a second thread, because run() blocks and the stop must come while
  // the helper is working.
  asio::io_context io;
  asio::cancellation_signal stop;
  std::promise<Result<json>> done;
  asio::co_spawn(io, run_dimensioning_sidecar(section_, {"measure"}, options_),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, Result<json> r) {
                   if (e) r = corvane::fail("exception");
                   done.set_value(std::move(r));
                 }));
  std::thread runner([&] { io.run(); });
  // Waiting for the grandchild's byte makes sure that the stop meets a complete process tree and
  // not a helper still starting.
  const char first = fifo.first_byte();
  // A cancellation signal is not thread-safe, so it is emitted on the thread that runs the
  // coroutine.
  asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
  auto outcome = done.get_future();
  const bool ended = outcome.wait_for(60s) == std::future_status::ready;
  // The negative pid addresses the helper's whole process group. Without this, join() would wait
  // for a run that does not end.
  if (!ended) {
    // End the helper's group so that the runtime thread can finish before the test fails.
    for (const auto& call : fake_.calls()) ::kill(-call["pid"].get<int>(), SIGKILL);
  }
  runner.join();
  // Checked only after the join: an ASSERT that returned earlier would destroy a joinable thread
  // and terminate the process.
  ASSERT_TRUE(ended) << "the stop did not end the run";
  EXPECT_EQ(first, 'x') << "the grandchild never started";
  EXPECT_EQ(error_of(outcome.get()), "量方计算已取消，sidecar 已终止");
  const auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(dt::reaped(calls[0]["pid"].get<int>()));
  // Empty here, since first_byte already took the "x".
  EXPECT_EQ(fifo.until_eof(), std::optional<std::string>("")) << "the grandchild kept the FIFO open";
}

TEST_F(SidecarRunner, OutputPastItsCapStopsTheHelper) {
  options_.stdout_cap = std::size_t{1} << 20;
  options_.stderr_cap = std::size_t{1} << 20;
  // A run that is not stopped would end at this limit, with the time-out text.
  options_.time_limit = 60s;
  const std::string two_mib(std::size_t{2} << 20, 'e');
  // Each stream in turn writes 2 MiB against a 1 MiB cap and then sleeps, so the run ends early
  // only if that stream's own cap is enforced.
  for (const json& step : {json{{"out_bytes", 2 << 20}, {"sleep", 3600}}, json{{"stderr", two_mib}, {"sleep", 3600}}}) {
    SCOPED_TRACE(step.contains("stderr") ? "stderr" : "stdout");
    fake_.always(step);
    auto r = run();
    EXPECT_EQ(error_of(r), "量方 sidecar 输出过大（超过 1 MiB），已终止");
    const auto calls = fake_.calls();
    ASSERT_FALSE(calls.empty());
    // The fake's call log grows over both rounds, so the last entry belongs to this one.
    EXPECT_TRUE(dt::reaped(calls.back()["pid"].get<int>()));
  }
}

TEST_F(SidecarRunner, ScriptFolderAndProgramFailures) {
  const fs::path empty = dir_.path() / "empty";
  fs::create_directories(empty);
  fs::create_directories(dir_.path() / "program");
  const std::string missing_script = "量方 sidecar 脚本不存在（" + (empty / "sidecar_main.py").string() +
                                     "）：请确认 Hub 安装完整，或修正 [dimensioning] sidecar_dir 配置";
  const std::string not_found =
      "未找到量方 sidecar 脚本（sidecar_main.py）：请确认 Hub 安装完整，或在 [dimensioning] 配置 sidecar_dir";

  section_.sidecar_dir = empty.string();
  EXPECT_EQ(error_of(run()), missing_script);
  // A blank setting counts as unset. It gives the same "not found" text as no setting, without a
  // path, whereas a configured folder that lacks the script is named in the message.
  section_.sidecar_dir = "   ";
  EXPECT_EQ(error_of(run()), not_found);
  section_.sidecar_dir.reset();
  EXPECT_EQ(error_of(run()), not_found);

  // Without sidecar_dir the program's own "sidecar" folder serves.
  FakeSidecar beside(dir_.path() / "program" / "sidecar");
  beside.always({{"stdout", {json{{"beside", true}}}}});
  auto found = run();
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(*found, (json{{"beside", true}}));

  section_.sidecar_dir = fake_.folder().string();
  section_.python = (dir_.path() / "no-such-python").string();
  // The script is found this time, so the failure comes from starting python and carries the
  // system's own error text.
  EXPECT_EQ(error_of(run()), "量方 sidecar 启动失败（" + section_.python + "）：No such file or directory");
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(SidecarRunner, PythonInTheWorkingFolderIsNeverRun) {
  // Traps named python3 in the hub's working folder and in the script folder record any start.
  const fs::path cwd = dir_.path() / "cwd";
  fs::create_directories(cwd);
  const fs::path marker = dir_.path() / "trap-ran";
  // Both folders get a trap, because a relative lookup could resolve against the hub's working
  // folder or against the folder the helper is started in.
  for (const fs::path& folder : {cwd, fake_.folder()}) {
    corvane::testing::write_file(folder / "python3", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
    ::chmod((folder / "python3").c_str(), 0755);
  }
  fake_.always({{"stdout", {json{{"ok", true}}}}});
  dt::ScopedCwd in(cwd);
  // An empty PATH element traditionally means the current folder, so all three elements here point
  // at the trap.
  corvane::testing::ScopedEnv path("PATH", ".::");
  section_.python = "python3";
  // The program must be reported as missing although an executable python3 lies in the current
  // folder.
  EXPECT_EQ(error_of(run()), "量方 sidecar 启动失败（python3）：No such file or directory");
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
