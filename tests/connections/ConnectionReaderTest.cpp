// What the reader does with each frame a tool sends, and how it cleans up after the tool.
#include <atomic>
#include <string>
#include <thread>

#include "support/BridgeTest.h"

namespace quorvane::test {
namespace {

std::string Endpoint(const TestClient& client) {
  return "::ffff:127.0.0.1:" + std::to_string(client.localPort());
}

using ReaderTest = BridgeTest;

// However a tool goes, the bridge forgets it, logs its departure once and hands nothing of it to
// the host.
enum class Leave { Close, Stop };

struct LeaveCase {
  const char* name;
  bool readGreeting;
  bool hello;            // announce version 2 first, so that the tool has a writer too
  std::string lastSent;  // raw bytes sent just before leaving
  Leave how;
};
void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }

class LeavingToolTest : public BridgeTest, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(LeavingToolTest, IsForgottenAndLoggedOnce) {
  LogCapture log;
  auto client = TestClient::Connect(port, "127.0.0.1", GetParam().readGreeting);
  ASSERT_NE(client, nullptr);
  const std::string endpoint = Endpoint(*client);
  // Accepted first: a tool gone before the accept is closed without a session at all.
  ASSERT_TRUE(log.WaitFor("Quorvane: Client connected: " + endpoint));
  if (GetParam().hello) {
    ASSERT_TRUE(client->Hello(2));
    ASSERT_TRUE(client->Sync());
  }
  ASSERT_TRUE(client->SendRaw(GetParam().lastSent));
  const std::string line = "Quorvane: Client disconnected: " + endpoint;
  if (GetParam().how == Leave::Close) {
    client->Close();
  } else {
    QRV_Stop();
    EXPECT_TRUE(client->WaitClosed());
  }
  EXPECT_TRUE(log.WaitFor(line));
  EXPECT_TRUE(WaitUntil([] { return QRV_GetConnectionCount() == 0; }));
  EXPECT_EQ(ListClients(), "{\"clients\":[]}");
  EXPECT_FALSE(PollCommand(50ms)) << "nothing reached the host";
  QRV_Stop();
  EXPECT_EQ(log.Count(line), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, LeavingToolTest,
    ::testing::Values(LeaveCase{"AtOnce", false, false, "", Leave::Close},
                      LeaveCase{"MidHeader", true, false, Frame("abc").substr(0, 5), Leave::Close},
                      LeaveCase{"MidFrame", true, false, Frame(std::string(100, 'x')).substr(0, 50),
                                Leave::Close},
                      LeaveCase{"WithAWriter", true, true, "", Leave::Close},
                      LeaveCase{"IdleAtAStop", true, false, "", Leave::Stop},
                      LeaveCase{"MidFrameAtAStop", true, false,
                                Frame(std::string(100, 'x')).substr(0, 50), Leave::Stop},
                      LeaveCase{"WithAWriterAtAStop", true, true, "", Leave::Stop}),
    [](const auto& info) { return std::string(info.param.name); });

std::atomic<bool> stopOnVersionThree{false};

void StopOnVersionThree(int /*level*/, const char* message) {
  if (stopOnVersionThree.load() && std::string(message).find(" version: 3") != std::string::npos) {
    QRV_Stop();
  }
}

// A host that stops the bridge from the log line of a hello, with a command right behind the
// hello in the same receive: the command reaches neither this run nor the next.
TEST_F(ReaderTest, AStopFromTheReadersOwnLogLineLeavesNothingBehind) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Hello(2));  // a writer already exists, so the command needs no new thread
  ASSERT_TRUE(client->Sync());
  Log_SetCallback(&StopOnVersionThree);
  stopOnVersionThree = true;
  ASSERT_TRUE(client->SendRaw(Frame("CLIENT_VERSION=3") + Frame(R"({"request_id":"stale"})")));
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_TRUE(WaitUntil([] { return QRV_IsRunning() == 0; }));
  stopOnVersionThree = false;
  Log_SetCallback(nullptr);
  // The next start joins the reader that stopped the bridge, so whatever it did is done by now.
  port = QRV_StartBridge(0, frameLimit, nullptr, nullptr, 0, 0);
  ASSERT_GT(port, 0);
  EXPECT_FALSE(PollCommand(200ms)) << "a command of the stopped run reached the host";
}

