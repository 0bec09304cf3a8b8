// The socket address types and conversions (sockaddr_in, sockaddr_in6, inet_pton, htons, the
// AF_ families) as POSIX declares them, for tests that build addresses by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
