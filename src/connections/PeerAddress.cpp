/*
 * Renders a peer's socket address as text and tests it for loopback, both from the given bytes
 * alone.
 */
#include "connections/PeerAddress.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace quorvane {

std::string EndpointText(const sockaddr_storage& peer, socklen_t length) {
  char host[1025] = {};
  char service[32] = {};
  // Both flags forbid name look-ups, so this never waits for a resolver.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&peer), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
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
    // A mapped address keeps its IPv4 octets in bytes 12 to 15.
    return IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr) && v6.sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace quorvane
