#include "core/platform/child_guard.hpp"

#include <csignal>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/runtime/blocking_pool.hpp"

namespace corvane::platform {

GracefulChild::GracefulChild(Child child, std::chrono::milliseconds grace)
    : child_(std::move(child)), grace_(grace) {}

GracefulChild& GracefulChild::operator=(GracefulChild&& other) noexcept {
  if (this != &other) {
    let_go();
    child_ = std::move(other.child_);
    other.child_.reset();
    grace_ = other.grace_;
  }
  return *this;
}

GracefulChild::~GracefulChild() { let_go(); }

void GracefulChild::let_go() noexcept {
  if (!child_) return;
  (void)child_->signal(SIGINT);
  auto held = std::make_shared<Child>(std::move(*child_));
  child_.reset();
  const auto grace = grace_;
  boost::asio::post(runtime::blocking_pool(), [held, grace] {
    (void)held->wait_for(grace);
    // The child's destructor kills its group (nothing once it has ended) and reaps it.
  });
}

boost::asio::awaitable<Result<ExitStatus>> GracefulChild::stop() {
  if (!child_) co_return fail("no child process");
  (void)child_->signal(SIGINT);
  auto ended = co_await child_->async_wait_for(grace_);
  if (ended && *ended) {
    child_.reset();
    co_return **ended;
  }
  (void)child_->kill_tree(SIGKILL);
  auto reaped = co_await child_->async_wait_for(kDefaultTimeout);
  child_.reset();  // reaps for certain if the wait above did not
  if (!reaped) co_return std::unexpected(reaped.error());
  if (!*reaped) co_return fail("child did not end after SIGKILL");
  co_return **reaped;
}

Child GracefulChild::release() {
  Child out = std::move(*child_);
  child_.reset();
  return out;
}

}  // namespace corvane::platform
