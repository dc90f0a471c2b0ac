#pragma once
// The local API server's live connections and the limits hostile local clients run into: at most
// `total` connections, at most `per_peer` from one LAN address (loopback peers are one machine and
// share only the total) and at most `per_origin` with one Origin header. When a limit is reached,
// the oldest connection of that group that has not yet authenticated is closed to make room, so
// idle or never-authenticating connections cannot keep a real page out; only when every
// connection of the group is authenticated is the new one refused.
//
// Threading: one mutex inside; admit and the ticket's operations may run on any thread. Closing a
// connection goes through its WsCloser, which runs the close on the connection's own strand.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/net/websocket_server.hpp"

namespace corvane::ws {

struct ConnectionCaps {
  std::size_t total = 512;
  std::size_t per_peer = 32;
  std::size_t per_origin = 64;
};

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  struct Entry {
    std::uint64_t order = 0;  // accept order: lower is older
    std::string peer;
    std::optional<std::string> origin;  // known after the handshake
    bool authenticated = false;
    bool closing = false;  // closed to make room: no longer counted
    std::shared_ptr<net::WsCloser> closer;
  };

  // A connection's place; the place goes when the ticket does.
  class Ticket {
   public:
    Ticket(std::shared_ptr<ConnectionTable> table, std::list<Entry>::iterator entry)
        : table_(std::move(table)), entry_(entry) {}
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    // The handshake's Origin: false when its group is full of authenticated connections (the
    // connection must end); an older unauthenticated one of the group may be closed for it.
    bool set_origin(const std::optional<std::string>& origin);
    void mark_authenticated();
    bool authenticated() const;

   private:
    std::shared_ptr<ConnectionTable> table_;
    std::list<Entry>::iterator entry_;
  };

  static std::shared_ptr<ConnectionTable> create(ConnectionCaps caps);

  // A place for a connection just accepted from `peer`, or none when its groups are full of
  // authenticated connections. `closer` ends the connection when it has to make room later.
  std::shared_ptr<Ticket> admit(std::string peer, std::shared_ptr<net::WsCloser> closer);

  std::size_t size() const;

 private:
  explicit ConnectionTable(ConnectionCaps caps) : caps_(caps) {}
  // Under the mutex: makes room in the group `member` picks when it holds `cap` entries (besides
  // `except`); false when it cannot.
  template <class Member>
  bool make_room(std::size_t cap, Member member, const Entry* except);

  const ConnectionCaps caps_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // in accept order
  std::uint64_t next_order_ = 0;
};

}  // namespace corvane::ws
