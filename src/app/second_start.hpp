#pragma once
// What a start says when another program already runs on its data folder.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/data_folder_claim.hpp"

namespace hm {

inline constexpr std::string_view SECOND_START_TITLE = "Harrowmark";

// "Harrowmark already runs on the data folder {}: its window was brought forward.", or, when it
// could not be asked, "Harrowmark already runs on the data folder {} and could not be asked to
// show its window ({}). Only one copy may run on a data folder: this one ends."
std::string second_start_text(const ClaimRefused& refused, const std::filesystem::path& folder);

}  // namespace hm
