#pragma once
// The bytes of incoming WebSocket messages being read or handled at once, shared by every
// connection of one server; any thread or strand may call it (one mutex inside).
//
// A message takes room before each part of it is read and keeps it until the message has been
// handled (its Lease goes away). No message holds more than `message_max`: a part past it is
// refused (the connection answers "message too big"). Room below `soft` is given at once. Past it:
//   - a message's first part (small) is still let through up to `hard`, and the rest of a small
//     message up to a quarter of the way from `soft` to `hard`, so small requests keep being
//     answered while large ones wait;
//   - the oldest message in progress may grow up to `hard`, so that messages waiting on each other
//     cannot stall for good; a part it needs past `hard` is refused;
//   - any other message waits for room, and its connection reads nothing meanwhile.
// So past `soft`, the room above that quarter less one `message_max` is only ever taken by first
// parts: with one message in flight per connection, the first part of every connection that fits
// there is read however the others fill the rest.
// Releasing a large message hands its freed heap back to the system (malloc_trim).
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace corvane::net {

inline constexpr std::size_t kWsMessageBudget = std::size_t{256} << 20;
// The first read of every message; most requests of the local API fit in it.
inline constexpr std::size_t kWsFirstPart = std::size_t{4} << 10;
// The least a message of unknown length grows by once it is past its first part.
inline constexpr std::size_t kWsGrowPart = std::size_t{1} << 20;

// Makes heap blocks of 1 MiB and more mappings of their own, which go back to the system when
// freed. glibc otherwise raises that bound after each large free, so that later large blocks land in
// the threads' arenas, where neither free() nor malloc_trim() returns them. Process-wide; the server
// calls it when it starts.
void map_large_blocks_separately();

class MessageBudget : public std::enable_shared_from_this<MessageBudget> {
 public:
  // The room one message holds; given back when the lease goes away.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    std::size_t held() const { return held_; }
    // Gives back everything now.
    void release();

   private:
    friend class MessageBudget;
    std::shared_ptr<MessageBudget> budget_;
    std::uint64_t order_ = 0;
    std::size_t held_ = 0;
  };

  // `hard` below `soft` counts as `soft`; `message_max` 0 or past `hard` counts as `hard`.
  static std::shared_ptr<MessageBudget> create(std::size_t soft, std::size_t hard, std::size_t message_max = 0);
  ~MessageBudget();

  // A lease for the next message, holding nothing yet.
  Lease lease();
  // `bytes` more for the lease's message, waiting for room as above; false when it is refused.
  boost::asio::awaitable<bool> grow(Lease& lease, std::size_t bytes);

  std::size_t soft() const { return soft_; }
  std::size_t hard() const { return hard_; }
  std::size_t message_max() const { return message_max_; }
  std::size_t used() const;

 private:
  struct State;
  MessageBudget(std::size_t soft, std::size_t hard, std::size_t message_max);
  void give_back(Lease& lease);

  std::size_t soft_;
  std::size_t hard_;
  std::size_t small_limit_;  // where the rest of small messages stops
  std::size_t message_max_;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::net
