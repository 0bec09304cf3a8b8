#include "connections/Server.h"

#include "common/HostUnwinding.h"
#include "common/Logger.h"

namespace quorvane {

namespace {

thread_local bool t_ownThread = false;

// A tool that stops reading loses its connection once a send to it has made no progress for this
// long, instead of holding a thread for ever.
constexpr std::chrono::seconds kSendTimeout{5};

}  // namespace

// What one start sets up, shared by that run's threads and connections. A thread keeps its run's
// descriptors alive (they close with the last reference), so a thread that outlives a stop never
// touches a descriptor number that a later run reuses.
class Server::Run final : public ConnectionOwner {
 public:
  Run(Server& owner, platform::ScopedSocket listening,
      std::unique_ptr<platform::AcceptWaiter> waking, ConnectionSettings serving,
      ConnectionHandler& commands)
      : server(owner),
        listenFd(std::move(listening)),
        waiter(std::move(waking)),
        settings(std::move(serving)),
        handler(commands) {}

  bool StartThread(std::function<void()> body) override {
    return server.StartOwnedThread(*this, std::move(body));
  }
  void WakeWriterSoon(std::shared_ptr<Connection> connection) override {
    server.waker.WakeSoon(std::move(connection));
  }
  void Forget(Connection& connection) override { server.Forget(connection); }
  AnswerCarrier* Carrier() override { return &server.waker; }

