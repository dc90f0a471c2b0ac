// Running a step on another executor: results, exceptions and cancellation reach the right side,
// including a cancellation that arrives while the step's result is on its way back. Both
// executors are io_contexts driven by hand, so every interleaving here is exact.
#include "core/runtime/run_on.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::runtime::run_on;

namespace {

struct Outcome {
  bool ended = false;
  std::exception_ptr error;
};

// Spawns `task` on `io` with `signal` as its cancellation; the outcome is filled when it ends.
void spawn(asio::io_context& io, asio::awaitable<void> task, asio::cancellation_signal& signal, Outcome& out) {
  asio::co_spawn(io, std::move(task), asio::bind_cancellation_slot(signal.slot(), [&out](std::exception_ptr e) {
                   out.ended = true;
                   out.error = e;
                 }));
}

// Runs what is ready on `io`; an io_context that ran out of work stops until restarted.
void drive(asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace

TEST(RunOn, ResultsAndExceptionsComeBack) {
  asio::io_context caller;
  asio::io_context other;
  std::optional<int> got;
  bool thrown = false;
  auto task = [&]() -> asio::awaitable<void> {
    got = co_await run_on(other.get_executor(), []() -> asio::awaitable<int> { co_return 7; }());
    try {
      co_await run_on(other.get_executor(), []() -> asio::awaitable<void> {
        throw std::runtime_error("step failed");
        co_return;
      }());
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "step failed";
    }
  };
  asio::cancellation_signal signal;
  Outcome out;
  spawn(caller, task(), signal, out);
  for (int i = 0; i < 20 && !out.ended; ++i) {
    drive(caller);
    drive(other);
  }
  ASSERT_TRUE(out.ended);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(got, 7);
  EXPECT_TRUE(thrown);
}

TEST(RunOn, CancellingTheCallerEndsTheStepOnItsExecutor) {
  asio::io_context caller;
  asio::io_context other;
  bool step_aborted = false;
  auto step = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    step_aborted = ec == asio::error::operation_aborted;
  };
  asio::cancellation_signal signal;
  Outcome out;
  spawn(caller, run_on(other.get_executor(), step()), signal, out);
  drive(caller);
  drive(other);
  signal.emit(asio::cancellation_type::terminal);
  for (int i = 0; i < 20 && !out.ended; ++i) {
    drive(caller);
    drive(other);
  }
  ASSERT_TRUE(out.ended);
  EXPECT_TRUE(step_aborted);
}

// The caller is cancelled while the step's wake-up is already queued: the forwarded cancellation
// is posted behind it, the step ends, and the caller takes the result and starts its next wait
// (replacing the handler that forwarded the cancellation) before the forwarded emit runs. That
// emit must not touch what the caller has since freed.
TEST(RunOn, CancellationArrivingAsTheStepEndsIsSafe) {
  asio::io_context caller;
  asio::io_context other;
  asio::steady_timer gate(other, std::chrono::steady_clock::time_point::max());
  std::optional<int> got;
  bool later_wait_cancelled = false;
  auto step = [&]() -> asio::awaitable<int> {
    boost::system::error_code ec;
    co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return 7;
  };
  auto task = [&]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    got = co_await run_on(other.get_executor(), step());
    asio::steady_timer later(co_await asio::this_coro::executor, 1h);
    boost::system::error_code ec;
    co_await later.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    later_wait_cancelled = ec == asio::error::operation_aborted;
  };
  asio::cancellation_signal signal;
  Outcome out;
  spawn(caller, task(), signal, out);
  drive(caller);  // the caller starts the step
  drive(other);   // the step waits at the gate
  gate.cancel();  // the step's wake-up is queued
  signal.emit(asio::cancellation_type::terminal);
  drive(caller);  // the cancellation is forwarded by a post behind the step's wake-up
  for (int i = 0; i < 20 && !got; ++i) {
    other.restart();
    other.run_one();
    drive(caller);
  }
  drive(other);  // the forwarded emit runs after the step is gone
  EXPECT_EQ(got, 7);
  EXPECT_FALSE(out.ended);
  signal.emit(asio::cancellation_type::terminal);
  drive(caller);
  ASSERT_TRUE(out.ended);
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(later_wait_cancelled);
}

namespace {

// A task strand serialises its handlers, and the executor beneath it is the one it was made from,
// whether that was an io_context's own executor (tracking work or not) or any other executor.
TEST(TaskStrand, SerialisesAndLeadsBackToItsInnerExecutor) {
  asio::io_context io;
  const asio::any_io_executor plain = io.get_executor();
  {
    // Scoped: an executor that tracks work keeps run() below from returning.
    const asio::any_io_executor tracked = asio::require(io.get_executor(), asio::execution::outstanding_work.tracked);
    const asio::any_io_executor wrapped = asio::make_strand(plain);
    for (const asio::any_io_executor& base : {plain, tracked, wrapped}) {
      const asio::any_io_executor strand = corvane::runtime::make_task_strand(base);
      EXPECT_NE(strand, base);
      EXPECT_EQ(corvane::runtime::inner_executor(strand), base);
    }
  }
  EXPECT_EQ(corvane::runtime::inner_executor(plain), plain);

  // Handlers posted to one strand never overlap, with two threads running the context.
  const asio::any_io_executor strand = corvane::runtime::make_task_strand(plain);
  int inside = 0;
  bool overlapped = false;
  int ran = 0;
  for (int i = 0; i < 2000; ++i) {
    asio::post(strand, [&] {
      if (++inside != 1) overlapped = true;
      ++ran;
      --inside;
    });
  }
  io.restart();  // the tracked executor's end stopped the context
  std::thread helper([&io] { io.run(); });
  io.run();
  helper.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(ran, 2000);
}

}  // namespace
