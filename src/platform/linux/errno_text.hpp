#pragma once
// A system error number as the words the C library gives it, for messages built with `+`.
#include <cstring>
#include <string>

namespace hm {

inline std::string errno_text(int error) { return std::strerror(error); }

}  // namespace hm
