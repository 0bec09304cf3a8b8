// Accepting tools: ids, endpoints, registration, and serving only this machine.
#include <set>
#include <thread>

#include "connections/Server.h"
#include "connections/WireProtocol.h"
#include "support/BridgeTest.h"

namespace quorvane::test {
namespace {

using AcceptLoopTest = BridgeTest;

// A stop does not reset the id counter: tools 1 and 2 are followed by tool 3 after the restart,
// not by a second tool 1. The first two checks also need the count to stand at its beginning when
// the test starts.
TEST_F(AcceptLoopTest, IdsCountFromOneAcrossRestarts) {
  auto first = Connect();
  auto second = Connect();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(WaitUntil([] { return QRV_GetConnectionCount() == 2; }));
  const std::string listing = ListClients();
  EXPECT_NE(listing.find("{\"id\":1,"), std::string::npos) << listing;
  EXPECT_NE(listing.find("{\"id\":2,"), std::string::npos) << listing;
  QRV_Stop();
  // Port 0 lets the system choose again, so the fixture's port has to be overwritten or the next
  // connect would aim at the old listener.
  port = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
  ASSERT_GT(port, 0);
  auto third = Connect();
  ASSERT_TRUE(WaitUntil([] { return QRV_GetConnectionCount() == 1; }));
  EXPECT_NE(ListClients().find("{\"id\":3,"), std::string::npos) << ListClients();
}

TEST_F(AcceptLoopTest, EndpointsAreNumericAddressAndPort) {
  LogCapture log;
  for (const char* host : {"127.0.0.1", "::1"}) {
    // The false leaves the greeting unread, so that the test can wait for it itself and use it as
    // the sign that the connection line has been logged.
    auto client = TestClient::Connect(port, host, false);
    ASSERT_NE(client, nullptr) << host;
    // An IPv4 tool is shown as an IPv4-mapped IPv6 address. The port follows after a plain colon
    // without brackets, so port 50000 on "::1" reads "::1:50000".
    const std::string address = std::string(host) == "::1" ? "::1" : "::ffff:127.0.0.1";
    const std::string endpoint = address + ":" + std::to_string(client->localPort());
    // The connection is logged before the tool is sent anything.
    ASSERT_TRUE(client->ReadGreeting());
    EXPECT_EQ(log.Count("Quorvane: Client connected: " + endpoint), 1u) << host;
    EXPECT_NE(ListClients().find("\"endpoint\":\"" + endpoint + "\""), std::string::npos);
  }
}

TEST_F(AcceptLoopTest, TenSimultaneousToolsAreAllServed) {
  std::vector<std::unique_ptr<TestClient>> clients(10);
  std::vector<std::thread> connectors;
  for (auto& client : clients) {
    // Each thread writes only its own slot, and the vector already has its final size, so the
    // captured references stay valid. The slots are read only after the joins.
    connectors.emplace_back([&client, this] { client = TestClient::Connect(port); });
  }
  for (auto& connector : connectors) connector.join();
  for (auto& client : clients) {
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->Sync());
  }
  EXPECT_EQ(QRV_GetConnectionCount(), 10);
  std::set<std::string> ids;
  const std::string listing = ListClients();
  // Each hit is cut before its comma, giving pieces such as "id":7 with the quotes. The set folds
  // duplicates together, so ten entries mean ten different ids.
  for (size_t at = listing.find("\"id\":"); at != std::string::npos;
       at = listing.find("\"id\":", at + 1)) {
    ids.insert(listing.substr(at, listing.find(',', at) - at));
  }
  EXPECT_EQ(ids.size(), 10u) << listing;
}

TEST_F(AcceptLoopTest, StopWithNoToolsIsQuick) {
  const auto started = std::chrono::steady_clock::now();
  QRV_Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// Answers every request itself with "got:" and the request, and counts the tools that ended.
class EchoHandler final : public ConnectionHandler {
 public:
  bool OnRequest(Connection&, FrameReader&, std::string_view payload, std::string& replies,
                 HeldCommands&) override {
    AppendFrame(replies, "got:" + std::string(payload));
    return true;
  }
  // OnRequest answers at once and never fills the held commands, so there is nothing to queue
  // here.
  void QueueHeld(Connection&, HeldCommands&) override {}
  // The returned view points into the frame's own payload, so it is valid only as long as that
  // payload is; the spare string stays unused.
  std::string_view RenderResponse(const OutgoingFrame& frame, std::string&) override {
    return frame.payload.View();
  }
  void OnClosed(Connection&) override { ++closed; }

  // Atomic because the test polls it while the server may be ending connections on other threads.
  std::atomic<int> closed{0};
};

// A server of its own, without the bridge: it greets and serves tools through the handler it was
// given, and its teardown ends every connection and thread it started.
TEST(Server, ServesToolsThroughItsHandlerAndTearsDownWhatItStarted) {
  platform::Listener listener = platform::OpenListener(0);
  ASSERT_EQ(listener.failure, 0);
  EchoHandler handler;
  ConnectionSettings settings;
  settings.greeting = std::make_shared<const std::string>("HELLO TEST\n");
  settings.maxFrameBytes = 1 << 20;
  settings.backlogBytes = 4 << 20;
  Server server;
  // Only the descriptor is moved out, so listener.port can still be used below. The handler is
  // declared before the server and therefore outlives it.
  ASSERT_TRUE(server.Start(std::move(listener.fd), settings, handler));
  EXPECT_FALSE(Server::OnOwnThread());

  auto first = TestClient::Connect(listener.port);
  auto second = TestClient::Connect(listener.port);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->greeting(), "HELLO TEST");
  ASSERT_TRUE(first->SendFrame("{\"type\":\"x\"}"));
  EXPECT_EQ(first->ReadFrame(), "got:{\"type\":\"x\"}");
  ASSERT_TRUE(WaitUntil([&] { return server.Count() == 2; }));

  second->Close();
  // Both conditions are awaited together, so the test does not depend on whether the count drops
  // before or after OnClosed runs.
  ASSERT_TRUE(WaitUntil([&] { return server.Count() == 1 && handler.closed.load() == 1; }));
  server.TearDown();
  EXPECT_TRUE(first->WaitClosed()) << "a teardown closes every connection";
  EXPECT_EQ(server.Count(), 0);
  // One close came from the second tool hanging up, the other from the teardown ending the first.
  EXPECT_EQ(handler.closed.load(), 2) << "and every reader has ended";
  EXPECT_EQ(TestClient::Connect(listener.port), nullptr) << "and nothing listens any more";
}

}  // namespace
}  // namespace quorvane::test
