// Windows only; until the build keeps platform folders apart, the Linux source list finds it too.
#ifdef _WIN32
#include "platform/windows/command_line.hpp"

#include "platform/windows/wide_text.hpp"

namespace hm {

std::wstring quote_argument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(argument);
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each is doubled and the quote
    // escaped.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // Before the closing quote, too.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring command_line(std::wstring_view program, const std::vector<std::string>& arguments) {
  std::wstring line = L"\"" + std::wstring(program) + L"\"";
  for (const std::string& argument : arguments) line += L" " + quote_argument(to_wide(argument));
  return line;
}

}  // namespace hm

#endif  // _WIN32
