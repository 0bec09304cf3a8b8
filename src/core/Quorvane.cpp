#include "core/Quorvane.h"

#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "connections/WireProtocol.h"
#include "core/Logger.h"
#include "relay/ProjectRootCommand.h"

namespace quorvane {

namespace {

thread_local bool t_bridgeThread = false;
// Set while this thread delivers the start line (it holds the lifecycle lock then), and while it
// runs a stop: a start or stop from those log lines must not wait for itself.
thread_local bool t_loggingStart = false;
thread_local int t_startedPort = 0;
thread_local bool t_inStop = false;

struct Listener {
  ScopedFd fd;
  int port = 0;
  int failure = 0;  // a QRV_START_ERR_* code, 0 when `fd` listens
};

// The dual-stack listening socket on `port`, or the start result that says what failed.
Listener OpenListener(int port) {
  Listener result;
  // Close-on-exec: a process the editor spawns must not inherit (and keep bound) our port.
  result.fd = ScopedFd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!result.fd.Valid()) {
    result.failure = QRV_START_ERR_SOCKET;
    return result;
  }
  const int fd = result.fd.Get();
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // Connections of the last run linger in TIME_WAIT for a minute; without this a host that uses a
  // fixed port could not start again until they are gone. (Not SO_REUSEPORT: a second listener on
  // a port in use must still fail.)
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  address.sin6_addr = in6addr_any;
  sockaddr_in6 bound{};
  socklen_t boundLength = sizeof bound;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    result.failure = QRV_START_ERR_BIND;
  } else if (::listen(fd, 64) != 0) {
    result.failure = QRV_START_ERR_LISTEN;
  } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
    result.failure = QRV_START_ERR_ADDRESS;
  } else {
    result.port = ntohs(bound.sin6_port);
    return result;
  }
  ::shutdown(fd, SHUT_RDWR);
  result.fd.Reset();
  return result;
}

// Everything a run serves from, computed once per start.
std::shared_ptr<RunContext> MakeRun(ScopedFd listenFd, const std::string& dataPath) {
  auto run = std::make_shared<RunContext>();
  run->listenFd = std::move(listenFd);
  run->wakeFd = ScopedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!run->wakeFd.Valid()) return nullptr;
  const std::string root = ProjectRootFromDataPath(dataPath);
  run->greeting = BuildGreeting(root);
  if (!root.empty()) {
    try {
      run->projectRootAnswer = BuildProjectRootAnswer(root);
    } catch (...) {
      // A root that is not valid UTF-8 cannot be written as JSON: the host answers instead.
    }
  }
  return run;
}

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

}  // namespace

bool OnBridgeThread() { return t_bridgeThread; }
void MarkBridgeThread() { t_bridgeThread = true; }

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

Quorvane& Quorvane::Instance() {
  static Quorvane instance;
  return instance;
}

Quorvane::~Quorvane() {
  try {
    // At process exit the host's runtime may already be going: no line reaches its callback.
    Logger::Silence();
    Stop(nullptr);
    JoinLingeringThreads();
  } catch (...) {
    // Nothing may escape while the library unloads.
  }
}

size_t Quorvane::ToolBacklogLimit() const {
  return std::max(kMinToolBacklogBytes, 2 * static_cast<size_t>(maxFrameBytes.load()));
}

