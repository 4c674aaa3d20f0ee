/*
 * Checks how the program picks its state folder from LOCALAPPDATA and ProgramData. Each case sets
 * both variables through ScopedVariable, then expects program_state_folder() and
 * WfpEngineSim::default_state_file() to agree on one folder.
 */
#include "platform/state_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/wfp_engine_sim.hpp"

namespace hm {
namespace {

// Sets a variable for the test's length and puts the old value back after.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    if (const wchar_t* old = _wgetenv(name)) old_ = old;
    set(value);
  }
  ~ScopedVariable() { set(old_ ? old_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // An empty value makes _wputenv_s remove the variable, so null, here and in the destructor,
  // means unset.
  void set(const wchar_t* value) { _wputenv_s(name_, value ? value : L""); }
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

TEST(WindowsStateFolder, LocalAppDataElseProgramData) {
  struct Case {
    const wchar_t* local_app_data;  // null: unset
    const wchar_t* program_data;
    std::filesystem::path expected;
  };
  // A relative LOCALAPPDATA is passed over like an unset one, and with neither variable set the
  // folder falls back to C:\ProgramData.
  const std::vector<Case> cases = {
      {L"C:\\Users\\a\\AppData\\Local", L"C:\\ProgramData", L"C:\\Users\\a\\AppData\\Local\\harrowmark"},
      {L"relative\\folder", L"D:\\Data", L"D:\\Data\\harrowmark"},
      {nullptr, L"D:\\Data", L"D:\\Data\\harrowmark"},
      {nullptr, nullptr, L"C:\\ProgramData\\harrowmark"},
  };
  for (const auto& c : cases) {
    ScopedVariable local(L"LOCALAPPDATA", c.local_app_data);
    ScopedVariable machine(L"ProgramData", c.program_data);
    EXPECT_EQ(program_state_folder(), c.expected) << c.expected.string();
    EXPECT_EQ(WfpEngineSim::default_state_file(), c.expected / L"wfp-store");
  }
}

}  // namespace
}  // namespace hm
