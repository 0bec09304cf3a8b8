// What one tool does never costs another tool its answers or the editor its memory: a tool that
// stops reading, floods commands, reads broadcasts slowly or half-closes its end; and an idle
// bridge sleeps.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/BridgeTest.h"

// The address checker keeps freed memory in quarantine, and the thread checker keeps shadow memory
// for every byte the heap has touched: under either, resident memory says little about our bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QRV_MEMORY_MEASURABLE 0
#else
#define QRV_MEMORY_MEASURABLE 1
#endif

namespace quorvane::test {
namespace {

using Clock = std::chrono::steady_clock;

class LargeFrames : public BridgeTest {
 protected:
  LargeFrames() { frameLimit = 8 << 20; }
};

TEST_F(LargeFrames, AStalledToolNeverDelaysAnotherToolsAnswer) {
  auto stalled = Connect();
  auto reading = Connect();
  ASSERT_TRUE(stalled && reading);
  // Answers far larger than the socket buffers, which the stalled tool never reads (three of
  // them stay within its queue's bound of twice the frame limit).
  const std::string big = "{\"blob\":\"" + std::string(4 << 20, 'x') + "\"}";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(stalled->SendFrame(R"({"request_id":"s)" + std::to_string(i) + "\"}"));
    AnswerOne([&](const std::string&) { return big; });
  }
  ASSERT_TRUE(reading->SendFrame(R"({"request_id":"r"})"));
  const auto sent = Clock::now();
  AnswerOne([](const std::string&) { return R"({"ok":1})"; });
  EXPECT_EQ(reading->ReadFrame(), R"({"ok":1,"request_id":"r"})");
  EXPECT_LT(Clock::now() - sent, 1s);
  EXPECT_TRUE(reading->Sync()) << "pongs are not held up either";
  EXPECT_EQ(QRV_GetConnectionCount(), 2) << "the stalled tool is still connected";
}

// An editor that answers a burst in one update: eight answers of 900 KB, 7.2 MB against the
// tool's bound of 4 MiB. A tool that reads at full speed drains them and keeps its connection.
TEST_F(BridgeTest, AToolThatReadsGetsEveryAnswerOfABurstLargerThanItsBound) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  constexpr int kAnswers = 8;
  for (int round = 0; round < 3; ++round) {
    std::vector<HostCommand> commands;
    for (int i = 0; i < kAnswers; ++i) {
      ASSERT_TRUE(client->SendFrame(R"({"request_id":")" + std::to_string(i) + "\"}"));
      auto command = BeginNextCommand();
      ASSERT_TRUE(command);
      commands.push_back(*command);
    }
    std::string answer = "{\"blob\":\"" + std::string(900000, 'a') + "\"}";
    for (const HostCommand& command : commands) ASSERT_TRUE(Respond(command.id, answer));
    answer.pop_back();
    for (int i = 0; i < kAnswers; ++i) {
      const auto frame = client->ReadFrame(10s);
      ASSERT_TRUE(frame) << "round " << round << ": " << i << " of " << kAnswers << " answers";
      EXPECT_EQ(*frame, answer + ",\"request_id\":\"" + std::to_string(i) + "\"}");
    }
  }
  EXPECT_TRUE(client->Sync());
}

// A tool with a small receive buffer, connected by hand: TestClient leaves the buffer to the
// system, which grows it far beyond a large answer.
SocketHandle ConnectWithSmallReceiveBuffer(int port) {
  const SocketHandle fd = ConnectTo("127.0.0.1", port, false, 16 << 10);
  if (fd == kNoSocket) return kNoSocket;
  SetReceiveTimeout(fd, 5s);
  for (char c = 0; c != '\n';) {
    if (ReceiveSome(fd, &c, 1) != 1) {
      CloseSocket(fd);
      return kNoSocket;
    }
  }
  return fd;
}

// While the writer is stuck on an answer the tool does not read yet, the tool's reader, which
// expects another answer, must sleep between the tool's pings, not spin.
TEST_F(LargeFrames, AReaderWaitsWithoutSpinningWhileTheWriterHoldsTheSocket) {
  const SocketHandle fd = ConnectWithSmallReceiveBuffer(port);
  ASSERT_NE(fd, kNoSocket);
  const std::string ping = Frame("ping");
  const std::string commands = Frame("big") + Frame("pending");
  ASSERT_TRUE(SendEverything(fd, commands));
  const auto big = BeginNextCommand();
  const auto pending = BeginNextCommand();
  ASSERT_TRUE(big && pending);
  const std::string answer(8 << 20, 'x');
  ASSERT_TRUE(Respond(big->id, answer));
  std::this_thread::sleep_for(200ms);  // the writer is in its send now, the buffers full
  const double before = ProcessCpuSeconds();
  const auto start = Clock::now();
  while (Clock::now() - start < 3s) {
    ASSERT_TRUE(SendEverything(fd, ping));
    std::this_thread::sleep_for(2ms);
  }
  const double used = ProcessCpuSeconds() - before;
  EXPECT_LT(used, 1.0) << "seconds of processor time in 3 s";
  ASSERT_TRUE(Respond(pending->id, "later"));
  // Then it all arrives: the answer, every pong, and the other answer.
  ShutdownSending(fd);
  size_t total = 0;
  char buffer[1 << 16];
  for (std::ptrdiff_t n; (n = ReceiveSome(fd, buffer, sizeof buffer)) > 0;) {
    total += static_cast<size_t>(n);
  }
  CloseSocket(fd);
  EXPECT_GT(total, answer.size() + 8 + 13);
}

