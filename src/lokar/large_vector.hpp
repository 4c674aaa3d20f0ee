#pragma once
// std::vector for the big arrays of the IP tables.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "platform/large_memory.hpp"

namespace hm {

// Arrays of a megabyte or more come from allocate_large (large pages where the system has
// them); smaller ones from the usual heap.
template <class T>
struct LargeArrayAllocator {
  using value_type = T;
  static constexpr std::size_t kThreshold = std::size_t{1} << 20;

  LargeArrayAllocator() = default;
  template <class U>
  LargeArrayAllocator(const LargeArrayAllocator<U>&) {}

  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) < kThreshold) return std::allocator<T>().allocate(n);
    if (void* p = allocate_large(n * sizeof(T))) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) < kThreshold)
      std::allocator<T>().deallocate(p, n);
    else
      free_large(p, n * sizeof(T));
  }
  template <class U>
  bool operator==(const LargeArrayAllocator<U>&) const {
    return true;
  }
};

template <class T>
using LargeVector = std::vector<T, LargeArrayAllocator<T>>;

}  // namespace hm
