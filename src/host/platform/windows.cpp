// Windows versions of the platform calls; built only on Windows.
#ifdef _WIN32
#include <windows.h>
// needs windows.h first
#include <psapi.h>

#include <cstdlib>
#include <cwctype>
#include <optional>
#include <system_error>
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

namespace {

// A variable of the process environment (which SetEnvironmentVariableW
// changes), not the C runtime's copy.
std::wstring environment_value(const wchar_t* name) {
  std::vector<wchar_t> buffer(32768);
  DWORD length = ::GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) return {};
  return std::wstring(buffer.data(), length);
}

std::vector<std::wstring> split_list(const std::wstring& list) {
  std::vector<std::wstring> items;
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    std::wstring item = list.substr(start, end - start);
    if (item.size() >= 2 && item.front() == L'"' && item.back() == L'"') item = item.substr(1, item.size() - 2);
    if (!item.empty()) items.push_back(item);
    start = end + 1;
  }
  return items;
}

std::wstring lowered(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(::towlower(c));
  return text;
}

bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// `base` as it is when it already ends in one of `extensions`, then with
// each of them added in their order.
std::optional<std::filesystem::path> with_extensions(const std::filesystem::path& base,
                                                     const std::vector<std::wstring>& extensions) {
  const std::wstring own = lowered(base.extension().wstring());
  for (const auto& extension : extensions)
    if (!own.empty() && own == lowered(extension) && is_file(base)) return base;
  for (const auto& extension : extensions) {
    auto candidate = base;
    candidate += extension;
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

// As the command interpreter finds programs: each folder of PATH in turn,
// trying every extension of PATHEXT (.COM;.EXE;.BAT;.CMD without it), so a
// podman.cmd or docker.bat shim is found as well as an .exe.
std::optional<std::filesystem::path> LookPath(const std::string& name) {
  const std::wstring wide = widen(name);
  if (wide.empty()) return std::nullopt;
  std::wstring pathext = environment_value(L"PATHEXT");
  if (pathext.empty()) pathext = L".COM;.EXE;.BAT;.CMD";
  const auto extensions = split_list(pathext);
  const std::filesystem::path given(wide);
  if (wide.find_first_of(L"\\/:") != std::wstring::npos) return with_extensions(given, extensions);
  for (const auto& folder : split_list(environment_value(L"PATH")))
    if (auto found = with_extensions(std::filesystem::path(folder) / given, extensions)) return found;
  return std::nullopt;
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
