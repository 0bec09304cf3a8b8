// A loopback tool for tests: connects, reads the greeting, sends and receives frames. Every read
// has a time-out. It needs nothing from the library, so tests of separate programs use it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/System.h"

namespace quorvane::test {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

class TestClient {
 public:
  // Connects to `host` (a numeric loopback address) at `port`; nullptr when the connect fails.
  // With `readGreeting` the greeting line is read (and kept in greeting()) before returning,
  // waiting at most 30 s for it.
  static std::unique_ptr<TestClient> Connect(int port, const char* host = "127.0.0.1",
                                             bool readGreeting = true);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // The greeting line without its line feed; empty when none was read.
  const std::string& greeting() const { return greetingLine; }
  // Reads up to and including the line feed; nullopt on time-out or close.
  std::optional<std::string> ReadGreeting(Millis timeout = 5s);
  // True once a read has seen the server end the connection (EOF or an error).
  bool ended() const { return endSeen; }

  bool SendFrame(std::string_view payload);
  bool SendRaw(std::string_view bytes);
  // One frame's payload, or nullopt on time-out, close or a malformed header.
  std::optional<std::string> ReadFrame(Millis timeout = 5s);
  // True when nothing arrives for `quiet`.
  bool NothingArrives(Millis quiet = 300ms);
  // True once the server has ended the connection (EOF or reset) within `timeout`; bytes that
  // arrive first are discarded.
  bool WaitClosed(Millis timeout = 5s);
  // Sends "CLIENT_VERSION=<v>" (and waits nothing: hellos are never answered).
  bool Hello(int version) { return SendFrame("CLIENT_VERSION=" + std::to_string(version)); }
  // Sends a ping and waits for the pong, which proves every earlier frame has been handled
  // (commands past the tool's budget are then read and held, and may still wait to be queued).
  bool Sync(Millis timeout = 5s);
  // Sends each hello line, then syncs: the bridge has taken them all when this returns true.
  bool Announce(const std::vector<std::string>& hellos, Millis timeout = 5s);

  SocketHandle fd() const { return socketFd; }
  uint16_t localPort() const { return local; }
  void Close();

 private:
  TestClient(SocketHandle socket, uint16_t localPort) : socketFd(socket), local(localPort) {}
  bool ReceiveExactly(char* data, size_t size, std::chrono::steady_clock::time_point deadline);

  SocketHandle socketFd;
  uint16_t local;
  std::string greetingLine;
  std::string pending;  // bytes read past the greeting line
  bool endSeen = false;
};

std::string Frame(std::string_view payload);  // header + payload, as raw bytes

}  // namespace quorvane::test
