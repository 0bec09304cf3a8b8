// What the host's tests need to drive the real program: a child process whose output is
// collected, a tiny framed client on loopback, and a temporary folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvane::host::testing {

// A safety net for every wait, far above what a loaded two-core machine needs.
constexpr std::chrono::milliseconds kPatience{20000};

// A program and its arguments.
struct HostCommand {
  std::string executable;
  std::vector<std::string> arguments;
};

// One run of a program with stdout and stderr captured by a reader thread, so the child never
// blocks on a full pipe. The destructor kills the child if it is still running and reaps it.
class ChildProcess {
 public:
  ChildProcess(const std::string& executable, const std::vector<std::string>& arguments);
  explicit ChildProcess(const HostCommand& command)
      : ChildProcess(command.executable, command.arguments) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid > 0; }
  // The first whole stdout line that contains `needle`, waiting at most `limit` for it.
  std::optional<std::string> WaitForLine(std::string_view needle,
                                         std::chrono::milliseconds limit = kPatience);
  // The exit code (128 + signal number for a child killed by a signal), or nothing if the child
  // is still running after `limit`.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit = kPatience);
  void Signal(int signal) const;
  std::string Stdout();
  std::string Stderr();

 private:
  void Collect(int outFd, int errFd);

  pid_t pid = -1;
  std::optional<int> exitCode;
  std::mutex mutex;
  std::condition_variable changed;
  std::string out;
  std::string err;
  std::thread reader;
};

// How the tests start the host: the host of this build, or QUORVANE_HOST (with its library
// QUORVANE_LIBRARY) run through the program QUORVANE_HOST_LAUNCHER when those are set, so that the
// same tests drive quorvane-host.exe under Wine (scripts/wine-host.sh).
HostCommand HostCommandFor(const std::vector<std::string>& arguments);

// A folder of this machine as the host names it: itself, or Z:/... for the Windows host under
// Wine, whose drive Z: is the root.
std::string EditorPath(const std::filesystem::path& path);

// A stand-in library of the tests: the environment variable `variable` (the Windows stand-ins
// for the Windows host), else the one built beside the tests.
std::string StubLibrary(const char* variable, const char* built);

// Percent-decoding of the greeting's PROJECT_ROOT value.
std::string PercentDecode(std::string_view text);

std::string ReadFile(const std::filesystem::path& path);

}  // namespace quorvane::host::testing
