#pragma once
#include <string_view>

namespace hm {

// Ends the process after printing `message` on the standard error stream. Used for errors
// no thread can recover from (a poisoned lock, a thread that cannot start). Defined in the platform
// layer (platform/fatal.cpp), which owns the console it prints to.
[[noreturn]] void fatal(std::string_view message);

}  // namespace hm
