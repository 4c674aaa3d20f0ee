#pragma once
// Worker threads are detached when created and never joined: the process ends them when it
// ends. A thread that cannot be created is fatal.
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/fatal.hpp"

namespace hm {

template <class Body, class... Args>
void start_detached_thread(std::string_view what, Body&& body, Args&&... args) {
  try {
    std::thread(std::forward<Body>(body), std::forward<Args>(args)...).detach();
  } catch (const std::system_error& e) {
    fatal("cannot start the " + std::string(what) + ": " + e.what());
  }
}

}  // namespace hm
