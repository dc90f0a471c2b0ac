// The connection table's per-Origin cap: an Origin is known only when a handshake ends, and
// handshakes end in any order; the connection that goes is the oldest unsettled one of the group.
// The total taken from the crowd that weighs the most (a peer, or a kind of handshake): its idle
// connections and those it ended unsettled lately, never a connection whose request has arrived
// while an idle one of a crowd as heavy is left.
#include "core/net/connection_table.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "core/net/socket_closer.hpp"
#include "tests/fakes/test_clock.hpp"

using namespace corvane;
using namespace corvane::net;
using namespace std::chrono_literals;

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
  for (int i = 0; i < 5; ++i) away[i] = away[i] || connections[i].closer->close_requested_for_tests();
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

namespace {

// A table of four places with a crowd rule; each place's closer tells whether it was sent away.
struct CrowdTable {
  explicit CrowdTable(CrowdBy by = CrowdBy::kPeer)
      : table(ConnectionTable::create(ConnectionCaps{.total = 4, .per_peer = 4, .per_origin = 4, .crowd = by}, clock)) {
  }
  boost::asio::io_context io;
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::shared_ptr<ConnectionTable> table;
  std::vector<Connection> held;

  Connection& admit(const std::string& peer) {
    auto closer = std::make_shared<SocketCloser>(io.get_executor());
    held.push_back({closer, table->admit(peer, closer)});
    EXPECT_TRUE(held.back().ticket) << peer;
    return held.back();
  }
  // The connections sent away so far end (their tickets go), as the server's would.
  void end_those_sent_away() {
    std::erase_if(held, [](const Connection& c) { return c.closer->close_requested_for_tests(); });
  }
};

}  // namespace

// A crowd of six addresses churns through the places (each reopens what it lost, so it holds no
// more than the host does): once a host's connection is in, every newcomer pushes out one of the
// crowd's, however old the host's connection grows; once its request arrived, even addresses never
// seen before cannot push it out.
TEST(ConnectionTableCrowd, AChurningCrowdGivesWayBeforeAHostOnItsWayToItsRequest) {
  CrowdTable t;
  const auto crowd = [](int i) { return fmt::format("198.51.100.{}", 1 + i % 6); };
  for (int i = 0; i < 24; ++i) {
    t.admit(crowd(i));
    t.end_those_sent_away();
  }
  const Connection real = t.admit("192.0.2.1");  // a copy: the vector moves
  t.end_those_sent_away();
  for (int i = 24; i < 124; ++i) {
    t.admit(crowd(i));
    t.end_those_sent_away();
    ASSERT_FALSE(real.closer->close_requested_for_tests()) << i;
  }
  real.ticket->mark_requested();
  for (int i = 0; i < 20; ++i) {
    t.admit(fmt::format("203.0.113.{}", i + 1));
    t.end_those_sent_away();
    ASSERT_FALSE(real.closer->close_requested_for_tests()) << i;
  }
}