TEST_F(ReaderTest, VersionHellosStartOneWriterAndTheLatestVersionCounts) {
  LogCapture log;
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  const int before = ThreadCount();
  ASSERT_TRUE(client->Hello(2));
  ASSERT_TRUE(client->Sync());
  EXPECT_EQ(ThreadCount(), before + 1) << "a writer for broadcasts";
  ASSERT_TRUE(client->Hello(3));
  ASSERT_TRUE(client->Sync());
  EXPECT_EQ(ThreadCount(), before + 1) << "still exactly one writer";
  EXPECT_NE(ListClients().find("\"version\":3}"), std::string::npos) << ListClients();
  EXPECT_EQ(QRV_NotifyAll("hi", 2), 1);
  EXPECT_EQ(client->ReadFrame(), "hi");

  // Back to version 1: no more broadcasts, and the writer stays until the connection ends.
  ASSERT_TRUE(client->Hello(1));
  ASSERT_TRUE(client->Sync());
  EXPECT_NE(ListClients().find("\"version\":1}"), std::string::npos);
  EXPECT_EQ(QRV_NotifyAll("hi", 2), 0);
  EXPECT_EQ(ThreadCount(), before + 1);
  const std::string endpoint = Endpoint(*client);
  EXPECT_EQ(log.Count("Client session " + endpoint + " version: 2"), 1u);
  EXPECT_EQ(log.Count("Client session " + endpoint + " version: 3"), 1u);
  EXPECT_EQ(log.Count("Client session " + endpoint + " version: 1"), 1u);
}

TEST_F(ReaderTest, UnreadableVersionIsLoggedAsOneAndStartsNoWriter) {
  LogCapture log;
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  const int before = ThreadCount();
  ASSERT_TRUE(client->SendFrame("CLIENT_VERSION=abc"));
  ASSERT_TRUE(client->Sync());
  EXPECT_EQ(log.Count("Client session " + Endpoint(*client) + " version: 1"), 1u);
  EXPECT_EQ(ThreadCount(), before);
}

struct RequestIdCase {
  const char* name;
  std::string request;
  std::string response;  // what the tool gets for the host's {"ok":true}
};
void PrintTo(const RequestIdCase& c, std::ostream* os) { *os << c.name; }

class ClientRequestIdTest : public BridgeTest,
                            public ::testing::WithParamInterface<RequestIdCase> {};

TEST_P(ClientRequestIdTest, OnlyAStringRequestIdIsCarriedBack) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->SendFrame(GetParam().request));
  EXPECT_EQ(AnswerOne([](const std::string&) { return R"({"ok":true})"; }), GetParam().request)
      << "the payload reaches the host unchanged";
  EXPECT_EQ(client->ReadFrame(), GetParam().response);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ClientRequestIdTest,
    ::testing::Values(RequestIdCase{"String", R"({"request_id":"7"})",
                                    R"({"ok":true,"request_id":"7"})"},
                      RequestIdCase{"Number", R"({"request_id":7})", R"({"ok":true})"},
                      RequestIdCase{"Object", R"({"request_id":{"a":1}})", R"({"ok":true})"},
                      RequestIdCase{"Null", R"({"request_id":null})", R"({"ok":true})"},
                      RequestIdCase{"LastDuplicateWins", R"({"request_id":"a","request_id":5})",
                                    R"({"ok":true})"},
                      RequestIdCase{"Nested", R"({"params":{"request_id":"n"}})", R"({"ok":true})"},
                      RequestIdCase{"InvalidJson", R"({"request_id":"x")", R"({"ok":true})"},
                      RequestIdCase{"TrailingGarbage", R"({"request_id":"x"} x)", R"({"ok":true})"},
                      RequestIdCase{"SurroundingWhiteSpace", " \n{\"request_id\":\"w\"}\r\n ",
                                    R"({"ok":true,"request_id":"w"})"},
                      // Trimmed for classification, but a vertical tab is no JSON white space.
                      RequestIdCase{"VerticalTab", "\v{\"request_id\":\"v\"}", R"({"ok":true})"},
                      RequestIdCase{"Array", R"(["request_id","a"])", R"({"ok":true})"},
                      RequestIdCase{"EmptyString", R"({"request_id":""})", R"({"ok":true})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, SameClientRequestIdGetsDistinctInternalIds) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->SendFrame(R"({"n":1,"request_id":"same"})"));
  ASSERT_TRUE(client->SendFrame(R"({"n":2,"request_id":"same"})"));
  const auto first = BeginNextCommand();
  const auto second = BeginNextCommand();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->id, second->id);
  ASSERT_TRUE(Respond(second->id, R"({"n":2})"));
  ASSERT_TRUE(Respond(first->id, R"({"n":1})"));
  EXPECT_EQ(client->ReadFrame(), R"({"n":2,"request_id":"same"})");
  EXPECT_EQ(client->ReadFrame(), R"({"n":1,"request_id":"same"})");
}

