// The driver for afl-fuzz. AFL++'s runtime (afl-compiler-rt.o, linked in) runs the fork server
// and maps the shared coverage table; GCC's -fsanitize-coverage=trace-pc calls
// __sanitizer_cov_trace_pc on every basic block of the instrumented code, which counts the edge
// from the previous block in that table the way AFL's own instrumentation does. Inputs come on
// standard input, many per process (persistent mode: the targets keep no state).
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"

extern "C" {
extern unsigned char* __afl_area_ptr;
int __afl_persistent_loop(unsigned int max_count);
}

namespace {
constexpr std::uintptr_t kMapSize = std::uintptr_t{1} << 16;  // AFL++'s default map
thread_local std::uintptr_t previous_block = 0;
}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t block = ((pc >> 4) ^ (pc << 8)) & (kMapSize - 1);
  ++__afl_area_ptr[block ^ previous_block];
  previous_block = block >> 1;
}

// afl-fuzz runs a program in persistent mode when it finds this mark in it.
__attribute__((used)) const char kAflPersistentMark[] = "##SIG_AFL_PERSISTENT##";

int main() {
  std::vector<std::uint8_t> input(std::size_t{1} << 20);
  while (__afl_persistent_loop(10'000)) {
    std::size_t size = 0;
    for (;;) {
      if (size == input.size()) input.resize(input.size() * 2);
      const ssize_t n = ::read(0, input.data() + size, input.size() - size);
      if (n <= 0) break;
      size += static_cast<std::size_t>(n);
    }
    previous_block = 0;
    LLVMFuzzerTestOneInput(input.data(), size);
  }
  return 0;
}
