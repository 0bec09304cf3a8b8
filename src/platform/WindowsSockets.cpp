// The bridge's sockets on Windows (Winsock 2): the dual-stack listener, accepting, the accept
// loop's wake-up (the listener's accept event and a wake event in one wait), gathered sends and
// receives.
#include <algorithm>
#include <climits>
#include <cstring>
#include <thread>

#include "platform/Platform.h"
#include "platform/SocketAddress.h"
#include "platform/WindowsSystem.h"
#include "quorvane/quorvane.h"

namespace quorvane::platform {

namespace {

// INVALID_SOCKET is ~0, which is -1 as a Socket.
SOCKET Handle(Socket socket) { return static_cast<SOCKET>(socket); }
Socket FromHandle(SOCKET socket) { return static_cast<Socket>(socket); }

HANDLE EventOf(std::intptr_t slot) { return reinterpret_cast<HANDLE>(slot); }

// Winsock is started once, by the first listener, and never cleaned up: a cleanup would run at
// unload, under the loader lock, and the editor's own users of Winsock keep their own count.
bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(0x0202, &data) == 0;
  }();
  return started;
}

template <typename Value>
void SetOption(SOCKET socket, int level, int name, Value value) {
  ::setsockopt(socket, level, name, reinterpret_cast<const char*>(&value),
               static_cast<int>(sizeof value));
}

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

constexpr size_t kBuffersPerSend = 64;
// A buffer's length is a ULONG; a part longer than this goes out in several sends.
constexpr size_t kMaxBufferBytes = size_t{1} << 30;
// What a send that is not to wait offers at once: about what a socket's send buffer takes without
// waiting, since Windows has no send that returns when the buffer is full.
constexpr size_t kNoWaitBytes = size_t{64} << 10;

// The parts as Winsock's buffers, at most `maxBytes` of them in all: how many buffers.
DWORD Gather(const ByteSpan* parts, size_t count, size_t maxBytes,
             WSABUF (&buffers)[kBuffersPerSend]) {
  DWORD used = 0;
  size_t total = 0;
  while (used < count && used < kBuffersPerSend && total < maxBytes) {
    const size_t size = std::min({parts[used].size, kMaxBufferBytes, maxBytes - total});
    buffers[used].buf = const_cast<char*>(parts[used].data);
    buffers[used].len = static_cast<ULONG>(size);
    total += size;
    ++used;
  }
  return used;
}

// Bytes sent, or -1 on failure (an error, the send time-out, or the socket shut down).
std::ptrdiff_t SendBuffers(SOCKET socket, WSABUF* buffers, DWORD count) {
  DWORD sent = 0;
  if (::WSASend(socket, buffers, count, &sent, 0, nullptr, nullptr) != 0) return -1;
  return static_cast<std::ptrdiff_t>(sent);
}

bool CanSendNow(SOCKET socket) {
  fd_set writable;
  writable.fd_count = 1;
  writable.fd_array[0] = socket;
  timeval now{0, 0};
  return ::select(0, nullptr, &writable, nullptr, &now) > 0;
}

}  // namespace

void CloseSocket(Socket socket) {
  if (socket != kNoSocket) ::closesocket(Handle(socket));
}

void ShutdownBoth(Socket socket) {
  if (socket == kNoSocket) return;
  ::shutdown(Handle(socket), SD_BOTH);
  // A blocking receive or send of another thread is an I/O request of the socket's handle, which
  // a shutdown alone may leave waiting: cancelled, it fails at once.
  ::CancelIoEx(reinterpret_cast<HANDLE>(Handle(socket)), nullptr);
}

