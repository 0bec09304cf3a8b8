#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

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
  // A tool that stops reading loses its connection at the next write instead of stalling a thread.
  timeval sendTimeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
}

}  // namespace

void Quorvane::AcceptLoop() {
  while (running.load()) {
    const int listenFd = listenSocket.load();
    if (listenFd == -1) return;
    try {
      ReapFinishedThreads();
      // poll, not select: the editor may hold far more descriptors than an fd_set can name.
      pollfd waitFor{listenFd, POLLIN, 0};
      const int ready = ::poll(&waitFor, 1, static_cast<int>(kWaitSlice.count()));
      if (ready <= 0) continue;
      AcceptOne(listenFd);
    } catch (...) {
      // Out of memory or threads for this connection: AcceptOne has already let it go; keep
      // serving the others.
    }
  }
}

void Quorvane::AcceptOne(int listenFd) {
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
  if (fd < 0) {
    // Out of descriptors or memory, the connection stays pending and the socket stays readable:
    // retrying at once would spin a core of the editor until something frees up.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      std::this_thread::sleep_for(kWaitSlice / 2);
    }
    return;
  }

  // Anyone who can connect can make the editor run anything its scripts can, and every tool finds
  // the port through a local file: only this machine's loopback is served.
  std::string endpoint;
  try {
    endpoint = EndpointText(peer, peerLength);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (!IsLoopbackPeer(peer)) {
    ::close(fd);
    Logger::Log("Quorvane: Rejected non-local client: " + endpoint);
    return;
  }
  // Every account on this machine can reach loopback: serve only tools of the editor's own user
  // and root. One look-up, bounded, before the greeting and with no lock held. A tool that has
  // already let go of its end is closed unlogged: its commands may still wait in our receive
  // buffer and nothing shows whose they are. Where the kernel cannot be asked (some sandboxes),
  // every local tool is served and the log says so once per start.
  const PeerOwner owner = LookUpPeerOwner(fd);
  if (owner == PeerOwner::OtherUser || owner == PeerOwner::Gone) {
    ::close(fd);
    if (owner == PeerOwner::OtherUser) {
      Logger::Log("Quorvane: Rejected client of another user: " + endpoint);
    }
    return;
  }
  if (owner == PeerOwner::Unknown && !ownerUnverifiedLogged.exchange(true)) {
    Logger::Log("Quorvane: Cannot verify the owner of local clients; serving every local client");
  }
  ConfigureClientSocket(fd);

  std::shared_ptr<ClientSession> session;
  try {
    session = std::make_shared<ClientSession>(nextClientId.fetch_add(1), fd, endpoint);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // From here the session owns the descriptor and closes it when the last reference goes.
  {
    MutexLock lock(sessionsMutex);
    sessions.emplace(session->id, session);
  }
  Logger::Log("Quorvane: Client connected: " + session->endpoint);
  try {
    MutexLock lock(readerThreadsMutex);
    StartOwnedThread(readerThreads,
                     [this, session]() mutable { ClientReadLoop(std::move(session)); });
  } catch (...) {
    // No reader can serve it: never leave it registered or open.
    CloseSession(*session);
    MutexLock lock(sessionsMutex);
    sessions.erase(session->id);
    throw;
  }
}

}  // namespace quorvane
