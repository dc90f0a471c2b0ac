#include "core/platform/child_guard.hpp"

#include <csignal>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::platform {

namespace {

const logging::Logger kGuardLog{"corvane_core::procutil"};

void log_guard_kill(const std::string& label, const Child& child, std::chrono::milliseconds grace) {
  kGuardLog.warn("procutil: {} 的进程 {}（pid {}）在 SIGINT 后 {} ms 内未退出，已强制结束（在写片段可能缺索引）",
            label.empty() ? std::string("子进程") : label, child.program(), child.pid(), grace.count());
}

}  // namespace

GracefulChild::GracefulChild(Child child, std::chrono::milliseconds grace, std::string label)
    : child_(std::move(child)), grace_(grace), label_(std::move(label)) {}

GracefulChild& GracefulChild::operator=(GracefulChild&& other) noexcept {
  if (this != &other) {
    let_go();
    child_ = std::move(other.child_);
    other.child_.reset();
    grace_ = other.grace_;
    label_ = std::move(other.label_);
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
  boost::asio::post(runtime::blocking_pool(), [held, grace, label = label_] {
    auto ended = held->wait_for(grace);
    if (ended && !*ended) log_guard_kill(label, *held, grace);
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
  log_guard_kill(label_, *child_, grace_);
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
