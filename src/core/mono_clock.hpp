#pragma once
// Monotonic time for timers (undo window, throttles, rescans, snapshot and alert windows).
// Injected where a timer must be testable without sleeping.
#include <chrono>
#include <functional>

namespace hm {

using MonoTime = std::chrono::steady_clock::time_point;
using MonoClock = std::function<MonoTime()>;
inline MonoClock system_mono_clock() { return [] { return std::chrono::steady_clock::now(); }; }

}  // namespace hm
