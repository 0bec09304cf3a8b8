// A tool's end of a loopback connection, made with the system's own calls (one file per system,
// chosen by the build), so that the platform's tests need no system header.
#pragma once

#include "platform/Platform.h"

namespace quorvane::test {

// Connected to `port` on 127.0.0.1, or on ::1 when `ipv6`; kNoSocket when it cannot be.
platform::Socket ConnectLoopback(int port, bool ipv6);

}  // namespace quorvane::test
