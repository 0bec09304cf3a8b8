// The system's socket headers, and what the socket code of every system shares: the native socket
// type, binding the dual-stack listener, and stepping gathered parts past what a send took. For the
// platform's own files (and their tests) only: nothing above the platform layer sees a system
// header.
#pragma once

#ifdef _WIN32
#include "platform/WindowsSystem.h"
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstddef>

#include "platform/Platform.h"
#include "platform/SocketAddress.h"

namespace quorvane::platform {

// A descriptor on POSIX, a SOCKET handle on Windows (INVALID_SOCKET is ~0, which is -1 as a
// Socket).
#ifdef _WIN32
using NativeSocket = SOCKET;
#else
using NativeSocket = int;
#endif

inline NativeSocket Native(Socket socket) { return static_cast<NativeSocket>(socket); }

// Room for the address of the peer that an accept reports, and its length.
struct PeerAddress {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;

  sockaddr* Raw() { return reinterpret_cast<sockaddr*>(&storage); }
};

// Binds the IPv6 `socket` to every address on `port` (its low 16 bits; 0 for any free port) and
// listens: 0 with the port it is bound to in `boundPort`, or the QRV_START_ERR_* code of the step
// that failed.
int BindAndListen(NativeSocket socket, int port, int& boundPort);

// Moves `parts` and `count` past `sent` bytes, the first remaining part cut at its front. Inline:
// every send calls it.
inline void Advance(ByteSpan*& parts, size_t& count, size_t sent) {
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

}  // namespace quorvane::platform
