// A host that ends its thread inside the log callback with pthread_exit, which ends a thread by
// unwinding its stack through the bridge's frames: the bridge lets the unwinding pass and is whole
// afterwards.
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/BridgeTest.h"

namespace quorvane::test {
namespace {

enum class Trigger { Start, Stop, Connect, Hello, Disconnect };

constexpr const char* kStarted = "Quorvane started on port ";
constexpr const char* kStopping = "Quorvane stopping";
constexpr const char* kConnected = "Quorvane: Client connected: ";
constexpr const char* kVersion = "Client session ";
constexpr const char* kDisconnected = "Quorvane: Client disconnected: ";

// --- A host that ends its thread inside the callback (an interpreter shutting down ends every
// foreign thread that enters it): the process goes on, and the bridge still stops and restarts.

struct ExitCase {
  const char* name;
  const char* line;  // prefix of the line whose callback ends its thread
  Trigger trigger;
};
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

const char* g_exitLine = "";
std::atomic<int> g_threadsEnded{0};

void EndThreadInCallback(int, const char* message) {
  if (std::string(message).rfind(g_exitLine, 0) != 0) return;
  if (g_threadsEnded.fetch_add(1) != 0) return;
  pthread_exit(nullptr);
}

class ThreadEndedInCallbackTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ThreadEndedInCallbackTest, UnwindsAndIsJoinedByTheNextStop) {
  g_exitLine = GetParam().line;
  {
    const int warm = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
    ASSERT_GT(warm, 0);
    auto tool = TestClient::Connect(warm);
    ASSERT_TRUE(tool && tool->Sync());
    QRV_Stop();
  }
  const int baseThreads = ThreadCount();
  Log_SetCallback(&EndThreadInCallback);
  std::unique_ptr<TestClient> client;
  int port = 0;
  if (GetParam().trigger == Trigger::Start) {
    // A host thread, ended while it holds the lifecycle lock.
    std::thread host([&port] { port = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0); });
    host.join();
    EXPECT_EQ(port, 0) << "the thread ended before the start returned";
    EXPECT_EQ(QRV_IsRunning(), 1);
    port = QRV_GetBoundPort();
  } else {
    port = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
  }
  ASSERT_GT(port, 0);
  switch (GetParam().trigger) {
    case Trigger::Start:
      break;
    case Trigger::Stop: {
      client = TestClient::Connect(port);
      ASSERT_TRUE(client && client->Sync());
      std::thread host([] { QRV_Stop(); });
      host.join();
      // The teardown went on as the thread unwound.
      EXPECT_EQ(QRV_IsRunning(), 0);
      EXPECT_EQ(QRV_GetBoundPort(), 0);
      EXPECT_TRUE(client->WaitClosed());
      break;
    }
    case Trigger::Connect:
      client = TestClient::Connect(port, "127.0.0.1", false);
      ASSERT_NE(client, nullptr);
      break;
    case Trigger::Hello:
      client = TestClient::Connect(port);
      ASSERT_TRUE(client && client->Hello(2));
      break;
    case Trigger::Disconnect:
      client = TestClient::Connect(port);
      ASSERT_TRUE(client && client->Sync());
      client->Close();
      break;
  }
  ASSERT_TRUE(WaitUntil([] { return g_threadsEnded.load() > 0; }));
  Log_SetCallback(nullptr);
  QRV_Stop();
  client.reset();
  EXPECT_EQ(QRV_IsRunning(), 0);
  ExpectThreadsEndAndANewRunServes(baseThreads);
}

INSTANTIATE_TEST_SUITE_P(EveryThreadThatLogs, ThreadEndedInCallbackTest,
                         ::testing::Values(ExitCase{"HostInStart", kStarted, Trigger::Start},
                                           ExitCase{"HostInStop", kStopping, Trigger::Stop},
                                           ExitCase{"AcceptThread", kConnected, Trigger::Connect},
                                           ExitCase{"ReaderOnVersion", kVersion, Trigger::Hello},
                                           ExitCase{"ReaderOnDisconnect", kDisconnected,
                                                    Trigger::Disconnect}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane::test
