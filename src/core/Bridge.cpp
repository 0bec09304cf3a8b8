#include "core/Bridge.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/Logger.h"
#include "connections/WireProtocol.h"
#include "relay/ProjectRootCommand.h"
#include "status/ClientListing.h"

namespace quorvane {

namespace {

// Set while this thread delivers the start line (it holds the lifecycle lock then), and while it
// runs a stop: a start or stop from those log lines must not wait for itself.
thread_local bool t_loggingStart = false;
thread_local int t_startedPort = 0;
thread_local bool t_inStop = false;

// The release library carries its own copy of the unwinder, but a thread that the host ends
// (pthread_exit) is unwound by the system's: our frames' cleanups then run through our copy's
// register accessors, whose size table its own unwinder fills on first use only. One exception
// thrown and caught here fills it, before any thread can call the host.
void PrepareForForcedUnwinds() {
  static const bool prepared = [] {
    try {
      throw 0;
    } catch (int) {
      return true;
    }
  }();
  static_cast<void>(prepared);
}

// What every connection of a run serves by, and the relay's part of the run, from the start's
// arguments.
ConnectionSettings SettingsFor(int maxFrameBytes, const std::string& projectRoot) {
  ConnectionSettings settings;
  settings.greeting = std::make_shared<const std::string>(BuildGreeting(projectRoot));
  settings.maxFrameBytes = static_cast<size_t>(maxFrameBytes);
  settings.backlogBytes = std::max(kMinToolBacklogBytes, 2 * static_cast<size_t>(maxFrameBytes));
  return settings;
}

std::string ProjectRootAnswerFor(const std::string& projectRoot) {
  if (projectRoot.empty()) return {};
  try {
    return BuildProjectRootAnswer(projectRoot);
  } catch (...) {
    // A root that is not valid UTF-8 cannot be written as JSON: the host answers instead.
    return {};
  }
}

}  // namespace

std::string CutStopReason(const char* reason) {
  if (reason == nullptr || reason[0] == '\0') return "stopped";
  std::string text(reason);
  if (text.size() > kMaxReasonBytes) {
    size_t keep = kMaxReasonBytes;
    // Never split a multi-byte character: back off while the first dropped byte continues one.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0u) == 0x80u) --keep;
    text.resize(keep);
  }
  return text;
}

Bridge::~Bridge() {
  try {
    // At process exit the host's runtime may already be going: no line reaches its callback.
    Logger::Silence();
    Stop(nullptr);
    server.JoinLingeringThreads();
  } catch (...) {
    // Nothing may escape while the library unloads.
  }
}

int Bridge::Start(int port, int maxFrameBytesArg, const std::string& stateFilePathArg,
                  const std::string& dataPathArg, int /*reserved*/, int streamPortArg) {
  // The start line reaches the log callback while this thread holds the lifecycle lock.
  if (t_loggingStart) return t_startedPort;
  // From a stop's own log lines: that stop is not finished, and waiting for it would be waiting
  // for ourselves.
  if (t_inStop) return 0;
  PrepareForForcedUnwinds();
  const Logger::Waiting waiting;
  // A bridge thread joins nothing and waits for no teardown: the teardown in progress may be
  // joining this very thread, and a lingering thread may be the one running that teardown.
  const bool bridgeThread = Server::OnOwnThread();
  if (!bridgeThread) server.JoinLingeringThreads();
  MutexLock lock(lifecycleMutex);
  if (teardownActive) {
    if (bridgeThread) return 0;
    while (teardownActive) teardownCv.wait(lifecycleMutex);
  }
  if (running.load()) return boundPort.load();

  const int frameLimit = std::max(maxFrameBytesArg, kMinMaxFrameBytes);
  platform::Listener listener = platform::OpenListener(port);
  if (listener.failure != 0) return listener.failure;
  // Nothing changes what the bridge was until every thread exists: a failed start leaves the
  // paths, the state file and everything else as they were, and at no moment does the bridge
  // count as running (a pause in between would write "ready" for a port nobody serves).
  if (!Serve(std::move(listener.fd), frameLimit, dataPathArg)) return QRV_START_NO_THREAD;
  Publish(listener.port, stateFilePathArg, dataPathArg, streamPortArg);
  return listener.port;
}

bool Bridge::Serve(platform::ScopedSocket listenFd, int frameLimit, const std::string& dataPath) {
  try {
    const std::string root = ProjectRootFromDataPath(dataPath);
    ConnectionSettings settings = SettingsFor(frameLimit, root);
    relay.BeginRun(frameLimit, ProjectRootAnswerFor(root));
    return server.Start(std::move(listenFd), std::move(settings), relay);
  } catch (...) {
    return false;
  }
}

void Bridge::Publish(int port, const std::string& stateFilePath, const std::string& dataPath,
                     int streamPortArg) {
  try {
    stateFile.SetPaths(stateFilePath, dataPath);
  } catch (...) {
    // Out of memory for two strings: the state file keeps naming the last project; the bridge
    // serves this one.
  }
  streamPort.store(streamPortArg);
  boundPort.store(port);
  running.store(true);

  WriteStateFile();
  t_loggingStart = true;
  t_startedPort = port;
  char digits[16];
  const int n = std::snprintf(digits, sizeof digits, "%d", port);
  Logger::Log({"Quorvane started on port ", std::string_view(digits, static_cast<size_t>(n))});
  t_loggingStart = false;
}

// The part of a stop after its first line. Run by the destructor, so that it also runs when the
// host ends this thread inside the callback of that line: the bridge must not stay half torn down,
// with every later start waiting for a teardown that never ends.
class Bridge::StopInProgress {
 public:
  StopInProgress(Bridge& owner, const char* why) : bridge(owner), reason(why) { t_inStop = true; }
  ~StopInProgress() {
    try {
      bridge.stateFile.SetStopReason(CutStopReason(reason));
    } catch (...) {
      // Out of memory for the reason text: the previous reason stays, the stop goes on. (Nothing
      // here calls the host, so no forced unwind can start inside this block.)
    }
    bridge.WriteStateFile();
    try {
      bridge.server.TearDown();
      bridge.relay.Clear();
      bridge.boundPort.store(0);
    } catch (...) {
      // Out of memory for a snapshot, or a join the system refused: what is left ends with its
      // run. Whatever happened, later starts must not wait for this teardown for ever. (Nothing
      // in a teardown calls the host either.)
    }
    {
      MutexLock lock(bridge.lifecycleMutex);
      bridge.teardownActive = false;
      bridge.teardownCv.notify_all();
    }
    t_inStop = false;
  }
  StopInProgress(const StopInProgress&) = delete;
  StopInProgress& operator=(const StopInProgress&) = delete;

