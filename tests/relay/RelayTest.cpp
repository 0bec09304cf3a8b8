// Routing the host's responses back to the tool that asked.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/BackgroundThread.h"
#include "support/BridgeTest.h"

namespace quorvane::test {
namespace {

class DispatchTest : public BridgeTest {
 protected:
  DispatchTest() {
    frameLimit = 1024;
    dataPath = "/home/u/proj/Assets";
  }
  // Two host threads answer a tool that reads and one that never does, then the bridge stops in
  // the middle of a burst. Host threads that pause now and then find the readers asleep, and
  // their answers are carried.
  void TwoHostThreadsAcrossAStop(bool hostsPause);
};

TEST_F(DispatchTest, AResponseOverTheLimitIsRefusedAndTheCommandStaysHandedOut) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->SendFrame("c"));
  const auto command = PollCommand();
  ASSERT_TRUE(command);
  const std::string tooLong(1025, 'x');
  EXPECT_EQ(QRV_EnqueueResponse(command->id, tooLong.data(), 1025), 0);
  EXPECT_EQ(QRV_TryBeginCommand(command->id), 1) << "still handed out and not begun";
  EXPECT_EQ(QRV_EnqueueResponse(command->id, tooLong.data(), 1024), 1);
  EXPECT_EQ(client->ReadFrame(), std::string(1024, 'x'));
}

TEST_F(DispatchTest, OnlyTheFirstResponseForAnIdIsDelivered) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->SendFrame(R"({"request_id":"once"})"));
  const auto command = BeginNextCommand();
  ASSERT_TRUE(command);
  EXPECT_TRUE(Respond(command->id, R"({"n":1})"));
  EXPECT_TRUE(Respond(command->id, R"({"n":2})")) << "accepted, then dropped";
  EXPECT_TRUE(Respond(987654321, R"({"n":3})")) << "an id never issued is accepted, then dropped";
  EXPECT_EQ(client->ReadFrame(), R"({"n":1,"request_id":"once"})");
  EXPECT_TRUE(client->NothingArrives());
}

TEST_F(DispatchTest, ResponsesThatAreNotJsonObjectsPassUnchanged) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  for (const std::string& response : {std::string("not json"), std::string("[1, 2]"),
                                      std::string("{ \"spaced\" : 1 }\0tail", 21)}) {
    ASSERT_TRUE(client->SendFrame(R"({"request_id":"r"})"));
    const auto command = BeginNextCommand();
    ASSERT_TRUE(command);
    ASSERT_TRUE(Respond(command->id, response));
    EXPECT_EQ(client->ReadFrame(), response);
  }
}

TEST_F(DispatchTest, AResponseTheIdMakesTooLongBecomesAnErrorAndTheToolKeepsItsConnection) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->SendFrame(R"({"request_id":"long\"id"})"));
  const auto tooLong = BeginNextCommand();
  ASSERT_TRUE(tooLong);
  ASSERT_TRUE(client->SendFrame(R"({"request_id":"next"})"));
  const auto next = BeginNextCommand();
  ASSERT_TRUE(next);
  const std::string atLimit = "{\"p\":\"" + std::string(1024 - 8, 'p') + "\"}";
  ASSERT_EQ(atLimit.size(), 1024u);
  ASSERT_TRUE(Respond(tooLong->id, atLimit));
  // 1024 bytes, then ,"request_id":"long\"id" (24 bytes) before the closing brace.
  EXPECT_EQ(client->ReadFrame(),
            R"({"success":false,"error":"response of 1048 bytes exceeds the frame limit of 1024 )"
            R"(bytes","request_id":"long\"id"})");
  ASSERT_TRUE(Respond(next->id, R"({"ok":true})"));
  EXPECT_EQ(client->ReadFrame(), R"({"ok":true,"request_id":"next"})");
  EXPECT_EQ(QRV_GetConnectionCount(), 1);
}

