#pragma once
#include <cstddef>

namespace hm {

// Zeroed memory for large arrays that live as long as the program, which the system may back
// with large pages: far fewer page faults while filling them and fewer TLB misses while
// searching them. Null when the memory cannot be had. Free with the same size.
void* allocate_large(std::size_t bytes);
void free_large(void* memory, std::size_t bytes);

}  // namespace hm
