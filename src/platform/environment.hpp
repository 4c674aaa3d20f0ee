#pragma once
// The process's environment variables as UTF-8 text.
#include <optional>
#include <string>

namespace hm {

// The variable's value, or nothing when it is unset. On Windows it is read from the wide
// environment, so that a value outside the ANSI code page (a profile folder named after a user
// whose name is not in it) keeps every character; units that are not UTF-16 become U+FFFD.
// Elsewhere the bytes are given as they are.
std::optional<std::string> environment_variable(const char* name);

}  // namespace hm
