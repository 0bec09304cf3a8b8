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
    if (testWakes) return;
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
  // The test plays the waker itself: wake-ups are only counted.
  bool testWakes = false;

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

// An answer handed to the waker to carry, as the host hands a command with its answer.
class CarriedText final : public SpareCommand {
 public:
  CarriedText(std::string answer, const std::shared_ptr<Connection>& to, std::atomic<int>& ended)
      : text(std::move(answer)), connection(to), budget(to->budget), ends(ended) {
    budget->BeginCarry();
  }
  ~CarriedText() override { ++ends; }
  void MoveFrameInto(OutgoingFrame& frame) noexcept override {
    frame.payload.Append(text);
    frame.isResponse = true;
  }
  std::shared_ptr<Connection> Destination() const noexcept override { return connection.lock(); }
  InboundBudget* Budget() const noexcept override { return budget.get(); }
  void Recycle() noexcept override { delete this; }

 private:
  const std::string text;
  const std::weak_ptr<Connection> connection;
  const std::shared_ptr<InboundBudget> budget;
  std::atomic<int>& ends;
};

// Hands `text` for `to` to the waker, as the host hands an answered command; one the waker refuses
// is taken back and freed, as the host does.
bool Carry(WriterWaker& waker, const std::string& text, const std::shared_ptr<Connection>& to,
           std::atomic<int>& ended) {
  auto* answer = new CarriedText(text, to, ended);
  if (waker.Carry(answer)) return true;
  to->budget->EndCarry();
  delete answer;
  return false;
}

// Waits, a while at most, until `count` carried answers have been let go.
void WaitUntilEnded(const std::atomic<int>& ended, int count) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ended.load() != count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
}

// The waker carries answers only while it serves a run: it refuses them before, and after a stop,
// which frees what it had not reached and counts it out of its tool's budget. While it serves,
// everything it carries reaches the tool in the order carried, and counts out once queued.
TEST(Connection, TheWakerCarriesAnswersInOrderOnlyWhileItServesARun) {
  SessionPair pair = MakePair();
  WriterWaker waker;
  auto owner = std::make_shared<ThreadOwner>(&waker);
  auto connection =
      MakeConnection(DuplicateSocket(pair.session->socketFd), kBacklogPatience, 1 << 20, owner);
  ASSERT_TRUE(connection->StartWriter());
  std::atomic<int> ended{0};
  const auto carry = [&](const std::string& text) { return Carry(waker, text, connection, ended); };
  EXPECT_FALSE(carry("early")) << "carried before the run";

  waker.Reset();
  ASSERT_TRUE(carry("one"));
  ASSERT_TRUE(carry("two"));
  EXPECT_TRUE(connection->budget->Carrying());
  waker.Stop();
  EXPECT_FALSE(connection->budget->Carrying()) << "what the stop dropped still counts";
  EXPECT_EQ(ended.load(), 3) << "the stop frees what it had not reached";
  EXPECT_FALSE(carry("late")) << "carried after the stop";

  waker.Reset();
  std::thread wakerThread([&] { waker.Run(); });
  constexpr int kAnswers = 200;
  for (int i = 0; i < kAnswers; ++i) {
    ASSERT_TRUE(carry(std::to_string(i)));
    if (i % 20 == 0) std::this_thread::sleep_for(1ms);  // the waker goes to sleep now and then
  }
  for (int i = 0; i < kAnswers; ++i) ASSERT_EQ(pair.peer->ReadFrame(), std::to_string(i));
  WaitUntilEnded(ended, 4 + kAnswers);
  EXPECT_EQ(ended.load(), 4 + kAnswers);
  EXPECT_FALSE(connection->budget->Carrying());
  waker.Stop();
  wakerThread.join();
  waker.Clear();
  connection->Close();
  owner->JoinAll();
}

