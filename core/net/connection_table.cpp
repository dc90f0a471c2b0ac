#include "core/net/connection_table.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <iterator>
#include <string_view>
#include <unordered_map>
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

std::shared_ptr<ConnectionTable> ConnectionTable::create(ConnectionCaps caps, std::shared_ptr<const Clock> clock) {
  return std::shared_ptr<ConnectionTable>(new ConnectionTable(caps, std::move(clock)));
}

template <class Member>
bool ConnectionTable::make_room(std::size_t cap, Member member, const Entry* except) {
  std::size_t count = 0;
  Entry* oldest_idle = nullptr;
  Entry* oldest_requested = nullptr;
  for (Entry& entry : entries_) {
    if (&entry == except || entry.closing || !member(entry)) continue;
    ++count;
    if (entry.settled) continue;
    Entry*& oldest = entry.requested ? oldest_requested : oldest_idle;
    if (oldest == nullptr) oldest = &entry;
  }
  if (count < cap) return true;
  Entry* const chosen = oldest_idle != nullptr ? oldest_idle : oldest_requested;
  if (chosen == nullptr) return false;
  chosen->closing = true;
  if (chosen->closer) chosen->closer->close();
  return true;
}

double ConnectionTable::crowding(const std::string& peer, MonoTime now) const {
  const auto it = crowding_.find(peer);
  if (it == crowding_.end()) return 0;
  const double half_lives = std::chrono::duration<double>(now - it->second.at) / kCrowdHalfLife;
  return it->second.weight * std::exp2(-std::max(0.0, half_lives));
}

void ConnectionTable::record_unsettled_end(const std::string& peer) {
  const MonoTime now = clock_->mono_now();
  if (!crowding_.contains(peer) && crowding_.size() >= kCrowdPeersRemembered) {
    // A peer whose ends have faded counts for little: the lightest is forgotten.
    auto lightest = crowding_.begin();
    double lightest_weight = crowding(lightest->first, now);
    for (auto it = std::next(crowding_.begin()); it != crowding_.end(); ++it) {
      const double weight = crowding(it->first, now);
      if (weight < lightest_weight) {
        lightest = it;
        lightest_weight = weight;
      }
    }
    crowding_.erase(lightest);
  }
  const double weight = crowding(peer, now);
  crowding_.insert_or_assign(peer, Crowding{weight + 1, now});
}

bool ConnectionTable::make_room_from_crowd(const std::string& peer) {
  std::unordered_map<std::string_view, std::size_t> held;  // every connection
  std::unordered_map<std::string_view, std::size_t> idle;  // not settled, request not arrived
  std::size_t count = 0;
  for (const Entry& entry : entries_) {
    if (entry.closing) continue;
    ++count;
    ++held[entry.peer];
    if (!entry.settled && !entry.requested) ++idle[entry.peer];
  }
  if (count < caps_.total) return true;
  ++held[peer];
  ++idle[peer];
  const MonoTime now = clock_->mono_now();
  std::unordered_map<std::string_view, double> weights;
  const auto weight_of = [&](const std::string& of) {
    const auto [it, added] = weights.try_emplace(of, 0.0);
    if (added) it->second = crowding(of, now) + static_cast<double>(idle[of]);
    return it->second;
  };
  // The heaviest peer's connections go first, its idle ones before those whose request has arrived;
  // then by connections held, and the oldest first (a later one of an equal peer does not replace
  // it). Weight before idleness: a client on its way is idle until its head is read, and a crowd
  // whose requests are all in (a token holder asking again and again) must not send it away.
  struct Rank {
    double weight = 0;
    bool idle = false;
    std::size_t held = 0;
    auto operator<=>(const Rank&) const = default;
  };
  Entry* chosen = nullptr;
  Rank chosen_rank;
  for (Entry& entry : entries_) {
    if (entry.closing || entry.settled) continue;
    const Rank rank{weight_of(entry.peer), !entry.requested, held[entry.peer]};
    if (chosen == nullptr || rank > chosen_rank) {
      chosen = &entry;
      chosen_rank = rank;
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
  // The address's own cap first: a connection it sends away leaves room in the total too.
  // Every loopback peer is this machine: unless told otherwise, only the total applies to them.
  if ((caps_.per_peer_on_loopback || !loopback_address(peer)) &&
      !make_room(caps_.per_peer, [&peer](const Entry& e) { return e.peer == peer; }, nullptr)) {
    return nullptr;
  }
  const bool room = caps_.total_from_crowding_peer ? make_room_from_crowd(peer)
                                                   : make_room(caps_.total, [](const Entry&) { return true; }, nullptr);
  if (!room) return nullptr;
  entries_.push_back(Entry{next_order_++, std::move(peer), std::nullopt, false, false, false, std::move(closer)});
  return std::make_shared<Ticket>(shared_from_this(), std::prev(entries_.end()));
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

ConnectionTable::Ticket::~Ticket() {
  std::lock_guard lock(table_->mutex_);
  if (table_->caps_.total_from_crowding_peer && !entry_->settled) table_->record_unsettled_end(entry_->peer);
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

void ConnectionTable::Ticket::mark_requested() {
  std::lock_guard lock(table_->mutex_);
  entry_->requested = true;
}

bool ConnectionTable::Ticket::settled() const {
  std::lock_guard lock(table_->mutex_);
  return entry_->settled;
}

}  // namespace corvane::net
