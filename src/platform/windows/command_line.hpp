#pragma once
// Command lines for CreateProcessW, written so the C runtime's argument parser of the started
// program gives back exactly the arguments that went in.
#include <string>
#include <string_view>
#include <vector>

namespace hm {

// One argument as the runtime's parser reads it back: bare when it has no blank, tab, line
// break or double quote (and is not empty), else in double quotes with each quote and the
// backslashes before a quote or the closing quote escaped.
std::wstring quote_argument(std::wstring_view argument);

// The program's path in double quotes (the first word takes no escapes, and a path holds no
// quote), then each argument after one blank.
std::wstring command_line(std::wstring_view program, const std::vector<std::string>& arguments);

}  // namespace hm
