#include "platform/large_memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace hm {

namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;

// Whole large pages: a block ending in small pages costs far more page faults to fill than the
// at most one large page it leaves unused.
std::size_t round_up(std::size_t bytes) { return (bytes + kLargePage - 1) & ~(kLargePage - 1); }

}  // namespace

void* allocate_large(std::size_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX - 2 * kLargePage) return nullptr;
  const std::size_t size = round_up(bytes);
  // Map one large page more than needed and trim both ends, so the block starts on a large
  // page boundary where transparent huge pages can back it.
  void* raw = mmap(nullptr, size + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kLargePage - 1) & ~(kLargePage - 1);
  if (aligned > start) munmap(raw, aligned - start);
  if (const std::size_t tail = (start + size + kLargePage) - (aligned + size); tail > 0)
    munmap(reinterpret_cast<void*>(aligned + size), tail);
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);  // a hint; failure is harmless
  return reinterpret_cast<void*>(aligned);
}

void free_large(void* memory, std::size_t bytes) {
  if (memory != nullptr) munmap(memory, round_up(bytes));
}

}  // namespace hm
