// The Windows platform layer, run under Wine.
#include "host/platform/platform.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace bexlo::host::platform {
namespace {

// Takes the lock, is refused a second one within the same process, then gets it again after the
// release.
TEST(SingleInstanceMutex, SecondHolderIsRefusedUntilRelease) {
  auto first = AcquireSingleInstance();
  ASSERT_TRUE(first.ok);
  // The lock is the named session mutex other tools can look for.
  HANDLE named = ::OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\BexloDesktopSingleInstance");
  EXPECT_NE(named, nullptr);
  // A named mutex lives as long as any handle to it is open. Left open, this one would keep the
  // name alive and fail the last check.
  if (named) ::CloseHandle(named);
  auto second = AcquireSingleInstance();
  EXPECT_FALSE(second.ok);
  first.release();
  first.release();  // a second release does nothing
  auto third = AcquireSingleInstance();
  EXPECT_TRUE(third.ok);
  third.release();
  named = ::OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\BexloDesktopSingleInstance");
  EXPECT_EQ(named, nullptr);
  if (named) ::CloseHandle(named);
}

TEST(DataFolder, IsLocalAppDataAndBexlo) {
  const wchar_t* saved = ::_wgetenv(L"LocalAppData");
  // Copied at once, because the pointer from _wgetenv may not survive the changes below.
  std::wstring keep = saved ? saved : L"";
  // The letter ş shows that the path stays wide text and does not pass through a narrow code page.
  ASSERT_EQ(::_wputenv_s(L"LocalAppData", L"C:\\Users\\Ayşe\\AppData\\Local"), 0);
  EXPECT_EQ(LocalAppData().wstring(), L"C:\\Users\\Ayşe\\AppData\\Local");
  EXPECT_EQ(DataFolderName(), "Bexlo");
  ASSERT_EQ(::_wputenv_s(L"LocalAppData", L""), 0);  // removes it
  EXPECT_TRUE(LocalAppData().empty());
  ::_wputenv_s(L"LocalAppData", keep.c_str());
}

TEST(ExecutablePaths, FindTheRunningProgramAndPathEntries) {
  auto dir = ExecutableDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(std::filesystem::exists(dir / "windows_host_tests.exe"));

  auto fakes = dir / "fakes";
  const wchar_t* path = ::_wgetenv(L"PATH");
  std::wstring keep = path ? path : L"";
  std::wstring with_fakes = fakes.wstring() + L";" + keep;
  // SearchPathW reads the process environment, not the C runtime's copy.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PATH", with_fakes.c_str()));
  auto found = LookPath("podman");  // .exe added, as Windows does
  // A shim of another extension of PATHEXT is found too (wsl.cmd, say).
  auto shims = dir / "shims";
  std::filesystem::create_directories(shims);
  { std::ofstream(shims / "engine-shim.cmd") << "@echo off\r\n"; }
  std::wstring with_shims = shims.wstring() + L";" + keep;
  // Replaces the PATH with the fakes, so the shims folder is now searched first.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PATH", with_shims.c_str()));
  auto shim = LookPath("engine-shim");
  auto named = LookPath("engine-shim.cmd");
  const wchar_t* old_pathext = ::_wgetenv(L"PATHEXT");
  std::wstring pathext = old_pathext ? old_pathext : L"";
  ::SetEnvironmentVariableW(L"PATHEXT", L".EXE");
  // With .EXE as the one extension to try, the .cmd shim must stay unseen.
  auto outside_pathext = LookPath("engine-shim");
  ::SetEnvironmentVariableW(L"PATHEXT", pathext.empty() ? nullptr : pathext.c_str());
  ::SetEnvironmentVariableW(L"PATH", keep.c_str());
  // The lookups are judged only now, with PATH and PATHEXT put back, so a failed assertion here
  // leaves no changed environment to later tests.
  ASSERT_TRUE(found);
  // Compares the files themselves, so a difference in case or spelling of the path does not
  // matter.
  EXPECT_EQ(std::filesystem::equivalent(*found, fakes / "podman.exe"), true);
  ASSERT_TRUE(shim);
  EXPECT_EQ(std::filesystem::equivalent(*shim, shims / "engine-shim.cmd"), true);
  ASSERT_TRUE(named);
  EXPECT_FALSE(outside_pathext);
  EXPECT_FALSE(LookPath("no-such-program-here"));
}

}  // namespace
}  // namespace bexlo::host::platform
