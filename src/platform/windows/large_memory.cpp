/*
 * Allocates big blocks with large pages when the process can, and with ordinary pages otherwise.
 * The lock-pages right is enabled in the token once per process. allocate_large_with goes through
 * the LargePageCalls table so the choice can run against other calls.
 */
#include "platform/large_memory.hpp"

#include <windows.h>

#include <cstdint>

#include "platform/windows/large_pages.hpp"

namespace hm {

namespace {

bool enable_lock_memory() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  bool enabled = LookupPrivilegeValueW(nullptr, L"SeLockMemoryPrivilege", &privileges.Privileges[0].Luid) &&
                 AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
                 // Success is also reported for a right the token does not hold.
                 GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  return enabled;
}

bool lock_memory_enabled() {
  static const bool enabled = enable_lock_memory();
  return enabled;
}

std::size_t large_page_minimum() { return GetLargePageMinimum(); }

void* virtual_alloc(std::size_t bytes, std::uint32_t allocation_type) {
  return VirtualAlloc(nullptr, bytes, allocation_type, PAGE_READWRITE);
}

}  // namespace

const LargePageCalls& system_large_page_calls() {
  static const LargePageCalls calls{lock_memory_enabled, large_page_minimum, virtual_alloc};
  return calls;
}

void* allocate_large_with(const LargePageCalls& calls, std::size_t bytes) {
  if (bytes == 0) return nullptr;
  if (calls.lock_memory_enabled()) {
    const std::size_t page = calls.large_page_minimum();
    // A page of 0 means the processor has no large pages; the bound keeps the rounding from
    // overflowing.
    if (page != 0 && bytes <= SIZE_MAX - (page - 1)) {
      // Rounds up to whole large pages: 3,000,000 bytes with a 2,097,152-byte page gives
      // (3,000,000 + 2,097,151) / 2,097,152 = 2 pages, or 4,194,304 bytes.
      const std::size_t size = (bytes + page - 1) / page * page;
      if (void* memory = calls.virtual_alloc(size, MEM_RESERVE | MEM_COMMIT | MEM_LARGE_PAGES)) return memory;
    }
  }
  // Committed pages read as zeros, as large ones do.
  return calls.virtual_alloc(bytes, MEM_RESERVE | MEM_COMMIT);
}

void* allocate_large(std::size_t bytes) { return allocate_large_with(system_large_page_calls(), bytes); }

// The whole reservation goes at once, whichever kind of pages backs it.
void free_large(void* memory, std::size_t) {
  // MEM_RELEASE takes a size of 0 and frees the whole region VirtualAlloc reserved, so the size
  // passed in is not used.
  if (memory != nullptr) VirtualFree(memory, 0, MEM_RELEASE);
}

}  // namespace hm
