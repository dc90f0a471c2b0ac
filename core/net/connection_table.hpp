#pragma once
// A server's live connections and the limits hostile clients run into: at most `total`
// connections, at most `per_peer` from one address (loopback peers, one machine, only when
// `per_peer_on_loopback`) and at most `per_origin` with one Origin header (none: only the total). When a limit is
// reached, the oldest connection of that group that has not settled yet (authenticated, or admitted to a transfer:
// the server says when) is closed to make room, so idle connections cannot keep a real client out and accepting never
// stops; only when every connection of the group has settled is the new one refused. A connection whose request has
// arrived (the server says when) goes only when no idle one is left (at the total of a crowd-weighing table: no idle
// one of a crowd that weighs as much).
//
// Threading: one mutex inside; admit and the ticket's operations may run on any thread. Closing a
// connection goes through its SocketCloser, which runs the close on the connection's own strand.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/base/clock.hpp"
#include "core/net/socket_closer.hpp"

namespace corvane::net {

// Who a connection crowds with when the total is weighed.
enum class CrowdBy : std::uint8_t {
  kNone,  // nobody: at the total the oldest unsettled connection goes
  kPeer,  // its source address
  // What its handshake told: connections with no handshake yet, those without an Origin header, and
  // those of each Origin are one crowd each. Every local program shares the loopback address, so
  // the address tells nothing there. At the total, those without an Origin (no page) go before
  // any with no handshake yet (a page is one only while its handshake runs), and those before any
  // of an Origin; the weights order the crowds of one kind.
  kHandshake,
};

struct ConnectionCaps {
  std::size_t total = 512;
  std::size_t per_peer = 32;
  std::size_t per_origin = 64;
  bool per_peer_on_loopback = false;
  // At the total, the connection that goes is one of the crowd that weighs the most: the one whose
  // idle connections (the new one counted) plus the connections it ended unsettled in the last
  // seconds (a count that halves every kCrowdHalfLife) weigh most; among equals, a crowd never seen
  // to send a request before one that was, then its idle connections before those whose request has
  // arrived, then the crowd holding more, then the oldest connection. A crowd of churning idle
  // connections from many addresses thereby gives way before a host whose one connection is on its
  // way to its request, a crowd past the memory's size (forgotten, so weighing no more than a
  // newcomer) before a host that has sent requests before, and a single address, which weighs more
  // than such a host as soon as it holds two, pushes out its own.
  CrowdBy crowd = CrowdBy::kNone;
};

// How fast a crowd's unsettled connections are forgotten, and how many crowds are remembered, for
// their unsettled ends and apart from those for having sent a request (past it, the lightest or
// the longest silent go first).
inline constexpr std::chrono::seconds kCrowdHalfLife{5};
inline constexpr std::size_t kCrowdPeersRemembered = 1024;

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  struct Entry {
    std::uint64_t order = 0;  // accept order: lower is older
    std::string peer;
    std::optional<std::string> origin;  // known after the handshake
    std::string crowd;                  // the crowd it is weighed with (CrowdBy)
    bool settled = false;
    bool requested = false;  // its request has arrived
    bool closing = false;    // closed to make room: no longer counted
    std::shared_ptr<SocketCloser> closer;
  };

  // A connection's place; the place goes when the ticket does.
  class Ticket {
   public:
    Ticket(std::shared_ptr<ConnectionTable> table, std::list<Entry>::iterator entry)
        : table_(std::move(table)), entry_(entry) {}
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    // The handshake's Origin: past the group's cap the oldest unsettled connection of the group
    // (by admission, this one included) is closed; false when that is this one or every other is
    // settled (the connection must end).
    bool set_origin(const std::optional<std::string>& origin);
    // From now on the connection is never closed to make room.
    void mark_settled();
    // Its request has arrived (a valid one, where the server can tell): it is closed to make room
    // only when no idle connection of a crowd weighing as much is left, and its crowd counts as
    // one that sends requests.
    void mark_requested();
    bool settled() const;

   private:
    std::shared_ptr<ConnectionTable> table_;
    std::list<Entry>::iterator entry_;
  };

  static std::shared_ptr<ConnectionTable> create(ConnectionCaps caps,
                                                 std::shared_ptr<const Clock> clock = system_clock_ptr());

  // A place for a connection just accepted from `peer`, or none when its groups are full of
  // settled connections. `closer` ends the connection when it has to make room later.
  std::shared_ptr<Ticket> admit(std::string peer, std::shared_ptr<SocketCloser> closer);

  std::size_t size() const;

 private:
  // What a peer's connections that ended without settling weigh, as of `at`.
  struct Crowding {
    double weight = 0;
    MonoTime at{};
    // log2 of the weight at the clock's epoch: orders crowds by weight at any time alike, without
    // decaying each one.
    double lightness = 0;
  };

  ConnectionTable(ConnectionCaps caps, std::shared_ptr<const Clock> clock) : caps_(caps), clock_(std::move(clock)) {}
  // Under the mutex: makes room in the group `member` picks when it holds `cap` entries (besides
  // `except`); false when it cannot.
  template <class Member>
  bool make_room(std::size_t cap, Member member, const Entry* except);
  // Under the mutex: the total's room for a new connection of `crowd`, taken from the crowd that
  // weighs the most; false when every connection has settled.
  bool make_room_from_crowd(const std::string& crowd);
  // Under the mutex: the weight of the crowd's unsettled ends at `now`.
  double crowding(const std::string& crowd, MonoTime now) const;
  // Under the mutex: one more unsettled end of the crowd.
  void record_unsettled_end(const std::string& crowd);
  // Under the mutex: the crowd has sent a request.
  void record_sender(const std::string& crowd);

  const ConnectionCaps caps_;
  const std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // in accept order
  std::uint64_t next_order_ = 0;
  std::unordered_map<std::string, Crowding> crowding_;      // only with a CrowdBy
  std::unordered_map<std::string, std::uint64_t> senders_;  // the crowds that sent requests, by when
  std::uint64_t next_send_ = 0;
};

}  // namespace corvane::net
