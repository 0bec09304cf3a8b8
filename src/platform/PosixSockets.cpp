// The bridge's sockets on POSIX: the dual-stack listener, accepting, the accept loop's wake-up (an
// eventfd beside the listener in one poll), gathered sends and receives.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <thread>

#include "platform/Platform.h"
#include "platform/SocketAddress.h"
#include "quorvane/quorvane.h"

namespace quorvane::platform {

// The gather records are handed to the system as they are, without a copy.
static_assert(sizeof(ByteSpan) == sizeof(iovec) &&
              offsetof(ByteSpan, data) == offsetof(iovec, iov_base) &&
              offsetof(ByteSpan, size) == offsetof(iovec, iov_len));

namespace {

int Fd(Socket socket) { return static_cast<int>(socket); }

// The cast relies on the layout check above; `Advance` keeps updating the same records through
// their `ByteSpan` type.
iovec* Vectors(ByteSpan* parts) { return reinterpret_cast<iovec*>(parts); }

// Moves `parts` and `count` past `sent` bytes, the first remaining part cut at its front.
void Advance(ByteSpan*& parts, size_t& count, size_t sent) {
  while (count > 0 && sent >= parts->size) {
    sent -= parts->size;
    ++parts;
    --count;
  }
  if (count > 0) {
    parts->data += sent;
    parts->size -= sent;
  }
}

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

  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  // Only the low 16 bits count: 73616 binds port 8080.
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
  // Every failure after the socket was made ends here, so a result with `failure` set holds no
  // socket and port 0.
  result.fd.Reset();
  return result;
}

Accepted AcceptClient(Socket listener) {
  Accepted accepted;
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  accepted.socket = ScopedSocket(
      ::accept4(Fd(listener), reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC));
  if (!accepted.socket.Valid()) {
    // `errno` is still the one from accept4: storing -1 in an empty ScopedSocket closes nothing,
    // so no other system call comes between.
    accepted.exhausted = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
    return accepted;
  }
  accepted.endpoint = EndpointText(peer, peerLength);
  accepted.loopback = IsLoopbackPeer(peer);
  return accepted;
}

void ConfigureClientSocket(Socket socket, std::chrono::milliseconds sendTimeout) {
  const int fd = Fd(socket);
  const int noDelay = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  // A zero timeval means wait without limit.
  timeval noTimeout{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof noTimeout);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sendTimeout).count();
  // Split into whole seconds and the rest: 1500 ms is 1500000 microseconds, so 1 s and 500000 us.
  timeval timeout{static_cast<time_t>(micros / 1000000),
                  static_cast<suseconds_t>(micros % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

std::unique_ptr<AcceptWaiter> AcceptWaiter::Create(Socket listener) {
  // Non-blocking, so neither the read in `Wait` nor the write in `Wake` can hold up its thread.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return nullptr;
  std::unique_ptr<AcceptWaiter> waiter;
  try {
    // If the allocation throws, no waiter owns the eventfd yet, so the handler has to close it.
    waiter.reset(new AcceptWaiter(listener));
  } catch (...) {
    ::close(wake);
    return nullptr;
  }
  waiter->handles[0] = wake;
  return waiter;
}

AcceptWaiter::~AcceptWaiter() {
  // Only the eventfd is the waiter's own; the listener stays open for its owner.
  if (handles[0] >= 0) ::close(static_cast<int>(handles[0]));
}

AcceptWaiter::Woken AcceptWaiter::Wait() {
  Woken woken;
  const int wake = static_cast<int>(handles[0]);
  // poll, not select: the editor may hold far more descriptors than an fd_set can name.
  pollfd waitFor[2] = {{Fd(listener), POLLIN, 0}, {wake, POLLIN, 0}};
  const int ready = ::poll(waitFor, 2, -1);
  if (ready < 0) {
    // An interrupted wait returns at once with both flags false; the caller simply waits again.
    if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return woken;
  }
  if ((waitFor[1].revents & POLLIN) != 0) {
    // Reading sets the eventfd's counter back to zero, so three calls of `Wake` are reported once.
    // Left unread, it would make every later poll return immediately.
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t ignored = ::read(wake, &count, sizeof count);
    woken.woken = true;
  }
  woken.connection = (waitFor[0].revents & POLLIN) != 0;
  return woken;
}

void AcceptWaiter::Wake() {
  // The counter keeps the wake-up until it is read, so a `Wake` that comes before the poll is not
  // lost. The write can fail for a full counter, but then the eventfd is readable anyway.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(static_cast<int>(handles[0]), &one, sizeof one);
}

bool SendVectors(Socket socket, ByteSpan* parts, size_t count) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = Vectors(parts);
    // One sendmsg takes at most IOV_MAX records; the loop sends the rest in later rounds.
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
  // Needs at least one part and `maxBytes` above 0, since the last part used is indexed below.
  // With parts of 60, 70 and 50 bytes and `maxBytes` 100, two parts are used (130 bytes) and the
  // second is cut by 30 to 40.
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
  // Restored before `Advance`, which must see the full length: after all 100 bytes of that example
  // went out, the second part keeps its last 30.
  last.size = lastLength;
  // With `wait` true the same error means the send time-out ran out, and is returned as a plain
  // failure (-1).
  if (sent < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return kSendWouldBlock;
  if (sent <= 0) return sent;
  Advance(parts, count, static_cast<size_t>(sent));
  return sent;
}

bool SendAll(Socket socket, std::string_view bytes) {
  ByteSpan part{bytes.data(), bytes.size()};
  // Empty input passes no parts and succeeds without a system call; a send of zero bytes would
  // return 0, which `SendVectors` takes as failure.
  return SendVectors(socket, &part, bytes.empty() ? 0 : 1);
}

std::ptrdiff_t Receive(Socket socket, char* into, size_t room) {
  for (;;) {
    // `room` must be above 0: a receive into no room also returns 0 and would look like the end of
    // the stream.
    const ssize_t received = ::recv(Fd(socket), into, room, 0);
    if (received < 0 && errno == EINTR) continue;
    return received;
  }
}

int WaitReadable(Socket socket, int timeoutMs) {
  pollfd readable{Fd(socket), POLLIN, 0};
  const int ready = ::poll(&readable, 1, timeoutMs);
  // poll reports errors and hang-ups without being asked for them, so 1 promises only that the
  // next receive will not find an idle connection.
  if (ready > 0) return 1;
  if (ready == 0) return 0;
  return errno == EINTR ? kWaitInterrupted : -2;
}

std::string EndpointText(const sockaddr_storage& peer, size_t length) {
  char host[1025] = {};
  char service[32] = {};
  // The numeric flags keep this from asking a name server, which could stall the accepting thread.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&peer), static_cast<socklen_t>(length), host,
                    sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "unknown";
  }
  return std::string(host) + ":" + service;
}

bool IsLoopbackPeer(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, &peer, sizeof v4);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &peer, sizeof v6);
    if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) return true;
    // IPv4 clients of the dual-stack listener arrive in this form; byte 12 is the first of the
    // four IPv4 bytes.
    return IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr) && v6.sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace quorvane::platform
