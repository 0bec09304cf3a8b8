// Accepting tools: ids, endpoints, registration, and serving only this machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "connections/Server.h"
#include "connections/WireProtocol.h"
#include "support/BridgeTest.h"

namespace quorvane::test {
namespace {

using AcceptLoopTest = BridgeTest;

TEST_F(AcceptLoopTest, IdsCountFromOneAcrossRestarts) {
  auto first = Connect();
  auto second = Connect();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(WaitUntil([] { return QRV_GetConnectionCount() == 2; }));
  const std::string listing = ListClients();
  EXPECT_NE(listing.find("{\"id\":1,"), std::string::npos) << listing;
  EXPECT_NE(listing.find("{\"id\":2,"), std::string::npos) << listing;
  QRV_Stop();
  port = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
  ASSERT_GT(port, 0);
  auto third = Connect();
  ASSERT_TRUE(WaitUntil([] { return QRV_GetConnectionCount() == 1; }));
  EXPECT_NE(ListClients().find("{\"id\":3,"), std::string::npos) << ListClients();
}

TEST_F(AcceptLoopTest, EndpointsAreNumericAddressAndPort) {
  LogCapture log;
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto client = TestClient::Connect(port, host, false);
    ASSERT_NE(client, nullptr) << host;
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

// Runs in a child process inside a network namespace of its own, where the loopback device also
// carries 192.0.2.1: a connection from that address is not a local tool. Exit codes: 0 passed,
// 77 no namespace here, anything else a failed check.
int RunNonLocalCheck() {
  if (::unshare(CLONE_NEWNET) != 0) return 77;
  if (std::system("ip link set lo up && ip addr add 192.0.2.1/32 dev lo") != 0) return 77;
  LogCapture log;
  const int port = QRV_StartBridge(0, 0, nullptr, "/home/u/proj/Assets", 0, 0);
  if (port <= 0) return 10;

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.1", &source.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return 11;
  sockaddr_in target = source;
  target.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return 12;
  socklen_t length = sizeof source;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&source), &length);
  const std::string endpoint = "::ffff:192.0.2.1:" + std::to_string(ntohs(source.sin_port));

  if (!log.WaitFor("Quorvane: Rejected non-local client: " + endpoint)) return 13;
  char byte = 0;
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::recv(fd, &byte, 1, 0) > 0) return 14;  // no greeting, just the end
  ::close(fd);
  if (QRV_GetConnectionCount() != 0) return 15;
  if (log.Count("Quorvane: Client connected: " + endpoint) != 0) return 16;

  auto local = TestClient::Connect(port, "127.0.0.1");
  if (!local || !local->Sync()) return 17;
  if (ListClients().find("192.0.2.1") != std::string::npos) return 18;
  // The rejected peer took no client id: the local tool is the first.
  if (ListClients().find("{\"id\":1,") == std::string::npos) return 19;
  QRV_Stop();
  return 0;
}

TEST(AcceptLoop, ToolsFromOtherMachinesAreTurnedAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  const int failedStep = RunInChild(&RunNonLocalCheck);
  ASSERT_NE(failedStep, -1) << "the check crashed";
  if (failedStep == 77) GTEST_SKIP() << "no network namespace available";
  EXPECT_EQ(failedStep, 0) << "failed check number " << failedStep;
}

// Answers every request itself with "got:" and the request, and counts the tools that ended.
class EchoHandler final : public ConnectionHandler {
 public:
  bool OnRequest(Connection&, FrameReader&, std::string_view payload, std::string& replies,
                 HeldCommands&) override {
    AppendFrame(replies, "got:" + std::string(payload));
    return true;
  }
  void QueueHeld(Connection&, HeldCommands&) override {}
  std::string_view RenderResponse(const OutgoingFrame& frame, std::string&) override {
    return frame.payload.View();
  }
  void OnClosed(Connection&) override { ++closed; }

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
  ASSERT_TRUE(WaitUntil([&] { return server.Count() == 1 && handler.closed.load() == 1; }));
  server.TearDown();
  EXPECT_TRUE(first->WaitClosed()) << "a teardown closes every connection";
  EXPECT_EQ(server.Count(), 0);
  EXPECT_EQ(handler.closed.load(), 2) << "and every reader has ended";
  EXPECT_EQ(TestClient::Connect(listener.port), nullptr) << "and nothing listens any more";
}

}  // namespace
}  // namespace quorvane::test