// A request id so long that not even the error naming it fits a frame: that one answer becomes
// the error without the id, and everything queued around it still goes out.
TEST_F(DispatchTest, AnAnswerThatCannotCarryItsIdLosesNothingElse) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Hello(2));
  const std::string longId(930, 'i');
  ASSERT_TRUE(client->SendFrame(R"({"request_id":"before"})"));
  ASSERT_TRUE(client->SendFrame(R"({"request_id":")" + longId + "\"}"));
  ASSERT_TRUE(client->SendFrame(R"({"request_id":"after"})"));
  ASSERT_TRUE(client->Sync());
  std::vector<HostCommand> commands;
  for (int i = 0; i < 3; ++i) {
    auto command = BeginNextCommand();
    ASSERT_TRUE(command);
    commands.push_back(*command);
  }
  // All queued in one go, so that the writer takes them in one batch.
  ASSERT_TRUE(Respond(commands[0].id, R"({"n":0})"));
  ASSERT_EQ(QRV_NotifyAll("news", 4), 1);
  const std::string padded = "{\"n\":1,\"pad\":\"" + std::string(100, 'p') + "\"}";
  ASSERT_TRUE(Respond(commands[1].id, padded));
  ASSERT_TRUE(Respond(commands[2].id, R"({"n":2})"));
  EXPECT_EQ(client->ReadFrame(), R"({"n":0,"request_id":"before"})");
  EXPECT_EQ(client->ReadFrame(), "news");
  // 116 bytes with ,"request_id":"<930 bytes>" written in.
  EXPECT_EQ(client->ReadFrame(),
            R"({"success":false,"error":"response of 1062 bytes exceeds the frame limit of 1024 )"
            R"(bytes; its request_id of 930 bytes is left out"})");
  EXPECT_EQ(client->ReadFrame(), R"({"n":2,"request_id":"after"})");
  EXPECT_TRUE(client->Sync()) << "the connection stays";

  // The bridge's own project-root answer in the same way.
  const std::string rootCommand =
      R"({"type":"manage_editor","params":{"action":"get_project_root"},"request_id":")";
  const std::string rootId(1024 - rootCommand.size() - 2, 'r');
  ASSERT_TRUE(client->SendFrame(rootCommand + rootId + "\"}"));
  const auto answer = client->ReadFrame();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->find(R"({"success":false,"error":"response of )"), 0u) << *answer;
  EXPECT_NE(answer->find("its request_id of " + std::to_string(rootId.size()) + " bytes"),
            std::string::npos)
      << *answer;
  EXPECT_TRUE(client->Sync());
}

TEST_F(DispatchTest, ResponsesQueuedAtStopAreSentToNobody) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->SendFrame("c"));
  const auto command = BeginNextCommand();
  ASSERT_TRUE(command);
  QRV_Stop();
  EXPECT_EQ(QRV_EnqueueResponse(command->id, "late", 4), 1) << "accepted while stopped";
  EXPECT_TRUE(client->WaitClosed());
  // A new run does not deliver what the last one left behind.
  port = QRV_StartBridge(0, 1024, nullptr, nullptr, 0, 0);
  ASSERT_GT(port, 0);
  auto next = Connect();
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(next->NothingArrives());
}

TEST_F(DispatchTest, ResponsesGoOutInTheOrderTheHostGaveThem) {
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(a && b);
  std::vector<HostCommand> commands;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a->SendFrame("a" + std::to_string(i)));
    ASSERT_TRUE(a->Sync());
    ASSERT_TRUE(b->SendFrame("b" + std::to_string(i)));
    ASSERT_TRUE(b->Sync());
  }
  for (int i = 0; i < 6; ++i) {
    auto command = BeginNextCommand();
    ASSERT_TRUE(command);
    commands.push_back(*command);
  }
  for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
    ASSERT_TRUE(Respond(it->id, "re:" + it->payload));
  }
  for (int i = 2; i >= 0; --i) {
    EXPECT_EQ(a->ReadFrame(), "re:a" + std::to_string(i));
    EXPECT_EQ(b->ReadFrame(), "re:b" + std::to_string(i));
  }
}

