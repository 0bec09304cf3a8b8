// The process-wide bridge: every shared member, the lifecycle, and the work behind each export.
// Each member function lives in the folder of its subsystem (AcceptLoop in connections/, and so
// on); this header is the one place that lists the members and the lock that guards each.
//
// Lock order: the only nesting is lifecycleMutex -> stateFileMutex -> stateMutex (a start writes
// the state file while holding the lifecycle lock). Every other lock is taken alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/Mutex.h"
#include "connections/ClientSession.h"
#include "quorvane/quorvane.h"

namespace quorvane {

struct CommandFacts;

// One command received from a tool and not answered by the bridge itself.
struct InboundCommand {
  uint64_t requestId;
  std::string payload;  // exactly as the tool sent it
};

// One response handed in by the host.
struct OutboundResponse {
  uint64_t requestId;
  std::string payload;
};

// Where the answer to a command must go.
struct PendingRequest {
  std::weak_ptr<ClientSession> session;
  std::string clientRequestId;  // the tool's string "request_id", or empty
};

// A reader or writer thread with the flag it raises as its very last step, so that finished
// threads can be joined while the bridge runs instead of piling up until the next stop.
struct OwnedThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

inline constexpr int kDefaultMaxFrameBytes = QRV_DEFAULT_FRAME_BYTES;
inline constexpr int kMinMaxFrameBytes = QRV_MIN_FRAME_BYTES;
inline constexpr size_t kMaxReasonBytes = 64;

// Cuts `reason` to at most 64 bytes without splitting a UTF-8 character; empty gives "stopped".
std::string CutStopReason(const char* reason);

class Quorvane {
 public:
  static Quorvane& Instance();
  ~Quorvane();
  Quorvane(const Quorvane&) = delete;
  Quorvane& operator=(const Quorvane&) = delete;

  // Lifecycle (core/Quorvane.cpp). Start returns the bound port or a negative failure code (0 when
  // a thread could not be created). A Start that meets an unfinished Stop waits for its teardown.
  int Start(int port, int maxFrameBytes, const std::string& stateFilePath,
            const std::string& dataPath, int reserved, int streamPort)
      QRV_EXCLUDES(lifecycleMutex, stateFileMutex, stateMutex);
  void Stop(const char* reason) QRV_EXCLUDES(lifecycleMutex, stateFileMutex, stateMutex);

  bool IsRunning() const { return running.load(); }
  int BoundPort() const { return boundPort.load(); }
  int ConnectionCount() QRV_EXCLUDES(sessionsMutex);
  void SetStreamPort(int port) { streamPort.store(port); }
  int MaxFrameBytes() const { return maxFrameBytes.load(); }

  // Command queue and managed polling (relay/CommandQueue.cpp).
  bool TryDequeueCommand(uint64_t& outRequestId, char* buffer, int bufferCapacity, int& outLength)
      QRV_EXCLUDES(commandMutex);
  bool TryBeginCommand(uint64_t requestId) QRV_EXCLUDES(commandMutex);
  void RemoveUnstartedCommand(uint64_t requestId) QRV_EXCLUDES(commandMutex);
  void PauseManagedCommandProcessing() QRV_EXCLUDES(commandMutex, stateFileMutex, stateMutex);
  void ResumeManagedCommandProcessing() QRV_EXCLUDES(commandMutex, stateFileMutex, stateMutex);

  // Responses (relay/ResponseDispatch.cpp). Copies `data`; false when it is empty or too long.
  bool EnqueueResponse(uint64_t requestId, const char* data, int length)
      QRV_EXCLUDES(commandMutex, responseMutex);

  // The bridge's own answer to the project-root command (relay/ProjectRootCommand.cpp). True, with
  // the answer in `response`, when `facts` describe that command and the root can be answered.
  bool TryHandleGetProjectRoot(const CommandFacts& facts, std::string& response)
      QRV_EXCLUDES(stateMutex);

  // Status publication (status/).
  void WriteBridgeStateFile() QRV_EXCLUDES(stateFileMutex, stateMutex);
  bool GetClientsJson(char* buffer, int bufferCapacity, int& outLength) QRV_EXCLUDES(sessionsMutex);
  bool NotifyAll(const char* data, int length) QRV_EXCLUDES(sessionsMutex);

 private:
  Quorvane() = default;

  // Thread bodies. Each catches everything: an exception leaving a thread would end the editor.
  void AcceptLoop() QRV_EXCLUDES(sessionsMutex, readerThreadsMutex, writerThreadsMutex);
  void ClientReadLoop(std::shared_ptr<ClientSession> session);
  void ClientWriteLoop(std::shared_ptr<ClientSession> session);
  void DispatchLoop() QRV_EXCLUDES(responseMutex, pendingMutex);

