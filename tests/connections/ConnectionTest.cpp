// Closing a connection exactly once and writing whole frames, on a real loopback connection, with
// a handler and an owner of the test's own.
#include <atomic>
#include <thread>
#include <vector>

#include "connections/Connection.h"
#include "connections/WireProtocol.h"
#include "connections/WriterWaker.h"
#include "support/BridgeTest.h"

namespace quorvane::test {
namespace {

// Answers nothing and renders the host's bytes unchanged, or behind `prefix`.
class PlainHandler final : public ConnectionHandler {
 public:
  explicit PlainHandler(std::string renderPrefix = "") : prefix(std::move(renderPrefix)) {}
  bool OnRequest(Connection&, FrameReader&, std::string_view, std::string&,
                 HeldCommands&) override {
    return true;
  }
  void QueueHeld(Connection&, HeldCommands&) override {}
  std::string_view RenderResponse(const OutgoingFrame& frame, std::string& storage) override {
    if (prefix.empty()) return frame.payload.View();
    storage = prefix + std::string(frame.payload.View());
    return storage;
  }
  void OnClosed(Connection&) override {}

 private:
  const std::string prefix;
};

// Runs the connection's threads and joins them when it goes.
// Runs the connection's threads; a test closes the connection and joins them. Wake-ups go to
// `waker` when one is given, else straight to the writer, and are counted.
class ThreadOwner final : public ConnectionOwner {
 public:
  explicit ThreadOwner(WriterWaker* writerWaker = nullptr) : waker(writerWaker) {}
  ~ThreadOwner() override { JoinAll(); }
  bool StartThread(std::function<void()> body) override {
    threads.emplace_back(std::move(body));
    return true;
  }
  void WakeWriterSoon(std::shared_ptr<Connection> connection) override {
    ++wakeUps;
    if (waker != nullptr) {
      waker->WakeSoon(std::move(connection));
    } else {
      connection->outgoing.WakeWriter();
    }
  }
  void Forget(Connection&) override {}
  void JoinAll() {
    for (auto& thread : threads) {
      if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
  }

  std::atomic<int> wakeUps{0};

 private:
  WriterWaker* waker;
  std::vector<std::thread> threads;
};

PlainHandler plainHandler;
AwakeReaders awakeReaders;

std::shared_ptr<Connection> MakeConnection(SocketHandle fd,
                                           std::chrono::steady_clock::duration patience,
                                           size_t limit,
                                           std::shared_ptr<ConnectionOwner> owner = nullptr,
                                           ConnectionHandler& handler = plainHandler) {
  ConnectionSettings settings;
  settings.greeting = std::make_shared<const std::string>("hello\n");
  settings.maxFrameBytes = 1 << 20;
  settings.backlogBytes = limit;
  settings.backlogPatience = patience;
  if (!owner) owner = std::make_shared<ThreadOwner>();
  return std::make_shared<Connection>(1, fd, "test", settings, handler, std::move(owner),
                                      awakeReaders);
}

// A connection on the server end of a loopback connection, and a tool on the other end.
struct SessionPair {
  std::shared_ptr<Connection> session;
  std::unique_ptr<TestClient> peer;
};

SessionPair MakePair(std::chrono::steady_clock::duration patience = kBacklogPatience,
                     size_t limit = 1 << 20) {
  const Listening listener = ListenOn("127.0.0.1");
  SessionPair pair;
  pair.peer = TestClient::Connect(listener.port, "127.0.0.1", false);
  const SocketHandle accepted = AcceptOne(listener.socket);
  CloseSocket(listener.socket);
  pair.session = MakeConnection(accepted, patience, limit);
  return pair;
}

TEST(Connection, ConcurrentClosesShutDownOnceAndKeepTheDescriptorUntilDestroyed) {
  SessionPair pair = MakePair();
  ASSERT_TRUE(pair.peer && pair.session->socketFd >= 0);
  const SocketHandle fd = pair.session->socketFd;
  std::vector<std::thread> closers;
  for (int i = 0; i < 8; ++i) closers.emplace_back([&] { pair.session->Close(); });
  for (auto& closer : closers) closer.join();
  EXPECT_FALSE(pair.session->IsOpen());
  EXPECT_TRUE(pair.peer->WaitClosed()) << "the peer sees the end as soon as the session closes";
  // No other thread can be handed this descriptor number while the record may still use it.
  EXPECT_TRUE(IsOpenSocket(fd));
  std::string late;
  AppendFrame(late, "late");
  EXPECT_FALSE(pair.session->SendReplies(late)) << "writes fail after a close";
  pair.session.reset();
  EXPECT_FALSE(IsOpenSocket(fd));
}

TEST(Connection, CloseWakesAWaitingWriterAndAWaitingReader) {
  const std::shared_ptr<Connection> connection = MakeConnection(-1, kBacklogPatience, 16);
  Connection& session = *connection;
  session.budget->Hold(17);  // over its limit: a reader would wait for room
  std::atomic<bool> writerWoken{false};
  std::atomic<bool> readerWoken{false};
  std::thread writer([&] { writerWoken = !session.outgoing.WaitForWork(); });
  std::thread reader([&] {
    session.budget->WaitForRoom([&] { return !session.IsOpen(); });
    readerWoken = true;
  });
  std::this_thread::sleep_for(20ms);
  session.Close();
  writer.join();
  reader.join();
  EXPECT_TRUE(writerWoken.load());
  EXPECT_TRUE(readerWoken.load());
}

TEST(Connection, RepliesGoOutAtOnceWhenTheSocketIsFree) {
  SessionPair pair = MakePair();
  std::string framed;
  AppendFrame(framed, "one");
  AppendFrame(framed, "two");
  EXPECT_TRUE(pair.session->SendReplies(framed));
  EXPECT_EQ(pair.peer->ReadFrame(), "one");
  EXPECT_EQ(pair.peer->ReadFrame(), "two");
}

// Above its bound a tool is judged by whether it reads: one whose socket takes nothing for the
// patience loses its connection instead of growing the queue; any progress gives it the patience
// again.
TEST(Connection, AToolAboveItsBoundThatTakesNothingForItsPatienceLosesItsConnection) {
  SessionPair pair = MakePair(300ms, 1000);
  Connection* session = pair.session.get();
  std::string nothing;
  // As if the writer were stuck on this tool: the socket is held and never let go.
  ASSERT_EQ(session->outgoing.ClaimOrQueue(nothing), OutgoingQueue::Claim::kClaimed);
  const auto queue = [&](char fill) {
    OutgoingFrame frame;
    frame.payload.Append(std::string(600, fill));
    return session->QueueResponse(std::move(frame));
  };
  EXPECT_TRUE(queue('a'));
  EXPECT_TRUE(queue('b')) << "above the bound, within the patience";
  std::this_thread::sleep_for(200ms);
  session->outgoing.Drained(100);  // still above the bound, but the tool took something
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(queue('c')) << "400 ms above the bound, but only 200 ms without progress";
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(queue('d'));
  EXPECT_FALSE(session->IsOpen());
  EXPECT_TRUE(pair.peer->WaitClosed());
}

OutgoingFrame Response(const std::string& text) {
  OutgoingFrame frame;
  frame.payload.Append(text);
  frame.isResponse = true;
  return frame;
}

// The writer protocol without a bridge: a response queued for a sleeping writer asks the owner to
// wake it, and goes out as the handler renders it, the tool's answer counted.
TEST(Connection, AResponseIsRenderedByTheHandlerAndWrittenOnceTheWriterIsWoken) {
  SessionPair pair = MakePair();
  PlainHandler rendering("rendered:");
  auto owner = std::make_shared<ThreadOwner>();
  auto connection = MakeConnection(DuplicateSocket(pair.session->socketFd), kBacklogPatience,
                                   1 << 20, owner, rendering);
  connection->budget->Expect();
  ASSERT_TRUE(connection->StartWriter());
  EXPECT_TRUE(connection->StartWriter()) << "a second start finds the writer there";
  std::this_thread::sleep_for(50ms);  // the writer is asleep by now, or finds the frame itself
  ASSERT_TRUE(connection->QueueResponse(Response("one")));
  EXPECT_EQ(pair.peer->ReadFrame(), "rendered:one");
  EXPECT_LE(owner->wakeUps.load(), 1);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (connection->budget->Unanswered() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(connection->budget->Unanswered(), 0u) << "a written answer is counted";
  connection->Close();
  owner->JoinAll();
}

// The waker hands wake-ups on from its own thread; once it is stopped, a wake-up is given at once
// by whoever asks, so no answer waits for a waker that is gone.
TEST(Connection, TheWakerWakesWritersAndAStoppedWakerLeavesItToTheCaller) {
  SessionPair pair = MakePair();
  WriterWaker waker;
  waker.Reset();
  std::thread wakerThread([&] { waker.Run(); });
  auto owner = std::make_shared<ThreadOwner>(&waker);
  auto connection =
      MakeConnection(DuplicateSocket(pair.session->socketFd), kBacklogPatience, 1 << 20, owner);
  ASSERT_TRUE(connection->StartWriter());
  for (const std::string text : {"a", "b", "c"}) {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(connection->QueueResponse(Response(text)));
    EXPECT_EQ(pair.peer->ReadFrame(), text);
  }
  waker.Stop();
  wakerThread.join();
  for (const std::string text : {"d", "e"}) {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(connection->QueueResponse(Response(text)));
    EXPECT_EQ(pair.peer->ReadFrame(), text) << "after the waker stopped";
  }
  waker.Clear();
  connection->Close();
  owner->JoinAll();
}

// The waker's thread stays awake a while after each batch and then sleeps: an answer that comes
// just as it gives up must wake it all the same. Gaps on both sides of that while, many times.
TEST(Connection, TheWakerWakesWritersWhateverTheGapBetweenAnswers) {
  SessionPair pair = MakePair();
  WriterWaker waker;
  waker.Reset();
  std::thread wakerThread([&] { waker.Run(); });
  auto owner = std::make_shared<ThreadOwner>(&waker);
  auto connection =
      MakeConnection(DuplicateSocket(pair.session->socketFd), kBacklogPatience, 1 << 20, owner);
  ASSERT_TRUE(connection->StartWriter());
  int sent = 0;
  for (int round = 0; round < 20; ++round) {
    for (const auto gap : {0us, 20us, 40us, 50us, 60us, 100us, 300us}) {
      const auto until = std::chrono::steady_clock::now() + gap;
      while (std::chrono::steady_clock::now() < until) {
      }
      const std::string text = std::to_string(++sent);
      ASSERT_TRUE(connection->QueueResponse(Response(text)));
      ASSERT_EQ(pair.peer->ReadFrame(), text) << "after a gap of " << gap.count() << " us";
    }
  }
  waker.Stop();
  wakerThread.join();
  waker.Clear();
  connection->Close();
  owner->JoinAll();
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