// A command is filled again once answered, by its own tool's reader when that tool stays. Tools
// that go while the host answers their commands, round after round, leave the tool that stays
// with exactly its own answers, in order, each with its own request id.
TEST_F(DispatchTest, ToolsThatGoWhileTheHostAnswersLeaveTheOthersExactlyTheirOwnAnswers) {
  auto stays = Connect();
  ASSERT_NE(stays, nullptr);
  constexpr int kRounds = 40;
  constexpr int kEach = 2;
  for (int round = 0; round < kRounds; ++round) {
    auto goes = Connect();
    ASSERT_NE(goes, nullptr);
    const auto id = [round](const char* tool, int i) {
      return std::string(tool) + std::to_string(round) + "-" + std::to_string(i);
    };
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(goes->SendFrame(R"({"request_id":")" + id("g", i) + "\"}"));
      ASSERT_TRUE(stays->SendFrame(R"({"request_id":")" + id("s", i) + "\"}"));
    }
    ASSERT_TRUE(goes->Sync());
    ASSERT_TRUE(stays->Sync());
    std::vector<HostCommand> begun;
    for (int i = 0; i < 2 * kEach; ++i) {
      auto command = BeginNextCommand();
      ASSERT_TRUE(command);
      begun.push_back(*command);
    }
    // The leaving tool goes at a different point of the answers each round: before any, between
    // them, after all, racing its reader's end.
    for (size_t i = 0; i < begun.size(); ++i) {
      if (i == static_cast<size_t>(round) % (begun.size() + 1)) goes->Close();
      ASSERT_TRUE(Respond(begun[i].id, R"({"n":)" + std::to_string(i) + "}"));
    }
    goes->Close();
    for (int i = 0; i < kEach; ++i) {
      const auto answer = stays->ReadFrame();
      ASSERT_TRUE(answer) << "round " << round;
      EXPECT_NE(answer->find(R"("request_id":")" + id("s", i) + "\""), std::string::npos)
          << "round " << round << ": " << *answer;
    }
  }
  EXPECT_TRUE(stays->NothingArrives(100ms));
}

// The next command, polled for without a pause, for at most a few seconds.
std::optional<HostCommand> SpinForCommand() {
  char buffer[256];
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (unsigned i = 0;; ++i) {
    uint64_t id = 0;
    int length = 0;
    if (QRV_TryDequeueCommand(&id, buffer, sizeof buffer, &length) == 1) {
      return HostCommand{id, std::string(buffer, static_cast<size_t>(length))};
    }
    if ((i & 1023) == 0 && std::chrono::steady_clock::now() > deadline) return std::nullopt;
  }
}

// An answer that fits in its command's buffer goes to a tool's awake reader another way than one
// that does not: whichever way each goes, a tool gets its answers in the order the host gave them.
TEST_F(DispatchTest, AnswersThatFitTheirCommandAndAnswersThatDoNotArriveInTheOrderGiven) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  constexpr int kRounds = 20;
  constexpr int kEach = 8;
  const std::string padding(300, 'p');  // far longer than the command
  for (int round = 0; round < kRounds; ++round) {
    std::string frames;  // in one send, so that one receive hands them all over
    for (int i = 0; i < kEach; ++i) {
      frames += Frame(R"({"request_id":"r)" + std::to_string(i) + R"("})");
    }
    ASSERT_TRUE(client->SendRaw(frames));
    for (int i = 0; i < kEach; ++i) {
      // Taken without a pause, as an editor's tight loop does: the answers come while the
      // tool's reader is still awake for them.
      const auto command = SpinForCommand();
      ASSERT_TRUE(command);
      ASSERT_EQ(QRV_TryBeginCommand(command->id), 1);
      // Long and short in turn, the long ones first in odd rounds.
      const bool longOne = (i + round) % 2 == 0;
      const std::string tail = longOne ? R"(,"pad":")" + padding + R"("})" : std::string("}");
      ASSERT_TRUE(Respond(command->id, R"({"n":)" + std::to_string(i) + tail));
    }
    for (int i = 0; i < kEach; ++i) {
      const auto answer = client->ReadFrame();
      ASSERT_TRUE(answer) << "round " << round;
      // The tool's request id follows, written in by the bridge.
      const std::string expected = R"({"n":)" + std::to_string(i) + ",";
      EXPECT_EQ(answer->substr(0, expected.size()), expected)
          << "round " << round << ": " << answer->substr(0, 40);
    }
  }
  EXPECT_TRUE(client->NothingArrives(100ms));
}

