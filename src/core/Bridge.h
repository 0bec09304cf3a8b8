// The process-wide bridge: its lifecycle, and the work behind each export. It holds the owners of
// everything else, the server (sockets, connections, threads), the relay (commands, routes,
// answers) and the state file's writer, and starts, stops and reports them as one.
//
// Lock order. Start holds lifecycleMutex from its first check to its last line, so every lock it
// takes comes after it: the state file's (it writes the file), the server's threads and waker
// locks (it starts the waker and the accept thread), and, when a thread cannot be made, those of
// the teardown of the run that never served. Every other lock (the server's, the relay's, a
// connection's, the log's) is taken alone and let go before the next is taken, but for a budget's,
// which a release that wakes a reader takes under the command queue's; the log's lock is never
// held while the host's callback runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <new>
#include <string>

#include "common/Mutex.h"
#include "connections/Server.h"
#include "platform/Platform.h"
#include "quorvane/quorvane.h"
#include "relay/Relay.h"
#include "status/StateFileWriter.h"

namespace quorvane {

inline constexpr int kDefaultMaxFrameBytes = QRV_DEFAULT_FRAME_BYTES;
inline constexpr int kMinMaxFrameBytes = QRV_MIN_FRAME_BYTES;
inline constexpr size_t kMaxReasonBytes = 64;
// What one tool may have waiting in the bridge in each direction: the bytes of its commands that
// the host has not begun yet (queued, or handed out and not begun; and as much again read and
// held), and the frames not yet written to it (past which a tool whose socket takes nothing is
// dropped). Twice the frame limit, so one frame of each kind always fits, and never less than
// 4 MiB.
inline constexpr size_t kMinToolBacklogBytes = size_t{4} << 20;

// Cuts `reason` to at most 64 bytes without splitting a UTF-8 character; empty gives "stopped".
std::string CutStopReason(const char* reason);

class Bridge {
 public:
  // Inline: every export starts here, and an empty poll should cost no call.
  [[gnu::always_inline]] static Bridge& Instance();
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Start returns the bound port or a start result code. A Start that meets an unfinished Stop
  // waits for its teardown; on a bridge thread, which that teardown may be joining, it returns 0
  // without starting, before it joins or waits for anything. The bridge counts as running only
  // once every thread of the run exists.
  int Start(int port, int maxFrameBytes, const std::string& stateFilePath,
            const std::string& dataPath, int reserved, int streamPort) QRV_EXCLUDES(lifecycleMutex);
  // Stop returns once every thread of the bridge has ended, also when another stop was already
  // tearing down; called on a bridge thread (from the log callback) it does not wait for a teardown
  // that may be joining that very thread, nor for the threads that stopped from their callbacks.
  void Stop(const char* reason) QRV_EXCLUDES(lifecycleMutex);

  // The other exports' work. Any thread.
  bool IsRunning() const { return running.load(); }
  int BoundPort() const { return boundPort.load(); }
  int ConnectionCount() { return server.Count(); }
  void SetStreamPort(int port) { streamPort.store(port); }
  bool TryDequeueCommand(uint64_t& outRequestId, char* buffer, int bufferCapacity, int& outLength) {
    return relay.TryDequeueCommand(outRequestId, buffer, bufferCapacity, outLength);
  }
  bool TryBeginCommand(uint64_t requestId) { return relay.TryBeginCommand(requestId); }
  bool EnqueueResponse(uint64_t requestId, const char* data, int length) {
    return relay.EnqueueResponse(requestId, data, length);
  }
  void PauseManagedCommandProcessing();
  void ResumeManagedCommandProcessing();
  bool GetClientsJson(char* buffer, int bufferCapacity, int& outLength);
  bool NotifyAll(const char* data, int length);

 private:
  friend class BridgeHome;
  Bridge() { relay.CarryAnswersBy(&server.Carrier()); }
  class StopInProgress;

  // The steps of a start, on the starting thread under the lifecycle lock. Serve sets up the
  // relay and the server for a run on `listenFd`: false when a thread or a descriptor cannot be
  // made, and nothing runs then. Publish makes the run the bridge's: the state file, the flags,
  // the start line.
  bool Serve(platform::ScopedSocket listenFd, int frameLimit, const std::string& dataPath)
      QRV_REQUIRES(lifecycleMutex);
  void Publish(int port, const std::string& stateFilePath, const std::string& dataPath,
               int streamPortArg) QRV_REQUIRES(lifecycleMutex);
  // Any thread: the state file for the bridge as it is now.
  void WriteStateFile();

  std::atomic<bool> running{false};
  std::atomic<int> boundPort{0};
  std::atomic<int> streamPort{0};  // recorded for the host; nothing reads it

  Mutex lifecycleMutex;
  // True from the moment a Stop releases the lifecycle lock until its teardown is complete; a
  // Start waits for it so that it neither replaces live threads nor loses its socket to that stop.
  bool teardownActive QRV_GUARDED_BY(lifecycleMutex) = false;
  std::condition_variable_any teardownCv;

  Relay relay;
  Server server;
  StateFileWriter stateFile;
};

// Where the single bridge lives. It is destroyed when the library is unloaded, which stops a
// running bridge, but not by an end of the process that has already ended every other thread
// wherever it was (on Windows): the bridge's threads could then not be joined, nor its locks taken.
class BridgeHome {
 public:
  BridgeHome() { new (storage) Bridge(); }
  ~BridgeHome() {
    if (!platform::ProcessIsExiting()) Get().~Bridge();
  }
  BridgeHome(const BridgeHome&) = delete;
  BridgeHome& operator=(const BridgeHome&) = delete;
  Bridge& Get() { return *std::launder(reinterpret_cast<Bridge*>(storage)); }

 private:
  alignas(Bridge) unsigned char storage[sizeof(Bridge)];
};

inline Bridge& Bridge::Instance() {
  static BridgeHome home;
  return home.Get();
}

}  // namespace quorvane
