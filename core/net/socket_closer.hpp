#pragma once
// Ends one TCP connection from any thread: the close runs on the connection's own executor (its
// strand), where the connection registers its socket while it has one. A close asked for before
// the socket is registered closes it as soon as it is.
//
// Threading: close() on any thread; attach and detach on the connection's executor.
#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace corvane::net {

class SocketCloser : public std::enable_shared_from_this<SocketCloser> {
 public:
  explicit SocketCloser(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  // Any thread.
  void close();
  bool close_requested_for_tests() const { return requested_.load(); }
  // On the executor only.
  void attach(boost::asio::ip::tcp::socket* socket);
  void detach() { socket_ = nullptr; }

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::ip::tcp::socket* socket_ = nullptr;  // touched on the executor only
  std::atomic<bool> requested_{false};
};

}  // namespace corvane::net
