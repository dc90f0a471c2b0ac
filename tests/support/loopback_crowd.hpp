#pragma once
// One hostile local process's worth of connections to a loopback port, each reopened as soon as the
// server drops it: one connection per source address given (another loopback address stands for
// another host; all of 127.0.0.0/8 is loopback), each sending `opening` once connected and then one
// byte of `trickle` every `trickle_every`. Whatever the server sends is read and dropped. One thread
// polls them all; it gives up after 10 minutes whatever happens.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

struct CrowdShape {
  std::vector<std::string> sources;  // one connection each
  std::string opening;
  std::string trickle;
  std::chrono::milliseconds trickle_every{2000};
};

class LoopbackCrowd {
 public:
  LoopbackCrowd(std::uint16_t port, CrowdShape shape);
  ~LoopbackCrowd();
  LoopbackCrowd(const LoopbackCrowd&) = delete;
  LoopbackCrowd& operator=(const LoopbackCrowd&) = delete;

  std::size_t size() const { return shape_.sources.size(); }
  std::uint64_t opened() const { return opened_; }
  // Connections that were sent any byte.
  std::uint64_t answered() const { return answered_; }

 private:
  struct Link;
  int open(const std::string& source);
  void run();

  const std::uint16_t port_;
  const CrowdShape shape_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> opened_{0};
  std::atomic<std::uint64_t> answered_{0};
  std::thread thread_;
};

// `count` source addresses from 127.1.0.1 on, past a /24 where they must.
std::vector<std::string> loopback_sources(int count);

}  // namespace corvane::testing
