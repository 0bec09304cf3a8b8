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

SessionPair MakePair(std::chrono::steady_clock::duration patience = kBacklogPatience,
                     size_t limit = 1 << 20) {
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
  pair.session = std::make_shared<ClientSession>(1, fd, "test", limit, patience);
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
  std::string late;
  AppendFrame(late, "late");
  EXPECT_FALSE(SendOrQueue(*pair.session, late)) << "writes fail after a close";
  pair.session.reset();
  EXPECT_FALSE(IsOpenDescriptor(fd));
}

TEST(ClientSession, CloseWakesAWaitingWriterAndAWaitingReader) {
  ClientSession session(2, -1, "none", 16);
  session.budget->Hold(17);  // over its limit: a reader would wait for room
  std::atomic<bool> writerWoken{false};
  std::atomic<bool> readerWoken{false};
  std::thread writer([&] { writerWoken = !session.outgoing.WaitForWork(); });
  std::thread reader([&] {
    session.budget->WaitForRoom([&] { return !session.connected.load(); });
    readerWoken = true;
  });
  std::this_thread::sleep_for(20ms);
  CloseSession(session);
  writer.join();
  reader.join();
  EXPECT_TRUE(writerWoken.load());
  EXPECT_TRUE(readerWoken.load());
}

TEST(ClientSession, RepliesGoOutAtOnceWhenTheSocketIsFree) {
  SessionPair pair = MakePair();
  std::string framed;
  AppendFrame(framed, "one");
  AppendFrame(framed, "two");
  EXPECT_TRUE(SendOrQueue(*pair.session, framed));
  EXPECT_EQ(pair.peer->ReadFrame(), "one");
  EXPECT_EQ(pair.peer->ReadFrame(), "two");
}

// Above its bound a tool is judged by whether it reads: one whose socket takes nothing for the
// patience loses its connection instead of growing the queue; any progress gives it the patience
// again.
TEST(ClientSession, AToolAboveItsBoundThatTakesNothingForItsPatienceLosesItsConnection) {
  SessionPair pair = MakePair(300ms, 1000);
  ClientSession* session = pair.session.get();
  std::string nothing;
  // As if the writer were stuck on this tool: the socket is held and never let go.
  ASSERT_EQ(session->outgoing.ClaimOrQueue(nothing), OutgoingQueue::Claim::kClaimed);
  const auto queue = [&](char fill) {
    OutgoingFrame frame;
    frame.payload.Append(std::string(600, fill));
    return QueueFrame(*session, std::move(frame));
  };
  EXPECT_TRUE(queue('a'));
  EXPECT_TRUE(queue('b')) << "above the bound, within the patience";
  std::this_thread::sleep_for(200ms);
  session->outgoing.Drained(100);  // still above the bound, but the tool took something
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(queue('c')) << "400 ms above the bound, but only 200 ms without progress";
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(queue('d'));
  EXPECT_FALSE(session->connected.load());
  EXPECT_TRUE(pair.peer->WaitClosed());
}

TEST(FrameReader, ALargeAnnouncedFrameReservesOnlyWhatArrives) {
  SessionPair pair = MakePair();
  FrameReader reader(64u << 20);
  const FrameHeader big = EncodeFrameHeader(16u << 20);
  pair.peer->SendRaw(std::string(big.data(), big.size()) + std::string(1000, 'y'));
  std::string_view payload;
  // Until the reader has taken the header and every byte behind it (the rest never comes).
  for (int i = 0; i < 100 && reader.ReservedBytes() <= FrameReader::kBatchBytes; ++i) {
    ASSERT_EQ(reader.Next(payload), FrameReader::Status::NeedMore);
    if (reader.ReservedBytes() > FrameReader::kBatchBytes) break;
    ASSERT_GT(reader.Receive(pair.session->socketFd), 0);
  }
  EXPECT_LE(reader.ReservedBytes(), 2 * FrameReader::kBatchBytes)
      << "a 16 MiB header with 1000 bytes behind it must not commit 16 MiB";
}

}  // namespace
}  // namespace quorvane::test
