#include "core/runtime/blocking_pool.hpp"

#include <algorithm>
#include <thread>

namespace corvane::runtime {

boost::asio::thread_pool& blocking_pool() {
  // Sized for waits rather than CPU: most jobs sit in curl, serial reads or child waits.
  static boost::asio::thread_pool pool(std::max(8u, std::thread::hardware_concurrency() * 2));
  return pool;
}

}  // namespace corvane::runtime
