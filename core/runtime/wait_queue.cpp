#include "core/runtime/wait_queue.hpp"

#include <condition_variable>
#include <list>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::runtime::detail {

namespace asio = boost::asio;

namespace {

// What a woken coroutine receives. If it is dropped unread (the waiter's runtime stopped before the
// waiter resumed), the grant it carries is given back.
class WakeToken {
 public:
  WakeToken(int value, std::function<void()> undo) : value_(value), undo_(std::move(undo)) {}
  WakeToken(WakeToken&& other) noexcept : value_(other.value_), undo_(std::exchange(other.undo_, nullptr)) {}
  WakeToken& operator=(WakeToken&&) = delete;
  ~WakeToken() {
    if (undo_) undo_();
  }

  int take() {
    undo_ = nullptr;
    return value_;
  }

 private:
  int value_;
  std::function<void()> undo_;
};

using Handler = std::move_only_function<void(WakeToken)>;

struct Node;
using NodeList = std::list<std::shared_ptr<Node>>;

struct Node {
  explicit Node(int t) : tag(t) {}
  virtual ~Node() = default;
  // Called with the queue's mutex held, after the node left the queue. False: the waiter is gone.
  virtual bool wake(const std::shared_ptr<Node>& self, int value, std::function<void()>& undo) = 0;

  int tag;
  bool queued = false;
  NodeList::iterator pos;
};

struct AsyncNode;
using AsyncList = std::list<std::shared_ptr<AsyncNode>>;

// The coroutine waiters parked from one execution context; dropped when that context shuts down.
struct RegistryState {
  std::mutex mutex;
  bool shut = false;
  AsyncList nodes;
};

}  // namespace

struct WaitCore {
  std::mutex mutex;
  NodeList waiters;

  void link(const std::shared_ptr<Node>& node) {
    waiters.push_back(node);
    node->pos = std::prev(waiters.end());
    node->queued = true;
  }
  void unlink(Node& node) {
    waiters.erase(node.pos);
    node.queued = false;
  }
};

namespace {

struct AsyncNode final : Node {
  AsyncNode(int t, std::shared_ptr<WaitCore> c, std::shared_ptr<RegistryState> r, asio::any_io_executor ex, Handler h)
      : Node(t),
        core(std::move(c)),
        registry(std::move(r)),
        executor(ex),
        work(asio::prefer(ex, asio::execution::outstanding_work.tracked)),
        handler(std::move(h)) {}

  bool wake(const std::shared_ptr<Node>& self, int value, std::function<void()>& undo) override {
    std::lock_guard guard(registry->mutex);
    if (registry->shut) return false;
    registry->nodes.erase(registry_pos);
    auto me = std::static_pointer_cast<AsyncNode>(self);
    asio::post(executor, [me, token = WakeToken(value, std::move(undo))]() mutable {
      // Only this handler touches the timer after the wait started; its own completion does not.
      if (me->timer) me->timer->cancel();
      Handler h = std::move(me->handler);
      auto w = std::move(me->work);
      h(std::move(token));
    });
    return true;
  }

  void on_timer(boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    Handler h;
    asio::any_io_executor w;
    {
      std::lock_guard lock(core->mutex);
      if (!queued) return;  // a waker got there first; its handler resumes the waiter
      {
        std::lock_guard guard(registry->mutex);
        if (registry->shut) return;
        registry->nodes.erase(registry_pos);
      }
      core->unlink(*this);
      h = std::move(handler);
      w = std::move(work);
    }
    h(WakeToken(WaitQueue::kTimedOut, {}));
  }

  // The context is shutting down: leave the queue and drop the suspended coroutine.
  void abandon() {
    Handler h;
    asio::any_io_executor w;
    {
      std::lock_guard lock(core->mutex);
      if (queued) core->unlink(*this);
      h = std::move(handler);
      w = std::move(work);
    }
  }

  std::shared_ptr<WaitCore> core;
  std::shared_ptr<RegistryState> registry;
  AsyncList::iterator registry_pos;
  asio::any_io_executor executor;
  asio::any_io_executor work;  // keeps the context's run() going while the task waits
  Handler handler;
  std::optional<asio::steady_timer> timer;
};

class Registry final : public asio::execution_context::service {
 public:
  // process-wide: Asio keys a service by its id, the library's one per process
  static asio::execution_context::id id;

  explicit Registry(asio::execution_context& context)
      : asio::execution_context::service(context), state_(std::make_shared<RegistryState>()) {}

  const std::shared_ptr<RegistryState>& state() const { return state_; }

