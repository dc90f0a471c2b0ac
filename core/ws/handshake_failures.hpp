#pragma once
// Failed handshakes of the local API, reported as diagnostics without the connection waiting for
// the journal: the first failure after a quiet interval is submitted at once, the ones that follow
// within the interval are counted and submitted as one event when it ends. A burst of bad clients so
// costs one journal write per interval, however many connections it makes, and no connection task
// outlives its socket waiting for a write.
//
// Threading: record() from any thread or task; the submissions run as a task of their own on the
// executor given (one at a time).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/records/diag_journal.hpp"

namespace corvane::ws {

inline constexpr std::chrono::seconds kHandshakeReportInterval{10};

class HandshakeFailureReports : public std::enable_shared_from_this<HandshakeFailureReports> {
 public:
  using Submit = std::function<boost::asio::awaitable<void>(records::DiagEvent)>;

  HandshakeFailureReports(boost::asio::any_io_executor executor, Submit submit,
                          std::chrono::steady_clock::duration interval = kHandshakeReportInterval);

  // One more failed handshake; returns at once.
  void record();

  // The diagnostic of `count` failures (one: the single failure's own text).
  static records::DiagEvent event(std::size_t count);

 private:
  boost::asio::awaitable<void> run();

  boost::asio::any_io_executor executor_;
  Submit submit_;
  std::chrono::steady_clock::duration interval_;
  std::mutex mutex_;
  std::size_t counted_ = 0;  // failures not submitted yet
  bool running_ = false;     // a submitting task is on its way; it picks up what is counted
};

}  // namespace corvane::ws