  Server& server;
  // Closed by the teardown once the accept thread is done with it, else with the last reference.
  platform::ScopedSocket listenFd;
  // Waits on listenFd: a stop or a finished thread wakes the accept loop.
  const std::unique_ptr<platform::AcceptWaiter> waiter;
  const ConnectionSettings settings;
  ConnectionHandler& handler;
  std::atomic<bool> stopping{false};
  // Whether this run has logged that it cannot verify who owns local tools.
  std::atomic<bool> ownerUnverifiedLogged{false};
  // The accept thread's alone: what it keeps for the owner check goes with the run.
  platform::PeerOwnerLookup ownerLookup;
};

bool Server::OnOwnThread() { return t_ownThread; }

bool Server::Start(platform::ScopedSocket listenFd, ConnectionSettings settings,
                   ConnectionHandler& handler) {
  std::unique_ptr<platform::AcceptWaiter> waiter = platform::AcceptWaiter::Create(listenFd.Get());
  if (!waiter) return false;
  std::shared_ptr<Run> started;
  try {
    started = std::make_shared<Run>(*this, std::move(listenFd), std::move(waiter),
                                    std::move(settings), handler);
  } catch (...) {
    return false;
  }
  run = started;
  bool ok = false;
  try {
    waker.Reset();
    ok = StartOwnedThread(*started, [this] { waker.Run(); });
    if (ok) {
      acceptThread = std::thread([this, started] {
        t_ownThread = true;
        AcceptLoop(started);
      });
    }
  } catch (...) {
    ok = false;
  }
  if (!ok || !acceptThread.joinable()) {
    // No tool can have connected yet: only the waker, if it exists, has to be ended.
    TearDown();
    return false;
  }
  return true;
}

void Server::TearDown() {
  if (!run) return;
  // From here no connection is registered and no thread started for this run (both check the flag
  // under the lock of the table they would join).
  run->stopping.store(true);
  // The listening socket stops listening now; it is closed once the accept thread is done with
  // it.
  platform::ShutdownBoth(run->listenFd.Get());
  run->waiter->Wake();
  waker.Stop();
  for (const auto& connection : Snapshot()) connection->Close();

  const bool onAcceptThread = acceptThread.get_id() == std::this_thread::get_id();
  JoinOrKeep(acceptThread);
  // Windows keeps a listener that was shut down accepting into its backlog until it is closed. The
  // accept thread is done with it now, unless this stop runs on it (it then closes with the run).
  if (!onAcceptThread) run->listenFd.Reset();
  std::vector<OwnedThread> threads;
  {
    MutexLock lock(threadsMutex);
    threads.swap(ownedThreads);
  }
  for (auto& owned : threads) JoinOrKeep(owned.thread);

  std::unordered_map<uint64_t, std::shared_ptr<Connection>> ended;
  {
    MutexLock lock(sessionsMutex);
    ended.swap(sessions);
  }
  // What the waker had not reached holds connections (and so their descriptors) of this run.
  waker.Clear();
  run.reset();
}

void Server::AcceptLoop(const std::shared_ptr<Run>& accepting) {
  // Finished threads not joined yet: the loop comes back for them after this long at the latest.
  constexpr int kJoinLaterMs = 10;
  bool joinLater = false;
  while (!accepting->stopping.load()) {
    try {
      // No time-out while no thread waits to be joined: a stop and every finished thread wake
      // the waiter.
      const platform::AcceptWaiter::Woken woken =
          accepting->waiter->Wait(joinLater ? kJoinLaterMs : -1);
      if (woken.woken) joinLater = true;
      if (joinLater && (woken.woken || !woken.connection)) joinLater = ReapFinishedThreads();
      if (accepting->stopping.load()) break;
      if (woken.connection) AcceptOne(accepting);
    } catch (...) {
      if (HostUnwinding()) throw;  // the host ends this thread in its callback; a stop joins it
      // Out of memory or threads for this connection: AcceptOne has already let it go; keep
      // serving the others.
    }
  }
}

void Server::AcceptOne(const std::shared_ptr<Run>& accepting) {
  platform::Accepted accepted = platform::AcceptClient(accepting->listenFd.Get());
  platform::ScopedSocket& fd = accepted.socket;
  if (!fd.Valid()) {
    // Out of descriptors or memory, the connection stays pending and the socket stays readable:
    // retrying at once would spin a core of the editor until something frees up.
    if (accepted.exhausted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return;
  }

  // Anyone who can connect can make the editor run anything its scripts can, and every tool finds
  // the port through a local file: only this machine's loopback is served.
  const std::string endpoint = std::move(accepted.endpoint);
  if (!accepted.loopback) {
    fd.Reset();
    Logger::Log({"Quorvane: Rejected non-local client: ", endpoint});
    return;
  }
  // Every account on this machine can reach loopback: serve only tools of the editor's own user
  // and root. One look-up, bounded, before the greeting and with no lock held. A tool that has
  // already let go of its end is closed unlogged: its commands may still wait in our receive
  // buffer and nothing shows whose they are. Where the kernel cannot be asked (some sandboxes),
  // every local tool is served and the log says so once per start.
  const platform::PeerOwner owner = accepting->ownerLookup.Check(fd.Get());
  if (owner == platform::PeerOwner::OtherUser || owner == platform::PeerOwner::Gone) {
    fd.Reset();
    if (owner == platform::PeerOwner::OtherUser) {
      Logger::Log({"Quorvane: Rejected client of another user: ", endpoint});
    }
    return;
  }
  if (owner == platform::PeerOwner::Unknown && !accepting->ownerUnverifiedLogged.exchange(true)) {
    Logger::Log("Quorvane: Cannot verify the owner of local clients; serving every local client");
  }
  platform::ConfigureClientSocket(fd.Get(), kSendTimeout);
  Admit(accepting, std::move(fd), endpoint);
}

void Server::Admit(const std::shared_ptr<Run>& accepting, platform::ScopedSocket fd,
                   const std::string& endpoint) {
  auto connection = std::make_shared<Connection>(nextConnectionId.fetch_add(1), fd.Get(), endpoint,
                                                 accepting->settings, accepting->handler, accepting,
                                                 awakeReaders);
  // From here the connection owns the descriptor and closes it when the last reference goes.
  fd.Release();
  {
    MutexLock lock(sessionsMutex);
    // Checked under the table's lock: a teardown raises the flag before it closes the connections
    // it finds here, so this one is either closed by it or never registered.
    if (accepting->stopping.load()) return;
    sessions.emplace(connection->id, connection);
  }
  Logger::Log({"Quorvane: Client connected: ", connection->endpoint});
  bool started = false;
  try {
    started = StartOwnedThread(*accepting, [connection] { connection->Serve(); });
  } catch (...) {
    if (HostUnwinding()) throw;
    started = false;
  }
  if (!started) {
    // No reader can serve it (no thread, or the run stopped from the log line above): never
    // leave it registered or open.
    connection->Close();
    Forget(*connection);
  }
}

void Server::Forget(const Connection& connection) {
  MutexLock lock(sessionsMutex);
  sessions.erase(connection.id);
}

bool Server::StartOwnedThread(const Run& owner, std::function<void()> body) {
  MutexLock lock(threadsMutex);
  // Checked under the list's lock: a teardown raises `stopping` before it takes the list, so a
  // thread is either in the list it joins or never started.
  if (owner.stopping.load()) return false;
  // The list gets its slot before the thread exists, so recording a started thread cannot fail
  // (a joinable std::thread destroyed unjoined would end the process).
  ownedThreads.reserve(ownedThreads.size() + 1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  platform::AcceptWaiter* const waiter = owner.waiter.get();
  std::thread thread([finished, waiter, work = std::move(body)] {
    t_ownThread = true;
    work();
    finished->store(true);
    // Tells the accept loop there is a thread to join. The waiter lives while this run's accept
    // loop runs, and a run's teardown joins this thread before the run's last reference can go,
    // so it cannot be gone.
    waiter->Wake();
  });
  ownedThreads.push_back(OwnedThread{std::move(thread), std::move(finished)});
  return true;
}

bool Server::ReapFinishedThreads() {
  std::vector<OwnedThread> done;
  bool again = false;
  {
    MutexLock lock(threadsMutex);
    // Reserved first: once a thread has moved into `done` nothing may throw before it is joined.
    done.reserve(ownedThreads.size());
    size_t kept = 0;
    for (size_t i = 0; i < ownedThreads.size(); ++i) {
      if (ownedThreads[i].seenFinished) {
        done.push_back(std::move(ownedThreads[i]));
      } else {
        if (ownedThreads[i].finished->load()) {
          ownedThreads[i].seenFinished = true;
          again = true;
        }
        // Never move a thread onto itself: assigning to a joinable std::thread ends the process.
        if (kept != i) ownedThreads[kept] = std::move(ownedThreads[i]);
        ++kept;
      }
    }
    ownedThreads.erase(ownedThreads.begin() + static_cast<std::ptrdiff_t>(kept),
                       ownedThreads.end());
  }
  // The flag was each thread's last step, a reap ago, so these joins return at once.
  for (auto& owned : done) owned.thread.join();
  return again;
}

void Server::JoinOrKeep(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    KeepLingering(std::move(thread));
  } else {
    thread.join();
  }
}

void Server::KeepLingering(std::thread thread) {
  try {
    MutexLock lock(lingeringMutex);
    lingeringThreads.push_back(std::move(thread));
  } catch (...) {
    // No memory to remember it: let it go; it ends on its own right after this stop.
    if (thread.joinable()) thread.detach();
  }
}

void Server::JoinLingeringThreads() {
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

int Server::Count() {
  MutexLock lock(sessionsMutex);
  return static_cast<int>(sessions.size());
}

std::vector<std::shared_ptr<Connection>> Server::Snapshot() {
  MutexLock lock(sessionsMutex);
  std::vector<std::shared_ptr<Connection>> snapshot;
  snapshot.reserve(sessions.size());
  for (const auto& entry : sessions) snapshot.push_back(entry.second);
  return snapshot;
}

bool Server::Broadcast(const char* data, size_t length) {
  const std::vector<std::shared_ptr<Connection>> targets = Snapshot();
  if (targets.empty()) return false;
  // One copy, shared by every tool's queue.
  const auto message = std::make_shared<const std::string>(data, length);
  bool served = false;
  for (const auto& connection : targets) {
    if (connection->QueueBroadcast(message)) served = true;
  }
  return served;
}

}  // namespace quorvane
