// Text and classification of a connected peer's address.
#pragma once

#include <sys/socket.h>

#include <string>

namespace quorvane {

// Numeric host and port joined by ":" (no brackets around IPv6 hosts; an IPv4 peer of the
// dual-stack socket shows as ::ffff:a.b.c.d), or "unknown" when the address cannot be rendered.
std::string EndpointText(const sockaddr_storage& peer, socklen_t length);

// True for 127.0.0.0/8 (plain or IPv4-mapped) and ::1.
bool IsLoopbackPeer(const sockaddr_storage& peer);

}  // namespace quorvane
