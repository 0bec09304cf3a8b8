// Starting and stopping the bridge, as the host does it.
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Bridge.h"
#include "support/BridgeTest.h"

namespace quorvane::test {
namespace {

TEST(Lifecycle, StartOnPortZeroReportsTheChosenPortOnce) {
  LogCapture log;
  const int port = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
  ASSERT_GT(port, 0);
  EXPECT_EQ(QRV_GetBoundPort(), port);
  EXPECT_EQ(QRV_IsRunning(), 1);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, 0);
  EXPECT_EQ(lines[0].second, "Quorvane started on port " + std::to_string(port));
  QRV_Stop();
  EXPECT_EQ(QRV_IsRunning(), 0);
  EXPECT_EQ(QRV_GetBoundPort(), 0);
}

TEST(Lifecycle, SecondStartKeepsThePortAndIgnoresItsArguments) {
  ScopedBridge bridge(2048);
  ASSERT_TRUE(bridge.started());
  LogCapture log;
  EXPECT_EQ(QRV_StartBridge(bridge.port() + 1, 8192, nullptr, "/x/Assets", 7, 9), bridge.port());
  EXPECT_TRUE(log.Lines().empty());
  // The frame limit and the greeting of the first start still hold.
  const std::string atLimit(2048, 'x');
  EXPECT_EQ(QRV_EnqueueResponse(1, atLimit.data(), 2048), 1);
  EXPECT_EQ(QRV_EnqueueResponse(1, atLimit.data(), 2049), 0);
  auto client = TestClient::Connect(bridge.port());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->greeting(), "WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3");
}

// The greeting and the project-root answer are worked out once per start, from that start's
// data path.
TEST(Lifecycle, EachStartGreetsWithItsOwnProjectRoot) {
  const std::string projectRoot =
      R"({"type":"manage_editor","params":{"action":"get_project_root"}})";
  struct Run {
    const char* dataPath;  // null: none
    const char* greeting;
    const char* answeredRoot;  // null: the host answers
  };
  const Run runs[] = {
      {"/home/u/first/Assets",
       "WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3 PROJECT_ROOT=%2Fhome%2Fu%2Ffirst",
       "/home/u/first"},
      {"/srv/Second Game/Assets",
       "WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3 PROJECT_ROOT=%2Fsrv%2FSecond%20Game",
       "/srv/Second Game"},
      {nullptr, "WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3", nullptr},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.dataPath == nullptr ? "no data path" : run.dataPath);
    ScopedBridge bridge(0, "", run.dataPath == nullptr ? "" : run.dataPath);
    ASSERT_TRUE(bridge.started());
    auto client = TestClient::Connect(bridge.port());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->greeting(), run.greeting);
    ASSERT_TRUE(client->SendFrame(projectRoot));
    if (run.answeredRoot == nullptr) {
      const auto command = BeginNextCommand();
      ASSERT_TRUE(command);
      EXPECT_EQ(command->payload, projectRoot);
      ASSERT_TRUE(Respond(command->id, "host"));
      EXPECT_EQ(client->ReadFrame(), "host");
    } else {
      const auto answer = client->ReadFrame();
      ASSERT_TRUE(answer);
      EXPECT_NE(answer->find(std::string(R"("projectRoot":")") + run.answeredRoot + "\""),
                std::string::npos)
          << *answer;
    }
  }
}

TEST(Lifecycle, ARestartOnTheSameFixedPortWorksAtOnce) {
  const int port = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
  ASSERT_GT(port, 0);
  std::vector<std::unique_ptr<TestClient>> tools;
  for (int i = 0; i < 3; ++i) {
    tools.push_back(TestClient::Connect(port));
    ASSERT_NE(tools.back(), nullptr);
    ASSERT_TRUE(tools.back()->Sync());
  }
  // The bridge closes first, so its ends of these connections linger in TIME_WAIT.
  QRV_Stop();
  tools.clear();
  EXPECT_EQ(QRV_StartBridge(port, 0, nullptr, nullptr, 0, 0), port);
  auto again = TestClient::Connect(port);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->Sync());
  QRV_Stop();
}