int Quorvane::Start(int port, int maxFrameBytesArg, const std::string& stateFilePathArg,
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
  const bool bridgeThread = OnBridgeThread();
  if (!bridgeThread) JoinLingeringThreads();
  MutexLock lock(lifecycleMutex);
  if (teardownActive) {
    if (bridgeThread) return 0;
    while (teardownActive) teardownCv.wait(lifecycleMutex);
  }
  if (running.load()) return boundPort.load();

  maxFrameBytes.store(std::max(maxFrameBytesArg, kMinMaxFrameBytes));
  Listener listener = OpenListener(port);
  if (listener.failure != 0) return listener.failure;

  // Nothing below changes what the bridge was until every thread exists: a failed start leaves
  // the paths, the state file and everything else as they were, and at no moment does the bridge
  // count as running (a pause in between would write "ready" for a port nobody serves).
  std::shared_ptr<RunContext> run;
  try {
    run = MakeRun(std::move(listener.fd), dataPathArg);
  } catch (...) {
    run = nullptr;
  }
  if (!run) return QRV_START_NO_THREAD;
  bool started = false;
  try {
    {
      MutexLock wakeLock(wakeMutex);
      wakerStopping = false;
    }
    started = StartOwnedThread(*run, [this, run] { WakeLoop(run); });
    if (started) {
      acceptThread = std::thread([this, run] {
        MarkBridgeThread();
        AcceptLoop(run);
      });
    }
  } catch (...) {
    started = false;
  }
  if (!started || !acceptThread.joinable()) {
    // No tool can have connected yet: only the waker, if it exists, has to be ended.
    TearDown(*run);
    return QRV_START_NO_THREAD;
  }
  try {
    MutexLock stateLock(stateMutex);
    stateFilePath = stateFilePathArg;
    dataPath = dataPathArg;
  } catch (...) {
    // Out of memory for two strings: the state file keeps naming the last project; the bridge
    // serves this one.
  }
  streamPort.store(streamPortArg);
  currentRun = run;
  boundPort.store(listener.port);
  running.store(true);

  WriteBridgeStateFile();
  t_loggingStart = true;
  t_startedPort = listener.port;
  char digits[16];
  const int n = std::snprintf(digits, sizeof digits, "%d", listener.port);
  Logger::Log({"Quorvane started on port ", std::string_view(digits, static_cast<size_t>(n))});
  t_loggingStart = false;
  return listener.port;
}

// The part of a stop after its first line. Run by the destructor, so that it also runs when the
// host ends this thread inside the callback of that line: the bridge must not stay half torn down,
// with every later start waiting for a teardown that never ends.
class Quorvane::StopInProgress {
 public:
  StopInProgress(Quorvane& owner, std::shared_ptr<RunContext> stopped, const char* why)
      : bridge(owner), run(std::move(stopped)), reason(why) {
    t_inStop = true;
  }
  ~StopInProgress() {
    try {
      std::string cut = CutStopReason(reason);
      MutexLock stateLock(bridge.stateMutex);
      bridge.stopReason = std::move(cut);
    } catch (...) {
      // Out of memory for the reason text: the previous reason stays, the stop goes on. (Nothing
      // here calls the host, so no forced unwind can start inside this block.)
    }
    bridge.WriteBridgeStateFile();
    try {
      if (run) bridge.TearDown(*run);
    } catch (...) {
      // Out of memory for a snapshot, or a join the system refused: what is left ends with its
      // run. Whatever happened, later starts must not wait for this teardown for ever. (Nothing
      // in a teardown calls the host either.)
    }
    {
      MutexLock lock(bridge.lifecycleMutex);
      bridge.currentRun.reset();
      bridge.teardownActive = false;
      bridge.teardownCv.notify_all();
    }
    t_inStop = false;
  }
  StopInProgress(const StopInProgress&) = delete;
  StopInProgress& operator=(const StopInProgress&) = delete;

 private:
  Quorvane& bridge;
  std::shared_ptr<RunContext> run;
  const char* reason;
};

void Quorvane::Stop(const char* reason) {
  if (t_loggingStart || t_inStop) return;  // see Start
  const Logger::Waiting waiting;
  const bool bridgeThread = OnBridgeThread();
  std::shared_ptr<RunContext> run;
  bool stopping = false;
  {
    MutexLock lock(lifecycleMutex);
    if (running.load()) {
      running.store(false);
      teardownActive = true;
      run = currentRun;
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
      const StopInProgress rest(*this, std::move(run), reason);
      Logger::Log("Quorvane stopping");
    }
    // Logged once the teardown is complete, so a callback that starts the bridge again from here
    // does not wait for the very stop that called it.
    Logger::Log("Quorvane stopped.");
  }
  if (!bridgeThread) JoinLingeringThreads();
}

