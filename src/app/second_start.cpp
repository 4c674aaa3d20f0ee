/*
 * Words the message for a start that finds another instance on its data folder. The text differs
 * by whether that instance's window was brought forward.
 */
#include "app/second_start.hpp"

#include <fmt/format.h>

#include "core/path_text.hpp"

namespace hm {

std::string second_start_text(const ClaimRefused& refused, const std::filesystem::path& folder) {
  // The folder is turned into UTF-8 text with path_utf8 for formatting.
  const std::string shown_folder = path_utf8(folder);
  if (refused.window_shown)
    return fmt::format("Harrowmark already runs on the data folder {}: its window was brought forward.", shown_folder);
  return fmt::format(
      "Harrowmark already runs on the data folder {} and could not be asked to show its window ({}). Only one copy "
      "may run on a data folder: this one ends.",
      shown_folder, refused.reason);
}

}  // namespace hm
