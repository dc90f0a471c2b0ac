#include "core/net/socket_closer.hpp"

#include <boost/asio/post.hpp>

namespace corvane::net {

namespace asio = boost::asio;

void SocketCloser::close() {
  requested_.store(true);
  asio::post(executor_, [self = shared_from_this()] {
    if (!self->socket_) return;
    boost::system::error_code ignored;
    self->socket_->close(ignored);
  });
}

void SocketCloser::attach(asio::ip::tcp::socket* socket) {
  socket_ = socket;
  if (requested_.load()) {
    boost::system::error_code ignored;
    socket_->close(ignored);
  }
}

}  // namespace corvane::net
