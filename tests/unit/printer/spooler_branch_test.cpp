// Document jobs on the spooler: the transport filled in at start-up, its cancel flag, its failures.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/devices/printer/printer.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/printer/printer_test_util.hpp"

namespace corvane::devices {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;
using testing::printer_entry;
using testing::run_to_end;

// A transport that records its call and, when told to, holds until released.
struct TestTransport {
  // Shared between the test and the running transport, with the mutex guarding the fields. It is
  // held by shared_ptr because a transport can still be running after its job was abandoned.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    // Set before the job starts; the transport then blocks until release() is called.
    bool hold = false;
    bool entered = false;
    bool released = false;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::string path;
    DocPrintOptions options;
    std::string printer_name;
    // Starts as true so that a transport that never ran cannot pass the check for a lowered flag.
    bool cancel_seen_at_start = true;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  SpoolerTransport transport(PrintResult result) {
    // The callback copies the state pointer and the result, so it does not depend on the
    // TestTransport object.
    return [state = state, result](const config::PrinterEntry& printer, const std::string& path,
                                   const DocPrintOptions& options, std::shared_ptr<std::atomic<bool>> cancel) {
      std::unique_lock lock(state->mutex);
      state->cancel = cancel;
      state->cancel_seen_at_start = cancel->load();
      state->path = path;
      state->options = options;
      state->printer_name = printer.name;
      state->entered = true;
      state->changed.notify_all();
      // Waiting gives up the mutex, which lets the test inspect the state and call release() in
      // the meantime. The predicate also covers a release that came before the wait.
      if (state->hold) state->changed.wait(lock, [&] { return state->released; });
      return result;
    };
  }
  void release() {
    std::lock_guard lock(state->mutex);
    state->released = true;
    state->changed.notify_all();
  }
};

class SpoolerBranchTest : public ::testing::Test {
 protected:
  // Only the signature matters here: without it the job would be refused before any transport is
  // called.
  void SetUp() override { testing::write_file(dir / "doc.pdf", "%PDF-1.7\n%%EOF\n"); }
  std::string pdf() const { return (dir / "doc.pdf").string(); }
  PrinterContext context(SpoolerTransport transport) {
    PrinterContext context;
    context.spooler = std::move(transport);
    context.log = lines.sink();
    return context;
  }
  testing::TempDir dir;
  LogLines lines;
};

TEST_F(SpoolerBranchTest, ResultComesBackAndTheFlagIsRaisedAfterIt) {
  for (const char* connection : {"spooler", "cups"}) {
    TestTransport test;
    auto printer = printer_entry(connection, "Office", "document", "Office HP");
    // Zero copies are asked for on purpose, to see the count raised to 1 on its way to the
    // transport.
    DocPrintOptions options{"letter", "short", 0, {}};
    auto result = run_to_end(print_document(printer, pdf(), options, context(test.transport({}))));
    ASSERT_TRUE(result.has_value()) << connection;
    // These fields are read without the lock because the result is back and the transport has
    // finished writing.
    EXPECT_FALSE(test.state->cancel_seen_at_start);
    // The flag is raised even after a success, so it says that the wait is over, not that the job
    // failed.
    EXPECT_TRUE(test.state->cancel->load());
    EXPECT_EQ(test.state->path, pdf());
    EXPECT_EQ(test.state->options.copies, 1u);  // clamped before the transport sees it
    EXPECT_EQ(test.state->options.duplex, "short");
    EXPECT_EQ(test.state->printer_name, "Office HP");
  }
  // One final line for each of the two connection names.
  EXPECT_EQ(lines.containing("print_document 完成: engine=poppler+cups").size(), 2u);
}

TEST_F(SpoolerBranchTest, TransportErrorIsPassedOnWithTheFinalLine) {
  TestTransport test;
  auto printer = printer_entry("spooler", "Office", "document");
  const auto error = PrintError::doc_failed("打印机拒绝了任务");
  // An error that the transport returns reaches the caller unchanged and is logged once, unlike a
  // thrown one.
  auto result = run_to_end(print_document(printer, pdf(), {}, context(test.transport(std::unexpected(error)))));
  EXPECT_EQ(result.error(), error);
  EXPECT_EQ(
      lines.containing("print_document 失败: engine=poppler+cups code=DOC_PRINT_FAILED err=打印机拒绝了任务").size(),
      1u);
}

TEST_F(SpoolerBranchTest, AbandonedWaitRaisesTheFlagWhileTheTransportRuns) {
  using namespace boost::asio::experimental::awaitable_operators;
  TestTransport test;
  test.state->hold = true;
  auto printer = printer_entry("spooler", "Office", "document");
  // Kept in a named variable so that the context outlives the coroutine that uses it.
  auto ctx = context(test.transport({}));
  auto race = [&]() -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 100ms);
    auto printing = print_document(printer, pdf(), {}, ctx);
    auto waiting = timer.async_wait(boost::asio::use_awaitable);
    // The operator waits for the first of the two to finish and cancels the other. Index 0 is the
    // print job and index 1 the timer; the held transport cannot finish, so the timer wins after
    // 100 ms.
    auto winner = co_await (std::move(printing) || std::move(waiting));
    co_return winner.index() == 1;
  };
  // That this returns at all shows that an abandoned job does not hold up the caller while its
  // transport is blocked.
  EXPECT_TRUE(run_to_end(race()));  // the caller's timer won
  {
    // The lock ends with this block, because release() takes the same mutex and would otherwise
    // deadlock.
    std::unique_lock lock(test.state->mutex);
    // The transport may not have started yet, and the cancel pointer is empty until it has.
    ASSERT_TRUE(test.state->changed.wait_for(lock, 10s, [&] { return test.state->entered; }));
    EXPECT_FALSE(test.state->released);
    EXPECT_TRUE(test.state->cancel->load());  // raised while the transport is still printing
  }
  // Lets the held transport return; nothing else in the test would wake it.
  test.release();
}

TEST_F(SpoolerBranchTest, ThrowingTransportIsDocFailedWithoutFinalLine) {
  auto printer = printer_entry("spooler", "Office", "document");
  SpoolerTransport throwing = [](const config::PrinterEntry&, const std::string&, const DocPrintOptions&,
                                 std::shared_ptr<std::atomic<bool>>) -> PrintResult {
    throw std::runtime_error("cupsd went away");
  };
  auto result = run_to_end(print_document(printer, pdf(), {}, context(throwing)));
  // The exception is turned into an error that ends with its own text, so the caller sees no
  // throw.
  EXPECT_EQ(result.error(), PrintError::doc_failed("文档打印任务异常: cupsd went away"));
  // Neither final line is written when the transport throws, so the log shows no outcome for such
  // a job.
  EXPECT_TRUE(lines.containing("print_document 失败").empty());
  EXPECT_TRUE(lines.containing("print_document 完成").empty());
}

TEST_F(SpoolerBranchTest, TransportOfTheContextIsUsed) {
  TestTransport test;
  auto result =
      run_to_end(print_document(printer_entry("cups", "Office", "document"), pdf(), {}, context(test.transport({}))));
  ASSERT_TRUE(result.has_value());
  // The result alone would not prove that this transport was called; the entered flag does.
  EXPECT_TRUE(test.state->entered);
}

}  // namespace
}  // namespace corvane::devices
