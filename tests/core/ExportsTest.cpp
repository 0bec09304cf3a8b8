// The exported functions answer from the current state whenever they are called, and refuse bad
// arguments without touching their outputs.
#include <cstring>
#include <string>

#include "support/BridgeTest.h"

namespace quorvane::test {
namespace {

TEST(Exports, AnswerBeforeAnyStart) {
  EXPECT_EQ(QRV_GetAbiVersion(), 2);
  EXPECT_EQ(QRV_IsRunning(), 0);
  EXPECT_EQ(QRV_GetBoundPort(), 0);
  EXPECT_EQ(QRV_GetConnectionCount(), 0);
  // The odd starting values of id and length would show any write by a call that returns 0.
  uint64_t id = 77;
  char buffer[32];
  int length = -1;
  EXPECT_EQ(QRV_TryDequeueCommand(&id, buffer, sizeof buffer, &length), 0);
  EXPECT_EQ(QRV_TryBeginCommand(1), 0);
  EXPECT_EQ(id, 77u);
  EXPECT_EQ(length, -1);
  EXPECT_EQ(QRV_NotifyAll("x", 1), 0);
  // The listing works without a bridge and gives an empty array. The text is built from the
  // returned length, 14 here, so the check does not count on a terminating zero.
  ASSERT_EQ(QRV_GetClientsJson(buffer, sizeof buffer, &length), 1);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "{\"clients\":[]}");
  QRV_SetStreamPort(5000);  // recorded only
  EXPECT_EQ(QRV_GetAbiVersion(), 2);
}

// Each call spoils one argument and leaves the others usable, so a refusal can be traced to that
// argument. The outputs are shared by all calls and checked once at the end, where a write by any
// of them would show.
TEST(Exports, RefuseBadArgumentsWithoutWritingOutputs) {
  uint64_t id = 5;
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  int length = 9;
  EXPECT_EQ(QRV_TryDequeueCommand(nullptr, buffer, sizeof buffer, &length), 0);
  EXPECT_EQ(QRV_TryDequeueCommand(&id, nullptr, sizeof buffer, &length), 0);
  EXPECT_EQ(QRV_TryDequeueCommand(&id, buffer, sizeof buffer, nullptr), 0);
  EXPECT_EQ(QRV_TryDequeueCommand(&id, buffer, 0, &length), 0);
  EXPECT_EQ(QRV_TryDequeueCommand(&id, buffer, -1, &length), 0);
  // Zero is not a valid command id, neither for beginning a command nor for answering one.
  EXPECT_EQ(QRV_TryBeginCommand(0), 0);
  EXPECT_EQ(QRV_EnqueueResponse(0, "x", 1), 0);
  EXPECT_EQ(QRV_EnqueueResponse(1, nullptr, 1), 0);
  EXPECT_EQ(QRV_EnqueueResponse(1, "x", 0), 0);
  EXPECT_EQ(QRV_EnqueueResponse(1, "x", -3), 0);
  EXPECT_EQ(QRV_GetClientsJson(nullptr, 8, &length), 0);
  EXPECT_EQ(QRV_GetClientsJson(buffer, 0, &length), 0);
  EXPECT_EQ(QRV_GetClientsJson(buffer, -2, &length), 0);
  EXPECT_EQ(QRV_GetClientsJson(buffer, 8, nullptr), 0);
  EXPECT_EQ(QRV_NotifyAll(nullptr, 1), 0);
  EXPECT_EQ(QRV_NotifyAll("x", 0), 0);
  EXPECT_EQ(id, 5u);
  EXPECT_EQ(length, 9);
  // Compared over all eight bytes, so even a lone terminating zero written to the buffer would be
  // noticed.
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(8, '#'));
}

TEST(Exports, StartWithNullTextsAndAnyReservedValue) {
  const int port = QRV_StartBridge(0, 0, nullptr, nullptr, -12345, 0);
  ASSERT_GT(port, 0);
  auto client = TestClient::Connect(port);
  ASSERT_NE(client, nullptr);
  // Without a data path the greeting ends after the server version and has no PROJECT_ROOT part.
  EXPECT_EQ(client->greeting(), "WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3");
  QRV_Stop();
}

TEST(LogCallback, RemovedCallbackHearsNothingMore) {
  // Installed before the bridge starts, because the start line is logged during the start itself.
  LogCapture log;
  ScopedBridge bridge;
  ASSERT_TRUE(bridge.started());
  EXPECT_EQ(log.Count("Quorvane started on port " + std::to_string(bridge.port())), 1u);
  Log_SetCallback(nullptr);
  auto client = TestClient::Connect(bridge.port());
  ASSERT_NE(client, nullptr);
  QRV_Stop();
  // Just the start line: the connection and the stop both came after the callback was removed.
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(LogCallback, NoCallbackStillServes) {
  // Clears the callback first, so that the start, the connection and the stop all run with nobody
  // listening.
  Log_SetCallback(nullptr);
  ScopedBridge bridge;
  ASSERT_TRUE(bridge.started());
  auto client = TestClient::Connect(bridge.port());
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->Sync());
  QRV_Stop();
  EXPECT_TRUE(client->WaitClosed());
}

TEST(LogCallback, EveryLineIsLevelZeroAndComesFromTheBridgeThreadsToo) {
  LogCapture log;
  ScopedBridge bridge;
  ASSERT_TRUE(bridge.started());
  const int port = bridge.port();
  auto client = TestClient::Connect(port);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Hello(2));
  const std::string endpoint = "::ffff:127.0.0.1:" + std::to_string(client->localPort());
  // The session and disconnect lines depend on what the tool sends, not on a call made here.
  // Waiting for each before the next step fixes their order, which the exact comparison at the end
  // needs.
  ASSERT_TRUE(log.WaitFor("Client session " + endpoint + " version: 2"));
  client->Close();
  // Without this wait the stop could begin first, and "Quorvane stopping" might come before the
  // disconnect line.
  ASSERT_TRUE(log.WaitFor("Quorvane: Client disconnected: " + endpoint));
  QRV_Stop();
  const std::vector<std::string> expected = {"Quorvane started on port " + std::to_string(port),
                                             "Quorvane: Client connected: " + endpoint,
                                             "Client session " + endpoint + " version: 2",
                                             "Quorvane: Client disconnected: " + endpoint,
                                             "Quorvane stopping",
                                             "Quorvane stopped."};
  std::vector<std::string> seen;
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.first, 0) << line.second;
    seen.push_back(line.second);
  }
  // Comparing whole lists also catches extra, missing and repeated lines.
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace quorvane::test
