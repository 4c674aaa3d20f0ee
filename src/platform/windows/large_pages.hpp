#pragma once
// Large pages on Windows: they need the "lock pages in memory" right, enabled in the process's
// token, and come in whole pages of GetLargePageMinimum bytes. The system calls sit in a table
// so the choices can be checked where no large pages are to be had.
#include <cstddef>
#include <cstdint>

namespace hm {

struct LargePageCalls {
  // Whether SeLockMemoryPrivilege is held and now enabled.
  bool (*lock_memory_enabled)();
  // GetLargePageMinimum: 0 when the processor has no large pages.
  std::size_t (*large_page_minimum)();
  // VirtualAlloc(nullptr, bytes, allocation_type, PAGE_READWRITE).
  void* (*virtual_alloc)(std::size_t bytes, std::uint32_t allocation_type);
};

// The real calls; the right is asked for once per process.
const LargePageCalls& system_large_page_calls();

// Large pages when the right is enabled (the size rounded up to whole large pages), else, and
// when they cannot be had, ordinary committed pages. Null for 0 bytes or when no memory is left.
void* allocate_large_with(const LargePageCalls& calls, std::size_t bytes);

}  // namespace hm
