// Byte buffers that are filled right after they are sized, such as pieces
// read from a socket or a file: growing one leaves the new bytes unset
// instead of zeroing what is about to be overwritten.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace fwk {

template <class T>
struct UnsetAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using RawBytes = std::vector<uint8_t, UnsetAllocator<uint8_t>>;

}  // namespace fwk
