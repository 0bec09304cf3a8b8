// The TCP side of the bridge: the listening socket, the accept loop, the table of connected tools,
// and every thread that serves them (accept, readers, writers, the waker), which it alone starts
// and joins.
//
// Locks. Start runs under the bridge's lifecycle lock and takes the threads' and the waker's
// locks; a teardown takes the table's, the threads' and the waker's locks one at a time. Every
// other lock of the server is taken alone and let go before the next is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/Mutex.h"
#include "connections/Connection.h"
#include "connections/WriterWaker.h"
#include "platform/Platform.h"

namespace quorvane {

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The lifecycle thread, under the bridge's lifecycle protocol (Start and TearDown never overlap).
  // Serves `listenFd` with the waker and the accept thread, each tool by `settings` and `handler`.
  // False, with nothing left running, when a thread or a descriptor cannot be made.
  bool Start(platform::ScopedSocket listenFd, ConnectionSettings settings,
             ConnectionHandler& handler) QRV_EXCLUDES(sessionsMutex, threadsMutex);
  // The lifecycle thread: stops accepting, closes every connection, joins every thread but the
  // calling one (kept lingering) and empties the table. Nothing of the run is left afterwards.
  void TearDown() QRV_EXCLUDES(sessionsMutex, threadsMutex, lingeringMutex);
  // Threads that stopped the bridge from their own log callback cannot be joined by that stop;
  // they end on their own right after it, and the next start or stop (or the exit) joins them.
  // Any thread but the server's own.
  void JoinLingeringThreads() QRV_EXCLUDES(lingeringMutex);

  // Any thread.
  int Count() QRV_EXCLUDES(sessionsMutex);
  std::vector<std::shared_ptr<Connection>> Snapshot() QRV_EXCLUDES(sessionsMutex);
  // Host thread: queues one shared copy for every tool that takes broadcasts. False when none did.
  bool Broadcast(const char* data, size_t length) QRV_EXCLUDES(sessionsMutex);

  // True on the threads the server owns (accept, readers, writers, the waker).
  static bool OnOwnThread();
  // Carries the host's answers to tools whose readers sleep while a run is served, and refuses
  // them otherwise. Lives as long as the server.
  AnswerCarrier& Carrier() { return waker; }

 private:
  class Run;
  // A reader or writer thread with the flag it raises as its very last step, so that finished
  // threads can be joined while the bridge runs instead of piling up until the next stop.
  struct OwnedThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
    // Seen finished by an earlier reap: by now it has surely exited too, so joining it does not
    // make the accept thread wait for the rest of its exit.
    bool seenFinished = false;
  };

  // The accept thread's whole life; it keeps `run` (and so its descriptors) alive.
  void AcceptLoop(const std::shared_ptr<Run>& run) QRV_EXCLUDES(sessionsMutex, threadsMutex);
  // Accept thread: one pending connection, checked and handed to a new reader.
  void AcceptOne(const std::shared_ptr<Run>& run) QRV_EXCLUDES(sessionsMutex, threadsMutex);
  // Accept thread: registers and starts serving an accepted tool.
  void Admit(const std::shared_ptr<Run>& run, platform::ScopedSocket fd,
             const std::string& endpoint) QRV_EXCLUDES(sessionsMutex, threadsMutex);
  // Accept thread: joins the reader and writer threads that had raised their finished flag by the
  // last reap, and notes the ones that have raised it since. True when some are left for a later
  // reap.
  bool ReapFinishedThreads() QRV_EXCLUDES(threadsMutex);
  // Runs `body` on a new thread of `run`, recorded so that a teardown joins it. False when the run
  // is stopping (nothing started). Throws std::system_error when no thread can be created.
  bool StartOwnedThread(const Run& run, std::function<void()> body) QRV_EXCLUDES(threadsMutex);
  // Reader thread: the connection has ended.
  void Forget(const Connection& connection) QRV_EXCLUDES(sessionsMutex);
  // The lifecycle thread.
  void JoinOrKeep(std::thread& thread) QRV_EXCLUDES(lingeringMutex);
  void KeepLingering(std::thread thread) QRV_EXCLUDES(lingeringMutex);

  // Start and TearDown only, under the bridge's lifecycle protocol.
  std::shared_ptr<Run> run;
  std::thread acceptThread;

  std::atomic<uint64_t> nextConnectionId{1};
  AwakeReaders awakeReaders;
  WriterWaker waker;

  Mutex sessionsMutex;
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> sessions QRV_GUARDED_BY(sessionsMutex);
  Mutex threadsMutex;
  std::vector<OwnedThread> ownedThreads QRV_GUARDED_BY(threadsMutex);
  Mutex lingeringMutex;
  std::vector<std::thread> lingeringThreads QRV_GUARDED_BY(lingeringMutex);
};

}  // namespace quorvane
