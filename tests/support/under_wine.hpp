#pragma once
// The Windows build's tests run under Wine here. Where Wine is known to answer unlike Windows
// (owning PIDs, trust verdicts, schtasks, WinHTTP codes), a test reports itself skipped, never
// passed.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace hm::test {

inline bool running_under_wine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace hm::test

#define HM_SKIP_UNDER_WINE(why)                                                        \
  do {                                                                                 \
    if (::hm::test::running_under_wine()) GTEST_SKIP() << "Wine differs from Windows: " << (why); \
  } while (0)
