#pragma once
// The byte buffer of decoded pictures. Growing it default-initialises the new bytes instead of
// zeroing them: a decoder overwrites every byte anyway, and zeroing a fresh picture of a few
// megabytes costs about as much as a tenth of its decode. A value given to resize or the
// constructor is still written: `PixelBuffer(n, 0)` is n zero bytes, `PixelBuffer(n)` is not.
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane {

// std::allocator, except that construction without arguments default-initialises.
template <class T>
class DefaultInitAllocator : public std::allocator<T> {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };

  DefaultInitAllocator() noexcept = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

template <class T, class U>
bool operator==(const DefaultInitAllocator<T>&, const DefaultInitAllocator<U>&) noexcept {
  return true;
}

// 8-bit samples of a picture, row 0 first.
using PixelBuffer = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

}  // namespace corvane
