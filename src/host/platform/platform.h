#pragma once
// The few operating-system calls of the desktop host. Linux is built here;
// the Windows versions live in windows.cpp and are compiled only there.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace bexlo::host::platform {

// One running host per user. `release` gives the lock back and may be called
// once; it does nothing when no lock could be taken at all (the host then
// runs unguarded rather than not at all). ok is false only when another
// instance holds the lock.
struct SingleInstance {
  std::function<void()> release;
  bool ok = true;
};
SingleInstance AcquireSingleInstance();

// The per-user data root that stands for Windows' LocalAppData: the
// LocalAppData variable on Windows; $XDG_DATA_HOME (when absolute), else
// ~/.local/share on Linux. Empty when none is known.
std::filesystem::path LocalAppData();
// The name of the host's own folder inside that root.
std::string DataFolderName();

// The folder that holds the running executable; empty when unknown.
std::filesystem::path ExecutableDir();

// Where `name` is found on PATH (with the usual executable extensions on
// Windows); nullopt when it is not.
std::optional<std::filesystem::path> LookPath(const std::string& name);

// Hands an http or https address to the user's browser without waiting for
// it (xdg-open here, rundll32 url.dll,FileProtocolHandler on Windows). The
// address travels as one argument, never through a shell.
void OpenInBrowser(const std::string& url);

// Gives back memory touched by a big copy; a no-op where the system has no
// such call.
void TrimProcessWorkingSet();

// Declares per-monitor DPI awareness before a window exists (Windows only).
void DeclareDpiAwareness();

}  // namespace bexlo::host::platform
