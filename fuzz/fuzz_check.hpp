#pragma once
// What every fuzz target shares: the entry point it defines (libFuzzer's name, so any driver can
// run it), and the check that ends the run with a report when an answer is wrong. afl-fuzz counts
// the abort as a crash; the corpus replay names the input that failed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace hm::fuzz {

// The input being run, named in a failure report (set by the replay).
inline std::string current_input;

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  if (!current_input.empty()) std::fprintf(stderr, "input: %s\n", current_input.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace hm::fuzz
