#pragma once
// TCP sockets that are close-on-exec from their creation. Asio opens and accepts without
// SOCK_CLOEXEC, and processes that libraries start (the web view's) inherit every descriptor that
// is not close-on-exec: an accepted connection the hub ends would stay open for its peer, held by
// such a child. Every listener, accept and outgoing connection of the hub goes through these.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace corvane::net {

// Opens the closed `acceptor` for `protocol` (non-blocking, as accept() needs it).
void open_acceptor(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp& protocol,
                   boost::system::error_code& ec);

// Opens the closed `socket` for `protocol`, ready for a connect.
void open_socket(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol,
                 boost::system::error_code& ec);

// Takes the next connection of `acceptor` into the closed `socket`. Errors as asio's accept gives
// them; like asio, a connection that was reset before it was taken is skipped.
boost::asio::awaitable<boost::system::error_code> accept(boost::asio::ip::tcp::acceptor& acceptor,
                                                         boost::asio::ip::tcp::socket& socket);

// Connects `socket` to the first of `endpoints` that takes the connection, as
// asio::async_connect does; the error of the last try when none does (not_found for none at all).
boost::asio::awaitable<boost::system::error_code> connect(
    boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::resolver::results_type& endpoints);

}  // namespace corvane::net