// A host that answers once per frame teaches the waker its pace, and the waker then rests until
// just before the next frame is due instead of sleeping until woken. Answers far ahead of the
// pace, just before and after the due time, past the naps around it, and a new pace: every one
// arrives, in order, and a stop during a rest ends the waker.
TEST(Connection, AWakerRestingUntilTheNextFrameCarriesEveryAnswerOnOrOffThePace) {
  SessionPair pair = MakePair();
  WriterWaker waker;
  auto owner = std::make_shared<ThreadOwner>(&waker);
  auto connection =
      MakeConnection(DuplicateSocket(pair.session->socketFd), kBacklogPatience, 1 << 20, owner);
  ASSERT_TRUE(connection->StartWriter());
  std::atomic<int> ended{0};
  waker.Reset();
  std::thread wakerThread([&] { waker.Run(); });

  // Each burst: how long after the one before it comes, and how many answers it carries.
  struct Burst {
    std::chrono::microseconds after;
    int answers;
  };
  const std::vector<Burst> bursts = {
      {0us, 3},     {8000us, 3},  {8000us, 1},  {8000us, 3},   // the pace is learnt
      {2000us, 1},                                             // far ahead of it
      {8000us, 2},  {8000us, 1},  {7700us, 2},  {8000us, 1},   // just before the due time
      {8300us, 1},  {8000us, 2},  {8900us, 1},  {9500us, 2},   // in the naps, and past them
      {20000us, 1}, {20000us, 2}, {20000us, 1}, {20000us, 1},  // a new pace
  };
  int sent = 0;
  int read = 0;
  auto at = std::chrono::steady_clock::now();
  for (size_t i = 0; i < bursts.size(); ++i) {
    at += bursts[i].after;
    std::this_thread::sleep_until(at);
    for (int n = 0; n < bursts[i].answers; ++n) {
      ASSERT_TRUE(Carry(waker, std::to_string(sent++), connection, ended));
    }
    for (; read < sent; ++read) {
      ASSERT_EQ(pair.peer->ReadFrame(), std::to_string(read)) << "burst " << i;
    }
  }
  std::this_thread::sleep_until(at + 5ms);  // resting until the next burst of the pace
  waker.Stop();
  wakerThread.join();
  WaitUntilEnded(ended, sent);
  EXPECT_EQ(ended.load(), sent);
  EXPECT_FALSE(connection->budget->Carrying());
  waker.Clear();
  connection->Close();
  owner->JoinAll();
}

void WaitUntilAnswered(Connection& connection) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (connection.budget->Unanswered() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
}