// Answers given while the tool's reader sleeps are carried to it off the host's thread; answers
// given while it is awake again are posted to it, and broadcasts are queued for it directly. An
// answer or broadcast given while earlier answers are still being carried must not overtake them.
// Each round keeps the waker busy with large answers for other tools, then gives the tool two
// answers and a broadcast, which wait behind those, and then two answers more while the tool's
// reader is awake (new commands have just reached it). The tool gets everything in the order the
// host gave it.
TEST_F(BridgeTest, AnswersCarriedPostedAndBroadcastArriveInTheOrderGiven) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Hello(2));
  ASSERT_TRUE(client->Sync());
  constexpr int kHeavyTools = 3;
  std::vector<std::unique_ptr<TestClient>> heavy;
  for (int i = 0; i < kHeavyTools; ++i) {
    heavy.push_back(Connect());
    ASSERT_NE(heavy.back(), nullptr);
  }
  const std::string large(size_t{900} << 10, 'x');
  constexpr int kRounds = 20;
  constexpr int kEach = 4;
  const std::string padding(300, 'p');  // far longer than the command: a buffer of its own
  int next = 0;                         // the number of the next command the tool sends
  std::vector<std::string> expected;
  // A reader whose awake wait brings no answer sleeps through its next receives: the first batch
  // brings one command answered at once.
  const auto send = [&] {
    std::string frames = next == 0 ? Frame("first") : std::string();  // in one send
    for (int i = 0; i < kEach; ++i, ++next) {
      frames += Frame(R"({"request_id":"r)" + std::to_string(next) + R"("})");
    }
    bool sent = client->SendRaw(frames);
    for (auto& tool : heavy) sent = tool->SendFrame("h") && sent;
    return sent;
  };
  // This round's commands of the tool, in order, and the other tools'.
  std::vector<HostCommand> mine;
  std::vector<HostCommand> others;
  const auto take = [&] {
    mine.clear();
    others.clear();
    while (mine.size() < kEach || others.size() < kHeavyTools) {
      const auto command = SpinForCommand();
      if (!command || QRV_TryBeginCommand(command->id) != 1) return false;
      if (command->payload == "first") {
        expected.emplace_back("first");
        if (!Respond(command->id, "first")) return false;
        continue;
      }
      (command->payload == "h" ? others : mine).push_back(*command);
    }
    return true;
  };
  const auto answer = [&](const HostCommand& command, bool longOne) {
    const std::string n = command.payload.substr(16, command.payload.size() - 18);
    const std::string tail = longOne ? R"(,"pad":")" + padding + R"("})" : std::string("}");
    expected.push_back(R"({"n":)" + n + ",");
    return Respond(command.id, R"({"n":)" + n + tail);
  };
  ASSERT_TRUE(send());
  ASSERT_TRUE(take());
  for (int round = 0; round < kRounds; ++round) {
    // The readers and the waker go to sleep; the waker is woken for the large answers first.
    std::this_thread::sleep_for(2ms);
    for (const auto& command : others) ASSERT_TRUE(Respond(command.id, large));
    const std::vector<HostCommand> now = mine;
    ASSERT_TRUE(answer(now[0], round % 2 == 0));
    ASSERT_TRUE(answer(now[1], round % 2 == 1));
    const std::string news = "news" + std::to_string(round);
    ASSERT_EQ(QRV_NotifyAll(news.data(), static_cast<int>(news.size())), 1);
    expected.push_back(news);
    // New commands wake the tool's reader, which waits awake for their answers.
    ASSERT_TRUE(send());
    ASSERT_TRUE(take());
    ASSERT_TRUE(answer(now[2], round % 3 == 0));
    ASSERT_TRUE(answer(now[3], round % 3 == 1));
    for (auto& tool : heavy) ASSERT_EQ(tool->ReadFrame(), large) << "round " << round;
  }
  for (const auto& command : mine) ASSERT_TRUE(answer(command, false));
  for (const auto& command : others) ASSERT_TRUE(Respond(command.id, "done"));
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto frame = client->ReadFrame();
    ASSERT_TRUE(frame) << i;
    ASSERT_EQ(frame->substr(0, expected[i].size()), expected[i])
        << "frame " << i << ": " << frame->substr(0, 40);
  }
  EXPECT_TRUE(client->NothingArrives(100ms));
}

