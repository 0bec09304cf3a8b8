// The command queue's rules on their own, without sockets: hand-out order, beginning once,
// withdrawal from either list, the pause that puts handed-out commands back in front, and the
// release of each tool's budget whenever the queue lets go of a command.
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace quorvane::test