 private:
  Bridge& bridge;
  const char* reason;
};

void Bridge::Stop(const char* reason) {
  if (t_loggingStart || t_inStop) return;  // see Start
  const Logger::Waiting waiting;
  const bool bridgeThread = Server::OnOwnThread();
  bool stopping = false;
  {
    MutexLock lock(lifecycleMutex);
    if (running.load()) {
      running.store(false);
      teardownActive = true;
      stopping = true;
    } else if (!bridgeThread) {
      // A second stop returns, as every stop does, once the bridge's threads have ended: the host
      // may unload the library next. On a bridge thread (a callback's stop) it returns at once
      // instead: the teardown in progress may be joining that very thread.
      while (teardownActive) teardownCv.wait(lifecycleMutex);
    }
  }
  if (stopping) {
    {
      const StopInProgress rest(*this, reason);
      Logger::Log("Quorvane stopping");
    }
    // Logged once the teardown is complete, so a callback that starts the bridge again from here
    // does not wait for the very stop that called it.
    Logger::Log("Quorvane stopped.");
  }
  if (!bridgeThread) server.JoinLingeringThreads();
}

void Bridge::WriteStateFile() {
  stateFile.Write([this] {
    return BridgeStatus{running.load(), boundPort.load(), relay.IsPaused()};
  });
}

void Bridge::PauseManagedCommandProcessing() {
  if (relay.Pause()) WriteStateFile();
}

void Bridge::ResumeManagedCommandProcessing() {
  relay.Resume();
  WriteStateFile();
}

bool Bridge::GetClientsJson(char* buffer, int bufferCapacity, int& outLength) {
  const std::string text = BuildClientListing(ListingEntries(server.Snapshot()));
  const int length = static_cast<int>(std::min<size_t>(text.size(), INT32_MAX));
  outLength = length;
  // The NUL needs a byte of its own: a text of exactly the capacity does not fit.
  if (length >= bufferCapacity) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[length] = '\0';
  return true;
}

bool Bridge::NotifyAll(const char* data, int length) {
  if (!running.load() || length > relay.MaxFrameBytes()) return false;
  return server.Broadcast(data, static_cast<size_t>(length));
}

}  // namespace quorvane
