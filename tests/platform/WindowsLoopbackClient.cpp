/*
 * Makes a test's client connection to this machine with Winsock calls, giving the caller an open
 * socket to close or kNoSocket.
 */
#include <cstring>

#include "LoopbackClient.h"
#include "platform/WindowsSystem.h"

namespace quorvane::test {

// The no-inherit flag keeps child processes from holding a copy of the handle, which could keep
// the connection open after the test closes its own.
platform::Socket ConnectLoopback(int port, bool ipv6) {
  // Winsock is started by the library's first listener, which every test opens before this.
  const SOCKET socket = ::WSASocketW(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr,
                                     0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // SOCKET is unsigned, so a failure shows only by comparison with INVALID_SOCKET, never as a
  // negative value.
  if (socket == INVALID_SOCKET) return platform::kNoSocket;
  sockaddr_storage address{};
  int length = 0;
  if (ipv6) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    // The cast keeps the low 16 bits, so `port` must be within 0 to 65535: 65537 would become 1.
    v6.sin6_port = ::htons(static_cast<u_short>(port));
    v6.sin6_addr = in6addr_loopback;
    std::memcpy(&address, &v6, sizeof v6);
    length = sizeof v6;
  } else {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = ::htons(static_cast<u_short>(port));
    v4.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    std::memcpy(&address, &v4, sizeof v4);
    length = sizeof v4;
  }
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::closesocket(socket);
    return platform::kNoSocket;
  }
  return static_cast<platform::Socket>(socket);
}

}  // namespace quorvane::test
