#include "core/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace hm {

void fatal(std::string_view message) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // No static destructors: detached threads may still be running.
  std::_Exit(1);
}

}  // namespace hm
