#include "LoopbackClient.h"
#include "platform/WindowsSystem.h"

namespace quorvane::test {

platform::Socket OpenToolSocket(bool ipv6) {
  // Winsock is started by the library's first listener, which every test opens before this.
  const SOCKET socket = ::WSASocketW(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr,
                                     0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return socket == INVALID_SOCKET ? platform::kNoSocket : static_cast<platform::Socket>(socket);
}

}  // namespace quorvane::test
