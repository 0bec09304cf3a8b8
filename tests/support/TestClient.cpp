#include "support/TestClient.h"

#include <algorithm>
#include <cstring>

#include "support/System.h"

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
  const SocketHandle socket = ConnectTo(host, port);
  if (socket == kNoSocket) return nullptr;
  std::unique_ptr<TestClient> client(new TestClient(socket, LocalPort(socket)));
  // The bridge greets once it has looked up who owns the tool's end, which under Wine means
  // reading the TCP table: tens of milliseconds, seconds for ten tools at once on a busy machine.
  if (readGreeting && !client->ReadGreeting(30s)) return nullptr;
  return client;
}

TestClient::~TestClient() { Close(); }

void TestClient::Close() {
  CloseSocket(socketFd);
  socketFd = kNoSocket;
}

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
    const std::ptrdiff_t n = ReceiveSome(socketFd, chunk, sizeof chunk);
    if (n <= 0) {
      endSeen = true;
      return std::nullopt;
    }
    pending.append(chunk, static_cast<size_t>(n));
  }
}

bool TestClient::SendRaw(std::string_view bytes) { return SendEverything(socketFd, bytes); }

bool TestClient::SendFrame(std::string_view payload) { return SendRaw(Frame(payload)); }

bool TestClient::ReceiveExactly(char* data, size_t size,
                                std::chrono::steady_clock::time_point deadline) {
  const size_t fromPending = std::min(size, pending.size());
  std::memcpy(data, pending.data(), fromPending);
  pending.erase(0, fromPending);
  size_t filled = fromPending;
  while (filled < size) {
    if (!WaitReadable(socketFd, deadline)) return false;
    const std::ptrdiff_t n = ReceiveSome(socketFd, data + filled, size - filled);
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
    // The end of the stream, or a reset: either way the server has ended the connection.
    if (ReceiveSome(socketFd, chunk, sizeof chunk) <= 0) return true;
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
