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

// The crowds of a handshake-weighing table; an Origin's key starts with a byte of its own, so no
// header value can pass for one of the other two.
constexpr std::string_view kNoHandshakeYet = "h";
constexpr std::string_view kNoOrigin = "n";
std::string origin_crowd(const std::string& origin) { return "o" + origin; }
// Which kind of crowd goes first: higher first; every peer crowd is of one kind.
int crowd_kind(std::string_view crowd) {
  if (crowd == kNoOrigin) return 2;
  return crowd == kNoHandshakeYet ? 1 : 0;
}

// Forgets the entry that `lighter` ranks first when the memory is full and `key` is new to it.
template <class Map, class Lighter>
void make_memory_room(Map& memory, const std::string& key, Lighter lighter) {
  if (memory.contains(key) || memory.size() < kCrowdPeersRemembered) return;
  auto lightest = memory.begin();
  for (auto it = std::next(memory.begin()); it != memory.end(); ++it) {
    if (lighter(*it, *lightest)) lightest = it;
  }
  memory.erase(lightest);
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

void ConnectionTable::record_unsettled_end(const std::string& crowd) {
  const MonoTime now = clock_->mono_now();
  // A crowd whose ends have faded counts for little: the lightest is forgotten.
  make_memory_room(crowding_, crowd,
                   [](const auto& a, const auto& b) { return a.second.lightness < b.second.lightness; });
  const double weight = crowding(crowd, now) + 1;
  const double half_lives = std::chrono::duration<double>(now.time_since_epoch()) / kCrowdHalfLife;
  crowding_.insert_or_assign(crowd, Crowding{weight, now, std::log2(weight) + half_lives});
}

void ConnectionTable::record_sender(const std::string& crowd) {
  // A crowd that sends nothing cannot push a sender out of this memory; the longest silent goes.
  make_memory_room(senders_, crowd, [](const auto& a, const auto& b) { return a.second < b.second; });
  senders_.insert_or_assign(crowd, next_send_++);
}

bool ConnectionTable::make_room_from_crowd(const std::string& crowd) {
  std::unordered_map<std::string_view, std::size_t> held;  // every connection
  std::unordered_map<std::string_view, std::size_t> idle;  // not settled, request not arrived
  std::size_t count = 0;
  for (const Entry& entry : entries_) {
    if (entry.closing) continue;
    ++count;
    ++held[entry.crowd];
    if (!entry.settled && !entry.requested) ++idle[entry.crowd];
  }
  if (count < caps_.total) return true;
  ++held[crowd];
  ++idle[crowd];
  const MonoTime now = clock_->mono_now();
  std::unordered_map<std::string_view, double> weights;
  const auto weight_of = [&](const std::string& of) {
    const auto [it, added] = weights.try_emplace(of, 0.0);
    if (added) it->second = crowding(of, now) + static_cast<double>(idle[of]);
    return it->second;
  };
  // Connections without an Origin go first, those with no handshake yet next (a page is one of them
  // only while its handshake runs), then those of the Origins; within that, the heaviest crowd's
  // connections go first; among equals a crowd never seen to send a request
  // (a forgotten one weighs no more than a newcomer), its idle ones before those whose request has
  // arrived; then by connections held, and the oldest first (a later one of an equal crowd does not
  // replace it). Weight before idleness: a client on its way is idle until its head is read, and a
  // crowd whose requests are all in (a token holder asking again and again) must not send it away.
  struct Rank {
    int kind = 0;
    double weight = 0;
    bool silent = false;
    bool idle = false;
    std::size_t held = 0;
    auto operator<=>(const Rank&) const = default;
  };
  Entry* chosen = nullptr;
  Rank chosen_rank;
  for (Entry& entry : entries_) {
    if (entry.closing || entry.settled) continue;
    const Rank rank{caps_.crowd == CrowdBy::kHandshake ? crowd_kind(entry.crowd) : 0, weight_of(entry.crowd),
                    !senders_.contains(entry.crowd), !entry.requested, held[entry.crowd]};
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
  std::string crowd = caps_.crowd == CrowdBy::kPeer        ? peer
                      : caps_.crowd == CrowdBy::kHandshake ? std::string(kNoHandshakeYet)
                                                           : std::string();
  const bool room = caps_.crowd != CrowdBy::kNone ? make_room_from_crowd(crowd)
                                                  : make_room(caps_.total, [](const Entry&) { return true; }, nullptr);
  if (!room) return nullptr;
  entries_.push_back(
      Entry{next_order_++, std::move(peer), std::nullopt, std::move(crowd), false, false, false, std::move(closer)});
  return std::make_shared<Ticket>(shared_from_this(), std::prev(entries_.end()));
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

ConnectionTable::Ticket::~Ticket() {
  std::lock_guard lock(table_->mutex_);
  if (table_->caps_.crowd != CrowdBy::kNone && !entry_->settled) table_->record_unsettled_end(entry_->crowd);
  table_->entries_.erase(entry_);
}

bool ConnectionTable::Ticket::set_origin(const std::optional<std::string>& origin) {
  std::lock_guard lock(table_->mutex_);
  Entry& self = *entry_;
  if (table_->caps_.crowd == CrowdBy::kHandshake) self.crowd = origin ? origin_crowd(*origin) : std::string(kNoOrigin);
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
  if (table_->caps_.crowd != CrowdBy::kNone) table_->record_sender(entry_->crowd);
}

bool ConnectionTable::Ticket::settled() const {
  std::lock_guard lock(table_->mutex_);
  return entry_->settled;
}

}  // namespace corvane::net
