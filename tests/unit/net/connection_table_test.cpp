// The connection table's per-Origin cap: an Origin is known only when a handshake ends, and
// handshakes end in any order; the connection that goes is the oldest unsettled one of the group.
#include "core/net/connection_table.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/net/socket_closer.hpp"

using namespace corvane::net;

namespace {

struct Connection {
  std::shared_ptr<SocketCloser> closer;
  std::shared_ptr<ConnectionTable::Ticket> ticket;
};

// Five connections of one Origin admitted in order 0..4 under a cap of four; their handshakes end
// in `order`. Returns which ones were sent away (refused or closed).
std::vector<bool> sent_away(const std::vector<int>& order) {
  boost::asio::io_context io;
  auto table = ConnectionTable::create(ConnectionCaps{64, 64, 4});
  std::vector<Connection> connections;
  for (int i = 0; i < 5; ++i) {
    auto closer = std::make_shared<SocketCloser>(io.get_executor());
    auto ticket = table->admit("203.0.113.7", closer);
    EXPECT_TRUE(ticket);
    connections.push_back({closer, ticket});
  }
  std::vector<bool> away(5, false);
  for (const int i : order) away[i] = !connections[i].ticket->set_origin(std::string("https://evil.example"));
  for (int i = 0; i < 5; ++i) away[i] = away[i] || connections[i].closer->close_requested();
  return away;
}

}  // namespace

TEST(ConnectionTableOrigin, TheOldestUnsettledConnectionGoesWhicheverHandshakeEndsLast) {
  const std::vector<bool> only_first{true, false, false, false, false};
  for (const std::vector<int>& order : std::vector<std::vector<int>>{
           {0, 1, 2, 3, 4}, {1, 2, 3, 4, 0}, {0, 1, 2, 4, 3}, {4, 3, 2, 1, 0}, {2, 4, 0, 3, 1}}) {
    EXPECT_EQ(sent_away(order), only_first) << "order " << order[0] << order[1] << order[2] << order[3] << order[4];
  }
}

TEST(ConnectionTableOrigin, SettledConnectionsStayAndOtherOriginsAreNotCounted) {
  boost::asio::io_context io;
  auto table = ConnectionTable::create(ConnectionCaps{64, 64, 2});
  auto admit = [&] { return table->admit("203.0.113.7", std::make_shared<SocketCloser>(io.get_executor())); };
  auto a = admit(), b = admit(), other = admit(), c = admit();
  ASSERT_TRUE(a->set_origin(std::string("https://shop.example")));
  ASSERT_TRUE(b->set_origin(std::string("https://shop.example")));
  ASSERT_TRUE(other->set_origin(std::string("https://other.example")));
  a->mark_settled();
  b->mark_settled();
  EXPECT_FALSE(c->set_origin(std::string("https://shop.example")));  // both older ones are settled
  EXPECT_TRUE(admit()->set_origin(std::nullopt));                    // no Origin: only the total counts
}
