// The command queue's rules on their own, without sockets: hand-out order, beginning once,
// withdrawal from either list, the pause that puts handed-out commands back in front, and the
// release of each tool's budget whenever the queue lets go of a command.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "relay/CommandQueue.h"

namespace quorvane::test {
namespace {

InboundCommand Command(uint64_t id, const std::string& text,
                       std::shared_ptr<InboundBudget> budget = nullptr) {
  ByteBuffer bytes;
  bytes.Append(text);
  if (budget) budget->Hold(text.size());
  return InboundCommand(id, std::move(bytes), std::move(budget));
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
  for (uint64_t id = 1; id <= 3; ++id) queue.Push(Command(id, "c" + std::to_string(id)));
  EXPECT_FALSE(queue.TryBegin(1)) << "not handed out yet";
  EXPECT_EQ(HandOutAll(queue), (std::vector<std::string>{"1:c1", "2:c2", "3:c3"}));
  EXPECT_TRUE(queue.TryBegin(2));
  EXPECT_FALSE(queue.TryBegin(2));
  EXPECT_FALSE(queue.TryBegin(99));
  EXPECT_EQ(queue.HandedOutCount(), 2u);
}

TEST(CommandQueueRules, ABufferTooSmallAsksForTheLengthAndKeepsTheCommand) {
  CommandQueue queue;
  queue.Push(Command(7, "seven"));
  char buffer[4];
  uint64_t id = 0;
  size_t length = 0;
  EXPECT_EQ(queue.TryHandOut(buffer, sizeof buffer, id, length), CommandQueue::HandOut::TooSmall);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(queue.WaitingCount(), 1u);
}

TEST(CommandQueueRules, WithdrawingWorksInEitherListAndIgnoresUnknownIds) {
  CommandQueue queue;
  for (uint64_t id = 1; id <= 4; ++id) queue.Push(Command(id, "c"));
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
  for (uint64_t id = 1; id <= 5; ++id) queue.Push(Command(id, "c" + std::to_string(id)));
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
  for (uint64_t id = 1; id <= 4; ++id) queue.Push(Command(id, std::string(100, 'x'), budget));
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
        queue.Push(Command(nextId, "p" + std::to_string(nextId)));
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

}  // namespace
}  // namespace quorvane::test
