// The platform layer through its own functions, the same program on every system: real loopback
// connections, page memory and files in a scratch folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackClient.h"
#include "platform/Platform.h"
#include "quorvane/quorvane.h"

namespace quorvane::test {
namespace {

using platform::ScopedSocket;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(20);

// A listener on a free port with its waiter.
struct Listening {
  platform::Listener listener = platform::OpenListener(0);
  std::unique_ptr<platform::AcceptWaiter> waiter =
      listener.fd.Valid() ? platform::AcceptWaiter::Create(listener.fd.Get()) : nullptr;
};

// Waits on `waiter` on another thread, for at most kPatience; a wait that does not return by then
// is ended by a wake-up, so a broken waiter fails the test instead of hanging it.
platform::AcceptWaiter::Woken WaitBounded(platform::AcceptWaiter& waiter, bool& returned) {
  auto woken = std::async(std::launch::async, [&waiter] { return waiter.Wait(); });
  returned = woken.wait_for(kPatience) == std::future_status::ready;
  if (!returned) waiter.Wake();
  return woken.get();
}

// The accepted end of a new connection from a tool on 127.0.0.1 or ::1.
struct Pair {
  ScopedSocket tool;
  platform::Accepted accepted;
};

Pair Connect(Listening& listening, bool ipv6) {
  Pair pair;
  pair.tool = ScopedSocket(ConnectLoopback(listening.listener.port, ipv6));
  if (!pair.tool.Valid()) return pair;
  // The waiter may report a wake-up without a connection; a few waits at most.
  for (int i = 0; i < 4 && !pair.accepted.socket.Valid(); ++i) {
    bool returned = false;
    if (WaitBounded(*listening.waiter, returned).connection) {
      pair.accepted = platform::AcceptClient(listening.listener.fd.Get());
    }
    if (!returned) break;
  }
  return pair;
}

// Receives exactly `size` bytes (or what arrives before the end), for at most kPatience.
std::string ReceiveAll(platform::Socket socket, size_t size) {
  std::string received;
  std::vector<char> chunk(1 << 16);
  const auto deadline = Clock::now() + kPatience;
  while (received.size() < size && Clock::now() < deadline) {
    if (platform::WaitReadable(socket, 100) <= 0) continue;
    const std::ptrdiff_t got = platform::Receive(socket, chunk.data(), chunk.size());
    if (got <= 0) break;
    received.append(chunk.data(), static_cast<size_t>(got));
  }
  return received;
}

std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::minstd_rand random(seed);
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

TEST(PlatformSockets, ListenerServesBothFamiliesFromLoopbackAndKeepsItsPort) {
  Listening listening;
  ASSERT_EQ(listening.listener.failure, 0);
  ASSERT_GT(listening.listener.port, 0);
  ASSERT_NE(listening.waiter, nullptr);

  // Nobody else may listen on the port while it is held.
  EXPECT_EQ(platform::OpenListener(listening.listener.port).failure, QRV_START_ERR_BIND);

  for (const bool ipv6 : {false, true}) {
    Pair pair = Connect(listening, ipv6);
    ASSERT_TRUE(pair.tool.Valid() && pair.accepted.socket.Valid()) << (ipv6 ? "::1" : "127.0.0.1");
    EXPECT_TRUE(pair.accepted.loopback);
    // The tool's port is its own; the host part is what the dual-stack socket reports.
    const std::string& endpoint = pair.accepted.endpoint;
    const std::string host = ipv6 ? "::1:" : "::ffff:127.0.0.1:";
    EXPECT_EQ(endpoint.rfind(host, 0), 0u) << endpoint;
    const std::string toolPort = endpoint.substr(std::min(host.size(), endpoint.size()));
    EXPECT_FALSE(toolPort.empty()) << endpoint;
    EXPECT_EQ(toolPort.find_first_not_of("0123456789"), std::string::npos) << endpoint;
    EXPECT_NE(toolPort, std::to_string(listening.listener.port)) << endpoint;
    // The tool is this process, so its owner is this user, or cannot be told where the system
    // does not say (Wine, some sandboxes): never another user, never gone.
    const platform::PeerOwner owner = platform::LookUpPeerOwner(pair.accepted.socket.Get());
    EXPECT_TRUE(owner == platform::PeerOwner::Allowed || owner == platform::PeerOwner::Unknown)
        << static_cast<int>(owner);
  }

  // Closed, the port is free again.
  const int freed = listening.listener.port;
  listening.waiter.reset();
  listening.listener.fd.Reset();
  platform::Listener again = platform::OpenListener(freed);
  EXPECT_EQ(again.failure, 0);
  EXPECT_EQ(again.port, freed);
}

// The accept thread's look-up keeps what it read for the next one: each verdict is the one a
// fresh look-up gives, for tools of both families that come, stay and go. (Hundreds of sockets
// would be needed to outgrow what it reads into first, and under Wine they slow the owner check of
// every test running beside this one.)
TEST(PlatformSockets, AKeptOwnerLookUpJudgesEachConnectionAsAFreshOneDoes) {
  Listening listening;
  ASSERT_NE(listening.waiter, nullptr);
  platform::PeerOwnerLookup lookup;
  const auto judge = [&lookup](const Pair& pair) {
    const platform::PeerOwner fresh = platform::LookUpPeerOwner(pair.accepted.socket.Get());
    EXPECT_EQ(lookup.Check(pair.accepted.socket.Get()), fresh);
    return fresh;
  };
  const auto live = [](platform::PeerOwner owner) {
    return owner == platform::PeerOwner::Allowed || owner == platform::PeerOwner::Unknown;
  };
  Pair first = Connect(listening, false);
  ASSERT_TRUE(first.accepted.socket.Valid());
  EXPECT_TRUE(live(judge(first)));
  for (const bool ipv6 : {false, true, true, false}) {
    Pair pair = Connect(listening, ipv6);
    ASSERT_TRUE(pair.accepted.socket.Valid());
    EXPECT_TRUE(live(judge(pair))) << ipv6;
    // A tool that has let go of its end is never taken for one that is there.
    pair.tool.Reset();
    EXPECT_NE(judge(pair), platform::PeerOwner::Allowed) << ipv6;
  }
  EXPECT_TRUE(live(judge(first))) << "the first tool, once more";
}

TEST(PlatformSockets, WakeEndsAWaitAndWakeUpsBeforeItAreNotLost) {
  Listening listening;
  ASSERT_NE(listening.waiter, nullptr);
  platform::AcceptWaiter& waiter = *listening.waiter;

  // Asleep first, woken from another thread.
  auto woken = std::async(std::launch::async, [&waiter] { return waiter.Wait(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  waiter.Wake();
  ASSERT_EQ(woken.wait_for(kPatience), std::future_status::ready);
  const platform::AcceptWaiter::Woken first = woken.get();
  EXPECT_TRUE(first.woken);
  EXPECT_FALSE(first.connection);

  // Woken twice before the wait: one wait returns at once, and the wake-ups are used up by it.
  waiter.Wake();
  waiter.Wake();
  bool returned = false;
  EXPECT_TRUE(WaitBounded(waiter, returned).woken);
  EXPECT_TRUE(returned);

  // Then only a connection ends a wait.
  Pair pair = Connect(listening, false);
  EXPECT_TRUE(pair.accepted.socket.Valid());
}

TEST(PlatformSockets, GatheredSendsArriveWholeAndInOrder) {
  Listening listening;
  ASSERT_NE(listening.waiter, nullptr);
  Pair pair = Connect(listening, false);
  ASSERT_TRUE(pair.accepted.socket.Valid());
  const platform::Socket server = pair.accepted.socket.Get();
  platform::ConfigureClientSocket(server, std::chrono::seconds(20));

  // More parts than one system call takes, of every size from empty to far above a socket buffer.
  const std::string bytes = Pattern(size_t{3} << 20, 7);
  std::vector<platform::ByteSpan> parts;
  size_t at = 0;
  for (size_t i = 0; at < bytes.size(); ++i) {
    const size_t size = std::min(bytes.size() - at, i % 7 == 0 ? size_t{0} : (i * 37) % 4099);
    parts.push_back({bytes.data() + at, size});
    at += size;
    if (i == 1500) {
      parts.push_back({bytes.data() + at, bytes.size() - at});
      at = bytes.size();
    }
  }
  ASSERT_GT(parts.size(), 1100u);
  const size_t half = parts.size() / 2;

  auto received = std::async(std::launch::async,
                             [&] { return ReceiveAll(pair.tool.Get(), bytes.size() + 10); });
  // The first half in pieces of at most 1000 bytes, the rest in one call.
  platform::ByteSpan* next = parts.data();
  size_t left = half;
  for (int sends = 0; left > 0 && sends < 1 << 20; ++sends) {
    ASSERT_GT(platform::SendSome(server, next, left, 1000), 0);
  }
  EXPECT_EQ(next, parts.data() + half);
  ASSERT_TRUE(platform::SendVectors(server, parts.data() + half, parts.size() - half));
  ASSERT_TRUE(platform::SendAll(server, "tail"));
  platform::ShutdownBoth(server);
  EXPECT_EQ(received.get(), bytes + "tail");
  // The stream ended: a receive says so.
  char byte = 0;
  EXPECT_EQ(platform::Receive(pair.tool.Get(), &byte, 1), 0);
}

TEST(PlatformSockets, ReadinessWouldBlockAndTheSendTimeOut) {
  Listening listening;
  ASSERT_NE(listening.waiter, nullptr);
  Pair pair = Connect(listening, true);
  ASSERT_TRUE(pair.accepted.socket.Valid());
  const platform::Socket server = pair.accepted.socket.Get();
  platform::ConfigureClientSocket(server, std::chrono::milliseconds(300));

  EXPECT_EQ(platform::WaitReadable(server, 0), 0);
  EXPECT_EQ(platform::WaitReadable(server, 30), 0);
  ASSERT_TRUE(platform::SendAll(pair.tool.Get(), "ping"));
  EXPECT_EQ(platform::WaitReadable(server, 20000), 1);
  char four[4] = {};
  EXPECT_EQ(platform::Receive(server, four, sizeof four), 4);

  // Nobody reads the tool's end: a send that is not to wait stops at a full buffer...
  const std::string chunk(1 << 16, 'x');
  std::ptrdiff_t last = 0;
  for (int i = 0; i < 4096; ++i) {
    platform::ByteSpan part{chunk.data(), chunk.size()};
    platform::ByteSpan* parts = &part;
    size_t count = 1;
    last = platform::SendSome(server, parts, count, chunk.size(), false);
    if (last <= 0) break;
  }
  EXPECT_EQ(last, platform::kSendWouldBlock);
  // ...and one that waits gives up after the time-out (a system may still take a little more
  // first, as Wine does).
  const auto start = Clock::now();
  bool sent = true;
  for (int i = 0; i < 4096 && sent && Clock::now() - start < kPatience; ++i) {
    sent = platform::SendAll(server, chunk);
  }
  EXPECT_FALSE(sent);
  EXPECT_LT(Clock::now() - start, kPatience);
}

// How a connection is closed while its reader waits in a receive.
TEST(PlatformSockets, ShutdownEndsAReceiveWaitingOnAnotherThread) {
  Listening listening;
  ASSERT_NE(listening.waiter, nullptr);
  Pair pair = Connect(listening, false);
  ASSERT_TRUE(pair.accepted.socket.Valid());
  const platform::Socket server = pair.accepted.socket.Get();

  auto received = std::async(std::launch::async, [server] {
    char byte = 0;
    return platform::Receive(server, &byte, 1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  platform::ShutdownBoth(server);
  ASSERT_EQ(received.wait_for(kPatience), std::future_status::ready);
  EXPECT_LE(received.get(), 0);
  // The tool sees the end at once.
  EXPECT_EQ(ReceiveAll(pair.tool.Get(), 1), "");
}

TEST(PlatformPages, GrowKeepsTheBytesAndFreedPagesStayUsable) {
  const size_t small = size_t{256} << 10;
  const size_t large = size_t{64} << 20;
  auto* pages = static_cast<unsigned char*>(platform::MapPages(small));
  ASSERT_NE(pages, nullptr);
  for (size_t i = 0; i < small; ++i) pages[i] = static_cast<unsigned char>(i * 31);

  auto* grown = static_cast<unsigned char*>(platform::GrowPages(pages, small, large));
  if (grown == nullptr) {
    // The system could not grow them without a copy: they are as they were.
    EXPECT_EQ(pages[small - 1], static_cast<unsigned char>((small - 1) * 31));
    platform::UnmapPages(pages, small);
    GTEST_SKIP() << "no growth without a copy here";
  }
  bool kept = true;
  for (size_t i = 0; i < small; ++i) kept = kept && grown[i] == static_cast<unsigned char>(i * 31);
  EXPECT_TRUE(kept);
  grown[large - 1] = 0xA5;
  EXPECT_EQ(grown[large - 1], 0xA5);

  platform::LetPagesGo(grown, large);
  grown[0] = 1;
  grown[large - 1] = 2;
  EXPECT_EQ(grown[0] + grown[large - 1], 3);
  platform::UnmapPages(grown, large);
}

class PlatformStateFile : public ::testing::Test {
 protected:
  PlatformStateFile() {
    std::random_device random;
    folder = std::filesystem::temp_directory_path() /
             std::filesystem::u8path("quorvane-platform-" + std::to_string(random()));
    std::filesystem::create_directories(folder);
  }
  ~PlatformStateFile() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  static std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::vector<std::string> Names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      names.push_back(entry.path().filename().u8string());
    }
    return names;
  }

  std::filesystem::path folder;
};

TEST_F(PlatformStateFile, IsReplacedWholeAtPathsOfAnyScript) {
  struct Case {
    const char* name;
    const char* folderName;  // UTF-8
  };
  const Case cases[] = {
      {"Ascii", "Game"},
      {"Latin", "B\xC3\xBChne Spiel"},
      {"Cjk", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
      {"Emoji", "Game \xF0\x9F\x8E\xAE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path dir = folder / std::filesystem::u8path(c.folderName);
    std::filesystem::create_directories(dir);
    const std::string path =
        (folder / std::filesystem::u8path(c.folderName)).u8string() + "/QuorvaneBridge.json";

    const std::string longer(5000, 'a');
    platform::WriteStateFile(path, longer);
    EXPECT_EQ(Read(std::filesystem::u8path(path)), longer);
    // A shorter document leaves nothing of the longer one behind, and no file beside it.
    platform::WriteStateFile(path, "{\"reason\": \"stopped\"}");
    EXPECT_EQ(Read(std::filesystem::u8path(path)), "{\"reason\": \"stopped\"}");
    EXPECT_EQ(Names(dir), std::vector<std::string>{"QuorvaneBridge.json"});
  }
}

TEST_F(PlatformStateFile, AMissingFolderWritesNothingAndThrowsNothing) {
  const std::string path = (folder / "missing" / "QuorvaneBridge.json").u8string();
  platform::WriteStateFile(path, "{}");
  EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
  EXPECT_TRUE(Names(folder).empty());
}

}  // namespace
}  // namespace quorvane::test