// The waker writes for a sleeping writer without ever waiting for the socket: an answer the tool's
// socket cannot take whole is finished by the tool's writer, and what is queued behind it follows
// it whole and in order.
TEST(Connection, WhatTheSocketDoesNotTakeAtOnceGoesOnInTheWriterWithoutLoss) {
  SessionPair pair = MakePair();
  auto owner = std::make_shared<ThreadOwner>();
  owner->testWakes = true;
  const SocketHandle fd = DuplicateSocket(pair.session->socketFd);
  SetSendBuffer(fd, 64 << 10);
  // A send that waited for the tool would fail here instead of hanging the test.
  SetSendTimeout(fd, 3s);
  auto connection = MakeConnection(fd, kBacklogPatience, 64 << 20, owner);
  ASSERT_TRUE(connection->StartWriter());
  std::this_thread::sleep_for(50ms);  // the writer sleeps

  std::string big(4 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
  const std::vector<std::string> after = {"one", "two", "three"};
  for (size_t i = 0; i < 1 + after.size(); ++i) connection->budget->Expect();
  ASSERT_TRUE(connection->QueueResponse(Response(big)));
  EXPECT_EQ(owner->wakeUps.load(), 1);
  const auto start = std::chrono::steady_clock::now();
  connection->SendQueued();  // as the waker: the tool reads nothing yet
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the waker waited for the socket";
  for (const std::string& text : after) {
    ASSERT_TRUE(connection->QueueResponse(Response(text)));
    connection->SendQueued();  // the writer holds the socket now: nothing to do here
  }
  EXPECT_EQ(pair.peer->ReadFrame(10s), big);
  for (const std::string& text : after) EXPECT_EQ(pair.peer->ReadFrame(), text);
  WaitUntilAnswered(*connection);
  EXPECT_EQ(connection->budget->Unanswered(), 0u) << "every written answer is counted";
  EXPECT_TRUE(connection->IsOpen());
  connection->Close();
  owner->JoinAll();
}

// The waker's sends, the hand-overs to the writer and the writer's own batches race for one
// socket while the tool reads slowly: every answer arrives whole and in the order it was queued.
TEST(Connection, TheWakerAndTheWriterNeverInterleaveOrReorderOneToolsAnswers) {
  SessionPair pair = MakePair();
  WriterWaker waker;
  waker.Reset();
  std::thread wakerThread([&] { waker.Run(); });
  auto owner = std::make_shared<ThreadOwner>(&waker);
  const SocketHandle fd = DuplicateSocket(pair.session->socketFd);
  SetSendBuffer(fd, 256 << 10);
  SetNoDelay(fd);
  auto connection = MakeConnection(fd, kBacklogPatience, 64 << 20, owner);
  ASSERT_TRUE(connection->StartWriter());
  constexpr int kAnswers = 300;
  const auto text = [](int i) {
    // Mostly small, now and then far more than the socket takes at once.
    const size_t size = i % 10 == 0 ? 1500000 : static_cast<size_t>(i % 7) * 300;
    return std::to_string(i) + "." + std::string(size, static_cast<char>('a' + i % 26));
  };
  for (int i = 0; i < kAnswers; ++i) connection->budget->Expect();
  std::thread host([&] {
    for (int i = 0; i < kAnswers; ++i) {
      if (!connection->QueueResponse(Response(text(i)))) return;
      if (i % 16 == 0) std::this_thread::sleep_for(100us);  // the waker sleeps now and then
    }
  });
  int arrived = 0;
  for (; arrived < kAnswers; ++arrived) {
    if (arrived % 25 == 0) std::this_thread::sleep_for(5ms);  // a slow reader
    const auto frame = pair.peer->ReadFrame(10s);
    if (frame != text(arrived)) break;
  }
  EXPECT_EQ(arrived, kAnswers) << "answer " << arrived << " missing, cut or out of order";
  host.join();
  WaitUntilAnswered(*connection);
  EXPECT_EQ(connection->budget->Unanswered(), 0u);
  waker.Stop();
  wakerThread.join();
  waker.Clear();
  connection->Close();
  owner->JoinAll();
}

// Plays a host that answers every request before the reader is done with its receive: the answer
// is queued from inside OnRequest. `expected`: the answer is counted as awaited, as a relayed
// command's is.
class InstantHost final : public ConnectionHandler {
 public:
  explicit InstantHost(bool countAsExpected) : expected(countAsExpected) {}
  bool OnRequest(Connection& from, FrameReader&, std::string_view payload, std::string&,
                 HeldCommands&) override {
    if (!from.StartWriter()) return false;
    if (expected) from.budget->Expect();
    OutgoingFrame frame;
    if (expected) {
      frame.payload.Append(std::string(payload));
      frame.isResponse = true;
    } else {
      AppendFrame(frame.framed, payload);
    }
    return from.QueueResponse(std::move(frame));
  }
  void QueueHeld(Connection&, HeldCommands&) override {}
  std::string_view RenderResponse(const OutgoingFrame& frame, std::string&) override {
    return frame.payload.View();
  }
  void OnClosed(Connection&) override {}

 private:
  const bool expected;
};

// A reader that has received commands counts as awake for their answers from the receive on: an
// answer given while it still handles the receive is written by the reader itself, with no
// wake-up asked of the owner; and one it does not wait for (nothing counted as awaited) goes to the
// writer once the reader is awake no more, so nothing is left behind either way.
TEST(Connection, AnswersGivenWhileTheReaderHandlesItsReceiveAreNeverLeftBehind) {
  for (const bool expected : {true, false}) {
    SCOPED_TRACE(expected ? "an awaited answer" : "a frame nobody waits for");
    SessionPair pair = MakePair();
    InstantHost host(expected);
    auto owner = std::make_shared<ThreadOwner>();
    owner->testWakes = true;  // a wake-up asked of the owner reaches nobody
    auto connection = MakeConnection(DuplicateSocket(pair.session->socketFd), kBacklogPatience,
                                     1 << 20, owner, host);
    std::thread reader([connection] { connection->Serve(); });
    ASSERT_TRUE(pair.peer->ReadGreeting());
    for (const std::string text : {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}) {
      ASSERT_TRUE(pair.peer->SendFrame(text));
      EXPECT_EQ(pair.peer->ReadFrame(), text);
    }
    if (expected) {
      EXPECT_EQ(owner->wakeUps.load(), 0) << "the reader wrote its answers itself";
    }
    connection->Close();
    reader.join();
    owner->JoinAll();
  }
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
