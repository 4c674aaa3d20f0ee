/*
 * Converts between filesystem paths and UTF-8 text in both directions. Each direction picks its
 * branch at compile time from the size of the system's path unit: 16-bit units go through the
 * UTF-16 converters, and byte units are copied unchanged.
 */
#include "core/path_text.hpp"

#include "core/utf16.hpp"

namespace hm {

namespace {

// Templates, so that only the branch of this system's path units is compiled.
template <class NativeString>
std::string utf8_of(const NativeString& native) {
  if constexpr (sizeof(typename NativeString::value_type) == sizeof(char16_t)) {
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
  } else {
    return native;
  }
}

template <class NativeString>
NativeString native_of(std::string_view text) {
  if constexpr (sizeof(typename NativeString::value_type) == sizeof(char16_t)) {
    const std::u16string units = utf8_to_utf16(text);
    // Builds the path string one UTF-16 unit at a time.
    return NativeString(units.begin(), units.end());
  } else {
    return NativeString(text);
  }
}

}  // namespace

std::string path_utf8(const std::filesystem::path& path) { return utf8_of(path.native()); }

std::filesystem::path path_from_utf8(std::string_view text) {
  return native_of<std::filesystem::path::string_type>(text);
}

}  // namespace hm
