#pragma once
// Name rules of the Windows file system, kept portable so they are tested everywhere.
#include <string>
#include <string_view>

namespace hm {

// True when the name's extension (the text after its last ".", where a "." that starts the
// name starts no extension) is "exe" in any ASCII case: "a.EXE" yes; ".exe", "a.exe.lnk" no.
bool has_exe_extension(std::string_view name);

// The folder, a "\" unless the folder already ends with "\" or "/", and the name.
std::string windows_child_path(std::string_view folder, std::string_view name);

}  // namespace hm
