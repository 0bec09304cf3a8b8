// The process-wide bridge: every shared member, the lifecycle, and the work behind each export.
// Each member function lives in the folder of its subsystem (AcceptLoop in connections/, and so
// on); this header is the one place that lists the members and the lock that guards each. The
// parts with rules of their own (the command queue, the pending routes, a session's outgoing
// frames and inbound budget) are small classes that own their data and their lock.
//
// Lock order. Start holds lifecycleMutex from its first check to its last line, so every lock it
// takes comes after it: stateFileMutex -> stateMutex (it writes the state file; the writer copies
// its texts under stateMutex), wakeMutex and threadsMutex (it starts the waker and the accept
// thread), and, when a thread cannot be made, sessionsMutex, lingeringMutex and the queue's and
// the routes' locks (the teardown of the run that never served). The orders among members are
// declared on them, so clang checks them. Every other lock, the queue's, the routes', a session's
// outgoing and budget locks, the waker's, the log's, is taken alone and let go before the next is
// taken (a budget is released after the queue's lock is let go); the log's lock is never held
// while the host's callback runs.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/Mutex.h"
#include "common/ScopedFd.h"
#include "connections/ClientSession.h"
#include "quorvane/quorvane.h"
#include "relay/CommandQueue.h"
#include "relay/PendingRoutes.h"

namespace quorvane {

class FrameReader;

inline constexpr int kDefaultMaxFrameBytes = QRV_DEFAULT_FRAME_BYTES;
inline constexpr int kMinMaxFrameBytes = QRV_MIN_FRAME_BYTES;
inline constexpr size_t kMaxReasonBytes = 64;
// What one tool may have waiting in the bridge in each direction: the bytes of its commands that
// the host has not begun yet (queued, or handed out and not begun; and as much again read and
// held), and the frames not yet written to it (past which a tool whose socket takes nothing is
// dropped). Twice the frame limit, so one
// frame of each kind always fits, and never less than 4 MiB.
inline constexpr size_t kMinToolBacklogBytes = size_t{4} << 20;
// A tool that closed its sending side still gets its pending answers, for at most this long
// without any of them arriving.
inline constexpr std::chrono::seconds kHalfClosedPatience{60};

// Cuts `reason` to at most 64 bytes without splitting a UTF-8 character; empty gives "stopped".
std::string CutStopReason(const char* reason);

// What one start sets up, shared by that run's threads. A thread keeps its run's descriptors alive
// (they close with the last reference), so a thread that outlives a stop never touches a
// descriptor number that a later run reuses.
struct RunContext {
  ScopedFd listenFd;
  ScopedFd wakeFd;  // eventfd: a stop or a finished thread wakes the accept loop
  std::atomic<bool> stopping{false};
  std::string greeting;           // the whole line, computed once per start
  std::string projectRootAnswer;  // the bridge's own answer; empty when the host must answer
  // Whether this run has logged that it cannot verify who owns local tools.
  std::atomic<bool> ownerUnverifiedLogged{false};
};

// A reader or writer thread with the flag it raises as its very last step, so that finished
// threads can be joined while the bridge runs instead of piling up until the next stop.
struct OwnedThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

class Quorvane {
 public:
  static Quorvane& Instance();
  ~Quorvane();
  Quorvane(const Quorvane&) = delete;
  Quorvane& operator=(const Quorvane&) = delete;

  // Lifecycle (core/Quorvane.cpp). Start returns the bound port or a start result code. A Start
  // that meets an unfinished Stop waits for its teardown; on a bridge thread, which that teardown
  // may be joining, it returns 0 without starting, before it joins or waits for anything. The
  // bridge counts as running only once every thread of the run exists.
  int Start(int port, int maxFrameBytes, const std::string& stateFilePath,
            const std::string& dataPath, int reserved, int streamPort)
      QRV_EXCLUDES(lifecycleMutex, stateFileMutex, stateMutex);
  // Stop returns once every thread of the bridge has ended, also when another stop was already
  // tearing down; called on a bridge thread (from the log callback) it does not wait for a teardown
  // that may be joining that very thread, nor for the threads that stopped from their callbacks.
  void Stop(const char* reason) QRV_EXCLUDES(lifecycleMutex, stateFileMutex, stateMutex);

  bool IsRunning() const { return running.load(); }
  int BoundPort() const { return boundPort.load(); }
  int ConnectionCount() QRV_EXCLUDES(sessionsMutex);
  void SetStreamPort(int port) { streamPort.store(port); }
  int MaxFrameBytes() const { return maxFrameBytes.load(); }
  size_t ToolBacklogLimit() const;

