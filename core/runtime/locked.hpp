#pragma once
// A value behind a plain mutex, reached only through short critical sections.
//
// Threading: any thread; every access takes the mutex for a copy or an update and never holds it
// across an await or a call that may block.
#include <mutex>
#include <utility>

namespace corvane::runtime {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Replaces the value; the previous one is destroyed after the mutex is released.
  void set(T value) {
    [[maybe_unused]] T previous = [&] {
      std::lock_guard lock(mutex_);
      return std::exchange(value_, std::move(value));
    }();
  }
  // Runs `f` on the value under the mutex; `f` must not wait or suspend.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace corvane::runtime
