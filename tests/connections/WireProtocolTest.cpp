// Greeting, frames, hellos and ping, as a tool sees them on the wire.
#include <string>
#include <thread>

#include "connections/WireProtocol.h"
#include "relay/ProjectRootCommand.h"
#include "support/BridgeTest.h"

namespace quorvane::test {
namespace {

struct RootCase {
  const char* name;
  std::string dataPath;
  std::string root;
  std::string encoded;
};
void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }

class ProjectRootTest : public ::testing::TestWithParam<RootCase> {};

TEST_P(ProjectRootTest, IsTheEncodedParentOfTheDataFolder) {
  const std::string root = ProjectRootFromDataPath(GetParam().dataPath);
  EXPECT_EQ(root, GetParam().root);
  EXPECT_EQ(UrlEncodePath(root), GetParam().encoded);
  const std::string greeting = BuildGreeting(root);
  if (root.empty()) {
    EXPECT_EQ(greeting, "WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3\n");
  } else {
    EXPECT_EQ(greeting, "WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3 PROJECT_ROOT=" +
                            GetParam().encoded + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(DataPaths, ProjectRootTest,
                         ::testing::Values(RootCase{"Plain", "/home/user/Game/Assets",
                                                    "/home/user/Game", "%2Fhome%2Fuser%2FGame"},
                                           RootCase{"TrailingSlashes", "/home/user/Game/Assets///",
                                                    "/home/user/Game", "%2Fhome%2Fuser%2FGame"},
                                           RootCase{"Backslashes", "C:\\Work\\My Game\\Assets",
                                                    "C:/Work/My Game", "C%3A%2FWork%2FMy%20Game"},
                                           RootCase{"RootFolder", "/Assets", "/", "%2F"},
                                           RootCase{"NoSlash", "Assets", "", ""},
                                           RootCase{"OnlySlash", "/", "", ""},
                                           RootCase{"Empty", "", "", ""},
                                           RootCase{"Utf8", "/data/B\xC3\xBChne/Assets",
                                                    "/data/B\xC3\xBChne", "%2Fdata%2FB%C3%BChne"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UrlEncodePath, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(UrlEncodePath("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(UrlEncodePath(std::string(" %+:/\x7F\xFF\0", 8)), "%20%25%2B%3A%2F%7F%FF%00");
}

struct FrameCase {
  const char* name;
  std::string payload;
  FrameKind kind;
  std::string value;
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class ClassifyTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(ClassifyTest, FirstMatchingKindWins) {
  const ClassifiedFrame frame = ClassifyFrame(TrimWhitespace(GetParam().payload));
  EXPECT_EQ(frame.kind, GetParam().kind);
  EXPECT_EQ(std::string(frame.value), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, ClassifyTest,
    ::testing::Values(
        FrameCase{"Ping", "ping", FrameKind::Ping, ""},
        FrameCase{"PingWithWhiteSpace", " \t\v\fping\r\n", FrameKind::Ping, ""},
        FrameCase{"PingUpperCase", "PING", FrameKind::Request, ""},
        FrameCase{"PingMixedCase", "Ping", FrameKind::Request, ""},
        FrameCase{"PingAsJsonString", "\"ping\"", FrameKind::Request, ""},
        FrameCase{"Platform", "PLATFORM=  linux  ", FrameKind::PlatformHello, "linux"},
        FrameCase{"PlatformBlank", "PLATFORM=   ", FrameKind::PlatformHello, ""},
        FrameCase{"PlatformBare", "PLATFORM=", FrameKind::PlatformHello, ""},
        FrameCase{"PlatformLowerCase", "platform=linux", FrameKind::Request, ""},
        FrameCase{"PlatformWithSpace", "PLATFORM linux", FrameKind::Request, ""},
        FrameCase{"Version", "CLIENT_VERSION=2", FrameKind::VersionHello, "2"},
        FrameCase{"VersionBare", "CLIENT_VERSION=", FrameKind::VersionHello, ""},
        FrameCase{"VersionPadded", "CLIENT_VERSION= 3 ", FrameKind::VersionHello, "3"},
        FrameCase{"Json", "{\"type\":\"x\"}", FrameKind::Request, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct VersionCase {
  const char* name;
  std::string value;
  int version;
};
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class VersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionTest, ReadsLikeStrtolAndNeverBelowOne) {
  EXPECT_EQ(ParseClientVersion(GetParam().value), GetParam().version);
}

INSTANTIATE_TEST_SUITE_P(
    Values, VersionTest,
    ::testing::Values(VersionCase{"Two", "2", 2}, VersionCase{"Decimal", "2.5", 2},
                      VersionCase{"TrailingLetters", "2abc", 2}, VersionCase{"Letters", "abc", 1},
                      VersionCase{"Zero", "0", 1}, VersionCase{"Negative", "-4", 1},
                      VersionCase{"Plus", "+7", 7}, VersionCase{"TooLarge", "99999999999", 1},
                      VersionCase{"IntMax", "2147483647", 2147483647}, VersionCase{"Empty", "", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameHeader, IsBigEndian) {
  const FrameHeader header = EncodeFrameHeader(0x0102030405060708ull);
  EXPECT_EQ(std::string(header.data(), 8), "\x01\x02\x03\x04\x05\x06\x07\x08");
  EXPECT_EQ(DecodeFrameHeader(header), 0x0102030405060708ull);
}

class WireTest : public BridgeTest {
 protected:
  WireTest() {
    frameLimit = 2048;
    dataPath = "/home/user/Game/Assets";
  }
};

TEST_F(WireTest, GreetingNamesTheEncodedProjectRoot) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->greeting(),
            "WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3 PROJECT_ROOT=%2Fhome%2Fuser%2FGame");
}

TEST_F(WireTest, PingIsAnsweredAndPingLookalikesReachTheHost) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  for (const std::string ping : {"ping", "  ping\n", "\tping\r\n"}) {
    ASSERT_TRUE(client->SendFrame(ping));
    EXPECT_EQ(client->ReadFrame(), std::string(kPong)) << ping;
  }
  for (const std::string request : {"PING", "Ping", "\"ping\""}) {
    ASSERT_TRUE(client->SendFrame(request));
    const auto command = PollCommand();
    ASSERT_TRUE(command) << request;
    EXPECT_EQ(command->payload, request);
  }
}

TEST_F(WireTest, AFrameOfExactlyTheLimitIsAccepted) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  const std::string payload(2048, 'a');
  ASSERT_TRUE(client->SendFrame(payload));
  const auto command = PollCommand();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->payload, payload);
}

TEST_F(WireTest, BadLengthsEndOnlyThatConnectionSilently) {
  auto bystander = Connect();
  ASSERT_NE(bystander, nullptr);
  for (const uint64_t length : {uint64_t{0}, uint64_t{2049}, ~uint64_t{0}}) {
    auto client = Connect();
    ASSERT_NE(client, nullptr);
    const FrameHeader header = EncodeFrameHeader(length);
    ASSERT_TRUE(client->SendRaw(std::string(header.data(), header.size())));
    EXPECT_TRUE(client->WaitClosed()) << "length " << length;
  }
  EXPECT_TRUE(bystander->Sync());
  EXPECT_FALSE(PollCommand(50ms)) << "nothing reached the host";
}

TEST_F(WireTest, AFrameSentAByteAtATimeIsReassembled) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  const std::string payload = R"({"type":"slow","request_id":"b"})";
  for (const char byte : Frame(payload)) {
    ASSERT_TRUE(client->SendRaw(std::string(1, byte)));
    std::this_thread::sleep_for(1ms);
  }
  const auto command = PollCommand();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->payload, payload);
  ASSERT_TRUE(Respond(command->id, R"({"ok":1})"));
  EXPECT_EQ(client->ReadFrame(), R"({"ok":1,"request_id":"b"})");
}

TEST_F(WireTest, FramesBackToBackInOneSegmentAreAllRead) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->SendRaw(Frame("ping") + Frame("one") + Frame("ping") + Frame("two")));
  EXPECT_EQ(client->ReadFrame(), std::string(kPong));
  EXPECT_EQ(client->ReadFrame(), std::string(kPong));
  EXPECT_EQ(PollCommand()->payload, "one");
  EXPECT_EQ(PollCommand()->payload, "two");
}

TEST_F(WireTest, AToolThatVanishesMidFrameLeavesNothingBehind) {
  LogCapture log;
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  const std::string endpoint = "::ffff:127.0.0.1:" + std::to_string(client->localPort());
  ASSERT_TRUE(client->SendRaw(Frame(std::string(100, 'x')).substr(0, 50)));
  client->Close();
  EXPECT_TRUE(log.WaitFor("Quorvane: Client disconnected: " + endpoint));
  EXPECT_EQ(QRV_GetConnectionCount(), 0);
  EXPECT_FALSE(PollCommand(50ms));
}

}  // namespace
}  // namespace quorvane::test
