// What the host needs from the operating system, behind one interface with an implementation per
// system (HostPlatformPosix.cpp, HostPlatformWindows.cpp; CMake picks one): loading the library,
// the stop requests, the calendar and one short-lived loopback connection. Each file also has the
// program's entry point, which hands the command line as UTF-8 text to HostMain.
#pragma once

#include <chrono>
#include <csignal>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::host::platform {

// The library's file name, as the system's loader finds it on its search path.
extern const char* const kLibraryFileName;

// Loads the shared library at the UTF-8 `path` with every symbol resolved now and keeps it
// loaded. Returns nullptr and sets `error` to the loader's reason on failure.
void* LoadLibraryFile(const std::string& path, std::string& error);

// The address of the exported function `name`, or nullptr.
void* FindExport(void* library, const char* name);

// From now on a request to stop sets `stopSignal` to SIGINT (Ctrl-C) or SIGTERM (a termination
// request: SIGTERM on POSIX; Ctrl-Break, the console closing or the session ending on Windows).
// A reader of stdout that goes away never kills the host.
void InstallStopHandlers(volatile std::sig_atomic_t& stopSignal);

// `seconds` since 1970 broken down as UTC. False when the system cannot.
bool UtcCalendar(std::time_t seconds, std::tm& utc);

// The first line that 127.0.0.1:`port` sends, or nothing when it refuses within
// `connectPatience`, stays silent for `greetingPatience` or sends `maxBytes` without a line feed.
std::optional<std::string> ReadFirstLine(int port, std::chrono::milliseconds connectPatience,
                                         std::chrono::milliseconds greetingPatience,
                                         size_t maxBytes);

}  // namespace quorvane::host::platform

namespace quorvane::host {

// The program itself (QuorvaneHost.cpp): `arguments` are the command line in UTF-8, the program's
// name first. Returns the exit status.
int HostMain(const std::vector<std::string>& arguments);

}  // namespace quorvane::host
