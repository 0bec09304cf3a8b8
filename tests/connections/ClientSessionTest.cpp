// Closing a session exactly once and writing whole frames, on a real loopback connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "connections/ClientSession.h"
#include "connections/WireProtocol.h"
#include "support/BridgeTest.h"

namespace quorvane::test {
namespace {

// A session on the server end of a loopback connection, and a tool on the other end.
struct SessionPair {
  std::shared_ptr<ClientSession> session;
  std::unique_ptr<TestClient> peer;
};

SessionPair MakePair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  SessionPair pair;
  pair.peer = TestClient::Connect(ntohs(address.sin_port), "127.0.0.1", false);
  const int fd = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  pair.session = std::make_shared<ClientSession>(1, fd, "test");
  return pair;
}

bool IsOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(ClientSession, ConcurrentClosesShutDownOnceAndKeepTheDescriptorUntilDestroyed) {
  SessionPair pair = MakePair();
  ASSERT_TRUE(pair.peer && pair.session->socketFd >= 0);
  const int fd = pair.session->socketFd;
  std::vector<std::thread> closers;
  for (int i = 0; i < 8; ++i) closers.emplace_back([&] { CloseSession(*pair.session); });
  for (auto& closer : closers) closer.join();
  EXPECT_FALSE(pair.session->connected.load());
  EXPECT_TRUE(pair.peer->WaitClosed()) << "the peer sees the end as soon as the session closes";
  // No other thread can be handed this descriptor number while the record may still use it.
  EXPECT_TRUE(IsOpenDescriptor(fd));
  EXPECT_FALSE(WriteFrameOrClose(*pair.session, "late", 1024)) << "writes fail after a close";
  pair.session.reset();
  EXPECT_FALSE(IsOpenDescriptor(fd));
}

TEST(ClientSession, CloseWithoutASocketStillWakesTheWriter) {
  ClientSession session(2, -1, "none");
  std::atomic<bool> woken{false};
  std::thread writer([&] {
    MutexLock lock(session.outgoingMutex);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (session.connected.load() && std::chrono::steady_clock::now() < deadline) {
      session.outgoingCv.wait_for(session.outgoingMutex, 10s);
    }
    woken = !session.connected.load();
  });
  std::this_thread::sleep_for(20ms);
  CloseSession(session);
  writer.join();
  EXPECT_TRUE(woken.load());
}

TEST(ClientSession, RefusedFramesPutNoByteOnTheWire) {
  for (const std::string& payload : {std::string(), std::string(1025, 'x')}) {
    SessionPair pair = MakePair();
    EXPECT_FALSE(WriteFrameOrClose(*pair.session, payload, 1024));
    EXPECT_FALSE(pair.session->connected.load()) << "a refused frame ends the tool's connection";
    EXPECT_TRUE(pair.peer->WaitClosed());
    EXPECT_FALSE(pair.peer->ReadFrame(50ms)) << "not even a header";
  }
}

TEST(ClientSession, AFrameOfExactlyTheLimitIsWritten) {
  SessionPair pair = MakePair();
  const std::string payload(1024, 'z');
  EXPECT_TRUE(WriteFrameOrClose(*pair.session, payload, 1024));
  EXPECT_EQ(pair.peer->ReadFrame(), payload);
}

TEST(ClientSession, ConcurrentWritersNeverInterleaveFrames) {
  SessionPair pair = MakePair();
  constexpr int kWriters = 4;
  constexpr int kFrames = 100;
  // Large frames, so partial sends happen while the peer reads.
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string payload(200000 + static_cast<size_t>(w), static_cast<char>('a' + w));
      for (int i = 0; i < kFrames; ++i) {
        if (!WriteFrameOrClose(*pair.session, payload, 1 << 20)) return;
      }
    });
  }
  int received[kWriters] = {};
  for (int i = 0; i < kWriters * kFrames; ++i) {
    const auto frame = pair.peer->ReadFrame(10s);
    ASSERT_TRUE(frame) << "frame " << i;
    const int writer = (*frame)[0] - 'a';
    ASSERT_TRUE(writer >= 0 && writer < kWriters);
    ASSERT_EQ(*frame, std::string(200000 + static_cast<size_t>(writer), (*frame)[0]));
    ++received[writer];
  }
  for (auto& writer : writers) writer.join();
  for (int count : received) EXPECT_EQ(count, kFrames);
}

}  // namespace
}  // namespace quorvane::test
