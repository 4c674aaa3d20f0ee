/*
 * Turns system or module error codes into English-free-form text from the system's message tables,
 * falling back to "error {code}".
 */
#include "platform/windows/system_error_text.hpp"

#include "platform/windows/wide_text.hpp"

namespace hm {

std::string system_error_text(DWORD code, HMODULE module) {
  wchar_t* buffer = nullptr;
  const DWORD source = module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
  // through the buffer argument, hence the cast of &buffer; LocalFree releases it below.
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | source | FORMAT_MESSAGE_IGNORE_INSERTS, module,
                                      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // No buffer is allocated when the call fails, so the fallback text is returned without freeing
  // anything.
  if (length == 0 || buffer == nullptr) return "error " + std::to_string(code);
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.remove_suffix(1);
  std::string message = from_wide(text);
  LocalFree(buffer);
  return message.empty() ? "error " + std::to_string(code) : message;
}

std::string system_error_phrase(DWORD code) {
  std::string text = system_error_text(code);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

}  // namespace hm
