// The log callback as a host uses it: replaced during a script reload while bridge threads log,
// and, against the rules, used to start or stop the bridge from any of its lines.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/Logger.h"
#include "support/BridgeTest.h"

namespace quorvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// --- Replacing the callback is a barrier.

std::atomic<int> slowCalls{0};
std::atomic<bool> slowInside{false};
std::atomic<bool> slowFinished{false};
std::atomic<int> fastCalls{0};

void SlowCallback(int, const char*) {
  ++slowCalls;
  slowInside = true;
  std::this_thread::sleep_for(300ms);
  slowFinished = true;
}
void FastCallback(int, const char*) { ++fastCalls; }

TEST(LogCallback, ReplacingItWaitsForADeliveryInFlightAndTheOldOneIsNeverCalledAgain) {
  const int port = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
  ASSERT_GT(port, 0);
  Log_SetCallback(&SlowCallback);
  auto first = TestClient::Connect(port, "127.0.0.1", false);  // the accept thread logs
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(WaitUntil([] { return slowInside.load(); }));
  Log_SetCallback(&FastCallback);
  EXPECT_TRUE(slowFinished.load()) << "returned while the old callback still ran";
  const int callsBefore = slowCalls.load();
  for (int i = 0; i < 5; ++i) {
    auto more = TestClient::Connect(port);
    ASSERT_NE(more, nullptr);
  }
  ASSERT_TRUE(WaitUntil([] { return fastCalls.load() >= 10; }));
  EXPECT_EQ(slowCalls.load(), callsBefore);
  Log_SetCallback(nullptr);
  QRV_Stop();
}

std::atomic<bool> replacedFromInside{false};
void ReplaceItself(int, const char*) {
  Log_SetCallback(nullptr);  // must not wait for this very delivery
  replacedFromInside = true;
}

TEST(LogCallback, ACallbackMayRemoveItselfWithoutWaitingForItself) {
  Log_SetCallback(&ReplaceItself);
  const int port = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
  ASSERT_GT(port, 0);
  EXPECT_TRUE(replacedFromInside.load());
  auto client = TestClient::Connect(port);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->Sync());
  QRV_Stop();
}

// Two replacing calls overlap while a delivery is between beginning and choosing its callback: it
// then runs the callback the first call installed, and the second call, which replaced that one,
// must wait for it too, though the first call may have returned long before.
std::atomic<bool> parkNextDelivery{false};
std::atomic<bool> deliveryParked{false};
std::atomic<bool> releaseDelivery{false};
std::atomic<int> insideFirst{0};
std::atomic<bool> releaseFirst{false};

void ParkOnce() {
  if (!parkNextDelivery.exchange(false)) return;
  deliveryParked = true;
  WaitUntil([] { return releaseDelivery.load(); }, 10s);
}
void FirstCallback(int, const char*) {
  ++insideFirst;
  WaitUntil([] { return releaseFirst.load(); }, 10s);
  --insideFirst;
}
void SecondCallback(int, const char*) {}

TEST(LogCallback, OverlappingReplacementsEachWaitForEveryCallbackTheyReplaced) {
  Logger::beforeChoosingForTest = &ParkOnce;
  parkNextDelivery = true;
  std::thread delivery([] { Logger::Log("a line"); });
  ASSERT_TRUE(WaitUntil([] { return deliveryParked.load(); }));
  std::atomic<bool> firstReturned{false};
  std::thread first([&firstReturned] {
    Log_SetCallback(&FirstCallback);
    firstReturned = true;
  });
  // The first call has installed its callback (whether or not it waits for the parked delivery).
  WaitUntil([&firstReturned] { return firstReturned.load(); }, 300ms);
  releaseDelivery = true;
  ASSERT_TRUE(WaitUntil([] { return insideFirst.load() == 1; }));
  std::atomic<bool> secondReturned{false};
  std::thread second([&secondReturned] {
    Log_SetCallback(&SecondCallback);
    secondReturned = true;
  });
  WaitUntil([&secondReturned] { return secondReturned.load(); }, 500ms);
  EXPECT_FALSE(secondReturned.load()) << "returned while a thread ran the callback it replaced";
  releaseFirst = true;
  delivery.join();
  first.join();
  second.join();
  EXPECT_EQ(insideFirst.load(), 0);
  Logger::beforeChoosingForTest = nullptr;
  Log_SetCallback(nullptr);
}

