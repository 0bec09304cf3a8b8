// What the socket code of every system does alike: binding the listener, a whole send of one
// piece, and the text and classification of a peer's address.
#include <cstdint>
#include <cstring>

#include "platform/SocketSystem.h"
#include "quorvane/quorvane.h"

namespace quorvane::platform {

int BindAndListen(NativeSocket socket, int port, int& boundPort) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  // The mask wraps rather than rejects: 65536 becomes 0, so any free port, and 65537 becomes port
  // 1.
  address.sin6_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  address.sin6_addr = in6addr_any;
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return QRV_START_ERR_BIND;
  }
  if (::listen(socket, 64) != 0) return QRV_START_ERR_LISTEN;
  sockaddr_in6 bound{};
  socklen_t boundLength = sizeof bound;
  // With port 0 the system picks the number during the bind, so it has to be read back from the
  // socket. `boundPort` stays untouched on every failure.
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
    return QRV_START_ERR_ADDRESS;
  }
  boundPort = ntohs(bound.sin6_port);
  return 0;
}

bool SendAll(Socket socket, std::string_view bytes) {
  ByteSpan part{bytes.data(), bytes.size()};
  // Empty input goes as zero parts, not one empty part: on Windows, SendVectors takes a send of 0
  // bytes as failure.
  return SendVectors(socket, &part, bytes.empty() ? 0 : 1);
}

std::string EndpointText(const sockaddr_storage& peer, size_t length) {
  char host[1025] = {};
  char service[32] = {};
  // The numeric flags avoid a name lookup, which could block.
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
    // A mapped address carries its IPv4 octets in bytes 12 to 15.
    return IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr) && v6.sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace quorvane::platform
