// A numeric host and a port as a socket address, the same on both systems: what differs (the
// headers, the type of an address's length) comes from SocketHeaders.h and the caller.
#pragma once

#include <cstdint>
#include <cstring>

#include "SocketHeaders.h"

namespace quorvane::test {

// False when `host` is not a numeric IPv4 or IPv6 address.
template <typename Length>
bool MakeAddress(const char* host, int port, sockaddr_storage& address, Length& length) {
  address = {};
  if (std::strchr(host, ':') != nullptr) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in6);
    return inet_pton(AF_INET6, host, &v6->sin6_addr) == 1;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<uint16_t>(port));
  length = sizeof(sockaddr_in);
  return inet_pton(AF_INET, host, &v4->sin_addr) == 1;
}

}  // namespace quorvane::test
