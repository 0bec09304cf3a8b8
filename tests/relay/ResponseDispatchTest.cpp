// Routing the host's responses back to the tool that asked.
#include <string>

#include "support/BridgeTest.h"

namespace quorvane::test {
namespace {

class DispatchTest : public BridgeTest {
 protected:
  // The sizes in these tests are built around this limit. It is set in the constructor because
  // GoogleTest runs that before `SetUp`.
  DispatchTest() { frameLimit = 1024; }
};

TEST_F(DispatchTest, AResponseOverTheLimitIsRefusedAndTheCommandStaysHandedOut) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->SendFrame("c"));
  // Polled but deliberately not begun, so that the test can begin it after the refusal.
  const auto command = PollCommand();
  ASSERT_TRUE(command);
  const std::string tooLong(1025, 'x');
  EXPECT_EQ(QRV_EnqueueResponse(command->id, tooLong.data(), 1025), 0);
  EXPECT_EQ(QRV_TryBeginCommand(command->id), 1) << "still handed out and not begun";
  // The same id with one byte less is accepted and delivered, which shows that the refused attempt
  // did not use up the command's one response.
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
  // Checked after the first response has been read, so a second or misrouted frame would show up
  // here.
  EXPECT_TRUE(client->NothingArrives());
}

TEST_F(DispatchTest, ResponsesThatAreNotJsonObjectsPassUnchanged) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  // The commands do carry an id, so it is the response that prevents the insertion. The last one
  // starts with a complete object, but a NUL and more text follow; its length of 21 is given
  // because the literal would otherwise end at the NUL.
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
  // Both commands are begun before either is answered, so the second is already waiting when the
  // first response turns out too long.
  const auto next = BeginNextCommand();
  ASSERT_TRUE(next);
  // The framing around the filler, {"p":" and "}, takes 8 bytes, so the response is exactly at the
  // limit and is accepted; only the added id pushes it over.
  const std::string atLimit = "{\"p\":\"" + std::string(1024 - 8, 'p') + "\"}";
  ASSERT_EQ(atLimit.size(), 1024u);
  ASSERT_TRUE(Respond(tooLong->id, atLimit));
  // 1024 bytes, then ,"request_id":"long\"id" (24 bytes) before the closing brace.
  EXPECT_EQ(client->ReadFrame(),
            R"({"success":false,"error":"response of 1048 bytes exceeds the frame limit of 1024 )"
            R"(bytes","request_id":"long\"id"})");
  ASSERT_TRUE(Respond(next->id, R"({"ok":true})"));
  // A normal answer on the same connection proves that the error replaced one frame and did not
  // disturb the next.
  EXPECT_EQ(client->ReadFrame(), R"({"ok":true,"request_id":"next"})");
  EXPECT_EQ(QRV_GetConnectionCount(), 1);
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
  // The new client sends no command, so anything it received could only be left over from before
  // the stop.
  EXPECT_TRUE(next->NothingArrives());
}

TEST_F(DispatchTest, ResponsesGoOutInTheOrderTheHostGaveThem) {
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(a && b);
  std::vector<HostCommand> commands;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a->SendFrame("a" + std::to_string(i)));
    // Frames on two connections have no order between them, so each send is followed by a `Sync`
    // before the other tool sends.
    ASSERT_TRUE(a->Sync());
    ASSERT_TRUE(b->SendFrame("b" + std::to_string(i)));
    ASSERT_TRUE(b->Sync());
  }
  for (int i = 0; i < 6; ++i) {
    auto command = BeginNextCommand();
    ASSERT_TRUE(command);
    commands.push_back(*command);
  }
  // Answers go out as b2, a2, b1, a1, b0, a0, the reverse of the order in which the commands were
  // begun. Delivery in command order would give a0 first and fail below.
  for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
    ASSERT_TRUE(Respond(it->id, "re:" + it->payload));
  }
  // Each tool must read its own answers from 2 down to 0. The order is checked per connection, not
  // between the two.
  for (int i = 2; i >= 0; --i) {
    EXPECT_EQ(a->ReadFrame(), "re:a" + std::to_string(i));
    EXPECT_EQ(b->ReadFrame(), "re:b" + std::to_string(i));
  }
}

}  // namespace
}  // namespace quorvane::test