// Commands begun by the host, answered from the log callback of another tool's hello.
std::vector<uint64_t> answerFromTheLog;
std::atomic<bool> answerOnVersionThree{false};

void AnswerOnVersionThree(int /*level*/, const char* message) {
  if (std::string(message).find(" version: 3") == std::string::npos) return;
  if (!answerOnVersionThree.exchange(false)) return;
  for (size_t i = 0; i < answerFromTheLog.size(); ++i) {
    const std::string answer = R"({"n":)" + std::to_string(i) + "}";
    QRV_EnqueueResponse(answerFromTheLog[i], answer.data(), static_cast<int>(answer.size()));
    if (i == 1) QRV_NotifyAll("news", 4);
  }
}

// A host that answers, and broadcasts, from inside the log line of another tool's hello, on that
// tool's reader thread, while the asking tool's reader sleeps: the answers are carried, and the
// tool gets them and the broadcast in the order given, its request ids written in.
TEST_F(DispatchTest, AnswersAndABroadcastFromInsideAReadersLogLineArriveInOrder) {
  auto asks = Connect();
  auto hails = Connect();
  ASSERT_NE(asks, nullptr);
  ASSERT_NE(hails, nullptr);
  ASSERT_TRUE(asks->Hello(2));
  ASSERT_TRUE(asks->Sync());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(asks->SendFrame(R"({"request_id":"a)" + std::to_string(i) + R"("})"));
  }
  answerFromTheLog.clear();
  for (int i = 0; i < 3; ++i) {
    const auto command = BeginNextCommand();
    ASSERT_TRUE(command);
    answerFromTheLog.push_back(command->id);
  }
  std::this_thread::sleep_for(20ms);  // the asking tool's reader has gone to sleep
  Log_SetCallback(&AnswerOnVersionThree);
  answerOnVersionThree = true;
  ASSERT_TRUE(hails->Hello(3));
  EXPECT_EQ(asks->ReadFrame(), R"({"n":0,"request_id":"a0"})");
  EXPECT_EQ(asks->ReadFrame(), R"({"n":1,"request_id":"a1"})");
  EXPECT_EQ(asks->ReadFrame(), "news");
  EXPECT_EQ(asks->ReadFrame(), R"({"n":2,"request_id":"a2"})");
  Log_SetCallback(nullptr);
  EXPECT_FALSE(answerOnVersionThree.load()) << "the hello's log line never came";
}