TEST(Lifecycle, PortInUseFailsToBindAndALaterStartSucceeds) {
  // Another program's dual-stack listener, as the bridge's own would be.
  const Listening other = ListenOn("::");
  ASSERT_NE(other.socket, kNoSocket);
  const int busyPort = other.port;

  LogCapture log;
  EXPECT_EQ(QRV_StartBridge(busyPort, 0, nullptr, nullptr, 0, 0), -3);
  EXPECT_EQ(QRV_IsRunning(), 0);
  EXPECT_EQ(QRV_GetBoundPort(), 0);
  EXPECT_TRUE(log.Lines().empty()) << "a failed start logs nothing";
  CloseSocket(other.socket);
  EXPECT_GT(QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0), 0);
  QRV_Stop();
}

struct LimitCase {
  const char* name;
  int requested;
  int effective;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class FrameLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(FrameLimitTest, IsAtLeast1024) {
  ScopedBridge bridge(GetParam().requested);
  ASSERT_TRUE(bridge.started());
  const std::string bytes(static_cast<size_t>(GetParam().effective) + 1, 'x');
  EXPECT_EQ(QRV_EnqueueResponse(1, bytes.data(), GetParam().effective), 1);
  EXPECT_EQ(QRV_EnqueueResponse(1, bytes.data(), GetParam().effective + 1), 0);
}

INSTANTIATE_TEST_SUITE_P(Requested, FrameLimitTest,
                         ::testing::Values(LimitCase{"Zero", 0, 1024},
                                           LimitCase{"Negative", -5, 1024},
                                           LimitCase{"BelowFloor", 1000, 1024},
                                           LimitCase{"Above", 4096, 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReasonCase {
  const char* name;
  std::string reason;
  std::string stored;
};
void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

class StopReasonTest : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(StopReasonTest, IsCutOnACharacterBoundary) {
  EXPECT_EQ(CutStopReason(GetParam().reason.c_str()), GetParam().stored);
}

std::string Repeat(const std::string& piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, StopReasonTest,
    ::testing::Values(ReasonCase{"Empty", "", "stopped"},
                      ReasonCase{"Exactly64", std::string(64, 'a'), std::string(64, 'a')},
                      ReasonCase{"Ascii65", std::string(65, 'b'), std::string(64, 'b')},
                      // 100 bytes of three-byte characters keep 21 characters (63 bytes).
                      ReasonCase{"ThreeByteCharacters", Repeat("\xE2\x82\xAC", 33) + "x",
                                 Repeat("\xE2\x82\xAC", 21)},
                      ReasonCase{"AllContinuationBytes", std::string(80, '\x80'), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Lifecycle, NullReasonRecordsStopped) { EXPECT_EQ(CutStopReason(nullptr), "stopped"); }

TEST(Lifecycle, StopOfAStoppedBridgeDoesNothing) {
  LogCapture log;
  QRV_Stop();
  QRV_StopWithReason("ignored");
  EXPECT_TRUE(log.Lines().empty());
}

// Seen from inside the log callback, a stop first stops counting as running while clients are
// still connected, and ends once every table is empty.
std::atomic<int> runningAtStopping{-1};
std::atomic<int> connectionsAtStopping{-1};
std::atomic<int> connectionsAtStopped{-1};

void RecordStopProgress(int, const char* message) {
  const std::string text(message);
  if (text == "Quorvane stopping") {
    runningAtStopping = QRV_IsRunning();
    connectionsAtStopping = QRV_GetConnectionCount();
  } else if (text == "Quorvane stopped.") {
    connectionsAtStopped = QRV_GetConnectionCount();
  }
}

TEST(Lifecycle, StopLogsBeforeClosingAndAfterClearing) {
  const int port = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
  ASSERT_GT(port, 0);
  auto client = TestClient::Connect(port);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(WaitUntil([] { return QRV_GetConnectionCount() == 1; }));
  Log_SetCallback(&RecordStopProgress);
  QRV_Stop();
  Log_SetCallback(nullptr);
  EXPECT_EQ(runningAtStopping.load(), 0);
  EXPECT_EQ(connectionsAtStopping.load(), 1);
  EXPECT_EQ(connectionsAtStopped.load(), 0);
  EXPECT_TRUE(client->WaitClosed());
}

TEST(Lifecycle, StopClosesEveryClientAndJoinsEveryThread) {
  // One run first, so that runtime helper threads (a sanitizer's) already exist when counting.
  ASSERT_GT(QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0), 0);
  QRV_Stop();
  const int threadsBefore = ThreadCount();
  ScopedBridge bridge;
  ASSERT_TRUE(bridge.started());
  auto first = TestClient::Connect(bridge.port());
  auto second = TestClient::Connect(bridge.port(), "::1");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(second->Hello(2));  // gives it a writer thread too
  ASSERT_TRUE(second->Sync());
  QRV_Stop();
  EXPECT_TRUE(first->WaitClosed());
  EXPECT_TRUE(second->WaitClosed());
  EXPECT_EQ(QRV_GetConnectionCount(), 0);
  EXPECT_EQ(QRV_GetBoundPort(), 0);
  EXPECT_EQ(ThreadCount(), threadsBefore) << "every bridge thread is joined by the stop";
}

// A host that stops from two threads may unload the library as soon as either stop returns: the
// second stop must wait for the first one's teardown, here held up by a slow disconnect line.
std::atomic<bool> slowLineEntered{false};
std::atomic<bool> slowLineDone{false};

void SlowDisconnectLine(int, const char* message) {
  if (std::string(message).rfind("Quorvane: Client disconnected: ", 0) != 0) return;
  slowLineEntered = true;
  std::this_thread::sleep_for(500ms);
  slowLineDone = true;
}

TEST(Lifecycle, ASecondStopReturnsOnlyOnceTheFirstHasEnded) {
  const int port = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
  ASSERT_GT(port, 0);
  auto client = TestClient::Connect(port);
  ASSERT_TRUE(client && client->Sync());
  Log_SetCallback(&SlowDisconnectLine);
  std::thread first([] { QRV_Stop(); });
  ASSERT_TRUE(WaitUntil([] { return slowLineEntered.load(); }));
  QRV_Stop();
  EXPECT_TRUE(slowLineDone.load()) << "returned while the first stop was still tearing down";
  first.join();
  Log_SetCallback(nullptr);
}

// Starts and stops from several host threads at once: a start that meets a teardown must neither
// replace its threads nor lose its own socket to it.
// True unless the bridge says it runs on `port` and yet does not greet a tool there. A connect
// that races a stop may be left without greeting or close for a while, so the greeting is awaited
// in short steps, and only for as long as the bridge still runs on that port.
bool ServesWhileRunning(int port) {
  const auto runsThere = [port] { return QRV_IsRunning() == 1 && QRV_GetBoundPort() == port; };
  auto client = TestClient::Connect(port, "127.0.0.1", false);
  for (int step = 0; step < 200 && client != nullptr && runsThere(); ++step) {
    if (client->ReadGreeting(50ms)) return true;
    if (client->ended()) break;
  }
  return !runsThere();
}

// Starts and stops from several host threads at once: a start that meets a teardown must neither
// replace its threads nor lose its own socket to it.
TEST(Lifecycle, OverlappingStartsAndStopsLeaveAConsistentBridge) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> hosts;
  for (int h = 0; h < 3; ++h) {
    hosts.emplace_back([&failed, h] {
      for (int i = 0; i < 40; ++i) {
        const int port = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
        if (port <= 0) failed = true;
        // Whatever else happens, a bridge that says it runs must serve its port.
        if ((i + h) % 2 == 0 && port > 0 && !ServesWhileRunning(port)) failed = true;
        QRV_Stop();
      }
    });
  }
  for (auto& host : hosts) host.join();
  EXPECT_FALSE(failed.load());
  ScopedBridge bridge;
  ASSERT_TRUE(bridge.started());
  auto client = TestClient::Connect(bridge.port());
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->Sync());
  QRV_Stop();
  EXPECT_TRUE(client->WaitClosed());
}

// The log callback must not stop the bridge, but a host script that does so anyway must not hang
// the editor's next start: the stop then runs on the bridge thread that logged.
std::atomic<int> stopsFromCallback{0};
std::atomic<bool> stoppedFromCallback{false};
std::string stopTrigger;

void StopOnTrigger(int, const char* message) {
  const std::string text(message);
  if (text == "Quorvane stopped.") stoppedFromCallback = true;
  if (text.rfind(stopTrigger, 0) == 0) {
    ++stopsFromCallback;
    QRV_Stop();
  }
}

struct TriggerCase {
  const char* name;
  const char* trigger;  // the line whose delivery stops the bridge
  int hello;            // version hello to send, 0 for none
};
void PrintTo(const TriggerCase& c, std::ostream* os) { *os << c.name; }

class StopFromCallbackTest : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(StopFromCallbackTest, LeavesABridgeThatStartsAgain) {
  stopTrigger = GetParam().trigger;
  stoppedFromCallback = false;
  const int port = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
  ASSERT_GT(port, 0);
  Log_SetCallback(&StopOnTrigger);
  auto client = TestClient::Connect(port, "127.0.0.1", false);
  ASSERT_NE(client, nullptr);
  if (GetParam().hello != 0) {
    ASSERT_TRUE(client->Hello(GetParam().hello));
  }
  ASSERT_TRUE(WaitUntil([] { return stoppedFromCallback.load(); }));
  Log_SetCallback(nullptr);
  EXPECT_EQ(stopsFromCallback.load(), 1);
  EXPECT_EQ(QRV_IsRunning(), 0);
  EXPECT_TRUE(client->WaitClosed());

  const int again = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
  ASSERT_GT(again, 0) << "the stop finished its teardown";
  auto next = TestClient::Connect(again);
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(next->Sync());
  QRV_Stop();
}

INSTANTIATE_TEST_SUITE_P(Threads, StopFromCallbackTest,
                         ::testing::Values(TriggerCase{"AcceptThread",
                                                       "Quorvane: Client connected: ", 0},
                                           TriggerCase{"ReaderThread", "Client session ", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Starting or stopping from the callback of the start message (delivered under the lifecycle lock)
// or of the last stop message must not deadlock either.
std::atomic<int> reentrantStartResult{-100};
std::atomic<int> restartedPort{-100};

void ReenterOnLifecycleLines(int, const char* message) {
  const std::string text(message);
  if (text.rfind("Quorvane started on port ", 0) == 0 && reentrantStartResult.load() == -100) {
    reentrantStartResult = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
    QRV_Stop();  // ignored: the start in progress cannot be stopped from inside itself
  } else if (text == "Quorvane stopped." && restartedPort.load() == -100) {
    restartedPort = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
  }
}

TEST(Lifecycle, CallbacksThatStartOrStopDoNotDeadlock) {
  Log_SetCallback(&ReenterOnLifecycleLines);
  const int port = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
  ASSERT_GT(port, 0);
  EXPECT_EQ(reentrantStartResult.load(), port);
  EXPECT_EQ(QRV_IsRunning(), 1);
  QRV_Stop();
  EXPECT_GT(restartedPort.load(), 0) << "started again from the last stop message";
  EXPECT_EQ(QRV_IsRunning(), 1);
  Log_SetCallback(nullptr);
  QRV_Stop();
}

// An editor stays open for days while tools connect once per command: finished reader and writer
// threads must be joined as they finish, not kept until the next stop.
TEST(Lifecycle, ConnectionsComingAndGoingLeaveThreadsAndMemoryFlat) {
  // Each thread may get a malloc arena of its own, up to 8 per core: capped here so that the
  // mapped size measures thread stacks, not how many threads happened to overlap on a busy machine.
  LimitAllocatorArenas();
  ScopedBridge bridge;
  ASSERT_TRUE(bridge.started());
  const auto cycle = [port = bridge.port()](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      auto client = TestClient::Connect(port);
      ASSERT_NE(client, nullptr);
      if (i % 2 == 0) {
        ASSERT_TRUE(client->Hello(2));  // a writer thread as well
        ASSERT_TRUE(client->Sync());
      }
    }
  };
  cycle(200);
  ASSERT_TRUE(WaitUntil([] { return QRV_GetConnectionCount() == 0; }));
  const int baseThreads = ThreadCount();
  const long baseMapped = MappedKilobytes();
  cycle(2000);
  ASSERT_TRUE(WaitUntil([] { return QRV_GetConnectionCount() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= baseThreads; }))
      << ThreadCount() << " threads, " << baseThreads << " after warm-up";
  // 2000 unjoined threads would keep 16 GiB of stacks mapped; malloc arenas for the threads that
  // ran at the same time may add a little, bounded by the arena limit.
  EXPECT_LT(MappedKilobytes() - baseMapped, 1024 * 1024);
}

}  // namespace
}  // namespace quorvane::test
