#pragma once
// The reply receivers of the WS-Discovery prober: one task per UDP socket that hands every datagram
// it receives to the prober through a bounded queue, waiting while the queue is full.
//
// Threading: a ReplyQueue and its senders may be used from any thread or task (the queue is an asio
// concurrent channel); each receiver task owns its socket's I/O, so nothing else may use the socket
// while the task runs.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

namespace corvane::vision::discovery {

using Datagram = std::vector<std::uint8_t>;

inline constexpr std::size_t kReplyQueueCapacity = 64;
inline constexpr std::size_t kReceiveBufferBytes = 8192;

// The receiving end of the queue, owned by the prober. Its senders count themselves: once the last
// one is gone, receive() gives what is queued and then reports the end. When this object goes away,
// waiting sends are released and report failure, as does every later send, so their receivers end.
class ReplyQueue {
  struct Shared;

 public:
  // A sending end; copies count as senders of their own.
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other);
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept;
    ~Sender();
    void reset();  // this end gives up sending

    // Waits for room; false when the receiving end is gone (the datagram is dropped).
    boost::asio::awaitable<bool> send(Datagram datagram) const;

   private:
    friend class ReplyQueue;
    explicit Sender(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
  };

  explicit ReplyQueue(const boost::asio::any_io_executor& executor, std::size_t capacity = kReplyQueueCapacity);
  ~ReplyQueue();
  ReplyQueue(const ReplyQueue&) = delete;
  ReplyQueue& operator=(const ReplyQueue&) = delete;

  Sender sender();
  // The next datagram; none once every sender is gone and everything queued was read. Waits while
  // the queue is empty and a sender remains; cancellable. One reader at a time.
  boost::asio::awaitable<std::optional<Datagram>> receive();

 private:
  std::shared_ptr<Shared> shared_;
};

// Receives datagrams on `socket` (non-blocking, already open and bound) into one 8192-byte buffer
// and sends a copy of exactly the received bytes into the queue, until a receive error other than
// would-block or the queue's receiving end being gone. Ends silently; releases its share of the
// socket and its sender when it ends or is aborted.
boost::asio::awaitable<void> ws_discovery_receive_task(std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                                       ReplyQueue::Sender sender);

}  // namespace corvane::vision::discovery
