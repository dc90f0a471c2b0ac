/*
 * Keeps the live connections in a list in order of arrival and counts the entries that share a
 * limit whenever one is admitted or gets its origin. A Ticket holds an iterator into that list,
 * which stays valid while other entries come and go, and its destructor removes the entry. The
 * table's one mutex covers the list and the fields that tickets change.
 */
#include "core/ws/connection_table.hpp"

#include <utility>

#include "core/ws/dispatcher.hpp"

namespace corvane::ws {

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
    if (!entry.authenticated && oldest_idle == nullptr) oldest_idle = &entry;
  }
  // With a cap of 32, 31 counted entries leave room for the newcomer; at 32 one has to go.
  if (count < cap) return true;
  if (oldest_idle == nullptr) return false;
  // The flag ends the counting at once; the entry itself stays until its ticket is destroyed.
  oldest_idle->closing = true;
  if (oldest_idle->closer) oldest_idle->closer->close();
  return true;
}

std::shared_ptr<ConnectionTable::Ticket> ConnectionTable::admit(std::string peer,
                                                                std::shared_ptr<net::WsCloser> closer) {
  std::lock_guard lock(mutex_);
  if (!make_room(caps_.total, [](const Entry&) { return true; }, nullptr)) return nullptr;
  // Every loopback peer is this machine: only the total applies to them.
  if (!is_loopback_peer(peer) &&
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
  const Entry* self = &*entry_;
  // The connection itself is left out: its origin is still unset, so without an Origin header it
  // would match its own group.
  if (!table_->make_room(table_->caps_.per_origin, [&origin](const Entry& e) { return e.origin == origin; }, self)) {
    return false;
  }
  entry_->origin = origin;
  return true;
}

void ConnectionTable::Ticket::mark_authenticated() {
  std::lock_guard lock(table_->mutex_);
  entry_->authenticated = true;
}

bool ConnectionTable::Ticket::authenticated() const {
  std::lock_guard lock(table_->mutex_);
  return entry_->authenticated;
}

}  // namespace corvane::ws
