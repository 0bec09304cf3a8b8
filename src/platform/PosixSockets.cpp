// The bridge's sockets on POSIX: the dual-stack listener, accepting, the accept loop's wake-up (an
// eventfd beside the listener in one poll), gathered sends and receives.
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <thread>

#include "platform/SocketSystem.h"
#include "quorvane/quorvane.h"

namespace quorvane::platform {

// The gather records are handed to the system as they are, without a copy.
static_assert(sizeof(ByteSpan) == sizeof(iovec) &&
              offsetof(ByteSpan, data) == offsetof(iovec, iov_base) &&
              offsetof(ByteSpan, size) == offsetof(iovec, iov_len));

namespace {

int Fd(Socket socket) { return Native(socket); }

iovec* Vectors(ByteSpan* parts) { return reinterpret_cast<iovec*>(parts); }

}  // namespace

void CloseSocket(Socket socket) {
  if (socket >= 0) ::close(Fd(socket));
}

void ShutdownBoth(Socket socket) {
  if (socket >= 0) ::shutdown(Fd(socket), SHUT_RDWR);
}

Listener OpenListener(int port) {
  Listener result;
  // Close-on-exec: a process the editor spawns must not inherit (and keep bound) our port.
  result.fd = ScopedSocket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!result.fd.Valid()) {
    result.failure = QRV_START_ERR_SOCKET;
    return result;
  }
  const int fd = Fd(result.fd.Get());
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // Connections of the last run linger in TIME_WAIT for a minute; without this a host that uses a
  // fixed port could not start again until they are gone. (Not SO_REUSEPORT: a second listener on
  // a port in use must still fail.)
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  result.failure = BindAndListen(fd, port, result.port);
  if (result.failure != 0) {
    ::shutdown(fd, SHUT_RDWR);
    result.fd.Reset();
  }
  return result;
}

Accepted AcceptClient(Socket listener) {
  Accepted accepted;
  PeerAddress peer;
  accepted.socket = ScopedSocket(::accept4(Fd(listener), peer.Raw(), &peer.length, SOCK_CLOEXEC));
  if (!accepted.socket.Valid()) {
    accepted.exhausted = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
    return accepted;
  }
  accepted.endpoint = EndpointText(peer.storage, peer.length);
  accepted.loopback = IsLoopbackPeer(peer.storage);
  return accepted;
}

void ConfigureClientSocket(Socket socket, std::chrono::milliseconds sendTimeout) {
  const int fd = Fd(socket);
  const int noDelay = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  timeval noTimeout{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof noTimeout);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sendTimeout).count();
  timeval timeout{static_cast<time_t>(micros / 1000000),
                  static_cast<suseconds_t>(micros % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

std::unique_ptr<AcceptWaiter> AcceptWaiter::Create(Socket listener) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return nullptr;
  std::unique_ptr<AcceptWaiter> waiter;
  try {
    waiter.reset(new AcceptWaiter(listener));
  } catch (...) {
    ::close(wake);
    return nullptr;
  }
  waiter->handles[0] = wake;
  return waiter;
}

AcceptWaiter::~AcceptWaiter() {
  if (handles[0] >= 0) ::close(static_cast<int>(handles[0]));
}

AcceptWaiter::Woken AcceptWaiter::Wait(int timeoutMs) {
  Woken woken;
  const int wake = static_cast<int>(handles[0]);
  // poll, not select: the editor may hold far more descriptors than an fd_set can name.
  pollfd waitFor[2] = {{Fd(listener), POLLIN, 0}, {wake, POLLIN, 0}};
  const int ready = ::poll(waitFor, 2, timeoutMs);
  if (ready < 0) {
    if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return woken;
  }
  if ((waitFor[1].revents & POLLIN) != 0) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t ignored = ::read(wake, &count, sizeof count);
    woken.woken = true;
  }
  woken.connection = (waitFor[0].revents & POLLIN) != 0;
  return woken;
}

void AcceptWaiter::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(static_cast<int>(handles[0]), &one, sizeof one);
}

bool SendVectors(Socket socket, ByteSpan* parts, size_t count) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = Vectors(parts);
    message.msg_iovlen = std::min<size_t>(count, IOV_MAX);
    const ssize_t sent = ::sendmsg(Fd(socket), &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    Advance(parts, count, static_cast<size_t>(sent));
  }
  return true;
}

std::ptrdiff_t SendSome(Socket socket, ByteSpan*& parts, size_t& count, size_t maxBytes,
                        bool wait) {
  // Only the parts this call may send; the last one cut short for the call and restored after.
  size_t used = 0;
  size_t total = 0;
  while (used < count && used < IOV_MAX && total < maxBytes) total += parts[used++].size;
  ByteSpan& last = parts[used - 1];
  const size_t lastLength = last.size;
  if (total > maxBytes) last.size -= total - maxBytes;
  msghdr message{};
  message.msg_iov = Vectors(parts);
  message.msg_iovlen = used;
  const int flags = wait ? MSG_NOSIGNAL : MSG_NOSIGNAL | MSG_DONTWAIT;
  ssize_t sent = 0;
  do {
    sent = ::sendmsg(Fd(socket), &message, flags);
  } while (sent < 0 && errno == EINTR);
  last.size = lastLength;
  if (sent < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return kSendWouldBlock;
  if (sent <= 0) return sent;
  Advance(parts, count, static_cast<size_t>(sent));
  return sent;
}

std::ptrdiff_t Receive(Socket socket, char* into, size_t room) {
  for (;;) {
    const ssize_t received = ::recv(Fd(socket), into, room, 0);
    if (received < 0 && errno == EINTR) continue;
    return received;
  }
}

int WaitReadable(Socket socket, int timeoutMs) {
  pollfd readable{Fd(socket), POLLIN, 0};
  const int ready = ::poll(&readable, 1, timeoutMs);
  if (ready > 0) return 1;
  if (ready == 0) return 0;
  return errno == EINTR ? kWaitInterrupted : -2;
}

}  // namespace quorvane::platform