// Every connection requested: the oldest one of the peer weighing most goes; all settled: the
// newcomer is refused. Unsettled ends weigh less as time passes (half every 5 s).
TEST(ConnectionTableCrowd, RequestedGoLastSettledNeverAndEndsFade) {
  {
    CrowdTable t;
    for (const char* peer : {"192.0.2.1", "192.0.2.2", "192.0.2.2", "192.0.2.3"})
      t.admit(peer).ticket->mark_requested();
    t.admit("192.0.2.4");
    EXPECT_TRUE(t.held[1].closer->close_requested_for_tests());
    EXPECT_FALSE(t.held[2].closer->close_requested_for_tests());
    t.end_those_sent_away();
    for (Connection& c : t.held) c.ticket->mark_settled();
    auto closer = std::make_shared<SocketCloser>(t.io.get_executor());
    EXPECT_FALSE(t.table->admit("192.0.2.5", closer));
  }
  {
    // Address .1 lost three connections a minute ago, .2 one just now: .2 weighs more.
    CrowdTable t;
    for (int i = 0; i < 3; ++i) t.admit("192.0.2.1");
    t.held.clear();
    t.clock->advance(60s);
    t.admit("192.0.2.2");
    t.held.clear();
    for (const char* peer : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.5"}) t.admit(peer);
    t.admit("192.0.2.4");
    EXPECT_TRUE(t.held[1].closer->close_requested_for_tests());
    for (const std::size_t other : {0, 2, 3, 4})
      EXPECT_FALSE(t.held[other].closer->close_requested_for_tests()) << other;
  }
}

// Addresses that all sent their requests (a token holder asking again and again, its connections
// ending unanswered) against one host whose connection is still idle: the crowd's requested
// connections go, never the host's, for the crowd weighs more. Idleness before weight would send
// the host away at the first newcomer.
TEST(ConnectionTableCrowd, ACrowdWhoseRequestsAreAllInGoesBeforeALighterHostStillIdle) {
  CrowdTable t;
  const auto crowd = [](int i) { return fmt::format("198.51.100.{}", 1 + i % 3); };
  for (int i = 0; i < 3; ++i) t.admit(crowd(i)).ticket->mark_requested();
  t.held.clear();  // each address has ended one connection unanswered
  for (int i = 0; i < 3; ++i) t.admit(crowd(i)).ticket->mark_requested();
  const Connection host = t.admit("192.0.2.1");
  for (int i = 0; i < 30; ++i) {
    t.admit(crowd(i)).ticket->mark_requested();
    t.end_those_sent_away();
    ASSERT_FALSE(host.closer->close_requested_for_tests()) << i;
  }
}

// More addresses than the table remembers, each reopening what it lost: a forgotten address weighs
// no more than a host that holds one idle connection, but it has never sent a request and the host
// has, so the crowd's goes first however many addresses come.
TEST(ConnectionTableCrowd, AForgottenAddressGivesWayBeforeAHostThatHasSentRequests) {
  CrowdTable t;
  {
    Connection& before = t.admit("192.0.2.1");
    before.ticket->mark_requested();
    before.ticket->mark_settled();  // served: its end weighs nothing
    t.held.clear();
  }
  const int addresses = static_cast<int>(kCrowdPeersRemembered) + 100;
  const auto crowd = [](int i) { return fmt::format("10.{}.{}.{}", i / 65536, i / 256 % 256, i % 256); };
  for (int i = 0; i < addresses; ++i) {
    t.admit(crowd(i));
    t.end_those_sent_away();
  }
  const Connection host = t.admit("192.0.2.1");
  t.end_those_sent_away();
  for (int i = 0; i < 3 * addresses; ++i) {
    t.clock->advance(1ms);
    t.admit(crowd(i % addresses));
    t.end_those_sent_away();
    ASSERT_FALSE(host.closer->close_requested_for_tests()) << i;
  }
}

// The local API weighs connections by what their handshake told. A crowd of one local program
// (every connection from the loopback address) that never finishes a handshake, or has no Origin,
// pushes out its own and never a page of another Origin that waits before its first request, nor a
// pairing page whose request was served. A crowd that forges the waiting page's own Origin is one
// crowd with it: the page goes, the pairing page still stays.
TEST(ConnectionTableCrowd, TheLocalApiWeighsConnectionsByTheirHandshake) {
  CrowdTable t(CrowdBy::kHandshake);
  const std::string shop = "https://shop.example";
  const Connection page = t.admit("127.0.0.1");
  ASSERT_TRUE(page.ticket->set_origin(shop));
  const Connection pairing = t.admit("127.0.0.1");
  ASSERT_TRUE(pairing.ticket->set_origin(std::string("https://new.example")));
  pairing.ticket->mark_requested();
  for (int i = 0; i < 100; ++i) {
    Connection& next = t.admit("127.0.0.1");
    if (i % 2 == 1) ASSERT_TRUE(next.ticket->set_origin(std::nullopt));
    t.end_those_sent_away();
    ASSERT_FALSE(page.closer->close_requested_for_tests()) << i;
    ASSERT_FALSE(pairing.closer->close_requested_for_tests()) << i;
  }
  bool page_sent_away = false;
  for (int i = 0; i < 100; ++i) {
    Connection& next = t.admit("127.0.0.1");
    EXPECT_TRUE(next.ticket->set_origin(shop));
    t.end_those_sent_away();
    page_sent_away = page_sent_away || page.closer->close_requested_for_tests();
    ASSERT_FALSE(pairing.closer->close_requested_for_tests()) << i;
  }
  EXPECT_TRUE(page_sent_away);
}
