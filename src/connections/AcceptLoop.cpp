#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/HostUnwinding.h"
#include "connections/PeerAddress.h"
#include "connections/PeerOwner.h"
#include "core/Logger.h"
#include "core/Quorvane.h"

namespace quorvane {

namespace {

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

}  // namespace

void Quorvane::AcceptLoop(std::shared_ptr<RunContext> run) {
  while (!run->stopping.load()) {
    try {
      // poll, not select: the editor may hold far more descriptors than an fd_set can name. No
      // time-out: a stop and every finished thread write to the wake descriptor.
      pollfd waitFor[2] = {{run->listenFd.Get(), POLLIN, 0}, {run->wakeFd.Get(), POLLIN, 0}};
      const int ready = ::poll(waitFor, 2, -1);
      if (ready < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if ((waitFor[1].revents & POLLIN) != 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t ignored = ::read(run->wakeFd.Get(), &count, sizeof count);
        ReapFinishedThreads();
      }
      if (run->stopping.load()) break;
      if ((waitFor[0].revents & POLLIN) != 0) AcceptOne(run);
    } catch (...) {
      if (HostUnwinding()) throw;  // the host ends this thread in its callback; a stop joins it
      // Out of memory or threads for this connection: AcceptOne has already let it go; keep
      // serving the others.
    }
  }
}

void Quorvane::AcceptOne(const std::shared_ptr<RunContext>& run) {
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  ScopedFd fd(::accept4(run->listenFd.Get(), reinterpret_cast<sockaddr*>(&peer), &peerLength,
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
  const PeerOwner owner = LookUpPeerOwner(fd.Get());
  if (owner == PeerOwner::OtherUser || owner == PeerOwner::Gone) {
    fd.Reset();
    if (owner == PeerOwner::OtherUser) {
      Logger::Log({"Quorvane: Rejected client of another user: ", endpoint});
    }
    return;
  }
  if (owner == PeerOwner::Unknown && !run->ownerUnverifiedLogged.exchange(true)) {
    Logger::Log("Quorvane: Cannot verify the owner of local clients; serving every local client");
  }
  ConfigureClientSocket(fd.Get());

  auto session = std::make_shared<ClientSession>(nextClientId.fetch_add(1), fd.Get(), endpoint,
                                                 ToolBacklogLimit());
  // From here the session owns the descriptor and closes it when the last reference goes.
  fd.Release();
  {
    MutexLock lock(sessionsMutex);
    // Checked under the table's lock: a teardown raises the flag before it closes the sessions
    // it finds here, so this one is either closed by it or never registered.
    if (run->stopping.load()) return;
    sessions.emplace(session->id, session);
  }
  Logger::Log({"Quorvane: Client connected: ", session->endpoint});
  bool started = false;
  try {
    started = StartOwnedThread(
        *run, [this, session, run]() mutable { ClientReadLoop(std::move(session), run); });
  } catch (...) {
    if (HostUnwinding()) throw;
    started = false;
  }
  if (!started) {
    // No reader can serve it (no thread, or the run stopped from the log line above): never
    // leave it registered or open.
    CloseSession(*session);
    MutexLock lock(sessionsMutex);
    sessions.erase(session->id);
  }
}

}  // namespace quorvane
