/*
 * Finds the running executable's path by asking GetModuleFileNameW with a doubling buffer until
 * the name fits. module_file_name takes that call as a parameter, so another call can be passed in
 * its place.
 */
#include "platform/process_path.hpp"

#include <windows.h>

#include "platform/windows/module_file_name.hpp"

namespace hm {

namespace {

constexpr std::uint32_t kFirstBufferUnits = MAX_PATH;
constexpr std::uint32_t kLongestPathUnits = 32'767;

std::uint32_t own_module_file_name(wchar_t* buffer, std::uint32_t size) {
  return GetModuleFileNameW(nullptr, buffer, size);
}

}  // namespace

std::optional<std::wstring> module_file_name(ModuleFileNameCall call) {
  std::wstring buffer;
  for (std::uint32_t size = kFirstBufferUnits;; size *= 2) {
    buffer.resize(size);
    const std::uint32_t length = call(buffer.data(), size);
    if (length == 0) return std::nullopt;
    // A length equal to the size means the name was cut short; only a shorter length is whole.
    if (length < size) {
      buffer.resize(length);
      return buffer;
    }
    // From MAX_PATH (260) the doubling reaches 33280 units, which passes 32767, so it stops after
    // that try.
    if (size > kLongestPathUnits) return std::nullopt;
  }
}

std::optional<std::filesystem::path> current_executable_path() {
  auto name = module_file_name(own_module_file_name);
  if (!name || name->empty()) return std::nullopt;
  return std::filesystem::path(*name);
}

}  // namespace hm
