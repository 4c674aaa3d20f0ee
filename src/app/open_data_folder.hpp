#pragma once
#include <filesystem>

#include "platform/process_launcher.hpp"

namespace hm {

// Shows the data folder, by its absolute path, in the desktop's file manager. Does not wait;
// a failure to start the file manager is ignored.
void open_data_folder(ProcessLauncher& launcher, const std::filesystem::path& data_dir);

}  // namespace hm
