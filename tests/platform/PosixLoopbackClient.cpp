#include <sys/socket.h>

#include "LoopbackClient.h"

namespace quorvane::test {

platform::Socket OpenToolSocket(bool ipv6) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd < 0 ? platform::kNoSocket : fd;
}

}  // namespace quorvane::test
