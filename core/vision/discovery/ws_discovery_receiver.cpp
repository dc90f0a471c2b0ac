#include "core/vision/discovery/ws_discovery_receiver.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace corvane::vision::discovery {

namespace asio = boost::asio;
using boost::system::error_code;

struct ReplyQueue::Shared {
  Shared(const asio::any_io_executor& executor, std::size_t capacity) : channel(executor, capacity) {}
  // A datagram comes with no error; the last sender's goodbye comes with eof.
  asio::experimental::concurrent_channel<void(error_code, Datagram)> channel;
  std::atomic<int> senders{0};
  std::atomic<bool> receiver_gone{false};
  bool ended = false;  // the reader saw the end; used by the one reader only
};

ReplyQueue::Sender::Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
  if (shared_) shared_->senders.fetch_add(1);
}

ReplyQueue::Sender::Sender(const Sender& other) : Sender(other.shared_) {}

ReplyQueue::Sender& ReplyQueue::Sender::operator=(Sender other) noexcept {
  reset();
  shared_ = std::exchange(other.shared_, nullptr);
  return *this;
}

ReplyQueue::Sender::~Sender() { reset(); }

void ReplyQueue::Sender::reset() {
  auto shared = std::exchange(shared_, nullptr);
  if (!shared) return;
  // The goodbye: a reader waiting on an empty queue wakes up to the end. When the queue is full the
  // goodbye is not needed: the reader finds the count at zero once it has read what is queued.
  if (shared->senders.fetch_sub(1) == 1) (void)shared->channel.try_send(asio::error::eof, Datagram{});
}

asio::awaitable<bool> ReplyQueue::Sender::send(Datagram datagram) const {
  if (!shared_ || shared_->receiver_gone.load()) co_return false;
  auto [error] =
      co_await shared_->channel.async_send(error_code{}, std::move(datagram), asio::as_tuple(asio::use_awaitable));
  co_return !error && !shared_->receiver_gone.load();
}

ReplyQueue::ReplyQueue(const asio::any_io_executor& executor, std::size_t capacity)
    : shared_(std::make_shared<Shared>(executor, capacity)) {}

ReplyQueue::~ReplyQueue() {
  // Emptying the queue lets every waiting send complete; its sender then finds the receiving end
  // gone, as does every later send before it starts. (Asio 1.81's cancel() after close() would take
  // waiting sends for receives.)
  shared_->receiver_gone.store(true);
  while (shared_->channel.try_receive([](error_code, Datagram) {})) {
  }
}

ReplyQueue::Sender ReplyQueue::sender() { return Sender(shared_); }

asio::awaitable<std::optional<Datagram>> ReplyQueue::receive() {
  auto& shared = *shared_;
  while (!shared.ended) {
    bool got = false;
    error_code error;
    Datagram datagram;
    shared.channel.try_receive([&](error_code e, Datagram d) {
      got = true;
      error = e;
      datagram = std::move(d);
    });
    if (!got) {
      // An empty queue and no sender left: nobody will wake a wait.
      if (shared.senders.load() == 0) break;
      std::tie(error, datagram) = co_await shared.channel.async_receive(asio::as_tuple(asio::use_awaitable));
      // A cancelled wait is the caller's cancellation, as asio reports it elsewhere.
      if (error == asio::experimental::error::channel_cancelled) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
    if (error == asio::error::eof) {
      // A goodbye is stale when a sender was made after it.
      if (shared.senders.load() == 0) break;
      continue;
    }
    if (error) break;
    co_return datagram;
  }
  shared.ended = true;
  co_return std::nullopt;
}

asio::awaitable<void> ws_discovery_receive_task(std::shared_ptr<asio::ip::udp::socket> socket,
                                                ReplyQueue::Sender sender) {
  error_code error;
  socket->non_blocking(true, error);
  std::vector<std::uint8_t> buffer(kReceiveBufferBytes);  // zero-filled once, reused
  asio::ip::udp::endpoint from;
  for (;;) {
    auto [wait_error] = co_await socket->async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wait_error) co_return;
    const std::size_t size = socket->receive_from(asio::buffer(buffer), from, 0, error);
    if (error == asio::error::would_block || error == asio::error::try_again) continue;
    if (error) co_return;
    const auto data = buffer.begin();
    if (!co_await sender.send(Datagram(data, data + static_cast<std::ptrdiff_t>(size)))) co_return;
  }
}

}  // namespace corvane::vision::discovery
