// Text and classification of a connected peer's address, as the system's accept reports it. For
// the platform's own files (and their tests), which have the system's socket headers.
#pragma once

#include <cstddef>
#include <string>

struct sockaddr_storage;

namespace quorvane::platform {

// Numeric host and port joined by ":" (no brackets around IPv6 hosts; an IPv4 peer of the
// dual-stack socket shows as ::ffff:a.b.c.d), or "unknown" when the address cannot be rendered.
std::string EndpointText(const sockaddr_storage& peer, size_t length);

// True for 127.0.0.0/8 (plain or IPv4-mapped) and ::1.
bool IsLoopbackPeer(const sockaddr_storage& peer);

}  // namespace quorvane::platform