TEST_F(ReaderTest, DeeplyNestedJsonIsRelayedWithoutHarm) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  ASSERT_TRUE(client->SendFrame(deep));
  const std::string echoed = "{\"a\":" + deep + "}";
  EXPECT_EQ(AnswerOne([&](const std::string&) { return echoed; }), deep);
  EXPECT_EQ(client->ReadFrame(), echoed);
  const std::string deepObject = "{\"request_id\":\"d\",\"x\":" + deep + "}";
  ASSERT_TRUE(client->SendFrame(deepObject));
  // Written in like any other: the rewrite needs no stack in proportion to the depth.
  EXPECT_EQ(AnswerOne([&](const std::string&) { return echoed; }), deepObject);
  EXPECT_EQ(client->ReadFrame(), "{\"a\":" + deep + ",\"request_id\":\"d\"}");
}

TEST_F(ReaderTest, ResponsesForAToolThatLeftAreDroppedAndOthersStillServed) {
  auto leaving = Connect();
  auto staying = Connect();
  ASSERT_TRUE(leaving && staying);
  ASSERT_TRUE(leaving->SendFrame(R"({"request_id":"gone"})"));
  const auto orphan = BeginNextCommand();
  ASSERT_TRUE(orphan);
  ASSERT_TRUE(staying->SendFrame(R"({"request_id":"here"})"));
  const auto kept = BeginNextCommand();
  ASSERT_TRUE(kept);
  // A tool that has closed its end with a command pending keeps its session until the answer
  // cannot be written (a tool that only half-closed still reads it).
  leaving->Close();
  ASSERT_TRUE(Respond(orphan->id, R"({"for":"gone"})"));
  ASSERT_TRUE(WaitUntil([] { return QRV_GetConnectionCount() == 1; }));
  ASSERT_TRUE(Respond(kept->id, R"({"for":"here"})"));
  EXPECT_EQ(staying->ReadFrame(), R"({"for":"here","request_id":"here"})");
  EXPECT_TRUE(staying->NothingArrives()) << "the orphaned response reaches nobody";
}

TEST_F(ReaderTest, QueuedCommandsOfALeavingToolStayForTheHost) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->SendFrame("left behind"));
  ASSERT_TRUE(client->Sync());
  client->Close();
  const auto command = BeginNextCommand();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->payload, "left behind");
  EXPECT_TRUE(Respond(command->id, "late"));
  EXPECT_TRUE(WaitUntil([] { return QRV_GetConnectionCount() == 0; }));
}

// A tool that asks for broadcasts but never reads fills its socket buffers and then its queue in
// the bridge; it loses its connection (at the queue's bound, or after the 5-second send time-out),
// and everyone else is served meanwhile.
TEST_F(ReaderTest, AToolThatNeverReadsLosesOnlyItsOwnConnection) {
  auto stuck = Connect();
  auto other = Connect();
  ASSERT_TRUE(stuck && other);
  ASSERT_TRUE(stuck->Hello(2));
  ASSERT_TRUE(stuck->Sync());
  const std::string big(512 * 1024, 'b');
  for (int i = 0; i < 64; ++i) {
    if (QRV_NotifyAll(big.data(), static_cast<int>(big.size())) == 0) break;  // dropped already
  }
  EXPECT_TRUE(other->Sync());
  EXPECT_TRUE(WaitUntil([] { return QRV_GetConnectionCount() == 1; }, 30s))
      << "the stuck tool is cut off after its send time-out";
  EXPECT_TRUE(other->Sync());
  EXPECT_TRUE(stuck->WaitClosed());
}

}  // namespace
}  // namespace quorvane::test
