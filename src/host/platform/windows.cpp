// Windows versions of the platform calls; built only on Windows.
#ifdef _WIN32
#include <windows.h>
// needs windows.h first
#include <psapi.h>

#include <cstdlib>
#include <vector>

#include "core/command_line.h"
#include "host/platform/platform.h"

namespace bexlo::host::platform {
namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int size =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

}  // namespace

SingleInstance AcquireSingleInstance() {
  SingleInstance instance{[] {}, true};
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, L"Local\\BexloDesktopSingleInstance");
  if (mutex == nullptr) return instance;
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    instance.ok = false;
    return instance;
  }
  instance.release = [mutex, released = false]() mutable {
    if (released) return;
    released = true;
    ::CloseHandle(mutex);
  };
  return instance;
}

std::filesystem::path LocalAppData() {
  const wchar_t* value = ::_wgetenv(L"LocalAppData");
  return value ? std::filesystem::path(value) : std::filesystem::path();
}

std::string DataFolderName() { return "Bexlo"; }

std::filesystem::path ExecutableDir() {
  std::vector<wchar_t> buffer(32768);
  DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) return {};
  return std::filesystem::path(std::wstring(buffer.data(), length)).parent_path();
}

std::optional<std::filesystem::path> LookPath(const std::string& name) {
  std::wstring wide = widen(name);
  if (wide.empty()) return std::nullopt;
  std::vector<wchar_t> buffer(32768);
  DWORD length =
      ::SearchPathW(nullptr, wide.c_str(), L".exe", static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
  if (length == 0 || length >= buffer.size()) return std::nullopt;
  return std::filesystem::path(std::wstring(buffer.data(), length));
}

void OpenInBrowser(const std::string& url) {
  std::wstring command_line = widen(process::WindowsCommandLine({"rundll32", "url.dll,FileProtocolHandler", url}));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION started{};
  if (::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                       &startup, &started)) {
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
  }
}

void TrimProcessWorkingSet() {
  HANDLE self = ::GetCurrentProcess();
  if (self == nullptr) return;
  ::EmptyWorkingSet(self);
}

// GetProcAddress answers a generic function pointer; it goes through
// void(*)() to the real type, the cast the compiler accepts for this.
void DeclareDpiAwareness() {
  HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return;
  using SetContext = BOOL(WINAPI*)(HANDLE);
  if (auto set_context = reinterpret_cast<SetContext>(
          reinterpret_cast<void (*)()>(::GetProcAddress(user32, "SetProcessDpiAwarenessContext")))) {
    set_context(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)));  // per monitor, version 2
    return;
  }
  using SetAware = BOOL(WINAPI*)();
  if (auto set_aware =
          reinterpret_cast<SetAware>(reinterpret_cast<void (*)()>(::GetProcAddress(user32, "SetProcessDPIAware"))))
    set_aware();
}

}  // namespace bexlo::host::platform
#endif  // _WIN32
