// quorvane-host: loads libQuorvane.so with dlopen as the editor does, starts the bridge and plays
// the editor's managed side on the main thread, so that tools can be tried and tested without an
// editor. See README.md in this folder.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "BridgeApi.h"
#include "HostOptions.h"
#include "LiveBridge.h"
#include "ManagedSide.h"

#ifndef QRV_HOST_DEFAULT_LIBRARY
#define QRV_HOST_DEFAULT_LIBRARY "libQuorvane.so"
#endif
#ifndef QRV_HOST_DEFAULT_PROJECT
#define QRV_HOST_DEFAULT_PROJECT "demo/DemoProject"
#endif

namespace {

namespace fs = std::filesystem;
using quorvane::host::BridgeApi;
using quorvane::host::HostOptions;
using quorvane::host::ManagedSide;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

volatile std::sig_atomic_t gStopSignal = 0;

void OnStopSignal(int signal) { gStopSignal = signal; }

// Bridge threads log while the main thread prints its own lines; one lock keeps lines whole.
std::mutex gOutputMutex;

void PrintLine(const std::string& line) {
  const std::lock_guard<std::mutex> lock(gOutputMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// UTC, ISO 8601 with milliseconds: 2025-03-04T05:06:07.005Z.
std::string Timestamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char text[40];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03ldZ", now.tv_nsec / 1000000L);
  return text;
}

const char* LevelName(int level) {
  switch (level) {
    case 0:
      return "info";
    case 1:
      return "warning";
    case 2:
      return "error";
    default:
      return "log";
  }
}

extern "C" void OnBridgeLog(int level, const char* message) {
  // Runs on bridge threads, possibly several at once, and `message` dies when this returns, so
  // the text is copied before anything else. Nothing may unwind into the library.
  try {
    const std::string text = message != nullptr ? message : "";
    PrintLine(Timestamp() + " " + LevelName(level) + " " + text);
  } catch (...) {
  }
}

void FailLine(const std::string& text) {
  std::fprintf(stderr, "quorvane-host: %s\n", text.c_str());
}

std::string StartFailure(int code, int port) {
  const std::string where =
      port == 0 ? "a port chosen by the system" : "port " + std::to_string(port);
  switch (code) {
    case QRV_START_ERR_SOCKET:
      return "cannot create the listening socket (socket failed)";
    case QRV_START_ERR_BIND:
      return "cannot bind " + where + " (bind failed: port in use or not permitted?)";
    case QRV_START_ERR_LISTEN:
      return "cannot listen on " + where + " (listen failed)";
    case QRV_START_ERR_ADDRESS:
      return "cannot read the bound address (getsockname failed)";
    case QRV_START_NO_THREAD:
      return "the bridge could not start its threads";
    default:
      return "the bridge failed to start with code " + std::to_string(code);
  }
}

// Makes `path` absolute without resolving links: the project root that the greeting announces is
// derived from the data path, and tools compare it with the folder they were given.
std::string Absolute(const std::string& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  absolute = absolute.lexically_normal();
  std::string text = absolute.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A reader of our stdout that goes away must not kill the host before it stops the bridge.
  std::signal(SIGPIPE, SIG_IGN);
}

// Where the bridge reads and writes, derived from the command line.
struct Paths {
  std::string project;
  std::string dataPath;
  std::string stateFile;
  std::string libraryFolder;  // the project's own Library/, created on demand as the editor does
  bool inProjectLibrary = false;
};

// Fills `paths`; returns the usage problem, if any.
std::optional<std::string> ResolvePaths(const HostOptions& options, Paths& paths) {
  paths.project = Absolute(options.project);
  std::error_code error;
  if (!fs::is_directory(paths.project, error)) {
    return "--project: " + paths.project + " is not a directory";
  }
  paths.dataPath = options.dataPath.empty() ? paths.project + "/Assets" : options.dataPath;
  paths.libraryFolder = paths.project + "/Library";
  paths.stateFile = options.stateFile.empty() ? paths.libraryFolder + "/QuorvaneBridge.json"
                                              : Absolute(options.stateFile);
  const std::string stateFolder = fs::path(paths.stateFile).parent_path().string();
  // Any folder but the project's own Library/ must exist, because the bridge silently writes
  // nothing into a folder that does not.
  paths.inProjectLibrary = stateFolder == paths.libraryFolder;
  if (!paths.inProjectLibrary && !fs::is_directory(stateFolder, error)) {
    return "--state-file: the folder " + stateFolder + " does not exist";
  }
  return std::nullopt;
}

// Refuses a state file that a live bridge still owns and creates the project's Library/.
std::optional<std::string> PrepareStateFile(const Paths& paths) {
  if (const auto live = quorvane::host::FindLiveBridge(paths.stateFile)) {
    return "the state file " + paths.stateFile + " belongs to a bridge that is " + live->reason +
           " on port " + std::to_string(live->port) +
           " and answers there; stop it first, or give this host another --state-file";
  }
  if (!paths.inProjectLibrary) return std::nullopt;
  std::error_code error;
  fs::create_directories(paths.libraryFolder, error);
  if (error) {
    return "cannot create " + paths.libraryFolder + " for the state file: " + error.message();
  }
  return std::nullopt;
}

// Plays the editor until SIGINT or SIGTERM: each cycle runs every queued command, then pauses
// one poll interval (or only yields, with --busy).
void ServeUntilStopped(const BridgeApi& api, const HostOptions& options) {
  ManagedSide managed(api, options.maxFrameBytes, gStopSignal);
  const std::chrono::milliseconds pollInterval(options.pollIntervalMs);
  while (gStopSignal == 0) {
    while (gStopSignal == 0 && managed.PollOne()) {
    }
    if (options.busy) {
      std::this_thread::yield();
    } else {
      managed.Wait(pollInterval);
    }
  }
  api.StopWithReason(gStopSignal == SIGINT ? "host interrupted (SIGINT)"
                                           : "host terminated (SIGTERM)");
  // A stop that cut a simulated reload short: the pause outlives a stop inside the library, and
  // the state file should not report a reload that nobody will finish. Resuming after the stop
  // rewrites it in the stopped form with the reason kept.
  if (managed.Paused()) api.ResumeManagedCommandProcessing();
}

int Run(const BridgeApi& api, const HostOptions& options, const Paths& paths) {
  InstallSignalHandlers();
  api.SetLogCallback(OnBridgeLog);
  const int port = api.StartBridge(options.port, options.maxFrameBytes, paths.stateFile.c_str(),
                                   paths.dataPath.c_str(), 0, options.streamPort);
  if (port <= 0) {
    api.SetLogCallback(nullptr);
    FailLine(StartFailure(port, options.port));
    return kExitFailure;
  }
  PrintLine("quorvane-host: ready on port " + std::to_string(port) + " (state file " +
            paths.stateFile + ")");
  ServeUntilStopped(api, options);
  api.SetLogCallback(nullptr);
  PrintLine("quorvane-host: stopped");
  return 0;
}

int Fail(int code, const std::string& text) {
  FailLine(text);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string defaultLibrary = QRV_HOST_DEFAULT_LIBRARY;
  const std::string defaultProject = QRV_HOST_DEFAULT_PROJECT;
  HostOptions options;
  if (auto problem = quorvane::host::ParseOptions(argc, argv, defaultProject, options)) {
    return Fail(kExitUsage, *problem);
  }
  if (options.help) {
    std::fputs(quorvane::host::UsageText(defaultLibrary, defaultProject).c_str(), stdout);
    return 0;
  }
  Paths paths;
  if (auto problem = ResolvePaths(options, paths)) return Fail(kExitUsage, *problem);
  BridgeApi api;
  std::string loadedPath;
  std::string loadError;
  if (!quorvane::host::LoadBridge(options.library, defaultLibrary, api, loadedPath, loadError)) {
    return Fail(kExitFailure, loadError);
  }
  PrintLine("quorvane-host: loaded " + loadedPath);
  if (auto problem = PrepareStateFile(paths)) return Fail(kExitFailure, *problem);
  return Run(api, options, paths);
}
