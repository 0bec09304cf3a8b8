// The command queue's rules on their own, without sockets: hand-out order, beginning once,
// withdrawal from either list, the pause that puts handed-out commands back in front, the release
// of each tool's budget whenever the queue lets go of a command, the routes that travel with the
// commands, and the readers' lock-free hand-over under contention.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "relay/CommandQueue.h"

namespace quorvane::test {
namespace {

ByteBuffer Frame(std::string_view text) {
  ByteBuffer bytes;
  bytes.Append(text);
  return bytes;
}

void Push(CommandQueue& queue, uint64_t id, const std::string& text,
          std::shared_ptr<InboundBudget> budget = nullptr, uint64_t sessionId = 0) {
  ByteBuffer bytes;
  bytes.Append(text);
  if (budget) budget->Hold(text.size());
  PendingRequest route;
  route.sessionId = sessionId;
  route.clientRequestId = "r" + std::to_string(id);
  queue.Push(id, std::move(bytes), std::move(budget), std::move(route));
}

// Hands out everything that can be handed out now, as "id:payload".
std::vector<std::string> HandOutAll(CommandQueue& queue) {
  std::vector<std::string> out;
  char buffer[64];
  uint64_t id = 0;
  size_t length = 0;
  while (queue.TryHandOut(buffer, sizeof buffer, id, length) == CommandQueue::HandOut::Done) {
    out.push_back(std::to_string(id) + ":" + std::string(buffer, length));
  }
  return out;
}

TEST(CommandQueueRules, HandsOutOldestFirstAndBeginsEachOnce) {
  CommandQueue queue;
  for (uint64_t id = 1; id <= 3; ++id) Push(queue, id, "c" + std::to_string(id));
  EXPECT_FALSE(queue.TryBegin(1)) << "not handed out yet";
  EXPECT_EQ(HandOutAll(queue), (std::vector<std::string>{"1:c1", "2:c2", "3:c3"}));
  EXPECT_TRUE(queue.TryBegin(2));
  EXPECT_FALSE(queue.TryBegin(2));
  EXPECT_FALSE(queue.TryBegin(99));
  EXPECT_EQ(queue.HandedOutCount(), 2u);
}

TEST(CommandQueueRules, ABufferTooSmallAsksForTheLengthAndKeepsTheCommand) {
  CommandQueue queue;
  Push(queue, 7, "seven");
  char buffer[4];
  uint64_t id = 0;
  size_t length = 0;
  EXPECT_EQ(queue.TryHandOut(buffer, sizeof buffer, id, length), CommandQueue::HandOut::TooSmall);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(queue.WaitingCount(), 1u);
}

TEST(CommandQueueRules, WithdrawingWorksInEitherListAndIgnoresUnknownIds) {
  CommandQueue queue;
  for (uint64_t id = 1; id <= 4; ++id) Push(queue, id, "c");
  char buffer[8];
  uint64_t id = 0;
  size_t length = 0;
  ASSERT_EQ(queue.TryHandOut(buffer, sizeof buffer, id, length), CommandQueue::HandOut::Done);
  queue.Withdraw(1);   // handed out
  queue.Withdraw(3);   // still waiting
  queue.Withdraw(42);  // neither
  EXPECT_FALSE(queue.TryBegin(1));
  EXPECT_EQ(HandOutAll(queue), (std::vector<std::string>{"2:c", "4:c"}));
}

TEST(CommandQueueRules, APausePutsHandedOutCommandsBackInFrontInTheirOrder) {
  CommandQueue queue;
  for (uint64_t id = 1; id <= 5; ++id) Push(queue, id, "c" + std::to_string(id));
  char buffer[8];
  uint64_t id = 0;
  size_t length = 0;
  for (int i = 0; i < 3; ++i) queue.TryHandOut(buffer, sizeof buffer, id, length);
  ASSERT_TRUE(queue.TryBegin(2));
  EXPECT_TRUE(queue.Pause());
  EXPECT_FALSE(queue.Pause()) << "already paused";
  EXPECT_TRUE(HandOutAll(queue).empty()) << "nothing is handed out while paused";
  EXPECT_FALSE(queue.TryBegin(1)) << "nor begun";
  queue.Resume();
  EXPECT_FALSE(queue.TryBegin(1)) << "put back: it must be handed out again";
  EXPECT_EQ(HandOutAll(queue), (std::vector<std::string>{"1:c1", "3:c3", "4:c4", "5:c5"}));
}

TEST(CommandQueueRules, EveryWayOfLettingGoReleasesTheToolsBudget) {
  auto budget = std::make_shared<InboundBudget>(1000);
  CommandQueue queue;
  for (uint64_t id = 1; id <= 4; ++id) Push(queue, id, std::string(100, 'x'), budget);
  char buffer[128];
  uint64_t id = 0;
  size_t length = 0;
  queue.TryHandOut(buffer, sizeof buffer, id, length);
  queue.TryHandOut(buffer, sizeof buffer, id, length);
  ASSERT_TRUE(queue.TryBegin(1));  // begun: the host has its own copy now
  queue.Withdraw(3);               // answered before it was handed out
  std::atomic<bool> room{false};
  budget->Hold(1000 - 200 + 1);  // just over the limit with commands 2 and 4 still held
  std::thread waiter([&] {
    budget->WaitForRoom([] { return false; });
    room = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(room.load());
  queue.Clear();  // a stop: commands 2 and 4 go
  waiter.join();
  EXPECT_TRUE(room.load());
}

// An answer longer than its command's buffer, given before the command was begun, releases the
// command's own bytes: the answer's would take other commands' bytes off the tool's count too.
TEST(CommandQueueRules, AnAnswerLongerThanItsCommandReleasesOnlyTheCommandsBytes) {
  auto budget = std::make_shared<InboundBudget>(150);
  CommandQueue queue;
  for (uint64_t id = 1; id <= 2; ++id) Push(queue, id, std::string(100, 'x'), budget);
  ASSERT_FALSE(budget->HasRoom());
  CommandQueue::Route route;
  ByteBuffer answer;
  answer.Append(std::string(400, 'a'));  // far more than command 1's buffer holds
  ASSERT_EQ(queue.Answer(1, route, answer, {}), CommandQueue::Answered::Done);
  EXPECT_TRUE(budget->HasRoom()) << "command 1's bytes were released";
  budget->Hold(51);
  EXPECT_FALSE(budget->HasRoom()) << "command 2's 100 bytes must still count";
}

// Takes every answer carried, as the waker would.
class RecordingCarrier final : public AnswerCarrier {
 public:
  bool Carry(SpareCommand* answer) noexcept override {
    carried.push_back(answer);
    return true;
  }
  std::vector<SpareCommand*> carried;
};

// Commands and answers short enough to stay inside the command, just too long for that, and far
// longer, in every pairing; each answer posted (carried) to a tool that is there, or handed back
// for one that is not. The frame that comes out has exactly the host's bytes and the tool's
// request id, and an answer that fits the command or its buffer needs no buffer of its own.
TEST(CommandQueueRules, EveryPairingOfShortAndLongCommandsAndAnswersComesOutWhole) {
  const size_t kInline = InboundCommand::kInlineBytes;
  const std::vector<size_t> commandSizes = {1, kInline, kInline + 1, 3000};
  const std::vector<size_t> answerSizes = {1, kInline, kInline + 1, 2000, 5000};
  auto budget = std::make_shared<InboundBudget>(size_t{1} << 20);
  CommandQueue queue;
  RecordingCarrier carrier;
  uint64_t id = 0;
  for (const bool toolThere : {true, false}) {
    for (const size_t commandSize : commandSizes) {
      for (const size_t answerSize : answerSizes) {
        SCOPED_TRACE(std::to_string(commandSize) + "-byte command, " + std::to_string(answerSize) +
                     "-byte answer" + (toolThere ? "" : ", tool gone"));
        ++id;
        const std::string command(commandSize, static_cast<char>('a' + id % 26));
        Push(queue, id, command, budget, toolThere ? 7 : 0);
        char buffer[4096];
        uint64_t handedId = 0;
        size_t length = 0;
        ASSERT_EQ(queue.TryHandOut(buffer, sizeof buffer, handedId, length),
                  CommandQueue::HandOut::Done);
        ASSERT_EQ(std::string(buffer, length), command);
        ASSERT_TRUE(queue.TryBegin(id));

        const std::string answer(answerSize, static_cast<char>('A' + id % 26));
        CommandQueue::Route route;
        ByteBuffer into;
        CommandQueue::Answered answered = queue.Answer(id, route, into, answer, &carrier);
        // A short answer to a tool that is there goes inside the command, and one no longer
        // than a long command into that command's buffer.
        const bool fits = (toolThere && answerSize <= kInline) ||
                          (commandSize > kInline && answerSize <= commandSize);
        if (answered == CommandQueue::Answered::NeedsBuffer) {
          EXPECT_FALSE(fits) << "a buffer was asked for where none is needed";
          into.Append(answer);
          answered = queue.Answer(id, route, into, {}, &carrier);
        }
        OutgoingFrame frame;
        if (toolThere) {
          ASSERT_EQ(answered, CommandQueue::Answered::Posted);
          ASSERT_EQ(carrier.carried.size(), 1u);
          SpareCommand* const carried = carrier.carried.front();
          carrier.carried.clear();
          carried->MoveFrameInto(frame);
          budget->EndCarry();
          carried->Recycle();
        } else {
          ASSERT_EQ(answered, CommandQueue::Answered::Done);
          EXPECT_EQ(route.sessionId, 0u);
          frame.payload = std::move(into);
          frame.clientRequestId = route.clientRequestId;
        }
        EXPECT_EQ(std::string(frame.payload.View()), answer);
        EXPECT_EQ(frame.clientRequestId, "r" + std::to_string(id));
      }
    }
  }
  EXPECT_EQ(queue.Size(), 0u);
}

// Every mix of pushes, hand-outs, begins, withdrawals and pauses gives what the two plain lists
// described above give, however long some commands linger while thousands of others pass.
TEST(CommandQueueRules, AgreesWithTwoPlainListsUnderAnyMixOfOperations) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    CommandQueue queue;
    std::deque<uint64_t> waiting;
    std::deque<uint64_t> handedOut;
    bool paused = false;
    uint64_t nextId = 1;
    const auto anyKnownId = [&]() -> uint64_t { return 1 + random() % (nextId + 2); };
    for (int step = 0; step < 20000; ++step) {
      const unsigned pick = random() % 100;
      if (pick < 35) {
        Push(queue, nextId, "p" + std::to_string(nextId));
        waiting.push_back(nextId++);
      } else if (pick < 60) {
        char buffer[32];
        uint64_t id = 0;
        size_t length = 0;
        const bool small = random() % 10 == 0;
        const auto result = queue.TryHandOut(buffer, small ? 1 : sizeof buffer, id, length);
        if (paused || waiting.empty()) {
          ASSERT_EQ(result, CommandQueue::HandOut::Empty);
        } else if (small) {
          ASSERT_EQ(result, CommandQueue::HandOut::TooSmall);
          ASSERT_EQ(length, ("p" + std::to_string(waiting.front())).size());
        } else {
          ASSERT_EQ(result, CommandQueue::HandOut::Done);
          ASSERT_EQ(id, waiting.front());
          ASSERT_EQ(std::string(buffer, length), "p" + std::to_string(id));
          handedOut.push_back(id);
          waiting.pop_front();
        }
      } else if (pick < 80) {
        // Mostly the oldest handed-out command, as a host does; sometimes any other id.
        const uint64_t id = !handedOut.empty() && random() % 4 != 0
                                ? handedOut[random() % std::min<size_t>(handedOut.size(), 3)]
                                : anyKnownId();
        const auto at = std::find(handedOut.begin(), handedOut.end(), id);
        const bool expected = !paused && at != handedOut.end();
        ASSERT_EQ(queue.TryBegin(id), expected) << "id " << id;
        if (expected) handedOut.erase(at);
      } else if (pick < 95) {
        const uint64_t id = anyKnownId();
        queue.Withdraw(id);
        waiting.erase(std::remove(waiting.begin(), waiting.end(), id), waiting.end());
        handedOut.erase(std::remove(handedOut.begin(), handedOut.end(), id), handedOut.end());
      } else if (!paused && random() % 8 == 0) {
        ASSERT_TRUE(queue.Pause());
        paused = true;
        waiting.insert(waiting.begin(), handedOut.begin(), handedOut.end());
        handedOut.clear();
      } else if (paused) {
        queue.Resume();
        paused = false;
      }
      ASSERT_EQ(queue.WaitingCount(), waiting.size());
      ASSERT_EQ(queue.HandedOutCount(), handedOut.size());
    }
    queue.Clear();
    EXPECT_EQ(queue.WaitingCount(), 0u);
    EXPECT_EQ(queue.HandedOutCount(), 0u);
  }
}

// Hands out and begins the oldest waiting command; its id.
uint64_t HandOutAndBegin(CommandQueue& queue) {
  char buffer[64];
  uint64_t id = 0;
  size_t length = 0;
  if (queue.TryHandOut(buffer, sizeof buffer, id, length) != CommandQueue::HandOut::Done) return 0;
  return queue.TryBegin(id) ? id : 0;
}

TEST(CommandQueueRoutes, EachAnswerFindsItsRouteOnceEvenAfterManyOthersPassed) {
  CommandQueue queue;
  Push(queue, 1, "slow", nullptr, 7);  // begun, and never answered while the others pass
  ASSERT_EQ(HandOutAndBegin(queue), 1u);
  for (uint64_t id = 2; id < 5000; ++id) {
    Push(queue, id, "c", nullptr, 8);
    ASSERT_EQ(HandOutAndBegin(queue), id);
    CommandQueue::Route route;
    ASSERT_TRUE(queue.Answer(id, route));
    ASSERT_EQ(route.clientRequestId, "r" + std::to_string(id));
    ASSERT_FALSE(queue.Answer(id, route)) << "delivered at most once";
  }
  EXPECT_EQ(queue.Size(), 1u);
  CommandQueue::Route slow;
  ASSERT_TRUE(queue.Answer(1, slow));
  EXPECT_EQ(slow.sessionId, 7u);
  EXPECT_EQ(slow.clientRequestId, "r1");
  EXPECT_FALSE(queue.Answer(123456, slow)) << "never issued";
  EXPECT_EQ(queue.Size(), 0u);
}

// A tool that disconnects: its begun commands go with their routes; its others still reach the
// host, their answers routed nowhere; the other tools keep everything.
TEST(CommandQueueRoutes, ADisconnectForgetsThatToolsRoutesOnly) {
  CommandQueue queue;
  for (uint64_t id = 1; id <= 300; ++id) Push(queue, id, "c", nullptr, 1 + id % 3);
  for (uint64_t id = 1; id <= 100; ++id) ASSERT_EQ(HandOutAndBegin(queue), id);
  Push(queue, 301, "late", nullptr, 2);  // still in the hand-over when the tool goes
  queue.DropSession(2);
  EXPECT_EQ(queue.WaitingCount(), 201u) << "waiting commands stay for the host";
  for (uint64_t id = 1; id <= 301; ++id) {
    CommandQueue::Route route;
    const bool found = queue.Answer(id, route);
    const bool dropped = 1 + id % 3 == 2;
    ASSERT_EQ(found, !(dropped && id <= 100)) << "id " << id;
    if (!found) continue;
    EXPECT_EQ(route.sessionId, dropped ? 0u : 1 + id % 3) << "id " << id;
    EXPECT_EQ(route.clientRequestId, dropped ? "" : "r" + std::to_string(id)) << "id " << id;
  }
  EXPECT_EQ(queue.Size(), 0u);
}

// A command the host lets go of goes back to its own tool's reader, with its budget still in
// place, and never to another tool's.
TEST(CommandQueueHandOver, ACommandLetGoOfGoesBackToItsOwnToolsReader) {
  CommandQueue queue;
  const auto own = std::make_shared<InboundBudget>(1000);
  const auto other = std::make_shared<InboundBudget>(1000);
  own->OpenSpares();
  other->OpenSpares();
  const auto push = [&queue](const std::shared_ptr<InboundBudget>& budget, uint64_t id) {
    CommandBatch batch(queue, budget.get());
    InboundCommand& command = batch.Add();
    const bool reused = command.budget == budget;
    if (!reused) command.budget = budget;
    command.requestId = id;
    command.SetBytes(Frame("{}"));
    return std::make_pair(&command, reused);
  };
  CommandQueue::Route route;
  const InboundCommand* first = push(own, 1).first;
  ASSERT_TRUE(queue.Answer(1, route));

  const auto [another, anotherReused] = push(other, 2);
  EXPECT_NE(another, first) << "another tool's reader filled it";
  EXPECT_FALSE(anotherReused);
  const auto [again, againReused] = push(own, 3);
  EXPECT_EQ(again, first) << "its own tool's reader did not get it back";
  EXPECT_TRUE(againReused) << "its budget was not kept in place";

  ASSERT_TRUE(queue.Answer(2, route));
  ASSERT_TRUE(queue.Answer(3, route));
  // As each connection does when it goes: what its budget kept is freed (a leak otherwise).
  own->CloseSpares();
  other->CloseSpares();
}

// Many readers hand over batches of commands at once while one host thread hands out, begins and
// answers: every command arrives once, each reader's in its own order, and the commands the host
// lets go of come back to the readers to be filled again: to the reader of their own tool when its
// budget keeps spares (half of them here, as connections do), else to any reader.
TEST(CommandQueueHandOver, ManyReadersAndOneHostLoseNothingAndKeepEachReadersOrder) {
  constexpr int kReaders = 8;
  constexpr uint64_t kPerReader = 4000;
  CommandQueue queue;
  std::atomic<uint64_t> nextId{1};
  std::vector<std::shared_ptr<InboundBudget>> budgets;
  for (int reader = 0; reader < kReaders; ++reader) {
    budgets.push_back(reader % 2 == 0 ? std::make_shared<InboundBudget>(size_t{1} << 30) : nullptr);
    if (budgets.back()) budgets.back()->OpenSpares();
  }
  std::vector<std::thread> readers;
  for (int reader = 0; reader < kReaders; ++reader) {
    readers.emplace_back([&, reader] {
      std::mt19937 random(static_cast<unsigned>(reader) + 1);
      const std::shared_ptr<InboundBudget>& budget = budgets[static_cast<size_t>(reader)];
      for (uint64_t sent = 0; sent < kPerReader;) {
        CommandBatch batch(queue, budget.get());
        const uint64_t size = std::min<uint64_t>(1 + random() % 8, kPerReader - sent);
        for (uint64_t i = 0; i < size; ++i, ++sent) {
          InboundCommand& command = batch.Add();
          if (command.budget != budget) command.budget = budget;
          command.requestId = nextId.fetch_add(1);
          command.SetBytes(Frame(std::to_string(reader) + ":" + std::to_string(sent)));
          command.route.sessionId = static_cast<uint64_t>(reader) + 1;
        }
        if (random() % 2 == 0) batch.HandOver();  // else when the batch goes
      }
    });
  }
  std::vector<uint64_t> nextOf(kReaders, 0);
  uint64_t received = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (received < kReaders * kPerReader && std::chrono::steady_clock::now() < deadline) {
    char buffer[32];
    uint64_t id = 0;
    size_t length = 0;
    if (queue.TryHandOut(buffer, sizeof buffer, id, length) != CommandQueue::HandOut::Done) {
      std::this_thread::yield();
      continue;
    }
    // A failure ends the loop, never the test's body: the readers are joined first.
    const std::string text(buffer, length);
    const size_t colon = text.find(':');
    const int reader = std::stoi(text.substr(0, colon));
    const uint64_t sequence = std::stoull(text.substr(colon + 1));
    CommandQueue::Route route;
    const bool begun = queue.TryBegin(id);
    const bool answered = queue.Answer(id, route);
    EXPECT_EQ(sequence, nextOf[reader]) << "reader " << reader;
    EXPECT_TRUE(begun && answered && route.sessionId == static_cast<uint64_t>(reader) + 1);
    if (sequence != nextOf[reader] || !begun || !answered) break;
    ++nextOf[reader];
    ++received;
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(received, kReaders * kPerReader);
  EXPECT_EQ(queue.WaitingCount(), 0u);
  EXPECT_EQ(queue.Size(), 0u);
  // As a connection does when it goes: what its budget kept is freed (a leak otherwise).
  for (const auto& budget : budgets) {
    if (budget) budget->CloseSpares();
  }
}

}  // namespace
}  // namespace quorvane::test