// At process exit the host's runtime may already be gone: the bridge still stops and records it,
// but no line reaches the callback any more.
void ToChildOutput(int, const char* message) { WriteChildOutput(std::string(message) + "\n"); }

int StartAndExit() {
  Log_SetCallback(&ToChildOutput);
  if (QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0) <= 0) return 3;
  std::exit(0);  // static destructors run: the bridge stops on its own
}

TEST(LogCallback, TheExitOfTheProcessDeliversNoLine) {
  const ChildOutcome child = RunCheckInChild(&StartAndExit, 60s);
  ASSERT_NE(child.exitCode, -1) << "the exit crashed";
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_NE(child.output.find("Quorvane started on port "), std::string::npos);
  EXPECT_EQ(child.output.find("Quorvane stopping"), std::string::npos) << child.output;
}

// --- Every action from every line returns, and leaves no thread behind.

enum class Action { Start, Stop, StopWithReason, SetCallback };
enum class Trigger { Start, Stop, Connect, Hello, Disconnect };

struct ReentryCase {
  const char* name;
  const char* line;  // prefix of the line whose delivery runs the action
  Trigger trigger;
  Action action;
  bool duringTeardown;  // the host stops the bridge while the callback is still running
};
void PrintTo(const ReentryCase& c, std::ostream* os) { *os << c.name; }

ReentryCase g_case;
std::atomic<bool> g_fired{false};
std::atomic<bool> g_actionDone{false};
std::atomic<int64_t> g_actionMillis{-1};
std::thread g_hostStop;
LogCallback g_reinstall = nullptr;

void RunAction() {
  switch (g_case.action) {
    case Action::Start:
      QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
      break;
    case Action::Stop:
      QRV_Stop();
      break;
    case Action::StopWithReason:
      QRV_StopWithReason("from the callback");
      break;
    case Action::SetCallback:  // installs the same function again: a barrier all the same
      Log_SetCallback(g_reinstall);
      break;
  }
}

void ReenteringCallback(int, const char* message) {
  if (std::string(message).rfind(g_case.line, 0) != 0) return;
  if (g_fired.exchange(true)) return;
  if (g_case.duringTeardown) {
    // The host's stop now tears down and waits for this very thread.
    g_hostStop = std::thread([] { QRV_Stop(); });
    std::this_thread::sleep_for(100ms);
  }
  const auto begin = Clock::now();
  RunAction();
  g_actionMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
  g_actionDone = true;
}

class ReentryTest : public ::testing::TestWithParam<ReentryCase> {};

TEST_P(ReentryTest, ReturnsPromptlyAndLeavesNoThreadBehind) {
  g_case = GetParam();
  {
    // A warm-up run, so that threads a runtime starts on first use (a sanitizer's) are counted in
    // the baseline.
    const int warm = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
    ASSERT_GT(warm, 0);
    auto tool = TestClient::Connect(warm);
    ASSERT_TRUE(tool && tool->Sync());
    QRV_Stop();
  }
  const int baseThreads = ThreadCount();
  Log_SetCallback(&ReenteringCallback);
  int port = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
  std::unique_ptr<TestClient> client;
  switch (g_case.trigger) {
    case Trigger::Start:
      break;
    case Trigger::Stop:
      ASSERT_GT(port, 0);
      QRV_Stop();
      break;
    case Trigger::Connect:
      ASSERT_GT(port, 0);
      client = TestClient::Connect(port, "127.0.0.1", false);
      break;
    case Trigger::Hello:
      ASSERT_GT(port, 0);
      client = TestClient::Connect(port);
      ASSERT_NE(client, nullptr);
      ASSERT_TRUE(client->Hello(2));
      break;
    case Trigger::Disconnect:
      ASSERT_GT(port, 0);
      client = TestClient::Connect(port);
      ASSERT_NE(client, nullptr);
      ASSERT_TRUE(client->Sync());
      if (g_case.duringTeardown) {
        // The host's stop itself ends the connection; the callback runs inside its teardown.
        g_case.duringTeardown = false;
        g_hostStop = std::thread([] { QRV_Stop(); });
      } else {
        client->Close();
      }
      break;
  }
  ASSERT_TRUE(WaitUntil([] { return g_actionDone.load(); }, 20s)) << "the action never returned";
  EXPECT_LT(g_actionMillis.load(), 2000) << "the action waited";
  if (g_hostStop.joinable()) g_hostStop.join();
  Log_SetCallback(nullptr);
  QRV_Stop();
  client.reset();
  EXPECT_EQ(QRV_IsRunning(), 0);
  // A later run is served by its own threads only.
  ExpectThreadsEndAndANewRunServes(baseThreads);
}

