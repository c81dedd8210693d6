// The host core's engine and WSL checks and its data folder on Windows,
// against the fake podman.exe and wsl.exe on PATH.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "host/core/host.h"
#include "host/platform/platform.h"

namespace bexlo::host {
namespace {

// Sets process environment variables for one test and puts them back.
class Environment {
 public:
  // A saved nullopt is passed as a null pointer, which removes the variable.
  ~Environment() {
    for (const auto& [name, value] : saved_) ::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  }
  void set(const std::wstring& name, const std::wstring* value) {
    // Only the first change of a name saves its value. A test that sets PATH twice still gets the
    // original back, not its own first value.
    if (!saved_.count(name)) {
      wchar_t old[32768];
      DWORD length = ::GetEnvironmentVariableW(name.c_str(), old, 32768);
      // Length 0 stands for both unset and empty, so a variable that was empty is removed at the
      // end.
      saved_[name] = length > 0 && length < 32768 ? std::optional<std::wstring>(old) : std::nullopt;
    }
    ::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  }
  void set(const std::wstring& name, const std::wstring& value) { set(name, &value); }
  void unset(const std::wstring& name) { set(name, nullptr); }

 private:
  std::map<std::wstring, std::optional<std::wstring>> saved_;
};

std::wstring system_path() {
  wchar_t dir[MAX_PATH];
  ::GetSystemDirectoryW(dir, MAX_PATH);
  return dir;
}

// The fakes folder comes first, so its podman.exe and wsl.exe are found before any in the system
// folder.
std::wstring path_with_fakes() { return (platform::ExecutableDir() / "fakes").wstring() + L";" + system_path(); }

TEST(WindowsEngine, FindsPodmanAndWslOnThePath) {
  Host host(HostOptions{});
  Environment env;
  env.set(L"PATH", path_with_fakes());
  EXPECT_EQ(host.GetContainerEngine(), "podman");
  auto [usable, error] = host.CheckWSL2();
  EXPECT_TRUE(usable);
  EXPECT_FALSE(error) << error.message();

  env.set(L"PATH", system_path());
  EXPECT_EQ(host.GetContainerEngine(), "");
  auto [usable_without, error_without] = host.CheckWSL2();
  // No WSL at all is "not usable" without an error; a WSL that runs and fails gives one, as the
  // next test checks.
  EXPECT_FALSE(usable_without);
  EXPECT_FALSE(error_without);
}

TEST(WindowsEngine, ReportsAFailingWslAndReadsTheMachineState) {
  Host host(HostOptions{});
  Environment env;
  env.set(L"PATH", path_with_fakes());
  // Silences the fake's start report, so its output is just the FAKE_PRINT text that the host has
  // to read.
  env.set(L"FAKE_QUIET", L"1");
  env.set(L"FAKE_EXIT", L"1");
  env.set(L"FAKE_PRINT", L"WSL 2 requires an update\n");
  auto [usable, error] = host.CheckWSL2();
  EXPECT_FALSE(usable);
  EXPECT_EQ(error.message(), "WSL 2 kullanılamıyor: WSL 2 requires an update");

  env.set(L"FAKE_EXIT", L"0");
  env.set(L"FAKE_PRINT", L"Running\r\n");
  // "Running\r\n" must come back trimmed and in lower case.
  EXPECT_EQ(host.podmanMachineState(), "running");
  // FAKE_PRINT still says Running here, so the empty state comes from the exit status alone.
  env.set(L"FAKE_EXIT", L"125");
  EXPECT_EQ(host.podmanMachineState(), "");
}

TEST(WindowsEngine, DataFolderIsUnderLocalAppData) {
  auto root = std::filesystem::path(::testing::TempDir()) / "bexlo-local-app-data";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  Environment env;
  // Setting the Win32 variable does not change the C runtime's own copy, so _wputenv_s follows for
  // code that reads it through getenv.
  env.set(L"LocalAppData", root.wstring());
  ::_wputenv_s(L"LocalAppData", root.wstring().c_str());
  HostOptions options;
  options.data_folder_name = platform::DataFolderName();
  Host host(options);
  EXPECT_EQ(host.GetLocalDataDir(), std::filesystem::absolute(root / "Bexlo"));
  EXPECT_EQ(host.GetBackendDir(), std::filesystem::absolute(root / "Bexlo" / "Backend"));
  // The folder was not created by the test, so it must come from the Host calls.
  EXPECT_TRUE(std::filesystem::is_directory(root / "Bexlo" / "Backend"));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace bexlo::host
