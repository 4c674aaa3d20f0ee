#pragma once
// The command line of a new process, built so that a program that splits its command line by
// the C runtime's rules (CommandLineToArgvW's too) gets back exactly the arguments given.
#include <string>
#include <string_view>
#include <vector>

namespace hm {

// One argument as it goes into a command line: as it is when nothing in it needs quoting,
// otherwise in double quotes, with a backslash before each quote inside and every backslash
// that runs up to a quote (or to the closing quote) doubled. An empty argument becomes "".
// Commas and equals signs are quoted too: Explorer splits its own command line at them, and
// the runtime's rules read the quotes away.
std::wstring quote_argument(std::wstring_view argument);

// The program's path in double quotes (a Windows path holds no quote), then each argument
// quoted, separated by single spaces.
std::wstring command_line(std::wstring_view program_path, const std::vector<std::wstring>& arguments);

}  // namespace hm
