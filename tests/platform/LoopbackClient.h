// A tool's end of a loopback connection, made with the system's own calls, so that the platform's
// tests need no system header.
#pragma once

#include "platform/Platform.h"

namespace quorvane::test {

// Connected to `port` on 127.0.0.1, or on ::1 when `ipv6`; kNoSocket when it cannot be.
platform::Socket ConnectLoopback(int port, bool ipv6);

// A blocking TCP socket of the IPv6 or the IPv4 family that no child process inherits; kNoSocket
// when the system gives none. The one step that differs by system (a file for each, chosen by
// the build).
platform::Socket OpenToolSocket(bool ipv6);

}  // namespace quorvane::test
