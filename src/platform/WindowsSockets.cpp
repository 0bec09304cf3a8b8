// The bridge's sockets on Windows (Winsock 2): the dual-stack listener, accepting, the accept
// loop's wake-up (the listener's accept event and a wake event in one wait), gathered sends and
// receives.
#include <algorithm>
#include <climits>
#include <thread>

#include "platform/SocketSystem.h"
#include "quorvane/quorvane.h"

namespace quorvane::platform {

namespace {

SOCKET Handle(Socket socket) { return Native(socket); }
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

// Bytes sent, or -1 on failure (an error, the send time-out, or the socket shut down); 0 when the
// send succeeded with nothing sent.
std::ptrdiff_t SendBuffers(SOCKET socket, WSABUF* buffers, DWORD count) {
  DWORD sent = 0;
  if (::WSASend(socket, buffers, count, &sent, 0, nullptr, nullptr) != 0) return -1;
  return static_cast<std::ptrdiff_t>(sent);
}

bool WaitWritable(SOCKET socket, long timeoutMs) {
  fd_set writable;
  writable.fd_count = 1;
  writable.fd_array[0] = socket;
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  return ::select(0, nullptr, &writable, nullptr, &timeout) > 0;
}

bool CanSendNow(SOCKET socket) { return WaitWritable(socket, 0); }

// How long a blocking send may go on succeeding with nothing sent before it counts as failed:
// about the send time-out, which is what a send that makes no progress gets otherwise.
constexpr ULONGLONG kNoProgressMs = 5000;
constexpr long kNoProgressPollMs = 20;

// A blocking send that waited for room can come back successful with nothing sent (Wine does, when
// the tool shuts down its sending side meanwhile, while it still reads): no failure, so it is sent
// again once the socket takes bytes, until it has gone without progress for about the send
// time-out.
std::ptrdiff_t SendBuffersWaiting(SOCKET socket, WSABUF* buffers, DWORD count) {
  std::ptrdiff_t sent = SendBuffers(socket, buffers, count);
  if (sent != 0 ||
      std::all_of(buffers, buffers + count, [](const WSABUF& b) { return b.len == 0; })) {
    return sent;
  }
  const ULONGLONG giveUp = ::GetTickCount64() + kNoProgressMs;
  while (sent == 0 && ::GetTickCount64() < giveUp) {
    WaitWritable(socket, kNoProgressPollMs);
    sent = SendBuffers(socket, buffers, count);
  }
  return sent == 0 ? -1 : sent;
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
  result.failure = BindAndListen(socket, port, result.port);
  if (result.failure != 0) result.fd.Reset();
  return result;
}

Accepted AcceptClient(Socket listener) {
  Accepted accepted;
  PeerAddress peer;
  const SOCKET socket = ::accept(Handle(listener), peer.Raw(), &peer.length);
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
  accepted.endpoint = EndpointText(peer.storage, static_cast<size_t>(peer.length));
  accepted.loopback = IsLoopbackPeer(peer.storage);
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

AcceptWaiter::Woken AcceptWaiter::Wait(int timeoutMs) {
  Woken woken;
  const HANDLE acceptReady = EventOf(handles[0]);
  const HANDLE wake = EventOf(handles[1]);
  const HANDLE waitFor[2] = {wake, acceptReady};
  const DWORD which = ::WaitForMultipleObjects(
      2, waitFor, FALSE, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
  if (which == WAIT_TIMEOUT) return woken;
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
    const std::ptrdiff_t sent = SendBuffersWaiting(Handle(socket), buffers, used);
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
  std::ptrdiff_t sent = 0;
  if (wait) {
    sent = SendBuffersWaiting(Handle(socket), buffers, used);
  } else {
    sent = SendBuffers(Handle(socket), buffers, used);
    // Nothing taken after all: the writer thread, which may wait, sends it.
    if (sent == 0) return kSendWouldBlock;
  }
  if (sent <= 0) return sent;
  Advance(parts, count, static_cast<size_t>(sent));
  return sent;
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

}  // namespace quorvane::platform
