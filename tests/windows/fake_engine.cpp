// Stand-in for podman.exe and wsl.exe. Prints how it was started, then acts
// on its arguments:
//   --exit N        ends with status N
//   --sleep MS      waits before ending
//   --stderr TEXT   writes TEXT to standard error
//   --echo-stdin    copies standard input to standard output
//   --env NAME      prints NAME=<value> or NAME unset
//   --spawn-sleeper starts a copy of itself that sleeps a minute, prints its id
// and, for the host's own calls, from its environment:
//   FAKE_QUIET=1    no report of how it was started
//   FAKE_PRINT      printed (after the report)
//   FAKE_EXIT       the exit status when --exit gives none
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// needs windows.h first
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {
std::string utf8(const wchar_t* text) {
  char out[8192];
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof(out), nullptr, nullptr);
  return size > 0 ? std::string(out) : std::string("?");
}
}  // namespace

int main() {
  // Bytes as written: no CR added before each LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  ::GetStartupInfoW(&startup);
  bool hidden = (startup.dwFlags & STARTF_USESHOWWINDOW) && startup.wShowWindow == SW_HIDE;
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  wchar_t value[4096];
  auto variable = [&](const wchar_t* name) -> const wchar_t* {
    DWORD length = ::GetEnvironmentVariableW(name, value, 4096);
    return length > 0 && length < 4096 ? value : nullptr;
  };
  if (!variable(L"FAKE_QUIET")) {
    std::printf("window=%s\n", hidden ? "hidden" : "shown");
    for (int i = 1; i < count; ++i) std::printf("arg=[%s]\n", utf8(argv[i]).c_str());
  }
  if (auto text = variable(L"FAKE_PRINT")) std::printf("%s", utf8(text).c_str());
  std::fflush(stdout);
  int status = 0;
  if (auto text = variable(L"FAKE_EXIT")) status = std::wcstol(text, nullptr, 10);
  for (int i = 1; i < count; ++i) {
    std::wstring option = argv[i];
    bool has_value = i + 1 < count;
    if (option == L"--exit" && has_value) {
      status = std::wcstol(argv[++i], nullptr, 10);
    } else if (option == L"--sleep" && has_value) {
      ::Sleep(static_cast<DWORD>(std::wcstol(argv[++i], nullptr, 10)));
    } else if (option == L"--stderr" && has_value) {
      std::fprintf(stderr, "%s\n", utf8(argv[++i]).c_str());
      std::fflush(stderr);
    } else if (option == L"--echo-stdin") {
      char buffer[4096];
      std::size_t got;
      while ((got = std::fread(buffer, 1, sizeof(buffer), stdin)) > 0) std::fwrite(buffer, 1, got, stdout);
      std::fflush(stdout);
    } else if (option == L"--env" && has_value) {
      const wchar_t* name = argv[++i];
      wchar_t value[4096];
      DWORD length = ::GetEnvironmentVariableW(name, value, 4096);
      if (length == 0 || length >= 4096)
        std::printf("%s unset\n", utf8(name).c_str());
      else
        std::printf("%s=%s\n", utf8(name).c_str(), utf8(value).c_str());
      std::fflush(stdout);
    } else if (option == L"--spawn-sleeper") {
      wchar_t self[MAX_PATH];
      ::GetModuleFileNameW(nullptr, self, MAX_PATH);
      std::wstring line = L"\"" + std::wstring(self) + L"\" --sleep 60000";
      STARTUPINFOW child_startup{};
      child_startup.cb = sizeof(child_startup);
      PROCESS_INFORMATION info{};
      if (::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                           &child_startup, &info)) {
        std::printf("sleeper=%lu\n", static_cast<unsigned long>(info.dwProcessId));
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
      }
      std::fflush(stdout);
    }
  }
  ::LocalFree(argv);
  return status;
}
