// The echo DLL. Its accept loop waits for either a connection or a stop, the way the bridge's must
// on Windows, where no eventfd exists and shutting a listener down does not wake a wait on it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include "SmokeEcho.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Server {
  SOCKET listener = INVALID_SOCKET;
  WSAEVENT acceptReady = WSA_INVALID_EVENT;
  HANDLE stopRequested = nullptr;
  std::thread acceptThread;
  std::mutex connectionsMutex;
  std::vector<SOCKET> connections;
  std::vector<std::thread> echoThreads;
};

Server* g_server = nullptr;

void Echo(SOCKET s) {
  char chunk[16384];
  for (;;) {
    const int got = ::recv(s, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    // Two buffers for one chunk: the gathered send the bridge uses for header and payload.
    const ULONG half = static_cast<ULONG>(got) / 2;
    WSABUF parts[2] = {{half, chunk}, {static_cast<ULONG>(got) - half, chunk + half}};
    DWORD sent = 0;
    if (::WSASend(s, parts, 2, &sent, 0, nullptr, nullptr) != 0 ||
        sent != static_cast<DWORD>(got)) {
      break;
    }
  }
  ::shutdown(s, SD_BOTH);
}

void AcceptLoop(Server* server) {
  const HANDLE waitFor[2] = {server->stopRequested, server->acceptReady};
  for (;;) {
    const DWORD which = ::WaitForMultipleObjects(2, waitFor, FALSE, INFINITE);
    if (which != WAIT_OBJECT_0 + 1) return;  // stop, or the wait itself failed
    WSANETWORKEVENTS events{};
    ::WSAEnumNetworkEvents(server->listener, server->acceptReady, &events);  // resets the event
    for (;;) {
      const SOCKET client = ::accept(server->listener, nullptr, nullptr);
      if (client == INVALID_SOCKET) break;  // WSAEWOULDBLOCK: every pending one is taken
      // An accepted socket inherits the listener's event selection and non-blocking mode.
      ::WSAEventSelect(client, nullptr, 0);
      u_long blocking = 0;
      ::ioctlsocket(client, FIONBIO, &blocking);
      std::lock_guard<std::mutex> lock(server->connectionsMutex);
      server->connections.push_back(client);
      server->echoThreads.emplace_back(Echo, client);
    }
  }
}

}  // namespace

extern "C" int QRVSmoke_StartEcho(void) {
  if (g_server != nullptr) return -1;
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return -2;
  auto* server = new Server;
  server->listener = ::WSASocketW(AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (server->listener == INVALID_SOCKET) {
    delete server;
    ::WSACleanup();
    return -3;
  }
  DWORD off = 0;
  ::setsockopt(server->listener, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
               sizeof off);
  BOOL exclusive = TRUE;
  ::setsockopt(server->listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  sockaddr_in6 bound{};
  int boundLength = sizeof bound;
  if (::bind(server->listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server->listener, 64) != 0 ||
      ::getsockname(server->listener, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
    ::closesocket(server->listener);
    delete server;
    ::WSACleanup();
    return -4;
  }
  server->acceptReady = ::WSACreateEvent();
  server->stopRequested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::WSAEventSelect(server->listener, server->acceptReady, FD_ACCEPT);
  server->acceptThread = std::thread(AcceptLoop, server);
  g_server = server;
  return ntohs(bound.sin6_port);
}

extern "C" void QRVSmoke_StopEcho(void) {
  Server* server = g_server;
  if (server == nullptr) return;
  g_server = nullptr;
  ::SetEvent(server->stopRequested);
  server->acceptThread.join();
  ::closesocket(server->listener);
  {
    std::lock_guard<std::mutex> lock(server->connectionsMutex);
    // A shutdown leaves a receive that an echo thread is blocked in waiting; cancelling the
    // socket's pending operations ends it.
    for (const SOCKET s : server->connections) {
      ::shutdown(s, SD_BOTH);
      ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
    }
  }
  for (auto& thread : server->echoThreads) thread.join();
  for (const SOCKET s : server->connections) ::closesocket(s);
  ::WSACloseEvent(server->acceptReady);
  ::CloseHandle(server->stopRequested);
  delete server;
  ::WSACleanup();
}

// Not in smoke.map: the module-definition file made from that list decides what the DLL exports,
// so this stays inside.
extern "C" int QRVSmoke_InternalHelper(void) { return 42; }