constexpr const char* kStarted = "Quorvane started on port ";
constexpr const char* kStopping = "Quorvane stopping";
constexpr const char* kStopped = "Quorvane stopped.";
constexpr const char* kConnected = "Quorvane: Client connected: ";
constexpr const char* kVersion = "Client session ";
constexpr const char* kDisconnected = "Quorvane: Client disconnected: ";

#define QRV_REENTRY_ROWS(prefix, line, trigger, teardown)                              \
  ReentryCase{prefix "Start", line, trigger, Action::Start, teardown},                 \
      ReentryCase{prefix "Stop", line, trigger, Action::Stop, teardown}, ReentryCase { \
    prefix "StopWithReason", line, trigger, Action::StopWithReason, teardown           \
  }

INSTANTIATE_TEST_SUITE_P(
    EveryLineTimesEveryAction, ReentryTest,
    ::testing::Values(QRV_REENTRY_ROWS("Started", kStarted, Trigger::Start, false),
                      QRV_REENTRY_ROWS("Stopping", kStopping, Trigger::Stop, false),
                      QRV_REENTRY_ROWS("Stopped", kStopped, Trigger::Stop, false),
                      QRV_REENTRY_ROWS("Connected", kConnected, Trigger::Connect, false),
                      QRV_REENTRY_ROWS("ConnectedDuringStop", kConnected, Trigger::Connect, true),
                      QRV_REENTRY_ROWS("Version", kVersion, Trigger::Hello, false),
                      QRV_REENTRY_ROWS("VersionDuringStop", kVersion, Trigger::Hello, true),
                      QRV_REENTRY_ROWS("Disconnected", kDisconnected, Trigger::Disconnect, false),
                      QRV_REENTRY_ROWS("DisconnectedDuringStop", kDisconnected, Trigger::Disconnect,
                                       true)),
    [](const auto& info) { return std::string(info.param.name); });

// --- A stop that a reader starts from its own callback: every action from every line of it.
// The first tool's version line stops the bridge on that tool's reader; the stop's teardown then
// waits for the accept thread and the second tool's reader, which log on their way out.

enum class During { Stopping, OtherDisconnected, Connected, Stopped, OwnDisconnected };

struct CallbackStopCase {
  const char* name;
  During line;
  Action action;
};
void PrintTo(const CallbackStopCase& c, std::ostream* os) { *os << c.name; }

CallbackStopCase g_stopCase;
std::atomic<bool> g_stopperFired{false};
std::atomic<bool> g_stopperDone{false};
std::atomic<bool> g_stopBegun{false};
std::atomic<bool> g_acceptWaiting{false};

bool IsCaseLine(const std::string& text) {
  switch (g_stopCase.line) {
    case During::Stopping:
      return text == kStopping;
    case During::Stopped:
      return text == kStopped;
    case During::OtherDisconnected:  // the second tool connected over IPv6
      return text.rfind(std::string(kDisconnected) + "::1:", 0) == 0;
    case During::OwnDisconnected:
      return text.rfind(kDisconnected, 0) == 0 && text.find("127.0.0.1") != std::string::npos;
    case During::Connected:
      return text.rfind(kConnected, 0) == 0;
  }
  return false;
}