  // Accepts one pending connection and hands it to a new reader (connections/AcceptLoop.cpp).
  void AcceptOne(int listenFd) QRV_EXCLUDES(sessionsMutex, readerThreadsMutex);
  // Joins the reader and writer threads that have raised their finished flag.
  void ReapFinishedThreads() QRV_EXCLUDES(readerThreadsMutex, writerThreadsMutex);
  // The reader's handling of one request frame (connections/ClientReadLoop.cpp); `trimmed` views
  // `payload`, which a queued command takes over. False when the connection must end.
  bool HandleRequest(const std::shared_ptr<ClientSession>& session, std::string& payload,
                     std::string_view trimmed) QRV_EXCLUDES(pendingMutex, commandMutex);
  void StartWriter(const std::shared_ptr<ClientSession>& session) QRV_EXCLUDES(writerThreadsMutex);
  void EndConnection(ClientSession& session) QRV_EXCLUDES(sessionsMutex, pendingMutex);
  std::vector<std::shared_ptr<ClientSession>> SnapshotSessions() QRV_EXCLUDES(sessionsMutex);
  std::string CopyDataPath() QRV_EXCLUDES(stateMutex);
  // Joins everything and clears every table: the part of Stop that runs without lifecycleMutex.
  void TearDown() QRV_EXCLUDES(sessionsMutex, pendingMutex, commandMutex, responseMutex,
                               readerThreadsMutex, writerThreadsMutex);
  // Runs `body` on a new thread recorded in `list`; the thread raises its flag when body returns.
  // Throws std::system_error when no thread can be created.
  template <typename Body>
  void StartOwnedThread(std::vector<OwnedThread>& list, Body body);

  std::atomic<bool> running{false};
  std::atomic<bool> managedPaused{false};
  std::atomic<int> boundPort{0};
  std::atomic<int> maxFrameBytes{kDefaultMaxFrameBytes};

  Mutex lifecycleMutex;
  std::atomic<int> listenSocket{-1};
  std::thread acceptThread;    // Start/Stop only, under the lifecycle protocol
  std::thread dispatchThread;  // Start/Stop only
  // True from the moment a Stop releases the lifecycle lock until its teardown is complete; a
  // Start waits for it so that it neither replaces live threads nor loses its socket to that stop.
  bool teardownActive QRV_GUARDED_BY(lifecycleMutex) = false;
  std::condition_variable_any teardownCv;
  // The thread delivering the start message under the lifecycle lock, if any.
  std::atomic<std::thread::id> startingThread{};

  // Whether this run has logged that it cannot verify who owns local tools; reset by Start.
  std::atomic<bool> ownerUnverifiedLogged{false};

  std::atomic<uint64_t> nextClientId{1};
  std::atomic<uint64_t> nextRequestId{1};

  Mutex sessionsMutex;
  std::unordered_map<uint64_t, std::shared_ptr<ClientSession>> sessions
      QRV_GUARDED_BY(sessionsMutex);

  Mutex pendingMutex;
  std::unordered_map<uint64_t, PendingRequest> pendingRequests QRV_GUARDED_BY(pendingMutex);

  Mutex commandMutex;
  std::deque<InboundCommand> commandQueue QRV_GUARDED_BY(commandMutex);
  std::deque<InboundCommand> dequeuedCommands QRV_GUARDED_BY(commandMutex);

  Mutex responseMutex;
  std::condition_variable_any responseCv;
  std::deque<OutboundResponse> responseQueue QRV_GUARDED_BY(responseMutex);

  Mutex readerThreadsMutex;
  std::vector<OwnedThread> readerThreads QRV_GUARDED_BY(readerThreadsMutex);
  Mutex writerThreadsMutex;
  std::vector<OwnedThread> writerThreads QRV_GUARDED_BY(writerThreadsMutex);
  // Raised by a reader or writer as it finishes; tells the accept loop there is something to join.
  std::atomic<int64_t> threadsToReap{0};

  Mutex stateFileMutex QRV_ACQUIRED_AFTER(lifecycleMutex);
  Mutex stateMutex QRV_ACQUIRED_AFTER(stateFileMutex);
  std::string stateFilePath QRV_GUARDED_BY(stateMutex);
  std::string stopReason QRV_GUARDED_BY(stateMutex) = "stopped";
  std::string dataPath QRV_GUARDED_BY(stateMutex);
  std::atomic<int> streamPort{0};  // recorded for the host; nothing reads it
};

}  // namespace quorvane

namespace quorvane {

// The caller holds the mutex that guards `list`. The list gets its slot before the thread exists,
// so recording a started thread cannot fail (a joinable std::thread destroyed unjoined would end
// the process).
template <typename Body>
void Quorvane::StartOwnedThread(std::vector<OwnedThread>& list, Body body) {
  list.reserve(list.size() + 1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, finished, work = std::move(body)]() mutable {
    work();
    finished->store(true);
    threadsToReap.fetch_add(1);
  });
  list.push_back(OwnedThread{std::move(thread), std::move(finished)});
}

}  // namespace quorvane