  // Managed polling (relay/CommandQueue.cpp holds the queue's rules).
  bool TryDequeueCommand(uint64_t& outRequestId, char* buffer, int bufferCapacity, int& outLength);
  bool TryBeginCommand(uint64_t requestId) { return commands.TryBegin(requestId); }
  void PauseManagedCommandProcessing() QRV_EXCLUDES(stateFileMutex, stateMutex);
  void ResumeManagedCommandProcessing() QRV_EXCLUDES(stateFileMutex, stateMutex);

  // Responses (relay/ResponseDispatch.cpp). Copies `data` and queues it for its tool's writer in
  // constant time; false when it is longer than the frame limit.
  bool EnqueueResponse(uint64_t requestId, const char* data, int length);

  // Status publication (status/) and broadcasts (connections/ClientWriteLoop.cpp).
  void WriteBridgeStateFile() QRV_EXCLUDES(stateFileMutex, stateMutex);
  bool GetClientsJson(char* buffer, int bufferCapacity, int& outLength) QRV_EXCLUDES(sessionsMutex);
  bool NotifyAll(const char* data, int length) QRV_EXCLUDES(sessionsMutex);

 private:
  Quorvane() = default;
  class StopInProgress;

  // Thread bodies. Each catches everything: an exception leaving a thread would end the editor.
  void AcceptLoop(std::shared_ptr<RunContext> run) QRV_EXCLUDES(sessionsMutex, threadsMutex);
  void ClientReadLoop(std::shared_ptr<ClientSession> session, std::shared_ptr<RunContext> run);
  void ClientWriteLoop(std::shared_ptr<ClientSession> session);
  // Wakes the writers the host queued answers for (connections/ClientWriteLoop.cpp): a wake-up
  // costs the waker more than everything else a response needs. Under load this thread finds a
  // batch each time it looks, and the host's thread pays no wake-up at all; at low rates it finds
  // this thread asleep and wakes it, one wake-up per answer as it would pay for the writer.
  void WakeLoop(std::shared_ptr<RunContext> run) QRV_EXCLUDES(wakeMutex);
  void WakeWriterSoon(std::shared_ptr<ClientSession> session) QRV_EXCLUDES(wakeMutex);
  void StopWakeLoop() QRV_EXCLUDES(wakeMutex);

  // Accepts one pending connection and hands it to a new reader (connections/AcceptLoop.cpp).
  void AcceptOne(const std::shared_ptr<RunContext>& run) QRV_EXCLUDES(sessionsMutex, threadsMutex);
  // Joins the reader and writer threads that have raised their finished flag.
  void ReapFinishedThreads() QRV_EXCLUDES(threadsMutex);
  // One request frame from the reader (relay/RequestHandling.cpp): answered into `replies` (whole
  // frames) or registered and queued for the host, the frame's bytes taken from `reader`. False
  // when the connection must end.
  // A command while the tool's budget is full (or others are held before it) goes to `held`.
  bool HandleRequest(const std::shared_ptr<ClientSession>& session, RunContext& run,
                     FrameReader& reader, std::string_view payload, std::string& replies,
                     HeldCommands& held);
  // Registers the command's route and queues it for the host, its bytes on the tool's budget.
  void QueueCommand(const std::shared_ptr<ClientSession>& session, ByteBuffer payload,
                    std::string clientRequestId);
  // Queues held commands, oldest first, while the budget has room.
  void QueueHeld(const std::shared_ptr<ClientSession>& session, HeldCommands& held);
  // The bytes a tool receives for a queued response, its request id written in; `storage` holds
  // them when they are not the host's own bytes. Always a frame within the limit: an answer the
  // id makes too long becomes an error that says so, with the id when that fits, else without it.
  std::string_view ResponseBytes(const OutgoingFrame& frame, std::string& storage) const;
  // Writes everything queued for `session` in one gathered send, unless another thread is writing
  // to it (connections/ClientWriteLoop.cpp); `took` says which. False when the connection failed
  // (or the tool did not drain, or there was no memory for the batch): it is closed then.
  bool WriteQueued(ClientSession& session, WriteScratch& scratch,
                   OutgoingQueue::Take* took = nullptr);
  // The reader's short, awake wait for answers the host gives within microseconds, written by the
  // reader itself. Returns when the socket has bytes, nothing is unanswered, or the wait is over;
  // false when the connection failed.
  bool AwaitAnswersAwake(ClientSession& session, WriteScratch& scratch, bool& worthIt);
  bool StartWriter(const std::shared_ptr<ClientSession>& session, const RunContext& run)
      QRV_EXCLUDES(threadsMutex);
  void EndConnection(ClientSession& session) QRV_EXCLUDES(sessionsMutex);
  std::vector<std::shared_ptr<ClientSession>> SnapshotSessions() QRV_EXCLUDES(sessionsMutex);
  // Joins everything of `run` and clears every table: the part of Stop without lifecycleMutex.
  void TearDown(RunContext& run) QRV_EXCLUDES(sessionsMutex, threadsMutex);
  // Threads that stopped the bridge from their own log callback cannot be joined by that stop;
  // they end on their own right after it, and the next start or stop (or the exit) joins them.
  void JoinLingeringThreads() QRV_EXCLUDES(lingeringMutex);
  void KeepLingering(std::thread thread) QRV_EXCLUDES(lingeringMutex);
  void JoinOrKeep(std::thread& thread) QRV_EXCLUDES(lingeringMutex);
  // Runs `body` on a new thread of `run`, recorded so that a stop joins it. False when the run is
  // stopping (nothing started). Throws std::system_error when no thread can be created.
  template <typename Body>
  bool StartOwnedThread(const RunContext& run, Body body) QRV_EXCLUDES(threadsMutex);
  void WakeAcceptLoop(const RunContext& run) const;

