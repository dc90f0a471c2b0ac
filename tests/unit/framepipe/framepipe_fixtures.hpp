#pragma once
// Helpers of the frame pipe tests: awaitables run to completion on a private io_context.
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane::testing {

// Runs the task on a fresh io_context until it ends; rethrows what escaped it.
template <class T>
T run_coro(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  auto done = [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out = std::move(value);
  };
  boost::asio::co_spawn(io, std::move(task), done);
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace corvane::testing
