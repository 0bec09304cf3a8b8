#include "support/TestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvane::test {

// Written here rather than borrowed from the library, so that the tests speak the protocol the
// way an independent tool does and a fault in the library's own framing cannot hide.
std::string Frame(std::string_view payload) {
  std::string bytes(8, '\0');
  uint64_t length = payload.size();
  for (int i = 7; i >= 0; --i, length >>= 8) {
    bytes[static_cast<size_t>(i)] = static_cast<char>(length & 0xFF);
  }
  bytes.append(payload);
  return bytes;
}

std::unique_ptr<TestClient> TestClient::Connect(int port, const char* host, bool readGreeting) {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_INET;
  if (std::strchr(host, ':') != nullptr) {
    family = AF_INET6;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host, &v6->sin6_addr) != 1) return nullptr;
    length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &v4->sin_addr) != 1) return nullptr;
    length = sizeof(sockaddr_in);
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return nullptr;
  }
  const int noDelay = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
  const uint16_t localPort =
      ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                               : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  std::unique_ptr<TestClient> client(new TestClient(fd, localPort));
  if (readGreeting && !client->ReadGreeting()) return nullptr;
  return client;
}

TestClient::~TestClient() { Close(); }

void TestClient::Close() {
  if (socketFd >= 0) ::close(socketFd);
  socketFd = -1;
}

namespace {

// Waits until `fd` is readable or the deadline passes.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
    if (left < 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::optional<std::string> TestClient::ReadGreeting(Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    const size_t end = pending.find('\n');
    if (end != std::string::npos) {
      line = pending.substr(0, end);
      pending.erase(0, end + 1);
      greetingLine = line;
      return line + "\n";
    }
    if (!WaitReadable(socketFd, deadline)) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::recv(socketFd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      endSeen = true;
      return std::nullopt;
    }
    pending.append(chunk, static_cast<size_t>(n));
  }
}

bool TestClient::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(socketFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool TestClient::SendFrame(std::string_view payload) { return SendRaw(Frame(payload)); }

bool TestClient::ReceiveExactly(char* data, size_t size,
                                std::chrono::steady_clock::time_point deadline) {
  const size_t fromPending = std::min(size, pending.size());
  std::memcpy(data, pending.data(), fromPending);
  pending.erase(0, fromPending);
  size_t filled = fromPending;
  while (filled < size) {
    if (!WaitReadable(socketFd, deadline)) return false;
    const ssize_t n = ::recv(socketFd, data + filled, size - filled, 0);
    if (n <= 0) return false;
    filled += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> TestClient::ReadFrame(Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  unsigned char header[8] = {};
  if (!ReceiveExactly(reinterpret_cast<char*>(header), sizeof header, deadline)) {
    return std::nullopt;
  }
  uint64_t length = 0;
  for (unsigned char byte : header) length = (length << 8) | byte;
  if (length == 0 || length > (uint64_t{1} << 31)) return std::nullopt;
  std::string payload(static_cast<size_t>(length), '\0');
  if (!ReceiveExactly(payload.data(), payload.size(), deadline)) return std::nullopt;
  return payload;
}

bool TestClient::NothingArrives(Millis quiet) {
  if (!pending.empty()) return false;
  return !WaitReadable(socketFd, std::chrono::steady_clock::now() + quiet);
}

bool TestClient::WaitClosed(Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pending.clear();
  for (;;) {
    if (!WaitReadable(socketFd, deadline)) return false;
    char chunk[65536];
    const ssize_t n = ::recv(socketFd, chunk, sizeof chunk, 0);
    if (n == 0) return true;
    if (n < 0) return errno != EINTR && errno != EAGAIN;
  }
}

bool TestClient::Announce(const std::vector<std::string>& hellos, Millis timeout) {
  for (const std::string& hello : hellos) {
    if (!SendFrame(hello)) return false;
  }
  return Sync(timeout);
}

bool TestClient::Sync(Millis timeout) {
  if (!SendFrame("ping")) return false;
  const auto pong = ReadFrame(timeout);
  return pong && *pong == R"({"success":true,"message":"pong"})";
}

}  // namespace quorvane::test
