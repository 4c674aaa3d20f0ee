#include "app/open_data_folder.hpp"

#include <system_error>


namespace hm {

void open_data_folder(ProcessLauncher& launcher, const std::filesystem::path& data_dir) {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::absolute(data_dir, error).lexically_normal();
  if (error) return;
  // "." becomes "/current/folder/" above; the file manager is given the plain folder path.
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  (void)open_folder(launcher, folder);
}

}  // namespace hm
