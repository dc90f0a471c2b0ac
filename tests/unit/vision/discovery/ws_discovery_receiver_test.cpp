// The reply receivers on loopback UDP sockets, driven on one io_context by the test thread.
#include "core/vision/discovery/ws_discovery_receiver.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include <sys/ioctl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/runtime/task_handle.hpp"

namespace corvane::vision::discovery {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

// Handlers on io_ run only while a test drives it, so a test can queue several datagrams first and
// then watch how far the receiver gets.
class ReplyReceiverTest : public ::testing::Test {
 protected:
  // Runs handlers until `done` holds; false when a minute passed first.
  bool drive_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      // The deadline only bounds a hang. The condition is tested first, so one that already holds
      // returns true without running a handler.
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // An io_context that ran out of work stays stopped, and run_one_for would then return at
      // once without running later handlers. Restarting before each step avoids that.
      io_.restart();
      io_.run_one_for(5ms);
    }
    return true;
  }

  // Shared, because the test goes on using the socket while the receive task holds it too. Port 0
  // lets the system pick a free one, which send() reads back from the socket.
  std::shared_ptr<udp::socket> bound_socket() {
    return std::make_shared<udp::socket>(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  }

  void send(const udp::socket& to, const Datagram& bytes) { sender_.send_to(asio::buffer(bytes), to.local_endpoint()); }

  // The size of the datagram waiting first in the socket's queue (0 when none).
  static int next_datagram_size(const udp::socket& socket) {
    // Starts at -1 so that a failed ioctl can't pass for an empty queue. A waiting datagram of
    // zero bytes also gives 0, so the tests that use this send at least one byte.
    int size = -1;
    EXPECT_EQ(::ioctl(const_cast<udp::socket&>(socket).native_handle(), FIONREAD, &size), 0);
    return size;
  }

  runtime::TaskHandle start(std::shared_ptr<udp::socket> socket, ReplyQueue::Sender sender) {
    return runtime::TaskHandle::spawn(io_.get_executor(),
                                      ws_discovery_receive_task(std::move(socket), std::move(sender)));
  }

  // The next result of queue.receive().
  std::optional<Datagram> receive(ReplyQueue& queue) {
    // The outer optional tells whether receive() has completed, the inner one is its result. A
    // completed receive that holds nullopt means the queue has ended, which is not the same as an
    // empty datagram.
    std::optional<std::optional<Datagram>> got;
    asio::co_spawn(io_, queue.receive(), [&](std::exception_ptr error, std::optional<Datagram> datagram) {
      EXPECT_FALSE(error);
      got = std::move(datagram);
    });
    EXPECT_TRUE(drive_until([&] { return got.has_value(); })) << "no datagram and no end";
    return got.value_or(std::nullopt);
  }

  // Bytes count up from 1 and wrap after 255, so size 3 gives 1, 2, 3. A cut or shifted datagram
  // therefore compares unequal.
  static Datagram bytes_of_size(std::size_t size) {
    Datagram out(size);
    std::iota(out.begin(), out.end(), std::uint8_t{1});
    return out;
  }

  // Declared before sender_, which is built on it.
  asio::io_context io_;
  udp::socket sender_{io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

TEST_F(ReplyReceiverTest, ForwardsEmptyAndFullSizeDatagramsWhole) {
  auto socket = bound_socket();
  ReplyQueue queue(io_.get_executor());
  const auto task = start(socket, queue.sender());
  send(*socket, {});
  send(*socket, bytes_of_size(kReceiveBufferBytes));
  // An empty datagram must arrive as a value; if it came as nullopt it would look like the end of
  // the queue.
  EXPECT_EQ(receive(queue), Datagram{});
  EXPECT_EQ(receive(queue), bytes_of_size(kReceiveBufferBytes));
  EXPECT_FALSE(task.finished());
  task.abort();
  // The abort is seen through only when io_ runs again, so the test drives it until the task
  // reports its end.
  EXPECT_TRUE(drive_until([&] { return task.finished(); }));
}

TEST_F(ReplyReceiverTest, AFullQueueHoldsTheReceiverBackWithoutLosingDatagrams) {
  auto socket = bound_socket();
  ReplyQueue queue(io_.get_executor());
  const auto task = start(socket, queue.sender());
  // Datagram i is i bytes long, so the socket's next size tells how far the receiver has read.
  constexpr int kSent = kReplyQueueCapacity + 2;
  for (int i = 1; i <= kSent; ++i) send(*socket, bytes_of_size(i));
  // 64 queued and one held: the last one stays in the socket while the receiver waits for room.
  ASSERT_TRUE(drive_until([&] { return next_datagram_size(*socket) == kSent; }));
  // Runs everything that is ready, many times over, so a receiver that read on despite the full
  // queue would have taken the last datagram by now.
  for (int i = 0; i < 20; ++i) {
    io_.restart();
    io_.poll();
  }
  EXPECT_EQ(next_datagram_size(*socket), kSent);
  EXPECT_FALSE(task.finished());
  // Each receive makes room for the held datagram and then the one in the socket; all 66 must come
  // out whole and in order.
  for (int i = 1; i <= kSent; ++i) EXPECT_EQ(receive(queue), bytes_of_size(i)) << i;
  task.abort();
  EXPECT_TRUE(drive_until([&] { return task.finished(); }));
}

TEST_F(ReplyReceiverTest, AWaitingReceiverEndsWhenTheReceivingEndGoes) {
  auto socket = bound_socket();
  // On the heap, so the test can destroy the receiving end while the receiver is still waiting for
  // room in it.
  auto queue = std::make_unique<ReplyQueue>(io_.get_executor());
  const auto task = start(socket, queue->sender());
  constexpr int kSent = kReplyQueueCapacity + 2;
  for (int i = 1; i <= kSent; ++i) send(*socket, bytes_of_size(i));
  ASSERT_TRUE(drive_until([&] { return next_datagram_size(*socket) == kSent; }));
  EXPECT_FALSE(task.finished());
  queue.reset();
  ASSERT_TRUE(drive_until([&] { return task.finished(); }));
  // It ended by itself, dropping the datagram it held, and read nothing more.
  EXPECT_EQ(task.outcome()->end, runtime::TaskEnd::kReturned);
  EXPECT_EQ(next_datagram_size(*socket), kSent);
}

TEST_F(ReplyReceiverTest, TheQueueClosesOnlyAfterBothReceiversEnded) {
  auto first = bound_socket();
  auto second = bound_socket();
  ReplyQueue queue(io_.get_executor());
  std::optional<runtime::TaskHandle> one, two;
  {
    // This sender must be gone before the end is tested. It would hold the queue open by itself,
    // and after the block only the copies given to the two tasks remain.
    ReplyQueue::Sender own = queue.sender();
    one = start(first, own);
    two = start(second, own);
  }
  send(*first, {'a'});
  EXPECT_EQ(receive(queue), Datagram{'a'});
  // A receive error (its socket closed under it) ends the first receiver.
  asio::post(io_, [first] { first->close(); });
  ASSERT_TRUE(drive_until([&] { return one->finished(); }));
  EXPECT_EQ(one->outcome()->end, runtime::TaskEnd::kReturned);
  EXPECT_FALSE(two->finished());
  send(*second, {'b'});
  // One sender is left, so the queue still delivers after the first receiver has ended.
  EXPECT_EQ(receive(queue), Datagram{'b'});
  asio::post(io_, [second] { second->close(); });
  ASSERT_TRUE(drive_until([&] { return two->finished(); }));
  EXPECT_EQ(receive(queue), std::nullopt);
  // The end is lasting: asking again gives nullopt again and doesn't wait.
  EXPECT_EQ(receive(queue), std::nullopt);
}

TEST_F(ReplyReceiverTest, QueuedDatagramsOutliveTheirSenders) {
  ReplyQueue queue(io_.get_executor());
  auto first = queue.sender();
  auto second = queue.sender();
  bool sent = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        // Nothing suspends between this line and the two resets, so by the time drive_until sees
        // the flag both senders are gone. The datagram is then received from a queue that has no
        // senders left.
        sent = co_await second.send({'x'});
        second.reset();
        first.reset();
      },
      asio::detached);
  ASSERT_TRUE(drive_until([&] { return sent; }));
  EXPECT_EQ(receive(queue), Datagram{'x'});
  EXPECT_EQ(receive(queue), std::nullopt);
}

}  // namespace
}  // namespace corvane::vision::discovery