TEST_F(BridgeTest, AFloodOfCommandsTheHostDoesNotTakeIsHeldBackByTheSocketNotByMemory) {
  auto flooding = Connect();
  auto other = Connect();
  ASSERT_TRUE(flooding && other);
  ASSERT_TRUE(flooding->Sync());
  const long before = ResidentKilobytes();
  constexpr int kFrames = 2000;  // 125 MiB of commands, against a bound of 4 MiB
  const std::string command(64 << 10, 'c');
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < kFrames; ++i) {
      std::string frame = command;
      frame.replace(0, 8, std::to_string(10000000 + i));
      if (!flooding->SendFrame(frame)) return;
      ++sent;
    }
  });
  // The tool fills the bridge's budget and then its socket buffers, and blocks.
  int last = -1;
  for (int i = 0; i < 100 && sent.load() != last; ++i) {
    last = sent.load();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(sent.load(), kFrames) << "the tool was never held back";
  if (QRV_MEMORY_MEASURABLE) {
    EXPECT_LT(ResidentKilobytes() - before, 24 * 1024) << "the bound is 4 MiB";
  }
  EXPECT_TRUE(other->Sync()) << "other tools are served meanwhile";
  // Nothing was dropped or reordered: the host gets every command once it takes them.
  for (int i = 0; i < kFrames; ++i) {
    const auto taken = BeginNextCommand(10s);
    ASSERT_TRUE(taken) << "command " << i;
    ASSERT_EQ(taken->payload.substr(0, 8), std::to_string(10000000 + i));
    ASSERT_TRUE(Respond(taken->id, "done"));
  }
  sender.join();
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(flooding->ReadFrame(10s), "done") << "answer " << i;
  }
}

TEST_F(BridgeTest, ABroadcastToolThatStopsReadingIsDroppedWhileAReaderKeepsEverything) {
  auto normal = Connect();
  auto stopping = Connect();
  ASSERT_TRUE(normal && stopping);
  ASSERT_TRUE(normal->Hello(2) && stopping->Hello(2));
  ASSERT_TRUE(normal->Sync() && stopping->Sync());
  // 64 KiB each, until the tool that stops reading is dropped; the bound per tool is 4 MiB.
  std::atomic<int> received{0};
  std::atomic<bool> inOrder{true};
  std::thread reader([&] {
    for (int i = 0;; ++i) {
      const auto frame = normal->ReadFrame(10s);
      if (frame == "end") return;
      if (!frame || frame->substr(0, 8) != std::to_string(10000000 + i)) {
        inOrder = false;
        return;
      }
      ++received;
    }
  });
  std::atomic<int> takenBeforeStopping{0};
  std::thread stoppingReader([&] {
    // Reads slowly at first, far behind the broadcasts: a tool that reads keeps its connection.
    // Then it stops reading, and only then may it be dropped.
    for (int i = 0; i < 40 && stopping->ReadFrame(10s); ++i) {
      ++takenBeforeStopping;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::string message(64 << 10, 'b');
  const auto deadline = Clock::now() + 60s;
  int sent = 0;
  for (; inOrder.load() && Clock::now() < deadline; ++sent) {
    if (sent > 2000 && QRV_GetConnectionCount() == 1) break;
    // The host paces itself by the normal reader (at most 1 MiB ahead), as a sound host would.
    while (sent - received.load() > 16 && inOrder.load() && Clock::now() < deadline) {
      std::this_thread::yield();
    }
    message.replace(0, 8, std::to_string(10000000 + sent));
    ASSERT_EQ(QRV_NotifyAll(message.data(), static_cast<int>(message.size())), 1);
  }
  ASSERT_EQ(QRV_NotifyAll("end", 3), 1);
  reader.join();
  stoppingReader.join();
  EXPECT_TRUE(inOrder.load());
  EXPECT_EQ(received.load(), sent);
  EXPECT_EQ(takenBeforeStopping.load(), 40) << "dropped while it still read";
  EXPECT_EQ(QRV_GetConnectionCount(), 1) << "the tool that stopped reading was dropped";
  EXPECT_TRUE(stopping->WaitClosed());
}

TEST_F(BridgeTest, AToolThatHalfClosesStillGetsItsPendingAnswers) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->SendFrame(R"({"request_id":"a"})"));
  ASSERT_TRUE(client->SendFrame(R"({"request_id":"b"})"));
  ASSERT_TRUE(client->SendFrame("ping"));
  ShutdownSending(client->fd());
  EXPECT_EQ(client->ReadFrame(), R"({"success":true,"message":"pong"})");
  std::this_thread::sleep_for(100ms);
  AnswerOne([](const std::string&) { return R"({"n":1})"; });
  AnswerOne([](const std::string&) { return R"({"n":2})"; });
  EXPECT_EQ(client->ReadFrame(), R"({"n":1,"request_id":"a"})");
  EXPECT_EQ(client->ReadFrame(), R"({"n":2,"request_id":"b"})");
  EXPECT_TRUE(client->WaitClosed()) << "then the connection ends as usual";
  EXPECT_TRUE(WaitUntil([] { return QRV_GetConnectionCount() == 0; }));
}

TEST_F(BridgeTest, AnIdleBridgeWithManyBroadcastToolsSleeps) {
  std::vector<std::unique_ptr<TestClient>> tools;
  for (int i = 0; i < 50; ++i) {
    tools.push_back(Connect());
    ASSERT_NE(tools.back(), nullptr);
    ASSERT_TRUE(tools.back()->Hello(2));
    ASSERT_TRUE(tools.back()->Sync());
  }
  std::this_thread::sleep_for(200ms);
  const long before = OtherThreadsContextSwitches();
  std::this_thread::sleep_for(2s);
  // Waking ten times a second, 101 threads would switch about 2000 times here.
  EXPECT_LT(OtherThreadsContextSwitches() - before, 40);
  EXPECT_TRUE(tools.front()->Sync());
}

}  // namespace
}  // namespace quorvane::test
