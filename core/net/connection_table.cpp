#include "core/net/connection_table.hpp"

#include <map>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>

namespace corvane::net {

namespace {

bool loopback_address(const std::string& text) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(text, ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

}  // namespace

std::shared_ptr<ConnectionTable> ConnectionTable::create(ConnectionCaps caps) {
  return std::shared_ptr<ConnectionTable>(new ConnectionTable(caps));
}

template <class Member>
bool ConnectionTable::make_room(std::size_t cap, Member member, const Entry* except) {
  std::size_t count = 0;
  Entry* oldest_idle = nullptr;
  for (Entry& entry : entries_) {
    if (&entry == except || entry.closing || !member(entry)) continue;
    ++count;
    if (!entry.settled && oldest_idle == nullptr) oldest_idle = &entry;
  }
  if (count < cap) return true;
  if (oldest_idle == nullptr) return false;
  oldest_idle->closing = true;
  if (oldest_idle->closer) oldest_idle->closer->close();
  return true;
}

bool ConnectionTable::make_room_from_busiest(const std::string& peer) {
  std::map<std::string_view, std::size_t> held;
  std::size_t count = 0;
  for (const Entry& entry : entries_) {
    if (entry.closing) continue;
    ++count;
    ++held[entry.peer];
  }
  if (count < caps_.total) return true;
  ++held[peer];
  Entry* chosen = nullptr;
  std::size_t chosen_held = 0;
  for (Entry& entry : entries_) {  // oldest first: a later one of as busy a peer does not replace it
    if (entry.closing || entry.settled) continue;
    const std::size_t peer_held = held[entry.peer];
    if (chosen == nullptr || peer_held > chosen_held) {
      chosen = &entry;
      chosen_held = peer_held;
    }
  }
  if (chosen == nullptr) return false;
  chosen->closing = true;
  if (chosen->closer) chosen->closer->close();
  return true;
}

std::shared_ptr<ConnectionTable::Ticket> ConnectionTable::admit(std::string peer,
                                                                std::shared_ptr<net::SocketCloser> closer) {
  std::lock_guard lock(mutex_);
  const bool room = caps_.total_from_busiest_peer ? make_room_from_busiest(peer)
                                                  : make_room(caps_.total, [](const Entry&) { return true; }, nullptr);
  if (!room) return nullptr;
  // Every loopback peer is this machine: unless told otherwise, only the total applies to them.
  if ((caps_.per_peer_on_loopback || !loopback_address(peer)) &&
      !make_room(caps_.per_peer, [&peer](const Entry& e) { return e.peer == peer; }, nullptr)) {
    return nullptr;
  }
  entries_.push_back(Entry{next_order_++, std::move(peer), std::nullopt, false, false, std::move(closer)});
  return std::make_shared<Ticket>(shared_from_this(), std::prev(entries_.end()));
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

ConnectionTable::Ticket::~Ticket() {
  std::lock_guard lock(table_->mutex_);
  table_->entries_.erase(entry_);
}

bool ConnectionTable::Ticket::set_origin(const std::optional<std::string>& origin) {
  std::lock_guard lock(table_->mutex_);
  Entry& self = *entry_;
  // A client without an Origin header is a local program, not a page: the total bounds it.
  if (!origin) return true;
  // The group is judged with this connection in it and in the order connections were admitted:
  // the Origin is known only once a handshake ends, and a handshake that ends late must not send a
  // younger connection away in place of itself.
  std::size_t count = 0;
  Entry* oldest_idle = nullptr;
  for (Entry& entry : table_->entries_) {
    if (&entry != &self && (entry.closing || entry.origin != origin)) continue;
    ++count;
    if (!entry.settled && oldest_idle == nullptr) oldest_idle = &entry;
  }
  if (count > table_->caps_.per_origin) {
    if (oldest_idle == nullptr || oldest_idle == &self) return false;
    oldest_idle->closing = true;
    if (oldest_idle->closer) oldest_idle->closer->close();
  }
  self.origin = origin;
  return true;
}

void ConnectionTable::Ticket::mark_settled() {
  std::lock_guard lock(table_->mutex_);
  entry_->settled = true;
}

bool ConnectionTable::Ticket::settled() const {
  std::lock_guard lock(table_->mutex_);
  return entry_->settled;
}

}  // namespace corvane::net
