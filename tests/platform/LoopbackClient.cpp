/*
 * Makes a test's client connection to this machine through the platform layer's socket helpers,
 * giving the caller an open socket to close or kNoSocket.
 */
#include "LoopbackClient.h"

#include <cstdint>
#include <cstring>

#include "platform/SocketSystem.h"

namespace quorvane::test {

platform::Socket ConnectLoopback(int port, bool ipv6) {
  const platform::Socket socket = OpenToolSocket(ipv6);
  if (socket == platform::kNoSocket) return platform::kNoSocket;
  // Large enough for either family, so one connect call serves both; `length` tells it which was
  // filled in.
  sockaddr_storage address{};
  socklen_t length = 0;
  if (ipv6) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    v6.sin6_addr = in6addr_loopback;
    std::memcpy(&address, &v6, sizeof v6);
    length = sizeof v6;
  } else {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&address, &v4, sizeof v4);
    length = sizeof v4;
  }
  if (::connect(platform::Native(socket), reinterpret_cast<const sockaddr*>(&address), length) !=
      0) {
    // The caller gets only kNoSocket, so the socket would leak if not closed here.
    platform::CloseSocket(socket);
    return platform::kNoSocket;
  }
  return socket;
}

}  // namespace quorvane::test
