// The executable's manifest as the system's own reader takes it (an activation context made from
// the manifest embedded in the built harrowmark.exe): the settings the loader, the window system
// and the code page conversions act on at start.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

namespace hm {
namespace {

class ExecutableManifest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::wstring executable = std::filesystem::path(HM_BINARY_DIR "/src/harrowmark.exe").wstring();
    ACTCTXW request{};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = executable.c_str();
    request.lpResourceName = MAKEINTRESOURCEW(1);  // the manifest the loader reads at start
    context_ = CreateActCtxW(&request);
    ASSERT_NE(context_, INVALID_HANDLE_VALUE) << "no manifest read from harrowmark.exe: " << GetLastError();
  }
  void TearDown() override {
    if (context_ != INVALID_HANDLE_VALUE) ReleaseActCtx(context_);
  }
  // The setting's text, or "(none)".
  std::wstring setting(const wchar_t* name_space, const wchar_t* name) const {
    wchar_t value[256] = {};
    SIZE_T written = 0;
    if (!QueryActCtxSettingsW(0, context_, name_space, name, value, 256, &written)) return L"(none)";
    return value;
  }

  HANDLE context_ = INVALID_HANDLE_VALUE;
};

// Per-monitor awareness from the first window the process makes (the tray's own thread makes one
// before the window toolkit starts): version 2, else version 1, and the older setting for
// systems that read only that.
TEST_F(ExecutableManifest, DeclaresPerMonitorAwarenessWithTheOlderSettingBesideIt) {
  EXPECT_EQ(setting(L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness"),
            L"PerMonitorV2, PerMonitor");
  EXPECT_EQ(setting(L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware"), L"true/pm");
}

// Administrator rights asked for at start, with no access to other programs' windows: the
// filtering engine takes changes from administrators only. Read from the manifest, not from the
// process's elevation (under Wine every process runs elevated, whatever its manifest says).
TEST_F(ExecutableManifest, RequiresAdministratorRights) {
  ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION run_level{};
  SIZE_T written = 0;
  ASSERT_TRUE(QueryActCtxW(0, context_, nullptr, RunlevelInformationInActivationContext, &run_level,
                           sizeof run_level, &written))
      << GetLastError();
  EXPECT_EQ(run_level.RunLevel, ACTCTX_RUN_LEVEL_REQUIRE_ADMIN);
  EXPECT_EQ(run_level.UiAccess, 0u);
}

// UTF-8 as the process's ANSI code page, so that narrow calls keep every character of a user's
// name in a path or an environment variable.
TEST_F(ExecutableManifest, AsksForUtf8AsTheAnsiCodePage) {
  EXPECT_EQ(setting(L"http://schemas.microsoft.com/SMI/2019/WindowsSettings", L"activeCodePage"), L"UTF-8");
}

}  // namespace
}  // namespace hm
