#include "core/net/tcp_cloexec.hpp"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

boost::system::error_code errno_code(int err) { return {err, boost::system::system_category()}; }

// A fresh close-on-exec stream socket of the protocol's family, or -1 with `ec` set.
int new_socket(const tcp& protocol, boost::system::error_code& ec) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) ec = errno_code(errno);
  return fd;
}

}  // namespace

void open_acceptor(tcp::acceptor& acceptor, const tcp& protocol, boost::system::error_code& ec) {
  ec.clear();
  const int fd = new_socket(protocol, ec);
  if (fd < 0) return;
  acceptor.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  acceptor.non_blocking(true, ec);
}

void open_socket(tcp::socket& socket, const tcp& protocol, boost::system::error_code& ec) {
  ec.clear();
  const int fd = new_socket(protocol, ec);
  if (fd < 0) return;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

asio::awaitable<boost::system::error_code> accept(tcp::acceptor& acceptor, tcp::socket& socket) {
  boost::system::error_code ec;
  if (!acceptor.non_blocking()) acceptor.non_blocking(true, ec);
  if (ec) co_return ec;
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) co_return ec;
  for (;;) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      socket.assign(local.protocol(), fd, ec);
      if (ec) ::close(fd);
      co_return ec;
    }
    const int err = errno;
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return errno_code(err);
    co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
  }
}

asio::awaitable<boost::system::error_code> connect(tcp::socket& socket, const tcp::resolver::results_type& endpoints) {
  boost::system::error_code ec = asio::error::not_found;
  for (const auto& entry : endpoints) {
    boost::system::error_code ignored;
    socket.close(ignored);
    const tcp::endpoint endpoint = entry.endpoint();
    open_socket(socket, endpoint.protocol(), ec);
    if (ec) continue;
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return ec;
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return ec;
}

}  // namespace corvane::net
