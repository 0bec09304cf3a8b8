// Messages the host pushes to every tool that announced CLIENT_VERSION=2 or more.
#include <atomic>
#include <climits>
#include <string>
#include <vector>

#include "support/BackgroundThread.h"
#include "support/BridgeTest.h"

namespace quorvane::test {
namespace {

int Notify(std::string_view bytes) {
  return QRV_NotifyAll(bytes.data(), static_cast<int>(bytes.size()));
}

class BroadcastBridge : public BridgeTest {
 protected:
  BroadcastBridge() { frameLimit = 4096; }

  // A tool that announced `version`, or none at all for 0, with the announcement handled.
  std::unique_ptr<TestClient> ConnectAs(int version) {
    auto client = Connect();
    if (client == nullptr) return nullptr;
    if (version != 0 && !client->Hello(version)) return nullptr;
    if (!client->Sync()) return nullptr;
    return client;
  }
};

TEST_F(BroadcastBridge, ReachesOnlyClientsOfVersionTwoOrMore) {
  auto two = ConnectAs(2);
  auto five = ConnectAs(5);
  auto silent = ConnectAs(0);
  auto one = ConnectAs(1);
  auto downgraded = ConnectAs(2);
  ASSERT_TRUE(two && five && silent && one && downgraded);
  ASSERT_TRUE(downgraded->Hello(1));  // its writer stays, but it is no longer eligible
  ASSERT_TRUE(downgraded->Sync());

  const std::string event = R"({"event":"compiled"})";
  ASSERT_EQ(Notify(event), 1);
  EXPECT_EQ(two->ReadFrame(), event);
  EXPECT_EQ(five->ReadFrame(), event);

  // The version-1 tools got nothing, not even queued for later: once they announce version 2,
  // the first broadcast frame they see is the next one.
  for (auto* client : {silent.get(), one.get(), downgraded.get()}) {
    ASSERT_TRUE(client->Hello(2));
    ASSERT_TRUE(client->Sync());
  }
  ASSERT_EQ(Notify("next"), 1);
  for (auto* client : {two.get(), five.get(), silent.get(), one.get(), downgraded.get()}) {
    EXPECT_EQ(client->ReadFrame(), "next");
  }
}

TEST_F(BroadcastBridge, IsRefusedWithoutAnEligibleClientOrARunningBridge) {
  EXPECT_EQ(Notify("nobody"), 0) << "no client at all";
  auto client = ConnectAs(0);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Notify("nobody"), 0) << "a client that never announced a version";
  ASSERT_TRUE(client->Hello(1));
  ASSERT_TRUE(client->Sync());
  EXPECT_EQ(Notify("nobody"), 0) << "a client of version 1";

  ASSERT_TRUE(client->Hello(2));
  ASSERT_TRUE(client->Sync());
  ASSERT_EQ(Notify("first"), 1);
  EXPECT_EQ(client->ReadFrame(), "first");
  QRV_Stop();
  EXPECT_EQ(Notify("after the stop"), 0);
}

TEST_F(BroadcastBridge, RejectsBadArgumentsAndMessagesOverTheFrameLimit) {
  auto client = ConnectAs(2);
  ASSERT_NE(client, nullptr);
  const std::string bytes(5000, 'b');
  struct Case {
    const char* what;
    const char* data;
    int length;
  };
  const Case rejected[] = {
      {"null data", nullptr, 5},
      {"length 0", bytes.data(), 0},
      {"length -1", bytes.data(), -1},
      {"length INT_MIN", bytes.data(), INT_MIN},
      {"one over the limit", bytes.data(), 4097},
      {"far over the limit", bytes.data(), 5000},
  };
  for (const Case& c : rejected) EXPECT_EQ(QRV_NotifyAll(c.data, c.length), 0) << c.what;

  // Nothing rejected was queued: the first frame is the one at the limit, whole.
  ASSERT_EQ(QRV_NotifyAll(bytes.data(), 4096), 1);
  EXPECT_EQ(client->ReadFrame(), std::string(4096, 'b'));
}

TEST_F(BroadcastBridge, ArrivesByteForByteAsOneFrame) {
  auto client = ConnectAs(3);
  ASSERT_NE(client, nullptr);
  // Never parsed, trimmed, terminated or given a request id, whatever it looks like.
  const std::vector<std::string> messages = {
      std::string(1, '\0'), std::string("a\0b\0\0c\xFF\xFE\0", 9),
      "  ping  ",           R"({"request_id":"mine","a":1)",
      "CLIENT_VERSION=1",
  };
  for (const std::string& message : messages) ASSERT_EQ(Notify(message), 1);
  for (const std::string& message : messages) {
    const auto frame = client->ReadFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, message);
  }
  EXPECT_TRUE(client->Sync()) << "the frames ended exactly where their lengths said";
}