 private:
  void shutdown() override {
    AsyncList nodes;
    {
      std::lock_guard guard(state_->mutex);
      state_->shut = true;
      nodes.swap(state_->nodes);
    }
    for (auto& node : nodes) node->abandon();
  }

  std::shared_ptr<RegistryState> state_;
};

// process-wide: Asio keys a service by its id, the library's one per process
asio::execution_context::id Registry::id;

struct BlockingNode final : Node {
  using Node::Node;

  bool wake(const std::shared_ptr<Node>&, int v, std::function<void()>&) override {
    value = v;
    cv.notify_one();
    return true;
  }

  std::condition_variable cv;
  std::optional<int> value;
};

void enqueue_async(const std::shared_ptr<WaitCore>& core, std::unique_lock<std::mutex>& lock, int tag, bool timed,
                   std::chrono::steady_clock::duration timeout, asio::any_io_executor ex, Handler handler) {
  auto& context = asio::query(ex, asio::execution::context_as<asio::execution_context&>);
  auto registry = asio::use_service<Registry>(context).state();
  auto node = std::make_shared<AsyncNode>(tag, core, registry, ex, std::move(handler));
  {
    std::lock_guard guard(registry->mutex);
    if (registry->shut) {
      // The runtime is being torn down; the task goes with it.
      lock.unlock();
      return;
    }
    registry->nodes.push_back(node);
    node->registry_pos = std::prev(registry->nodes.end());
  }
  core->link(node);
  if (timed) {
    node->timer.emplace(ex, timeout);
    node->timer->async_wait([node](boost::system::error_code ec) { node->on_timer(ec); });
  }
  // Once the mutex is free the waiter may be woken, resumed and finished on another thread, taking
  // its frame (and `lock` in it) along; so mark the lock released first and touch only our own
  // stack after. `keep` holds the mutex's memory until then.
  const std::shared_ptr<WaitCore> keep = core;  // NOLINT(performance-unnecessary-copy-initialization)
  lock.release()->unlock();
}

}  // namespace

WaitQueue::WaitQueue() : core_(std::make_shared<WaitCore>()) {}

// Parked waiters keep the core alive; they stay parked until their runtime goes away.
WaitQueue::~WaitQueue() = default;

std::mutex& WaitQueue::mutex() const { return core_->mutex; }

bool WaitQueue::empty() const { return core_->waiters.empty(); }

std::size_t WaitQueue::size() const { return core_->waiters.size(); }

int WaitQueue::front_tag() const { return core_->waiters.front()->tag; }

bool WaitQueue::wake_front(int value, std::function<void()> undo) {
  auto node = core_->waiters.front();
  core_->unlink(*node);
  return node->wake(node, value, undo);
}

std::size_t WaitQueue::wake_all(int value) {
  std::size_t woken = 0;
  while (!core_->waiters.empty()) {
    if (wake_front(value)) ++woken;
  }
  return woken;
}

asio::awaitable<int> WaitQueue::park(std::unique_lock<std::mutex>& lock, int tag) {
  return park_impl(lock, tag, false, {});
}

asio::awaitable<int> WaitQueue::park_for(std::unique_lock<std::mutex>& lock, int tag,
                                         std::chrono::steady_clock::duration timeout) {
  return park_impl(lock, tag, true, timeout);
}

asio::awaitable<int> WaitQueue::park_impl(std::unique_lock<std::mutex>& lock, int tag, bool timed,
                                          std::chrono::steady_clock::duration timeout) {
  auto core = core_;
  // The initiation runs on this thread right after the coroutine suspends, so the lock taken by the
  // caller is still ours to release there.
  WakeToken token = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(WakeToken)>(
      [&](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        enqueue_async(core, lock, tag, timed, timeout, ex, Handler(std::move(handler)));
      },
      asio::use_awaitable);
  co_return token.take();
}

int WaitQueue::park_blocking(std::unique_lock<std::mutex>& lock, int tag) {
  auto node = std::make_shared<BlockingNode>(tag);
  core_->link(node);
  node->cv.wait(lock, [&] { return node->value.has_value(); });
  return *node->value;
}

int WaitQueue::park_blocking_for(std::unique_lock<std::mutex>& lock, int tag,
                                 std::chrono::steady_clock::duration timeout) {
  auto node = std::make_shared<BlockingNode>(tag);
  core_->link(node);
  if (node->cv.wait_for(lock, timeout, [&] { return node->value.has_value(); })) return *node->value;
  // Wakers unlink under the mutex we hold again, so a node without a value is still queued.
  core_->unlink(*node);
  return kTimedOut;
}

}  // namespace corvane::runtime::detail
