// Greeting, frames, hellos and ping, as a tool sees them on the wire.
#include <string>
#include <thread>

#include "connections/WireProtocol.h"
#include "support/BridgeTest.h"

namespace quorvane::test {
namespace {

TEST(UrlEncodePath, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(UrlEncodePath("AZaz09-._~"), "AZaz09-._~");
  // The length 8 is given because the text ends in a zero byte, which a plain C string constructor
  // would drop. Slash and percent are escaped as well: "/" becomes %2F and "%" becomes %25.
  EXPECT_EQ(UrlEncodePath(std::string(" %+:/\x7F\xFF\0", 8)), "%20%25%2B%3A%2F%7F%FF%00");
}

struct VersionCase {
  const char* name;
  std::string value;
  int version;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class VersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionTest, ReadsLikeStrtolAndNeverBelowOne) {
  EXPECT_EQ(ParseClientVersion(GetParam().value), GetParam().version);
}

// Leading digits decide, so "2.5" and "2abc" both give 2. Text without digits, zero and negative
// numbers give 1. A number too large for an int also gives 1 rather than the largest int, while
// 2147483647 itself still fits and is kept.
INSTANTIATE_TEST_SUITE_P(
    Values, VersionTest,
    ::testing::Values(VersionCase{"Two", "2", 2}, VersionCase{"Decimal", "2.5", 2},
                      VersionCase{"TrailingLetters", "2abc", 2}, VersionCase{"Letters", "abc", 1},
                      VersionCase{"Zero", "0", 1}, VersionCase{"Negative", "-4", 1},
                      VersionCase{"Plus", "+7", 7}, VersionCase{"TooLarge", "99999999999", 1},
                      VersionCase{"IntMax", "2147483647", 2147483647}, VersionCase{"Empty", "", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameHeader, IsBigEndian) {
  // All eight bytes differ, so any swap of two would show, and none is zero, so the literal is
  // compared at its full length.
  const FrameHeader header = EncodeFrameHeader(0x0102030405060708ull);
  EXPECT_EQ(std::string(header.data(), 8), "\x01\x02\x03\x04\x05\x06\x07\x08");
  EXPECT_EQ(DecodeFrameHeader(header), 0x0102030405060708ull);
}

class WireTest : public BridgeTest {
 protected:
  // The constructor runs before SetUp. The tests below step on both sides of this limit: a length
  // of 2048 is accepted and 2049 ends the connection.
  WireTest() { frameLimit = 2048; }
};

// What one frame does, told apart after its white space is trimmed: a ping is answered, a hello
// changes what the client listing says about the tool, anything else goes to the host unchanged.
enum class Effect { Pong, Hello, ReachesHost };

struct FrameCase {
  const char* name;
  std::string payload;
  Effect effect;
  const char* platform;  // in the listing afterwards
  int version;           // in the listing afterwards
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

// BridgeTest already brings the GoogleTest base class, so only the parameter interface is added;
// TestWithParam would bring that base in a second time.
class FrameKindTest : public BridgeTest, public ::testing::WithParamInterface<FrameCase> {};

// The platform and version the listing shows for the one connected tool.
std::string PlatformAndVersion() {
  const std::string listing = ListClients();
  // Takes the text from the first platform key up to the next closing brace, so version must be
  // the last field, and with several tools only the first would be seen. Without a match the whole
  // listing is returned, which makes the failed comparison readable.
  const size_t at = listing.find("\"platform\":");
  return at == std::string::npos ? listing : listing.substr(at, listing.find('}', at) - at);
}

TEST_P(FrameKindTest, HasItsOwnEffectAndNoOther) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  // An earlier platform, so that a blank one visibly resets it.
  ASSERT_TRUE(client->Announce({"PLATFORM=earlier"}));
  ASSERT_TRUE(client->SendFrame(GetParam().payload));
  switch (GetParam().effect) {
    case Effect::Pong:
      EXPECT_EQ(client->ReadFrame(), std::string(kPong));
      break;
    // A hello gets no reply, so there is nothing to read here; its effect is checked in the
    // listing below.
    case Effect::Hello:
      break;
    case Effect::ReachesHost: {
      const auto command = PollCommand();
      ASSERT_TRUE(command);
      EXPECT_EQ(command->payload, GetParam().payload) << "untrimmed";
      break;
    }
  }
  // The pong also shows that the payload before it has been dealt with, so the listing can be read
  // now without polling.
  ASSERT_TRUE(client->Sync()) << "the next frame is the pong: nothing else was answered";
  EXPECT_EQ(PlatformAndVersion(), "\"platform\":\"" + std::string(GetParam().platform) +
                                      "\",\"version\":" + std::to_string(GetParam().version));
  EXPECT_FALSE(PollCommand(50ms)) << "nothing more reached the host";
}

// Only PLATFORM= frames replace "earlier", and a blank value turns it into "unknown" instead of
// keeping it. Keywords match by case and need their equals sign, so "platform=linux" and "PLATFORM
// linux" are ordinary commands for the host.
INSTANTIATE_TEST_SUITE_P(
    Payloads, FrameKindTest,
    ::testing::Values(
        FrameCase{"Ping", "ping", Effect::Pong, "earlier", 1},
        FrameCase{"PingWithWhiteSpace", " \t\v\fping\r\n", Effect::Pong, "earlier", 1},
        FrameCase{"PingWithLineFeed", "  ping\n", Effect::Pong, "earlier", 1},
        FrameCase{"PingUpperCase", "PING", Effect::ReachesHost, "earlier", 1},
        FrameCase{"PingMixedCase", "Ping", Effect::ReachesHost, "earlier", 1},
        FrameCase{"PingAsJsonString", "\"ping\"", Effect::ReachesHost, "earlier", 1},
        FrameCase{"Platform", "PLATFORM=  linux  ", Effect::Hello, "linux", 1},
        FrameCase{"PlatformBlank", "PLATFORM=   ", Effect::Hello, "unknown", 1},
        FrameCase{"PlatformBare", "PLATFORM=", Effect::Hello, "unknown", 1},
        FrameCase{"PlatformLowerCase", "platform=linux", Effect::ReachesHost, "earlier", 1},
        FrameCase{"PlatformWithSpace", "PLATFORM linux", Effect::ReachesHost, "earlier", 1},
        FrameCase{"Version", "CLIENT_VERSION=2", Effect::Hello, "earlier", 2},
        FrameCase{"VersionBare", "CLIENT_VERSION=", Effect::Hello, "earlier", 1},
        FrameCase{"VersionPadded", "CLIENT_VERSION= 3 ", Effect::Hello, "earlier", 3},
        FrameCase{"Json", "{\"type\":\"x\"}", Effect::ReachesHost, "earlier", 1}),
    [](const auto& info) { return std::string(info.param.name); });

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
  // Zero, one above the limit, and the largest 64-bit value, where adding even the 8 header bytes
  // would wrap round to 7.
  for (const uint64_t length : {uint64_t{0}, uint64_t{2049}, ~uint64_t{0}}) {
    auto client = Connect();
    ASSERT_NE(client, nullptr);
    const FrameHeader header = EncodeFrameHeader(length);
    // No payload follows, so the connection has to end on the header alone.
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
  // The header is split too, so the reader has to keep a partial length as well as a partial
  // payload between receives.
  for (const char byte : Frame(payload)) {
    ASSERT_TRUE(client->SendRaw(std::string(1, byte)));
    std::this_thread::sleep_for(1ms);
  }
  const auto command = PollCommand();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->payload, payload);
  ASSERT_TRUE(Respond(command->id, R"({"ok":1})"));
  // The host's answer carried no request_id; the one from the request is added on the way back.
  EXPECT_EQ(client->ReadFrame(), R"({"ok":1,"request_id":"b"})");
}

TEST_F(WireTest, FramesBackToBackInOneSegmentAreAllRead) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->SendRaw(Frame("ping") + Frame("one") + Frame("ping") + Frame("two")));
  // Both pongs arrive before the host has polled anything: a ping behind a waiting command is not
  // held up by it.
  EXPECT_EQ(client->ReadFrame(), std::string(kPong));
  EXPECT_EQ(client->ReadFrame(), std::string(kPong));
  EXPECT_EQ(PollCommand()->payload, "one");
  EXPECT_EQ(PollCommand()->payload, "two");
}

// A large frame after an earlier one of about the same size lands in the earlier frame's pages,
// taken whole as soon as its header is read; the bytes are the tool's all the same.
TEST(FrameReader, ALargeFrameReusesTheMemoryOfTheLastOne) {
  // Drops memory kept from earlier use, so the address compared at the end can only come from this
  // test's own first frame.
  ByteBuffer::ReleaseRecycled();
  SocketHandle fds[2];
  ASSERT_TRUE(StreamPair(fds));
  FrameReader reader(8u << 20);
  // Reads until a frame is complete, at most `limit` receives.
  const auto readFrame = [&](int limit) {
    std::string_view payload;
    for (int i = 0; i < limit; ++i) {
      // Next comes before Receive because the bytes already read may complete a frame, and waiting
      // for more could then block. TakeFrame hands the memory to the caller.
      if (reader.Next(payload) == FrameReader::Status::Frame) return reader.TakeFrame();
      if (reader.Receive(fds[0]) <= 0) break;
    }
    // The empty buffer makes the caller's comparison fail when the socket ends or the limit runs
    // out.
    return ByteBuffer();
  };
  const std::string first(1u << 20, 'f');
  // A frame of 1 MiB may not fit in the socket's buffers, so sending it from the reading thread
  // could block for good.
  std::thread sender([&] { SendEverything(fds[1], Frame(first)); });
  ByteBuffer frame = readFrame(100000);
  sender.join();
  ASSERT_EQ(frame.View(), first);
  // Kept only to compare addresses; it must not be read through once the frame is freed.
  const char* pages = frame.Data();
  // Has to happen before the second frame arrives, or its memory would not be available for reuse.
  frame.Free();

  // 900 KiB is 921600 bytes, less than the 1048576 of the first frame, so it fits in the same
  // memory. The marked first and last bytes would reveal shifted or leftover content.
  std::string second(900u << 10, 's');
  second.front() = 'S';
  second.back() = 'E';
  const std::string bytes = Frame(second);
  // The 8 header bytes and the first 992 of the payload: enough to know the length, far from
  // enough to finish the frame.
  ASSERT_TRUE(SendEverything(fds[1], bytes.substr(0, 1000)));
  std::string_view payload;
  for (int i = 0; i < 100 && reader.ReservedBytes() < second.size(); ++i) {
    ASSERT_EQ(reader.Next(payload), FrameReader::Status::NeedMore);
    // Next may have reserved the memory just now. Another Receive could then wait for bytes that
    // are not sent until later.
    if (reader.ReservedBytes() >= second.size()) break;
    ASSERT_GT(reader.Receive(fds[0]), 0);
  }
  EXPECT_GE(reader.ReservedBytes(), second.size()) << "the whole length at once";
  sender = std::thread([&] { SendEverything(fds[1], bytes.substr(1000)); });
  frame = readFrame(100000);
  sender.join();
  EXPECT_EQ(frame.Data(), pages);
  EXPECT_TRUE(frame.View() == second);
  CloseSocket(fds[0]);
  CloseSocket(fds[1]);
  frame.Free();
  ByteBuffer::ReleaseRecycled();
}

}  // namespace
}  // namespace quorvane::test
