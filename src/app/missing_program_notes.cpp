/*
 * Tells the window which rules wait for a program that is not on disk. It answers that question
 * for a rule row, words the status line, and copies the worker's list into the application object.
 * The lookup searches that copy in place, so its answers follow the last call of
 * show_missing_programs.
 */
#include "app/missing_program_notes.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace hm {

bool program_missing(const FirewallApp& app, std::string_view path) {
  // A binary search with std::less<> compares the string_view against the stored strings directly;
  // the list must be in ascending order.
  return std::ranges::binary_search(app.missing_programs, path, std::less<>());
}

std::string missing_programs_line(std::span<const std::string> paths) {
  if (paths.empty()) return {};
  if (paths.size() == 1) return fmt::format("Program not found: {} (its rule takes effect once it is there)", paths[0]);
  return fmt::format("Programs not found: {} and {} more (their rules take effect once they are there)", paths[0],
                     paths.size() - 1);
}

void show_missing_programs(FirewallApp& app) {
  std::vector<std::string> missing = app.wfp.status->missing_programs();
  // An unchanged list returns at once, so a message written later is not overwritten every frame.
  if (missing == app.missing_programs) return;
  app.missing_programs = std::move(missing);
  std::string line = missing_programs_line(app.missing_programs);
  if (!line.empty()) {
    app.status_line = line;
  } else if (app.status_line == app.missing_programs_line) {
    app.status_line.clear();
  }
  app.missing_programs_line = std::move(line);
}

}  // namespace hm
