/*
 * A gtest fixture that gives each test a fresh temporary folder and a simulated engine whose store
 * lives under it. Its helpers create dummy executables, read application ids back from the
 * simulator, split the diagnostic log into lines, and list the display names of stored filters.
 */
#pragma once
// A stand-in engine on a state file in a fresh temporary folder, with the small tables of
// filterset_tables.hpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "core/ip_addr.hpp"
#include "lokar/ip_tables.hpp"
#include "platform/file_system.hpp"
#include "platform/wfp_engine_sim.hpp"
#include "wfp/filter_set.hpp"
#include "filterset_tables.hpp"
#include "../support/temp_dir.hpp"

namespace hm::testing {

using TempDir = hm::test::TempDir;

class EngineFixture : public ::testing::Test {
 protected:
  // An executable that exists, so that the engine gives it an application id.
  std::string make_exe(const std::string& name) const {
    auto path = dir.path() / name;
    // The temporary stream writes one byte and closes at the end of the statement, so the file
    // exists before its path is returned.
    std::ofstream(path) << "x";
    return path.string();
  }
  std::vector<std::uint8_t> app_id(const std::string& path) const {
    std::vector<std::uint8_t> id;
    // A nonzero status fails the test but still returns whatever the id holds.
    EXPECT_EQ(sim->app_id_from_file_name(path, id), 0u);
    return id;
  }
  std::vector<std::string> log_lines() const {
    auto text = read_file(log_path());
    std::vector<std::string> lines;
    // A missing log yields no lines.
    if (!text) return lines;
    std::size_t start = 0;
    // With a trailing newline no empty last line appears: "a\nb\n" gives {"a", "b"}.
    while (start < text->size()) {
      std::size_t end = text->find('\n', start);
      lines.push_back(text->substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  std::filesystem::path log_path() const { return dir.path() / "wfp-diag.log"; }
  std::vector<std::string> stored_names() const {
    std::vector<std::string> names;
    // Names keep the simulator's order, and duplicates stay.
    for (const auto& f : sim->stored_filters()) names.push_back(f.filter.display_name);
    return names;
  }

  TempDir dir;
  // Declared after `dir`, so the folder already exists when the store path is built from it.
  std::shared_ptr<WfpEngineSim> sim = std::make_shared<WfpEngineSim>(dir.path() / "state" / "wfp-store");
};

}  // namespace hm::testing
