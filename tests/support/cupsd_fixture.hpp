#pragma once
// A private CUPS server for tests: its own configuration, spool, state and logs in a temporary folder,
// a Unix socket and a free loopback port, never the machine's cupsd. CUPS_SERVER points at its socket
// while the object lives. Raw queues print to a loopback catcher that keeps what each connection sent.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/result.hpp"
#include "core/platform/process.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::testing {

// Listens on a free loopback port; each accepted connection is read until the peer ends it.
class LoopbackCatcher {
 public:
  LoopbackCatcher();  // throws std::runtime_error when it cannot listen
  ~LoopbackCatcher();
  LoopbackCatcher(const LoopbackCatcher&) = delete;
  LoopbackCatcher& operator=(const LoopbackCatcher&) = delete;

  int port() const { return port_; }
  // The bytes of every finished connection so far.
  std::vector<std::string> received() const;
  // Waits until `count` connections have finished; false on time-out.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  void serve();

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// A job as cupsd reports it.
struct CupsJob {
  int id = 0;
  int state = 0;  // 3 pending ... 7 canceled, 8 aborted, 9 completed
  std::optional<std::string> media;
  std::optional<std::string> sides;
  std::optional<int> copies;
  std::string name;
};

inline constexpr int kJobCanceled = 7;
inline constexpr int kJobCompleted = 9;

class PrivateCupsd {
 public:
  PrivateCupsd();  // starts cupsd and waits for its socket; see error()
  ~PrivateCupsd();
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;

  // Empty while running; otherwise why it did not start.
  const std::string& error() const { return error_; }
  std::filesystem::path socket_path() const { return dir_.path() / "cups.sock"; }
  LoopbackCatcher& catcher() { return catcher_; }

  // An enabled raw queue (no driver) whose device is the catcher: documents pass through unchanged.
  Status add_raw_queue(const std::string& name);
  // All jobs of the server, finished ones included, in id order.
  Result<std::vector<CupsJob>> jobs() const;
  // The job once it reached a final state (canceled, aborted, completed); nullopt on time-out.
  std::optional<CupsJob> wait_job_final(int id, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // cupsd's error log, for failure messages.
  std::string error_log() const;

 private:
  TempDir dir_;
  LoopbackCatcher catcher_;
  std::optional<ScopedEnv> server_env_;
  platform::Child cupsd_;
  std::string error_;
};

}  // namespace corvane::testing
