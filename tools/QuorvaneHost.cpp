// quorvane-host: loads libQuorvane.so (Quorvane.dll on Windows) as the editor does, starts the
// bridge and plays the editor's managed side on the main thread, so that tools can be tried and
// tested without an editor. See README.md in this folder.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "BridgeApi.h"
#include "HostOptions.h"
#include "HostPlatform.h"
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
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const long long milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
  std::tm utc{};
  quorvane::host::platform::UtcCalendar(static_cast<std::time_t>(milliseconds / 1000), utc);
  char text[40];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03lldZ", milliseconds % 1000);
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

// The UTF-8 text of a path, with '/' between its parts as the editor writes them on every system
// (C:/Users/me/Game on Windows).
std::string Text(const fs::path& path) { return path.generic_u8string(); }

// Makes `path` absolute without resolving links: the project root that the greeting announces is
// derived from the data path, and tools compare it with the folder they were given.
std::string Absolute(const std::string& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(fs::u8path(path), error);
  if (error) absolute = fs::u8path(path);
  absolute = absolute.lexically_normal();
  // No trailing separator, except on a root ("/", "C:/").
  if (absolute.has_relative_path() && !absolute.has_filename()) absolute = absolute.parent_path();
  return Text(absolute);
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
  if (!fs::is_directory(fs::u8path(paths.project), error)) {
    return "--project: " + paths.project + " is not a directory";
  }
  paths.dataPath = options.dataPath.empty() ? paths.project + "/Assets" : options.dataPath;
  paths.libraryFolder = paths.project + "/Library";
  paths.stateFile = options.stateFile.empty() ? paths.libraryFolder + "/QuorvaneBridge.json"
                                              : Absolute(options.stateFile);
  const std::string stateFolder = Text(fs::u8path(paths.stateFile).parent_path());
  // Any folder but the project's own Library/ must exist, because the bridge silently writes
  // nothing into a folder that does not.
  paths.inProjectLibrary = stateFolder == paths.libraryFolder;
  if (!paths.inProjectLibrary && !fs::is_directory(fs::u8path(stateFolder), error)) {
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
  fs::create_directories(fs::u8path(paths.libraryFolder), error);
  if (error) {
    return "cannot create " + paths.libraryFolder + " for the state file: " + error.message();
  }
  return std::nullopt;
}

// Plays the editor until a stop request (SIGINT or SIGTERM, Ctrl-C or Ctrl-Break): each cycle runs
// every queued command, then pauses one poll interval (or only yields, with --busy).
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
  quorvane::host::platform::InstallStopHandlers(gStopSignal);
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

namespace quorvane::host {

int HostMain(const std::vector<std::string>& arguments) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string defaultLibrary = QRV_HOST_DEFAULT_LIBRARY;
  const std::string defaultProject = QRV_HOST_DEFAULT_PROJECT;
  std::vector<const char*> argumentTexts;
  argumentTexts.reserve(arguments.size());
  for (const std::string& argument : arguments) argumentTexts.push_back(argument.c_str());
  HostOptions options;
  if (auto problem = quorvane::host::ParseOptions(static_cast<int>(argumentTexts.size()),
                                                  argumentTexts.data(), defaultProject, options)) {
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

}  // namespace quorvane::host