Listener OpenListener(int port) {
  Listener result;
  if (!StartWinsock()) {
    result.failure = QRV_START_ERR_SOCKET;
    return result;
  }
  // Not inherited: a process the editor starts must not keep our port bound. Overlapped, as
  // Winsock wants for the send time-out of the sockets it accepts.
  result.fd =
      ScopedSocket(FromHandle(::WSASocketW(AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
  if (!result.fd.Valid()) {
    result.failure = QRV_START_ERR_SOCKET;
    return result;
  }
  const SOCKET socket = Handle(result.fd.Get());
  SetOption(socket, IPPROTO_IPV6, IPV6_V6ONLY, DWORD{0});
  // Windows' SO_REUSEADDR would let a second socket take over the bound port; exclusive use makes
  // a second listener on it fail, as it does elsewhere.
  SetOption(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, BOOL{TRUE});

  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = ::htons(static_cast<u_short>(port & 0xFFFF));
  address.sin6_addr = in6addr_any;
  sockaddr_in6 bound{};
  int boundLength = sizeof bound;
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    result.failure = QRV_START_ERR_BIND;
  } else if (::listen(socket, 64) != 0) {
    result.failure = QRV_START_ERR_LISTEN;
  } else if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
    result.failure = QRV_START_ERR_ADDRESS;
  } else {
    result.port = ::ntohs(bound.sin6_port);
    return result;
  }
  result.fd.Reset();
  return result;
}

Accepted AcceptClient(Socket listener) {
  Accepted accepted;
  sockaddr_storage peer{};
  int peerLength = sizeof peer;
  const SOCKET socket = ::accept(Handle(listener), reinterpret_cast<sockaddr*>(&peer), &peerLength);
  if (socket == INVALID_SOCKET) {
    const int error = ::WSAGetLastError();
    accepted.exhausted = error == WSAEMFILE || error == WSAENOBUFS;
    return accepted;
  }
  accepted.socket = ScopedSocket(FromHandle(socket));
  // An accepted socket inherits the listener's event selection and non-blocking mode: this one is
  // to be a plain blocking socket, and no process the editor starts may inherit it.
  ::WSAEventSelect(socket, nullptr, 0);
  u_long nonBlocking = 0;
  ::ioctlsocket(socket, static_cast<long>(FIONBIO), &nonBlocking);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  accepted.endpoint = EndpointText(peer, static_cast<size_t>(peerLength));
  accepted.loopback = IsLoopbackPeer(peer);
  return accepted;
}

void ConfigureClientSocket(Socket socket, std::chrono::milliseconds sendTimeout) {
  const SOCKET handle = Handle(socket);
  SetOption(handle, IPPROTO_TCP, TCP_NODELAY, BOOL{TRUE});
  SetOption(handle, SOL_SOCKET, SO_RCVTIMEO, DWORD{0});
  SetOption(handle, SOL_SOCKET, SO_SNDTIMEO, static_cast<DWORD>(sendTimeout.count()));
}

std::unique_ptr<AcceptWaiter> AcceptWaiter::Create(Socket listener) {
  // Accept events are reset by reading them; wake-ups reset themselves as the wait returns.
  const WSAEVENT acceptReady = ::WSACreateEvent();
  if (acceptReady == WSA_INVALID_EVENT) return nullptr;
  const HANDLE wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::unique_ptr<AcceptWaiter> waiter;
  if (wake != nullptr) {
    try {
      waiter.reset(new AcceptWaiter(listener));
    } catch (...) {
      waiter.reset();
    }
  }
  if (!waiter) {
    if (wake != nullptr) ::CloseHandle(wake);
    ::WSACloseEvent(acceptReady);
    return nullptr;
  }
  waiter->handles[0] = reinterpret_cast<std::intptr_t>(acceptReady);
  waiter->handles[1] = reinterpret_cast<std::intptr_t>(wake);
  // Makes the listener non-blocking: a connection that is gone before it is accepted leaves a
  // failed accept, not a stuck accept thread.
  if (::WSAEventSelect(Handle(listener), acceptReady, FD_ACCEPT) != 0) return nullptr;
  return waiter;
}

AcceptWaiter::~AcceptWaiter() {
  if (handles[1] != -1) ::CloseHandle(EventOf(handles[1]));
  if (handles[0] != -1) ::WSACloseEvent(EventOf(handles[0]));
}

AcceptWaiter::Woken AcceptWaiter::Wait() {
  Woken woken;
  const HANDLE acceptReady = EventOf(handles[0]);
  const HANDLE wake = EventOf(handles[1]);
  const HANDLE waitFor[2] = {wake, acceptReady};
  const DWORD which = ::WaitForMultipleObjects(2, waitFor, FALSE, INFINITE);
  if (which != WAIT_OBJECT_0 && which != WAIT_OBJECT_0 + 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return woken;
  }
  // The wait names one of the two; the other may be set as well.
  woken.woken = which == WAIT_OBJECT_0 || ::WaitForSingleObject(wake, 0) == WAIT_OBJECT_0;
  WSANETWORKEVENTS events{};
  if (::WSAEnumNetworkEvents(Handle(listener), acceptReady, &events) == 0) {
    woken.connection = (events.lNetworkEvents & FD_ACCEPT) != 0;
  }
  return woken;
}

void AcceptWaiter::Wake() { ::SetEvent(EventOf(handles[1])); }

bool SendVectors(Socket socket, ByteSpan* parts, size_t count) {
  WSABUF buffers[kBuffersPerSend];
  while (count > 0) {
    const DWORD used = Gather(parts, count, SIZE_MAX, buffers);
    const std::ptrdiff_t sent = SendBuffers(Handle(socket), buffers, used);
    if (sent <= 0) return false;
    Advance(parts, count, static_cast<size_t>(sent));
  }
  return true;
}

std::ptrdiff_t SendSome(Socket socket, ByteSpan*& parts, size_t& count, size_t maxBytes,
                        bool wait) {
  if (!wait) {
    // Only when the socket takes bytes now, and no more than it usually takes at once.
    if (!CanSendNow(Handle(socket))) return kSendWouldBlock;
    maxBytes = std::min(maxBytes, kNoWaitBytes);
  }
  WSABUF buffers[kBuffersPerSend];
  const DWORD used = Gather(parts, count, maxBytes, buffers);
  const std::ptrdiff_t sent = SendBuffers(Handle(socket), buffers, used);
  if (sent <= 0) return sent;
  Advance(parts, count, static_cast<size_t>(sent));
  return sent;
}

bool SendAll(Socket socket, std::string_view bytes) {
  ByteSpan part{bytes.data(), bytes.size()};
  return SendVectors(socket, &part, bytes.empty() ? 0 : 1);
}

std::ptrdiff_t Receive(Socket socket, char* into, size_t room) {
  const int received =
      ::recv(Handle(socket), into, static_cast<int>(std::min<size_t>(room, INT_MAX)), 0);
  return received == SOCKET_ERROR ? -1 : received;
}

int WaitReadable(Socket socket, int timeoutMs) {
  // A Windows fd_set is a counted list of handles, so any socket fits in it.
  fd_set readable;
  readable.fd_count = 1;
  readable.fd_array[0] = Handle(socket);
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  const int ready = ::select(0, &readable, nullptr, nullptr, timeoutMs < 0 ? nullptr : &timeout);
  if (ready > 0) return 1;
  return ready == 0 ? 0 : -2;
}

std::string EndpointText(const sockaddr_storage& peer, size_t length) {
  char host[1025] = {};
  char service[32] = {};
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
    return (::ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &peer, sizeof v6);
    if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr) && v6.sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace quorvane::platform
