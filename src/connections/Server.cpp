#include "connections/Server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/HostUnwinding.h"
#include "common/Logger.h"
#include "connections/PeerAddress.h"
#include "connections/PeerOwner.h"
#include "quorvane/quorvane.h"

namespace quorvane {

namespace {

thread_local bool t_ownThread = false;

void ConfigureClientSocket(int fd) {
  const int noDelay = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  timeval noTimeout{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof noTimeout);
  // A tool that stops reading loses its connection once a send to it has made no progress for
  // this long, instead of holding a thread for ever.
  timeval sendTimeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
}

void Notify(int eventFd) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(eventFd, &one, sizeof one);
}

}  // namespace

// What one start sets up, shared by that run's threads and connections. A thread keeps its run's
// descriptors alive (they close with the last reference), so a thread that outlives a stop never
// touches a descriptor number that a later run reuses.
class Server::Run final : public ConnectionOwner {
 public:
  Run(Server& owner, ScopedFd listening, ScopedFd waking, ConnectionSettings serving,
      ConnectionHandler& commands)
      : server(owner),
        listenFd(std::move(listening)),
        wakeFd(std::move(waking)),
        settings(std::move(serving)),
        handler(commands) {}

  bool StartThread(std::function<void()> body) override {
    return server.StartOwnedThread(*this, std::move(body));
  }
  void WakeWriterSoon(std::shared_ptr<Connection> connection) override {
    server.waker.WakeSoon(std::move(connection));
  }
  void Forget(Connection& connection) override { server.Forget(connection); }

  Server& server;
  const ScopedFd listenFd;
  const ScopedFd wakeFd;  // eventfd: a stop or a finished thread wakes the accept loop
  const ConnectionSettings settings;
  ConnectionHandler& handler;
  std::atomic<bool> stopping{false};
  // Whether this run has logged that it cannot verify who owns local tools.
  std::atomic<bool> ownerUnverifiedLogged{false};
  // The accept thread's alone: its netlink socket closes with the run.
  PeerOwnerLookup ownerLookup;
};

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

bool Server::OnOwnThread() { return t_ownThread; }

bool Server::Start(ScopedFd listenFd, ConnectionSettings settings, ConnectionHandler& handler) {
  ScopedFd wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd.Valid()) return false;
  std::shared_ptr<Run> started;
  try {
    started = std::make_shared<Run>(*this, std::move(listenFd), std::move(wakeFd),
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
  // The listening socket stops listening now; it is closed with the run's last reference, after
  // the accept thread is done with it.
  ::shutdown(run->listenFd.Get(), SHUT_RDWR);
  Notify(run->wakeFd.Get());
  waker.Stop();
  for (const auto& connection : Snapshot()) connection->Close();

  JoinOrKeep(acceptThread);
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
      // poll, not select: the editor may hold far more descriptors than an fd_set can name. No
      // time-out while no thread waits to be joined: a stop and every finished thread write to
      // the wake descriptor.
      pollfd waitFor[2] = {{accepting->listenFd.Get(), POLLIN, 0},
                           {accepting->wakeFd.Get(), POLLIN, 0}};
      const int ready = ::poll(waitFor, 2, joinLater ? kJoinLaterMs : -1);
      if (ready < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if ((waitFor[1].revents & POLLIN) != 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t ignored =
            ::read(accepting->wakeFd.Get(), &count, sizeof count);
        joinLater = true;
      }
      if (joinLater && (ready == 0 || (waitFor[1].revents & POLLIN) != 0)) {
        joinLater = ReapFinishedThreads();
      }
      if (accepting->stopping.load()) break;
      if ((waitFor[0].revents & POLLIN) != 0) AcceptOne(accepting);
    } catch (...) {
      if (HostUnwinding()) throw;  // the host ends this thread in its callback; a stop joins it
      // Out of memory or threads for this connection: AcceptOne has already let it go; keep
      // serving the others.
    }
  }
}

void Server::AcceptOne(const std::shared_ptr<Run>& accepting) {
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  ScopedFd fd(::accept4(accepting->listenFd.Get(), reinterpret_cast<sockaddr*>(&peer), &peerLength,
                        SOCK_CLOEXEC));
  if (!fd.Valid()) {
    // Out of descriptors or memory, the connection stays pending and the socket stays readable:
    // retrying at once would spin a core of the editor until something frees up.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return;
  }

  // Anyone who can connect can make the editor run anything its scripts can, and every tool finds
  // the port through a local file: only this machine's loopback is served.
  const std::string endpoint = EndpointText(peer, peerLength);
  if (!IsLoopbackPeer(peer)) {
    fd.Reset();
    Logger::Log({"Quorvane: Rejected non-local client: ", endpoint});
    return;
  }
  // Every account on this machine can reach loopback: serve only tools of the editor's own user
  // and root. One look-up, bounded, before the greeting and with no lock held. A tool that has
  // already let go of its end is closed unlogged: its commands may still wait in our receive
  // buffer and nothing shows whose they are. Where the kernel cannot be asked (some sandboxes),
  // every local tool is served and the log says so once per start.
  const PeerOwner owner = accepting->ownerLookup.Check(fd.Get());
  if (owner == PeerOwner::OtherUser || owner == PeerOwner::Gone) {
    fd.Reset();
    if (owner == PeerOwner::OtherUser) {
      Logger::Log({"Quorvane: Rejected client of another user: ", endpoint});
    }
    return;
  }
  if (owner == PeerOwner::Unknown && !accepting->ownerUnverifiedLogged.exchange(true)) {
    Logger::Log("Quorvane: Cannot verify the owner of local clients; serving every local client");
  }
  ConfigureClientSocket(fd.Get());
  Admit(accepting, std::move(fd), endpoint);
}

void Server::Admit(const std::shared_ptr<Run>& accepting, ScopedFd fd,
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
  const int wakeFd = owner.wakeFd.Get();
  std::thread thread([finished, wakeFd, work = std::move(body)] {
    t_ownThread = true;
    work();
    finished->store(true);
    // Tells the accept loop there is a thread to join. The descriptor stays open while this run's
    // accept loop runs, and a run's teardown joins this thread before the run's last reference
    // can go, so the number cannot have been reused.
    Notify(wakeFd);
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
