#include "core/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/parent_console.hpp"

namespace hm {

void fatal(std::string_view message) {
  attach_parent_console();  // left once start-up had printed what it needed to
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // No static destructors: detached threads may still be running.
  std::_Exit(1);
}

}  // namespace hm