void StopFromAReader(int, const char* message) {
  const std::string text(message);
  if (text == kStopping) g_stopBegun = true;
  if (text.rfind(kVersion, 0) == 0 && !g_stopperFired.exchange(true)) {
    QRV_Stop();
    g_stopperDone = true;
    return;
  }
  if (!IsCaseLine(text) || g_fired.exchange(true)) return;
  if (g_stopCase.line == During::Connected) {
    // Holds the accept thread until the reader's stop waits for it.
    g_acceptWaiting = true;
    WaitUntil([] { return g_stopBegun.load(); }, 10s);
    std::this_thread::sleep_for(50ms);
  } else if (g_stopCase.line == During::OtherDisconnected) {
    // The tool's socket was closed before the stop's joins began: let them reach this thread, so
    // that the stopping reader is already set aside to end on its own.
    std::this_thread::sleep_for(100ms);
  }
  g_case.action = g_stopCase.action;
  const auto begin = Clock::now();
  RunAction();
  g_actionMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
  g_actionDone = true;
}

class CallbackStopTest : public ::testing::TestWithParam<CallbackStopCase> {};

TEST_P(CallbackStopTest, EveryActionFromEveryLineReturnsPromptly) {
  g_stopCase = GetParam();
  g_reinstall = &StopFromAReader;
  {
    const int warm = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
    ASSERT_GT(warm, 0);
    auto tool = TestClient::Connect(warm);
    ASSERT_TRUE(tool && tool->Sync());
    QRV_Stop();
  }
  const int baseThreads = ThreadCount();
  const int port = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
  ASSERT_GT(port, 0);
  auto stopper = TestClient::Connect(port, "127.0.0.1");
  auto other = TestClient::Connect(port, "::1");
  ASSERT_TRUE(stopper && other);
  ASSERT_TRUE(stopper->Sync() && other->Sync());
  Log_SetCallback(&StopFromAReader);
  std::unique_ptr<TestClient> late;
  if (g_stopCase.line == During::Connected) {
    late = TestClient::Connect(port, "127.0.0.1", false);
    ASSERT_NE(late, nullptr);
    ASSERT_TRUE(WaitUntil([] { return g_acceptWaiting.load(); }));
  }
  ASSERT_TRUE(stopper->Hello(2));
  ASSERT_TRUE(WaitUntil([] { return g_actionDone.load() && g_stopperDone.load(); }, 20s))
      << "a call never returned";
  EXPECT_LT(g_actionMillis.load(), 2000) << "the action waited";
  Log_SetCallback(nullptr);
  QRV_Stop();
  EXPECT_EQ(QRV_IsRunning(), 0);
  EXPECT_TRUE(stopper->WaitClosed());
  EXPECT_TRUE(other->WaitClosed());
  stopper.reset();
  other.reset();
  late.reset();
  ExpectThreadsEndAndANewRunServes(baseThreads);
}

#define QRV_CALLBACK_STOP_ROWS(prefix, line)                                                      \
  CallbackStopCase{prefix "Start", line, Action::Start},                                          \
      CallbackStopCase{prefix "Stop", line, Action::Stop},                                        \
      CallbackStopCase{prefix "StopWithReason", line, Action::StopWithReason}, CallbackStopCase { \
    prefix "SetCallback", line, Action::SetCallback                                               \
  }

INSTANTIATE_TEST_SUITE_P(
    EveryLineTimesEveryAction, CallbackStopTest,
    ::testing::Values(QRV_CALLBACK_STOP_ROWS("Stopping", During::Stopping),
                      QRV_CALLBACK_STOP_ROWS("OtherDisconnected", During::OtherDisconnected),
                      QRV_CALLBACK_STOP_ROWS("Connected", During::Connected),
                      QRV_CALLBACK_STOP_ROWS("Stopped", During::Stopped),
                      QRV_CALLBACK_STOP_ROWS("OwnDisconnected", During::OwnDisconnected)),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane::test