// Two host threads answer, in tight loops (answers are posted to awake readers) or pausing now and
// then (answers are carried to sleeping ones), while one tool reads at full speed and another
// reads nothing; then the bridge stops in the middle of a burst. The reading tool gets each of its
// answers exactly once, with its own request id, and whatever was posted or carried for either
// tool goes with the stop (under the sanitizers, a late touch of a closed tool's answers, or a
// leak, fails the test).
void DispatchTest::TwoHostThreadsAcrossAStop(bool hostsPause) {
  auto reads = Connect();
  auto stalls = Connect();
  ASSERT_NE(reads, nullptr);
  ASSERT_NE(stalls, nullptr);
  std::atomic<bool> hostsDone{false};
  const auto host = [&] {
    char buffer[1024];
    for (unsigned answered = 0; !hostsDone.load();) {
      uint64_t id = 0;
      int length = 0;
      if (QRV_TryDequeueCommand(&id, buffer, sizeof buffer, &length) == 1 &&
          QRV_TryBeginCommand(id) == 1) {
        // Longer than the readers wait awake for an answer.
        if (hostsPause && ++answered % 3 == 0) std::this_thread::sleep_for(200us);
        QRV_EnqueueResponse(id, buffer, length);  // the command itself, its id written back
      }
    }
  };
  std::thread first(host);
  std::thread second(host);
  constexpr int kRounds = 100;
  constexpr int kEach = 8;
  const std::string padding(800, 'p');
  const auto burst = [&](const std::string& tag, int round, const std::string& pad) {
    std::string frames;  // in one send, so that one receive hands them all over
    for (int i = 0; i < kEach; ++i) {
      frames += Frame(R"({"request_id":")" + tag + std::to_string(round) + "-" + std::to_string(i) +
                      R"(","pad":")" + pad + R"("})");
    }
    return frames;
  };
  for (int round = 0; round < kRounds; ++round) {
    // The tool that never reads: its answers fill its socket, then wait in its queue.
    ASSERT_TRUE(stalls->SendRaw(burst("s", round, padding)));
    ASSERT_TRUE(reads->SendRaw(burst("r", round, "")));
    std::set<std::string> expected;
    std::set<std::string> got;
    for (int i = 0; i < kEach; ++i) {
      expected.insert(R"({"request_id":"r)" + std::to_string(round) + "-" + std::to_string(i) +
                      R"(","pad":""})");
      const auto answer = reads->ReadFrame();
      ASSERT_TRUE(answer) << "round " << round;
      got.insert(*answer);
    }
    ASSERT_EQ(got, expected) << "round " << round;
  }
  ASSERT_TRUE(reads->SendRaw(burst("late", 0, "")));
  QRV_Stop();
  hostsDone = true;
  first.join();
  second.join();
  EXPECT_TRUE(reads->WaitClosed());
  EXPECT_TRUE(stalls->WaitClosed());
}

TEST_F(DispatchTest, TwoHostThreadsAnsweringAReadingAndANonReadingToolAcrossAStop) {
  TwoHostThreadsAcrossAStop(false);
}

TEST_F(DispatchTest, TwoHostThreadsThatPauseAnsweringAReadingAndANonReadingToolAcrossAStop) {
  TwoHostThreadsAcrossAStop(true);
}

