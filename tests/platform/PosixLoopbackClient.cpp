/*
 * Makes a test's client connection to this machine with plain POSIX calls, giving the caller an
 * open descriptor to close or kNoSocket.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "LoopbackClient.h"

namespace quorvane::test {

platform::Socket ConnectLoopback(int port, bool ipv6) {
  // Close-on-exec is set as the socket is made, so a program started meanwhile by another thread
  // cannot inherit it.
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::kNoSocket;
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
    // INADDR_LOOPBACK is in host byte order and needs htonl; in6addr_loopback is already in
    // network order.
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&address, &v4, sizeof v4);
    length = sizeof v4;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return platform::kNoSocket;
  }
  return fd;
}

}  // namespace quorvane::test