class LargeBroadcastBridge : public BroadcastBridge {
 protected:
  // Room for sixteen 1 MiB broadcasts in the tool's queue (twice the frame limit).
  LargeBroadcastBridge() { frameLimit = 8 << 20; }
};

TEST_F(LargeBroadcastBridge, NeverWaitsForASlowClient) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  // The client reads nothing for now, so its receive buffer stays at its initial size and the
  // bridge's send buffer (a few megabytes at most) fills up.
  ASSERT_TRUE(client->Hello(2));
  ASSERT_TRUE(client->Sync());

  // Far more than the socket buffers hold. Sending on this thread would block once they are full
  // and, after the send time-out, end the session, so later calls would find nobody to serve.
  const int count = 16;
  for (int i = 0; i < count; ++i) {
    std::string message(1 << 20, static_cast<char>('a' + i));
    message.replace(0, 4, "#" + std::to_string(100 + i));
    ASSERT_EQ(Notify(message), 1) << "message " << i;
  }
  for (int i = 0; i < count; ++i) {
    const auto frame = client->ReadFrame(60s);
    ASSERT_TRUE(frame.has_value()) << "message " << i;
    ASSERT_EQ(frame->size(), size_t{1} << 20);
    EXPECT_EQ(frame->substr(0, 4), "#" + std::to_string(100 + i));
    EXPECT_EQ(frame->back(), static_cast<char>('a' + i));
  }
}

TEST_F(BroadcastBridge, KeepsOrderWhileOtherClientsComeAndGoAndSurvivesAStop) {
  auto steady = ConnectAs(2);
  ASSERT_NE(steady, nullptr);
  const int count = 400;
  std::vector<std::string> received;  // read only once readerDone is set
  std::atomic<bool> readerDone{false};
  BackgroundThread reader([&](const std::atomic<bool>& stop) {
    while (static_cast<int>(received.size()) < count && !stop.load()) {
      const auto frame = steady->ReadFrame(10s);
      if (!frame) break;
      received.push_back(*frame);
    }
    readerDone.store(true);
  });
  std::atomic<int> refused{0};
  BackgroundThread broadcaster([&](const std::atomic<bool>&) {
    for (int i = 0; i < count; ++i) {
      if (Notify("n" + std::to_string(i)) != 1) refused.fetch_add(1);
    }
  });
  for (int i = 0; i < 16; ++i) {
    auto passing = Connect();
    ASSERT_NE(passing, nullptr);
    // Synced before it becomes eligible: afterwards a broadcast may come before any pong.
    if (i % 3 == 0) {
      ASSERT_TRUE(passing->Sync());
    }
    ASSERT_TRUE(passing->Hello(2 + i % 2));
  }
  broadcaster.Join();
  EXPECT_EQ(refused.load(), 0) << "the steady client was eligible the whole time";
  ASSERT_TRUE(WaitUntil([&] { return QRV_GetConnectionCount() == 1; }, 10s));

  // The reader ends by itself once everything is in; the bound is there only for a failure.
  EXPECT_TRUE(WaitUntil([&] { return readerDone.load(); }, 60s));
  reader.Join();
  ASSERT_EQ(received.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(received[static_cast<size_t>(i)], "n" + std::to_string(i));

  // A broadcast racing a stop either queues or is refused; afterwards every call is refused.
  BackgroundThread racer([&](const std::atomic<bool>& stop) {
    for (int i = 0; i < 100000 && !stop.load(); ++i) Notify("late");
  });
  QRV_Stop();
  racer.Join();
  EXPECT_EQ(Notify("late"), 0);
}

}  // namespace
}  // namespace quorvane::test
