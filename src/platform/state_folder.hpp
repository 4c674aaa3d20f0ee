#pragma once
#include <filesystem>

namespace hm {

// The folder of state the program keeps for itself across runs (not the user's settings),
// named ".../harrowmark". It may not exist yet: it is created on the first write.
std::filesystem::path program_state_folder();

}  // namespace hm
