// When no thread can be created, the bridge neither half-starts nor leaves a tool unserved, and
// nothing escapes into the host. Threads are made impossible by capping the address space of a
// child process below the size of a new thread's stack.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/BridgeTest.h"
#include "support/Files.h"
#include "support/ScratchDir.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QRV_SANITIZED 1
#else
#define QRV_SANITIZED 0
#endif

namespace quorvane::test {
namespace {

rlim_t MappedBytes() { return static_cast<rlim_t>(MappedKilobytes()) * 1024; }

// Leaves room for small allocations but not for another 8 MiB thread stack.
bool ForbidNewThreads() {
  rlimit limit{MappedBytes() + (2u << 20), RLIM_INFINITY};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

bool AllowThreads() {
  rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

void InChild(int (*check)()) {
  const int failedStep = RunInChild(check);
  ASSERT_NE(failedStep, -1) << "the child crashed: the failure escaped";
  EXPECT_EQ(failedStep, 0) << "failed step " << failedStep;
}

int StartWithoutThreads() {
  ScratchDir dir;
  const std::string kept = dir.File("kept.json");
  const std::string never = dir.File("never.json");
  if (QRV_StartBridge(0, 0, kept.c_str(), "/kept/Assets", 0, 0) <= 0) return 10;
  QRV_Stop();
  // The C library keeps the stacks of joined threads for reuse, and a cached stack needs no new
  // mapping: occupy them, so that the next thread really needs memory.
  std::atomic<bool> release{false};
  std::vector<std::thread> holders;
  for (int i = 0; i < 8; ++i) {
    holders.emplace_back([&release] {
      while (!release.load()) std::this_thread::sleep_for(1ms);
    });
  }
  if (!ForbidNewThreads()) return 1;
  const int result = QRV_StartBridge(0, 0, never.c_str(), "/never/Assets", 0, 0);
  if (result != 0) return 2;
  if (QRV_IsRunning() != 0 || QRV_GetBoundPort() != 0) return 3;
  if (!AllowThreads()) return 4;
  release = true;
  for (auto& holder : holders) holder.join();
  // The failed start changed nothing: a pause rewrites the last run's file, naming its project.
  QRV_PauseManagedCommandProcessing();
  QRV_ResumeManagedCommandProcessing();
  if (ReadWholeFile(never)) return 11;
  if (ReadWholeFile(kept).value_or("").find("\"/kept/Assets\"") == std::string::npos) return 12;
  const int port = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
  if (port <= 0) return 5;
  auto client = TestClient::Connect(port);
  if (!client || !client->Sync()) return 6;
  QRV_Stop();
  return 0;
}

// A host thread that pauses and resumes throughout start attempts that cannot make their threads:
// it must never see the bridge running, nor leave a state file that says "ready".
int FailedStartsAreNeverSeenRunning() {
  ScratchDir dir;
  const std::string file = dir.File("state.json");
  if (QRV_StartBridge(0, 0, file.c_str(), "/kept/Assets", 0, 0) <= 0) return 10;
  QRV_Stop();
  std::atomic<bool> release{false};
  std::atomic<bool> seenRunning{false};
  std::vector<std::thread> holders;  // occupy the cached stacks, as above
  for (int i = 0; i < 8; ++i) {
    holders.emplace_back([&release] {
      while (!release.load()) std::this_thread::sleep_for(1ms);
    });
  }
  std::thread host([&release, &seenRunning] {
    while (!release.load()) {
      if (QRV_IsRunning() != 0 || QRV_GetBoundPort() != 0) seenRunning = true;
      QRV_PauseManagedCommandProcessing();
      QRV_ResumeManagedCommandProcessing();
    }
  });
  if (!ForbidNewThreads()) return 1;
  int failed = 0;
  for (int attempt = 0; attempt < 300 && failed == 0; ++attempt) {
    if (QRV_StartBridge(0, 0, file.c_str(), "/kept/Assets", 0, 0) != 0) failed = 2;
    if (seenRunning.load()) failed = 3;
  }
  if (!AllowThreads()) return 4;
  release = true;
  host.join();
  for (auto& holder : holders) holder.join();
  if (failed != 0) return failed;
  if (seenRunning.load()) return 5;
  if (ReadWholeFile(file).value_or("").find("\"ready\"") != std::string::npos) return 6;
  return 0;
}

int ToolsWithoutThreads() {
  const int port = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
  if (port <= 0) return 1;
  auto first = TestClient::Connect(port);  // a reader exists for this one
  if (!first || !first->Sync()) return 2;
  if (!ForbidNewThreads()) return 3;
  // No reader can be made for a new tool: it is let go at once, not left registered.
  auto refused = TestClient::Connect(port, "127.0.0.1", false);
  if (!refused) return 4;
  if (!refused->WaitClosed()) return 5;
  if (!WaitUntil([] { return QRV_GetConnectionCount() == 1; })) return 6;
  // No writer can be made for broadcasts: that tool's connection ends instead.
  if (!first->Hello(2) || !first->WaitClosed()) return 7;
  if (!AllowThreads()) return 8;
  auto later = TestClient::Connect(port);
  if (!later || !later->Sync()) return 9;
  QRV_Stop();
  return 0;
}

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int ToolsWithoutDescriptors() {
  const int port = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
  if (port <= 0) return 1;
  const int socketFd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socketFd < 0) return 2;
  // Fill every free descriptor number below the socket, then allow no higher one.
  for (int spare = ::dup(0); spare >= 0; spare = ::dup(0)) {
    if (spare > socketFd) {
      ::close(spare);
      break;
    }
  }
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit tight{static_cast<rlim_t>(socketFd) + 1, saved.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) return 3;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 4;
  // The bridge cannot accept it now; it must wait, not spin.
  const double before = CpuSeconds();
  std::this_thread::sleep_for(1s);
  if (CpuSeconds() - before > 0.5) return 5;
  if (::setrlimit(RLIMIT_NOFILE, &saved) != 0) return 6;
  char greeting[64];
  timeval wait{10, 0};
  ::setsockopt(socketFd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::recv(socketFd, greeting, sizeof greeting, 0) <= 0) return 7;  // served once it can be
  ::close(socketFd);
  QRV_Stop();
  return 0;
}

TEST(ResourceExhaustion, RunningOutOfDescriptorsDoesNotSpin) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker that comes with this build needs a pipe to inspect memory.
  GTEST_SKIP() << "the sanitizer runtime itself needs descriptors";
#endif
  InChild(&ToolsWithoutDescriptors);
}

TEST(ResourceExhaustion, AStartThatCannotMakeItsThreadsLeavesTheBridgeStopped) {
  if (QRV_SANITIZED) GTEST_SKIP() << "sanitizers reserve more address space than the cap allows";
  InChild(&StartWithoutThreads);
}

TEST(ResourceExhaustion, AStartThatCannotMakeItsThreadsIsNeverSeenRunning) {
  if (QRV_SANITIZED) GTEST_SKIP() << "sanitizers reserve more address space than the cap allows";
  InChild(&FailedStartsAreNeverSeenRunning);
}

TEST(ResourceExhaustion, AToolThatCannotGetAThreadIsClosedAndOthersGoOn) {
  if (QRV_SANITIZED) GTEST_SKIP() << "sanitizers reserve more address space than the cap allows";
  InChild(&ToolsWithoutThreads);
}

}  // namespace
}  // namespace quorvane::test
