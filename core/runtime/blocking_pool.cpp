#include "core/runtime/blocking_pool.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <signal.h>

namespace corvane::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_limit)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), idle_limit_(idle_limit), numbers_(max_threads_, false) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  jobs_.clear();
  for (Idler* idler : idlers_) idler->wake.notify_one();
  ended_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::post(std::move_only_function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  // The thread idle for the shortest time takes it: the longer idle ones keep aging towards their
  // end. With no idle thread, the job gets a thread of its own (a busy one takes it at the cap).
  if (!idlers_.empty()) {
    Idler* idler = idlers_.back();
    idlers_.pop_back();
    idler->woken = true;
    idler->wake.notify_one();
    return;
  }
  if (threads_ >= max_threads_) return;
  const auto free = std::find(numbers_.begin(), numbers_.end(), false);
  const auto number = static_cast<std::size_t>(free - numbers_.begin());
  // Like the runtimes' threads, pool threads take no asynchronous signal; faults still reach the
  // process's handlers.
  sigset_t block, old;
  sigfillset(&block);
  for (const int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigdelset(&block, sig);
  pthread_sigmask(SIG_SETMASK, &block, &old);
  try {
    std::thread([this, number] { worker(number); }).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (threads_ > 0) return;  // the threads there will get to it
    jobs_.pop_back();
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  numbers_[number] = true;
  ++threads_;
}

std::size_t BlockingPool::thread_count_for_tests() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::size_t BlockingPool::active_jobs_for_tests() const {
  std::lock_guard lock(mutex_);
  return jobs_.size() + (threads_ - idlers_.size());
}

void BlockingPool::worker(std::size_t number) {
  const std::string name = "blocking-" + std::to_string(number + 1);
  pthread_setname_np(pthread_self(), name.c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      // The idle time counts from here; a woken thread that finds the job already taken by a busy
      // one starts it again.
      Idler idler;
      idlers_.push_back(&idler);
      const bool woken = idler.wake.wait_for(lock, idle_limit_, [&] { return idler.woken || stopping_; });
      if (!idler.woken) std::erase(idlers_, &idler);
      if (!woken) break;  // idle too long
      continue;
    }
    std::move_only_function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
  numbers_[number] = false;
  --threads_;
  ended_.notify_all();
}

BlockingPool& blocking_pool() {
  // Sized for waits rather than CPU: most jobs sit in curl, serial reads or child waits. Never
  // destroyed: a job stuck in a driver must not hold up the process's exit.
  // process-wide: the one blocking pool of the process
  static BlockingPool* pool =
      new BlockingPool(std::max(8u, std::thread::hardware_concurrency() * 2), std::chrono::seconds(60));
  return *pool;
}

}  // namespace corvane::runtime
