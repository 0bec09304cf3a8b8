// The socket address types and conversions (sockaddr_in, sockaddr_in6, inet_pton, htons, the
// AF_ families) as Winsock declares them, for tests that build addresses by hand.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
