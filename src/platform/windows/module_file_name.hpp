#pragma once
// The running executable's path through GetModuleFileNameW, which cuts a path that does not fit
// its buffer and says so only by filling the buffer whole.
#include <cstdint>
#include <optional>
#include <string>

namespace hm {

// GetModuleFileNameW(nullptr, buffer, size): the units written without the NUL; `size` when
// the path was cut; 0 on failure.
using ModuleFileNameCall = std::uint32_t (*)(wchar_t* buffer, std::uint32_t size);

// The whole path, asked again with a buffer twice as large until it fits; nothing on failure
// or past the longest path the system has (32767 units).
std::optional<std::wstring> module_file_name(ModuleFileNameCall call);

}  // namespace hm
