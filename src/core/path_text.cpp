#include "core/path_text.hpp"

#include "core/utf16.hpp"

namespace hm {

namespace {

using PathUnit = std::filesystem::path::value_type;
constexpr bool PATHS_IN_UTF16 = sizeof(PathUnit) == sizeof(char16_t);

}  // namespace

std::string path_utf8(const std::filesystem::path& path) {
  const auto& native = path.native();
  if constexpr (PATHS_IN_UTF16) {
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
  } else {
    return native;
  }
}

std::filesystem::path path_from_utf8(std::string_view text) {
  if constexpr (PATHS_IN_UTF16) {
    const std::u16string units = utf8_to_utf16(text);
    return std::filesystem::path::string_type(units.begin(), units.end());
  } else {
    return std::filesystem::path::string_type(text);
  }
}

}  // namespace hm