  std::atomic<bool> running{false};
  std::atomic<int> boundPort{0};
  std::atomic<int> maxFrameBytes{kDefaultMaxFrameBytes};

  Mutex lifecycleMutex;
  std::shared_ptr<RunContext> currentRun QRV_GUARDED_BY(lifecycleMutex);
  std::thread acceptThread;  // Start/Stop only, under the lifecycle protocol
  // True from the moment a Stop releases the lifecycle lock until its teardown is complete; a
  // Start waits for it so that it neither replaces live threads nor loses its socket to that stop.
  bool teardownActive QRV_GUARDED_BY(lifecycleMutex) = false;
  std::condition_variable_any teardownCv;

  // Readers awake for answers right now, and how many may be at once: more than the cores would
  // only have them take turns on the processor, each turn a context switch.
  std::atomic<int> awakeReaders{0};
  const int maxAwakeReaders =
      std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 2);

  std::atomic<uint64_t> nextClientId{1};
  std::atomic<uint64_t> nextRequestId{1};

  Mutex sessionsMutex QRV_ACQUIRED_AFTER(lifecycleMutex);
  std::unordered_map<uint64_t, std::shared_ptr<ClientSession>> sessions
      QRV_GUARDED_BY(sessionsMutex);

  PendingRoutes routes;
  CommandQueue commands;

  Mutex threadsMutex QRV_ACQUIRED_AFTER(lifecycleMutex);
  std::vector<OwnedThread> clientThreads QRV_GUARDED_BY(threadsMutex);
  Mutex wakeMutex QRV_ACQUIRED_AFTER(lifecycleMutex);
  std::condition_variable_any wakeCv;
  std::vector<std::shared_ptr<ClientSession>> writersToWake QRV_GUARDED_BY(wakeMutex);
  bool wakerSleeping QRV_GUARDED_BY(wakeMutex) = false;
  bool wakerStopping QRV_GUARDED_BY(wakeMutex) = false;

  Mutex lingeringMutex QRV_ACQUIRED_AFTER(lifecycleMutex);
  std::vector<std::thread> lingeringThreads QRV_GUARDED_BY(lingeringMutex);

  Mutex stateFileMutex QRV_ACQUIRED_AFTER(lifecycleMutex);
  Mutex stateMutex QRV_ACQUIRED_AFTER(stateFileMutex);
  std::string stateFilePath QRV_GUARDED_BY(stateMutex);
  std::string stopReason QRV_GUARDED_BY(stateMutex) = "stopped";
  std::string dataPath QRV_GUARDED_BY(stateMutex);
  std::atomic<int> streamPort{0};  // recorded for the host; nothing reads it
};

// True on the threads the bridge owns (accept, readers, writers).
bool OnBridgeThread();
void MarkBridgeThread();

template <typename Body>
bool Quorvane::StartOwnedThread(const RunContext& run, Body body) {
  MutexLock lock(threadsMutex);
  // Checked under the list's lock: a teardown raises `stopping` before it takes the list, so a
  // thread is either in the list it joins or never started.
  if (run.stopping.load()) return false;
  // The list gets its slot before the thread exists, so recording a started thread cannot fail
  // (a joinable std::thread destroyed unjoined would end the process).
  clientThreads.reserve(clientThreads.size() + 1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const int wakeFd = run.wakeFd.Get();
  std::thread thread([finished, wakeFd, work = std::move(body)]() mutable {
    MarkBridgeThread();
    work();
    finished->store(true);
    // Tells the accept loop there is a thread to join. The descriptor stays open while this run's
    // accept loop runs, and a run's teardown joins this thread before the run's last reference
    // can go, so the number cannot have been reused.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wakeFd, &one, sizeof one);
  });
  clientThreads.push_back(OwnedThread{std::move(thread), std::move(finished)});
  return true;
}

}  // namespace quorvane
