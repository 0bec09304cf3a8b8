#include "core/Quorvane.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/Logger.h"

namespace quorvane {

namespace {

void ShutdownAndClose(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// A host whose log callback stops the bridge runs the stop on a bridge thread. Joining that thread
// from itself would throw and leave the teardown unfinished (every later start would wait for it
// for ever); it is let go instead and ends on its own once the stop returns to it.
void JoinUnlessSelf(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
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

Quorvane& Quorvane::Instance() {
  static Quorvane instance;
  return instance;
}

Quorvane::~Quorvane() {
  try {
    Stop(nullptr);
  } catch (...) {
    // Nothing may escape while the library unloads.
  }
}

int Quorvane::Start(int port, int maxFrameBytesArg, const std::string& stateFilePathArg,
                    const std::string& dataPathArg, int /*reserved*/, int streamPortArg) {
  // The start message reaches the log callback while this thread holds the lifecycle lock; a
  // callback that starts or stops the bridge from there would wait for itself for ever.
  if (startingThread.load() == std::this_thread::get_id()) return boundPort.load();
  MutexLock lock(lifecycleMutex);
  while (teardownActive) {
    WaitOneSlice(teardownCv, lifecycleMutex,
                 [this]() QRV_REQUIRES(lifecycleMutex) { return !teardownActive; });
  }
  if (running.load()) return boundPort.load();

  maxFrameBytes.store(std::max(maxFrameBytesArg, kMinMaxFrameBytes));

  // Close-on-exec: a process the editor spawns must not inherit (and keep bound) our port.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return QRV_START_ERR_SOCKET;
  int v6Only = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only);

  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  address.sin6_addr = in6addr_any;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ShutdownAndClose(fd);
    return QRV_START_ERR_BIND;
  }
  if (::listen(fd, 64) != 0) {
    ShutdownAndClose(fd);
    return QRV_START_ERR_LISTEN;
  }
  sockaddr_in6 bound{};
  socklen_t boundLength = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
    ShutdownAndClose(fd);
    return QRV_START_ERR_ADDRESS;
  }

  try {
    // Stored before any thread runs, so even a tool that connects at once is greeted with this
    // run's project root rather than the last one's.
    MutexLock stateLock(stateMutex);
    stateFilePath = stateFilePathArg;
    dataPath = dataPathArg;
  } catch (...) {
    ShutdownAndClose(fd);
    return 0;
  }

  listenSocket.store(fd);
  ownerUnverifiedLogged.store(false);
  boundPort.store(ntohs(bound.sin6_port));
  running.store(true);

  try {
    acceptThread = std::thread([this] { AcceptLoop(); });
    dispatchThread = std::thread([this] { DispatchLoop(); });
  } catch (...) {
    // No thread (or no memory): undo everything, so no half-started bridge is left behind.
    running.store(false);
    TearDown();
    return 0;
  }
  streamPort.store(streamPortArg);

  WriteBridgeStateFile();
  startingThread.store(std::this_thread::get_id());
  try {
    Logger::Log("Quorvane started on port " + std::to_string(boundPort.load()));
  } catch (...) {
    // Logging is best effort; the bridge runs either way.
  }
  startingThread.store(std::thread::id());
  return boundPort.load();
}

void Quorvane::Stop(const char* reason) {
  if (startingThread.load() == std::this_thread::get_id()) return;  // see Start
  {
    MutexLock lock(lifecycleMutex);
    if (!running.load()) return;
    running.store(false);
    teardownActive = true;
  }
  Logger::Log("Quorvane stopping");
  try {
    std::string cut = CutStopReason(reason);
    MutexLock stateLock(stateMutex);
    stopReason = std::move(cut);
  } catch (...) {
    // Out of memory for the reason text: the previous reason stays, the stop goes on.
  }
  WriteBridgeStateFile();
  TearDown();
  {
    MutexLock lock(lifecycleMutex);
    teardownActive = false;
  }
  teardownCv.notify_all();
  // Logged once the teardown is complete, so a callback that starts the bridge again from here
  // does not wait for the very stop that called it.
  Logger::Log("Quorvane stopped.");
}

void Quorvane::TearDown() {
  // The listening socket stops listening now but is closed only after the accept thread is
  // joined, so that thread never polls or accepts on a descriptor number the process reused.
  const int listenFd = listenSocket.exchange(-1);
  if (listenFd != -1) ::shutdown(listenFd, SHUT_RDWR);
  responseCv.notify_all();

  // Closing takes no lock and allocates nothing, so every session is closed even when memory is
  // short; a reader accepted after this sees `running` false before it reads and closes itself.
  {
    MutexLock lock(sessionsMutex);
    for (auto& entry : sessions) CloseSession(*entry.second);
  }

  JoinUnlessSelf(acceptThread);
  if (listenFd != -1) ::close(listenFd);
  JoinUnlessSelf(dispatchThread);
  {
    MutexLock lock(readerThreadsMutex);
    for (auto& owned : readerThreads) {
      JoinUnlessSelf(owned.thread);
    }
    readerThreads.clear();
  }
  {
    MutexLock lock(writerThreadsMutex);
    for (auto& owned : writerThreads) {
      JoinUnlessSelf(owned.thread);
    }
    writerThreads.clear();
  }
  threadsToReap.store(0);

  {
    MutexLock lock(sessionsMutex);
    sessions.clear();
  }
  {
    MutexLock lock(pendingMutex);
    pendingRequests.clear();
  }
  {
    MutexLock lock(commandMutex);
    commandQueue.clear();
    dequeuedCommands.clear();
  }
  {
    MutexLock lock(responseMutex);
    responseQueue.clear();
  }
  boundPort.store(0);
}

void Quorvane::ReapFinishedThreads() {
  if (threadsToReap.load() <= 0) return;
  int64_t reaped = 0;
  const auto joinFinished = [&reaped](std::vector<OwnedThread>& list) {
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].finished->load()) {
        // The flag is the thread's last step, so this join returns at once.
        if (list[i].thread.joinable()) list[i].thread.join();
        ++reaped;
      } else {
        // Never move a thread onto itself: assigning to a joinable std::thread ends the process.
        if (kept != i) list[kept] = std::move(list[i]);
        ++kept;
      }
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
  };
  {
    MutexLock lock(readerThreadsMutex);
    joinFinished(readerThreads);
  }
  {
    MutexLock lock(writerThreadsMutex);
    joinFinished(writerThreads);
  }
  threadsToReap.fetch_sub(reaped);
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

std::string Quorvane::CopyDataPath() {
  MutexLock lock(stateMutex);
  return dataPath;
}

}  // namespace quorvane
