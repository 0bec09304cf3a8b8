// The host's side of the queue: dequeue, begin, and withdrawal by a response.
#include <atomic>
#include <cstring>
#include <set>
#include <string>

#include "support/BridgeTest.h"

namespace quorvane::test {
namespace {

using CommandQueueTest = BridgeTest;

// Plays both ends of the relay: client connections send frames, and the host side dequeues, begins
// and answers them. A frame waits in the queue until a dequeue moves it to the handed-out list,
// from where it can be begun once. A response to a command that has not been begun withdraws it
// from whichever of the two places holds it. Tests that depend on the queue's content at a given
// moment call Sync after SendFrame, so that the frames are queued before the host looks.
TEST_F(CommandQueueTest, ABufferOneByteShortAsksForTheLengthAndKeepsTheCommand) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  const std::string payload = R"({"type":"exact"})";
  ASSERT_TRUE(client->SendFrame(payload));
  ASSERT_TRUE(client->Sync());
  const int size = static_cast<int>(payload.size());
  // The payload is 16 bytes and the buffer 20, so a terminator or an overrun would change one of
  // the four trailing '#' bytes.
  std::string buffer(payload.size() + 4, '#');
  uint64_t id = 0;
  int length = 0;
  // Room for 15 of 16 bytes gives 0, the same result as an empty queue. The written length tells
  // the caller which it was, and how much room the next try needs.
  EXPECT_EQ(QRV_TryDequeueCommand(&id, buffer.data(), size - 1, &length), 0);
  EXPECT_EQ(length, size);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(buffer, std::string(payload.size() + 4, '#'));
  ASSERT_EQ(QRV_TryDequeueCommand(&id, buffer.data(), size, &length), 1);
  EXPECT_EQ(length, size);
  EXPECT_EQ(buffer, payload + "####") << "no terminating NUL, nothing past the payload";
  EXPECT_EQ(QRV_TryBeginCommand(id), 1);
  EXPECT_EQ(QRV_TryBeginCommand(id), 0) << "begun at most once";
}

TEST_F(CommandQueueTest, CommandsComeInArrivalOrderAcrossTools) {
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(a && b);
  for (const char* text : {"a1", "a2"}) ASSERT_TRUE(a->SendFrame(text));
  // The tools use separate connections, so without a Sync at each switch "b1" could be queued
  // ahead of "a2".
  ASSERT_TRUE(a->Sync());
  ASSERT_TRUE(b->SendFrame("b1"));
  ASSERT_TRUE(b->Sync());
  ASSERT_TRUE(a->SendFrame("a3"));
  ASSERT_TRUE(a->Sync());
  uint64_t lastId = 0;
  for (const char* expected : {"a1", "a2", "b1", "a3"}) {
    const auto command = PollCommand();
    ASSERT_TRUE(command);
    EXPECT_EQ(command->payload, expected);
    // Starting from 0, this also requires the first id to be nonzero.
    EXPECT_GT(command->id, lastId);
    lastId = command->id;
  }
}

TEST_F(CommandQueueTest, OnlyHandedOutCommandsCanBeBegun) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->SendFrame("first"));
  ASSERT_TRUE(client->SendFrame("second"));
  ASSERT_TRUE(client->Sync());
  const auto first = PollCommand();
  ASSERT_TRUE(first);
  // Ids are consecutive, so with two commands sent, first->id + 1 names "second" without dequeuing
  // it.
  EXPECT_EQ(QRV_TryBeginCommand(first->id + 1), 0) << "still queued, not handed out";
  EXPECT_EQ(QRV_TryBeginCommand(first->id + 1000), 0) << "never issued";
  EXPECT_EQ(QRV_TryBeginCommand(first->id), 1);
  const auto second = PollCommand();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, "second");
}

TEST_F(CommandQueueTest, AnsweringWithdrawsTheUnstartedCommand) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->SendFrame(R"({"request_id":"q"})"));
  ASSERT_TRUE(client->SendFrame(R"({"request_id":"d"})"));
  ASSERT_TRUE(client->Sync());
  // Answer the second while it is still queued, and the first while handed out but not begun.
  const auto first = PollCommand();
  ASSERT_TRUE(first);
  // The second command's id is computed because dequeuing it would move it out of the queue, the
  // very place this withdrawal has to reach.
  ASSERT_TRUE(Respond(first->id + 1, R"({"early":true})"));
  ASSERT_TRUE(Respond(first->id, R"({"early":false})"));
  EXPECT_EQ(QRV_TryBeginCommand(first->id), 0) << "withdrawn from the handed-out list";
  EXPECT_FALSE(PollCommand(50ms)) << "withdrawn from the queue";
  // Responses arrive in the order they were given, not the order of the requests, so "d" comes
  // before "q". Each gets its own request's id added as the last member.
  EXPECT_EQ(client->ReadFrame(), R"({"early":true,"request_id":"d"})");
  EXPECT_EQ(client->ReadFrame(), R"({"early":false,"request_id":"q"})");
}

TEST_F(CommandQueueTest, AnsweringAnIdInNeitherListChangesNothing) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->SendFrame("kept"));
  ASSERT_TRUE(client->Sync());
  // Respond still reports success for an id that was never issued; the queued command must survive
  // it.
  ASSERT_TRUE(Respond(123456, "stray"));
  const auto command = PollCommand();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->payload, "kept");
}

TEST_F(CommandQueueTest, ALargeCommandGrowsTheHostBuffer) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  const std::string payload(300000, 'L');
  ASSERT_TRUE(client->SendFrame(payload));
  const auto command = PollCommand();  // starts with a small buffer
  ASSERT_TRUE(command);
  EXPECT_EQ(command->payload, payload);
}

TEST_F(CommandQueueTest, ManyToolsAndHostThreadsLoseNoCommand) {
  constexpr int kTools = 4;
  constexpr int kEach = 200;
  std::vector<std::unique_ptr<TestClient>> tools;
  for (int t = 0; t < kTools; ++t) tools.push_back(Connect());
  std::vector<std::thread> senders;
  for (int t = 0; t < kTools; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Builds ids such as "2-17", tool then index, so all 800 requests differ.
        tools[static_cast<size_t>(t)]->SendFrame(R"({"request_id":")" + std::to_string(t) + "-" +
                                                 std::to_string(i) + "\"}");
      }
    });
  }
  std::atomic<int> answered{0};
  std::vector<std::thread> hosts;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int h = 0; h < 3; ++h) {
    hosts.emplace_back([&] {
      // The count ends the loop after 800 answers; the deadline ends it if a command is lost, so
      // the joins below cannot wait forever.
      while (answered.load() < kTools * kEach && std::chrono::steady_clock::now() < deadline) {
        const auto command = BeginNextCommand(200ms);
        if (!command) continue;
        Respond(command->id, R"({"done":true})");
        ++answered;
      }
    });
  }
  for (auto& sender : senders) sender.join();
  for (int t = 0; t < kTools; ++t) {
    std::set<std::string> ids;
    for (int i = 0; i < kEach; ++i) {
      const auto frame = tools[static_cast<size_t>(t)]->ReadFrame(20s);
      ASSERT_TRUE(frame) << "tool " << t << " response " << i;
      // The responses differ only in their request id, so a repeated answer would leave fewer than
      // 200 entries in the set.
      ids.insert(*frame);
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(kEach));
  }
  for (auto& host : hosts) host.join();
}

}  // namespace
}  // namespace quorvane::test