// The commands a tool's budget keeps for its reader go with the run: a stop while the tool is
// connected, with answers given just before it and one just after, leaves nothing behind (a leak
// or a late touch of a freed budget under the sanitizers), and the next run's tool gets exactly
// its own answers.
// One host thread answers in a tight loop. A pipelining tool keeps commands in flight and sends
// the next one as each answer comes, so its next bytes often arrive while its reader still waits
// awake for the rest; beside it, a tool sends a burst of large commands and reads nothing until
// its answers have filled its socket. Each gets every answer once, in the order it asked, with
// its own request id; and a stop with commands of both still in flight ends both connections.
TEST_F(BridgeTest, APipeliningToolAndOneThatDoesNotReadEachGetEveryAnswerInOrder) {
  auto pipelining = Connect();
  auto idle = Connect();
  ASSERT_NE(pipelining, nullptr);
  ASSERT_NE(idle, nullptr);
  BackgroundThread host([](const std::atomic<bool>& done) {
    std::vector<char> buffer(size_t{64} << 10);
    while (!done.load()) {
      uint64_t id = 0;
      int length = 0;
      if (QRV_TryDequeueCommand(&id, buffer.data(), static_cast<int>(buffer.size()), &length) ==
              1 &&
          QRV_TryBeginCommand(id) == 1) {
        QRV_EnqueueResponse(id, buffer.data(), length);  // the command itself, its id written back
      }
    }
  });
  const std::string pad(16 << 10, 'p');
  const auto command = [](const std::string& tag, int n, const std::string& padding) {
    return R"({"request_id":")" + tag + std::to_string(n) + R"(","pad":")" + padding + R"("})";
  };
  constexpr int kIdle = 64;  // 1 MiB of answers: more than the idle tool's socket takes
  std::string burst;
  for (int n = 0; n < kIdle; ++n) burst += Frame(command("i", n, pad));
  ASSERT_TRUE(idle->SendRaw(burst));

  constexpr int kDepth = 8;
  constexpr int kCommands = 3000;
  int sent = 0;
  std::string first;
  for (; sent < kDepth; ++sent) first += Frame(command("p", sent, ""));
  ASSERT_TRUE(pipelining->SendRaw(first));
  for (int n = 0; n < kCommands; ++n) {
    const auto answer = pipelining->ReadFrame();
    ASSERT_TRUE(answer) << "answer " << n;
    ASSERT_EQ(*answer, command("p", n, "")) << "answer " << n;
    if (sent < kCommands) {
      ASSERT_TRUE(pipelining->SendFrame(command("p", sent, "")));
      ++sent;
    }
  }
  for (int n = 0; n < kIdle; ++n) {
    const auto answer = idle->ReadFrame();
    ASSERT_TRUE(answer) << "idle answer " << n;
    ASSERT_EQ(*answer, command("i", n, pad)) << "idle answer " << n;
  }
  EXPECT_TRUE(pipelining->NothingArrives(100ms));
  EXPECT_TRUE(idle->NothingArrives(100ms));

  std::string more;
  for (int n = 0; n < kDepth; ++n) more += Frame(command("late", n, pad));
  ASSERT_TRUE(pipelining->SendRaw(more));
  ASSERT_TRUE(idle->SendRaw(more));
  QRV_Stop();
  host.Join();
  EXPECT_TRUE(pipelining->WaitClosed());
  EXPECT_TRUE(idle->WaitClosed());
}

TEST_F(DispatchTest, CommandsKeptForAToolGoWithTheRunAndTheNextRunAnswersItsOwnTools) {
  auto first = Connect();
  ASSERT_NE(first, nullptr);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(first->SendFrame(R"({"request_id":"a)" + std::to_string(round) + "\"}"));
    const auto command = BeginNextCommand();
    ASSERT_TRUE(command);
    ASSERT_TRUE(Respond(command->id, "{}"));
    EXPECT_EQ(first->ReadFrame(), R"({"request_id":"a)" + std::to_string(round) + "\"}");
  }
  ASSERT_TRUE(first->SendFrame(R"({"request_id":"late"})"));
  const auto late = BeginNextCommand();
  ASSERT_TRUE(late);
  QRV_Stop();
  EXPECT_EQ(QRV_EnqueueResponse(late->id, "{}", 2), 1) << "refused after the stop";
  EXPECT_TRUE(first->WaitClosed());

  port = QRV_StartBridge(0, 1024, nullptr, nullptr, 0, 0);
  ASSERT_GT(port, 0);
  auto next = Connect();
  ASSERT_NE(next, nullptr);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(next->SendFrame(R"({"request_id":"b)" + std::to_string(round) + "\"}"));
    const auto command = BeginNextCommand();
    ASSERT_TRUE(command);
    ASSERT_TRUE(Respond(command->id, "{}"));
    EXPECT_EQ(next->ReadFrame(), R"({"request_id":"b)" + std::to_string(round) + "\"}");
  }
  EXPECT_TRUE(next->NothingArrives(100ms));
}

}  // namespace
}  // namespace quorvane::test