void Quorvane::WakeAcceptLoop(const RunContext& run) const {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(run.wakeFd.Get(), &one, sizeof one);
}

void Quorvane::TearDown(RunContext& run) {
  // From here no session is registered and no thread started for this run (both check the flag
  // under the lock of the table they would join).
  run.stopping.store(true);
  // The listening socket stops listening now; it is closed with the run's last reference, after
  // the accept thread is done with it.
  ::shutdown(run.listenFd.Get(), SHUT_RDWR);
  WakeAcceptLoop(run);
  StopWakeLoop();
  for (const auto& session : SnapshotSessions()) CloseSession(*session);

  JoinOrKeep(acceptThread);
  std::vector<OwnedThread> threads;
  {
    MutexLock lock(threadsMutex);
    threads.swap(clientThreads);
  }
  for (auto& owned : threads) JoinOrKeep(owned.thread);

  std::unordered_map<uint64_t, std::shared_ptr<ClientSession>> ended;
  {
    MutexLock lock(sessionsMutex);
    ended.swap(sessions);
  }
  {
    // What the waker had not reached holds sessions (and so their descriptors) of this run.
    std::vector<std::shared_ptr<ClientSession>> unwoken;
    {
      MutexLock lock(wakeMutex);
      unwoken.swap(writersToWake);
    }
  }
  routes.Clear();
  commands.Clear();
  boundPort.store(0);
}

void Quorvane::JoinOrKeep(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    KeepLingering(std::move(thread));
  } else {
    thread.join();
  }
}

void Quorvane::KeepLingering(std::thread thread) {
  try {
    MutexLock lock(lingeringMutex);
    lingeringThreads.push_back(std::move(thread));
  } catch (...) {
    // No memory to remember it: let it go; it ends on its own right after this stop.
    if (thread.joinable()) thread.detach();
  }
}

void Quorvane::JoinLingeringThreads() {
  std::vector<std::thread> joinable;
  {
    MutexLock lock(lingeringMutex);
    for (auto it = lingeringThreads.begin(); it != lingeringThreads.end();) {
      if (it->get_id() == std::this_thread::get_id()) {
        ++it;
      } else {
        joinable.push_back(std::move(*it));
        it = lingeringThreads.erase(it);
      }
    }
  }
  for (auto& thread : joinable) thread.join();
}

void Quorvane::ReapFinishedThreads() {
  std::vector<OwnedThread> done;
  {
    MutexLock lock(threadsMutex);
    // Reserved first: once a thread has moved into `done` nothing may throw before it is joined.
    done.reserve(clientThreads.size());
    size_t kept = 0;
    for (size_t i = 0; i < clientThreads.size(); ++i) {
      if (clientThreads[i].finished->load()) {
        done.push_back(std::move(clientThreads[i]));
      } else {
        // Never move a thread onto itself: assigning to a joinable std::thread ends the process.
        if (kept != i) clientThreads[kept] = std::move(clientThreads[i]);
        ++kept;
      }
    }
    clientThreads.erase(clientThreads.begin() + static_cast<std::ptrdiff_t>(kept),
                        clientThreads.end());
  }
  // The flag is each thread's last step, so these joins return at once.
  for (auto& owned : done) owned.thread.join();
}

int Quorvane::ConnectionCount() {
  MutexLock lock(sessionsMutex);
  return static_cast<int>(sessions.size());
}

std::vector<std::shared_ptr<ClientSession>> Quorvane::SnapshotSessions() {
  MutexLock lock(sessionsMutex);
  std::vector<std::shared_ptr<ClientSession>> snapshot;
  snapshot.reserve(sessions.size());
  for (const auto& entry : sessions) snapshot.push_back(entry.second);
  return snapshot;
}

}  // namespace quorvane
