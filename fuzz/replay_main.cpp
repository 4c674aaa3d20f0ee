// Runs a fuzz target once on every file named, or on every file inside the folders named (its
// stored corpus), and says how many ran. A wrong answer aborts with the input's name; a run
// without any input fails too, so a lost corpus does not pass unseen.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "platform/files.hpp"
#include "fuzz_check.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    if (fs::is_directory(arg)) {
      for (const auto& entry : fs::recursive_directory_iterator(arg))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    } else {
      inputs.push_back(arg);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  for (const auto& path : inputs) {
    const auto bytes = hm::read_file(path);
    if (!bytes) {
      std::fprintf(stderr, "%s\n", bytes.error().c_str());
      return 1;
    }
    hm::fuzz::current_input = path.string();
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  }
  std::printf("%zu inputs replayed\n", inputs.size());
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs\n");
    return 1;
  }
  return 0;
}
